// The single-precision screen of the distance kernels, which only searches on rows a cache knows
// run through.
#include "boosting/neighbours/distance_kernels.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "boosting/neighbours/distance_blocks.hpp"
#include "boosting/neighbours/nearest_search.hpp"
#include "boosting/neighbours/neighbour_cache.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::normal_noise;
using neighbour_test_support::same_bits;
using neighbour_test_support::ThreadCountGuard;
using tarnel::estimate_noise_modulation;

// Restores the fused single-precision sums, which a test may turn off.
struct FusedScreenGuard {
  ~FusedScreenGuard() {
#ifdef TARNEL_WIDE_PRODUCTS
    tarnel::detail::set_fused_screen(true);
#endif
  }
};

// The screens a test runs: the fused sums where the processor has them, and the plain ones.
std::vector<bool> screens_to_run() {
#ifdef TARNEL_WIDE_PRODUCTS
  tarnel::detail::set_fused_screen(true);
  if (tarnel::detail::fused_screen()) return {true, false};
#endif
  return {false};
}

void use_screen(bool fused) {
#ifdef TARNEL_WIDE_PRODUCTS
  tarnel::detail::set_fused_screen(fused);
#else
  (void)fused;
#endif
}

// A search on rows the cache knows first rules rows out in single precision, with fused sums or
// plain ones. Whatever the scale of the rows, and where many rows lie about as far from a query as
// its farthest neighbour, every query's nearest rows are those the plain search finds, in the same
// order.
TEST(NeighbourCache, RowsRuledOutRoughlyAreNeverNear) {
  const ThreadCountGuard guard;
  const FusedScreenGuard fused_guard;
  struct Case {
    const char* name;
    int d;
    double scale;   // of every value
    double offset;  // added to every value
    int ties;       // every row occurs this often, each copy moved by a relative 1e-13
    double outlier; // one value set to this, when not 0 (NaN too)
  };
  const Case cases[] = {
      {"unit", 20, 1.0, 0.0, 1, 0.0},
      {"near_ties", 20, 1.0, 0.0, 40, 0.0},
      {"few_columns_near_ties", 3, 1.0, 0.0, 25, 0.0},
      {"large", 20, 1.0e9, 0.0, 3, 0.0},
      {"largest_kept", 8, 1.0, 0.0, 1, 4294967296.0},
      {"beyond_single", 8, 1.0, 0.0, 1, 1.0e10},
      {"offset", 20, 1.0e-2, 1.0e4, 2, 0.0},
      {"small", 20, 1.0e-9, 0.0, 2, 0.0},
      {"below_norm_floor", 20, 1.0e-11, 0.0, 1, 0.0},
      {"subnormal_single", 5, 1.0e-41, 0.0, 2, 0.0},
      {"many_columns", 100, 1.0, 0.0, 4, 0.0},
      {"missing", 20, 1.0, 0.0, 2, test_support::kNaN},
      {"infinite", 8, 1.0, 0.0, 1, std::numeric_limits<double>::infinity()},
  };
  const int N = 2400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int distinct = (N + c.ties - 1) / c.ties;
    const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 70 + c.d);
    Eigen::MatrixXd X(N, c.d);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < c.d; ++j)
        X(i, j) = c.offset + c.scale * base((i * 11) % distinct, j) * (1.0 + 1e-13 * ((i * 7 + j) % 5));
    if (c.outlier != 0.0) X(N / 2, 1) = c.outlier;
    const Eigen::VectorXd y = normal_noise(N, 5);
    for (const bool fused : screens_to_run()) {
      for (const int threads : {1, kolp::compute_threads()}) {
        SCOPED_TRACE(std::to_string(threads) + " threads" + (fused ? ", fused sums" : ", plain sums"));
        use_screen(fused);
        kolp::set_compute_threads(threads);
        tarnel::NeighbourCache cache;
        for (const int seed : {3, 4}) {
          const double plain = estimate_noise_modulation(X, y, 10, seed);
          ASSERT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, seed, cache), plain));
        }
        std::vector<int> queried;
        for (int r = 0; r < N; ++r)
          if (cache.known[static_cast<std::size_t>(r)]) queried.push_back(r);
        ASSERT_FALSE(queried.empty());
        const int heap = cache.heap;
        // Cut as the cache's searches cut the rows: rows at equal distances then end in the same order.
        const std::vector<int> expected = tarnel::detail::nearest_rows(
            X, queried, heap - 1, tarnel::detail::noise_block_queries(N), tarnel::detail::noise_chunk_rows(N, c.d));
        for (std::size_t q = 0; q < queried.size(); ++q) {
          const int* const got = cache.nearest.data() + static_cast<std::size_t>(queried[q]) * heap;
          for (int j = 0; j < heap; ++j) {
            ASSERT_EQ(got[j], expected[q * static_cast<std::size_t>(heap) + static_cast<std::size_t>(j)])
                << "query row " << queried[q] << ", neighbour " << j;
          }
        }
      }
    }
  }
}

}  // namespace
