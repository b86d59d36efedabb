#include "partitioning/tree/level_groups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A level's nodes share the threads out in groups of features: as many as each may take, larger
// nodes no fewer than smaller ones, and never one group past a round of the threads where a round
// holds the level (two nodes of 20 features on 15 threads made 16 groups, and one thread took two).
TEST(LevelGroups, CountsFitTheThreads) {
  struct Case {
    std::vector<std::int64_t> rows;
    std::size_t n_feat, threads, most;
  };
  const Case cases[] = {{{67000, 67000}, 20, 15, 10},         {{67000, 67000}, 20, 4, 10},
                        {{40000, 27000, 35000, 32000}, 20, 15, 10}, {{40000, 27000, 35000, 32000}, 20, 4, 10},
                        {{130000}, 20, 4, 10},                {{130000}, 20, 1, 10},
                        {{5000, 90000, 300}, 100, 15, 50},    {{1000, 1000}, 3, 8, 1},
                        {{1000, 2000}, 0, 4, 1},              {{70000, 10, 60000}, 7, 64, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows.size()) + " nodes, " + std::to_string(c.n_feat) + " features, " +
                 std::to_string(c.threads) + " threads");
    const std::vector<std::size_t> g = kolp::detail::level_group_counts(c.rows, c.n_feat, c.threads, c.most);
    ASSERT_EQ(g.size(), c.rows.size());
    for (std::size_t j = 0; j < g.size(); ++j) {
      EXPECT_GE(g[j], 1u);
      EXPECT_LE(g[j], std::max<std::size_t>(1, std::min(c.most, c.n_feat)));
      for (std::size_t k = 0; k < g.size(); ++k)
        if (c.rows[j] > c.rows[k]) {
          EXPECT_GE(g[j], g[k]) << "nodes " << j << " and " << k;
        }
    }
    if (c.threads == 1) {
      EXPECT_EQ(g, std::vector<std::size_t>(c.rows.size(), 1));
    }
  }
  const std::vector<std::size_t> even = kolp::detail::level_group_counts({67000, 67000}, 20, 15, 10);
  EXPECT_LE(even[0] + even[1], 15u);
  EXPECT_GE(std::min(even[0], even[1]), 7u);  // groups of at most three features
  EXPECT_EQ(kolp::detail::level_group_counts({130000}, 20, 4, 10), std::vector<std::size_t>{4});
}

}  // namespace
