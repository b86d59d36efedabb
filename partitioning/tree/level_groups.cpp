#include "partitioning/tree/level_groups.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "partitioning/tree/histogram.hpp"

namespace kolp {
namespace detail {
namespace {

// What a pass of the column fill costs per row for the features it adds at once, relative: a pass
// of one feature costs half what one of four does, since each pass reads every row's target.
constexpr std::int64_t kPassCost[5] = {0, 151, 175, 243, 303};

}  // namespace

std::int64_t group_row_cost(std::size_t n) {
  std::int64_t c = 0;
  while (n > 0) {
    const std::size_t pass = features_in_pass(n);
    c += kPassCost[pass];
    n -= pass;
  }
  return c;
}

std::vector<std::size_t> level_group_counts(const std::vector<std::int64_t>& rows, std::size_t n_feat,
                                            std::size_t threads, std::size_t most) {
  const std::size_t m = rows.size();
  threads = std::max<std::size_t>(threads, 1);
  most = std::clamp<std::size_t>(most, 1, std::max<std::size_t>(n_feat, 1));
  std::vector<std::int64_t> cost_of(n_feat + 2);  // per row, of a group of f features
  for (std::size_t f = 0; f < cost_of.size(); ++f) cost_of[f] = group_row_cost(f);
  std::vector<std::size_t> groups(m, 1);
  // Node j's largest group, of ceil(n_feat / groups[j]) features.
  const auto largest = [&](std::size_t j) { return rows[j] * cost_of[(n_feat + groups[j] - 1) / groups[j]]; };
  // The nodes by their largest group, the largest on top and, among equal ones, the first node.
  using Entry = std::pair<std::int64_t, std::size_t>;
  const auto below = [](const Entry& a, const Entry& b) {
    return a.first < b.first || (a.first == b.first && a.second > b.second);
  };
  std::vector<Entry> by_largest(m);
  for (std::size_t j = 0; j < m; ++j) by_largest[j] = {largest(j), j};
  std::make_heap(by_largest.begin(), by_largest.end(), below);
  std::vector<std::int64_t> pieces;
  std::vector<std::int64_t> loads;
  // With no more groups than threads each thread takes one, and the largest sets the pace; with
  // more, they go largest first to the thread that is free soonest, as the pool's claims take them.
  const auto slowest = [&](std::size_t total) {
    if (total <= threads) return m == 0 ? std::int64_t{0} : by_largest.front().first;
    pieces.clear();
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t g = groups[j];
      const std::size_t wide = n_feat % g;  // groups of one feature more
      pieces.insert(pieces.end(), wide, rows[j] * cost_of[n_feat / g + 1]);
      pieces.insert(pieces.end(), g - wide, rows[j] * cost_of[n_feat / g]);
    }
    std::sort(pieces.begin(), pieces.end(), std::greater<>());
    loads.assign(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(threads));
    std::make_heap(loads.begin(), loads.end(), std::greater<>());
    for (std::size_t i = threads; i < pieces.size(); ++i) {
      std::pop_heap(loads.begin(), loads.end(), std::greater<>());
      loads.back() += pieces[i];
      std::push_heap(loads.begin(), loads.end(), std::greater<>());
    }
    return *std::max_element(loads.begin(), loads.end());
  };
  std::vector<std::size_t> best = groups;
  std::int64_t best_span = slowest(m);
  // The node whose largest group is the largest is cut once more, while that may still pay: up to
  // a round of at most 16 groups past the threads, where they are few enough to try each such cut,
  // and past the threads no more than four cuts after the last that paid.
  const std::size_t most_total = threads <= 64 ? threads + std::min<std::size_t>(threads, 16) : threads;
  std::size_t since_best = 0;
  for (std::size_t total = m; m > 0 && total < most_total && since_best < 4; ++total) {
    const std::size_t j = by_largest.front().second;
    if (groups[j] >= most) break;  // nothing cut elsewhere ends the level sooner than this node
    std::pop_heap(by_largest.begin(), by_largest.end(), below);
    ++groups[j];
    by_largest.back() = {largest(j), j};
    std::push_heap(by_largest.begin(), by_largest.end(), below);
    const std::int64_t span = slowest(total + 1);
    if (span < best_span) {
      best_span = span;
      best = groups;
      since_best = 0;
    } else if (total + 1 > threads) {
      ++since_best;
    }
  }
  return best;
}

}  // namespace detail
}  // namespace kolp
