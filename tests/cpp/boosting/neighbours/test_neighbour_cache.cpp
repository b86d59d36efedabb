#include "boosting/neighbours/neighbour_cache.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "boosting/neighbours/noise_estimate.hpp"
#include "tests/cpp/boosting/neighbours/neighbour_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using neighbour_test_support::mixed_target;
using neighbour_test_support::normal_noise;
using neighbour_test_support::same_bits;
using neighbour_test_support::ThreadCountGuard;
using tarnel::estimate_noise_modulation;

// Estimates on the same rows that share a cache give, step after step, the estimates made without
// one: the rows queried again, those met for the first time, and sets smaller than one draw.
TEST(NeighbourCache, GivesTheUncachedEstimatesBitForBit) {
  const ThreadCountGuard guard;
  struct Case {
    int N, d, repeats, nan_x_rows;
  };
  for (const Case c : {Case{90, 2, 1, 0}, Case{499, 3, 2, 2}, Case{500, 20, 1, 0}, Case{501, 1, 3, 4},
                       Case{777, 20, 1, 3}, Case{1203, 5, 2, 0}, Case{2000, 100, 1, 1}}) {
    SCOPED_TRACE("N " + std::to_string(c.N) + ", d " + std::to_string(c.d));
    const int distinct = (c.N + c.repeats - 1) / c.repeats;
    const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 900 + c.N);
    Eigen::MatrixXd X(c.N, c.d);
    for (int i = 0; i < c.N; ++i) X.row(i) = base.row((i * 5) % distinct);
    for (int t = 0; t < c.nan_x_rows; ++t) X((t * 41 + 3) % c.N, t % c.d) = test_support::kNaN;
    for (const int threads : {1, kolp::compute_threads()}) {
      kolp::set_compute_threads(threads);
      tarnel::NeighbourCache cache;
      // Seeds repeat, so that some steps find every query known.
      for (const int seed : {7, 8, 7, 9, 10, 8, 11}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, seed " + std::to_string(seed));
        const Eigen::VectorXd y = mixed_target(X.cwiseMax(-1e300), 500 + seed);
        const double plain = estimate_noise_modulation(X, y, 10, seed);
        ASSERT_TRUE(same_bits(estimate_noise_modulation(X, y, 10, seed, cache), plain));
      }
      // Other rows of the same shape: the cache starts afresh.
      const Eigen::MatrixXd other = X.array() + 0.5;
      const Eigen::VectorXd y = normal_noise(c.N, 3);
      ASSERT_TRUE(same_bits(estimate_noise_modulation(other, y, 10, 7, cache), estimate_noise_modulation(other, y, 10, 7)));
      // Fewer neighbours asked for: the cache starts afresh too.
      ASSERT_TRUE(same_bits(estimate_noise_modulation(other, y, 3, 7, cache), estimate_noise_modulation(other, y, 3, 7)));
      // The same rows changed in place and the cache cleared: nothing measured on the old rows is used.
      Eigen::MatrixXd in_place = other;
      ASSERT_TRUE(same_bits(estimate_noise_modulation(in_place, y, 10, 7, cache),
                            estimate_noise_modulation(in_place, y, 10, 7)));
      for (int j = 0; j < c.d; ++j) in_place.col(j).array() += 0.3 * (j + 1);
      in_place.col(0).array() *= -1.5;
      cache.clear();
      ASSERT_TRUE(same_bits(estimate_noise_modulation(in_place, y, 10, 7, cache),
                            estimate_noise_modulation(in_place, y, 10, 7)));
    }
  }
}

}  // namespace
