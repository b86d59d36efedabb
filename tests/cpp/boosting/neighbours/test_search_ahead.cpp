// The noise estimate's neighbour search started ahead on the compute pool's workers; small shapes, so
// that it also runs under ThreadSanitizer.
#include "boosting/neighbours/search_ahead.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "boosting/neighbours/neighbour_cache.hpp"
#include "boosting/neighbours/noise_estimate.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// A search started ahead changes no estimate: taken in by the estimate it was for or by a later one,
// dropped for other rows, another neighbour count, a clear or a newer search.
TEST(NeighbourSearchAhead, ChangesNoEstimate) {
  struct Restore {
    ~Restore() { kolp::set_compute_threads(0); }
  } restore;
  struct Case {
    int N, d;
    int repeats;  // every row occurs this often (ties)
    bool nan;     // a few rows with a missing value, never in the first column, which y reads
  };
  // The last four are searched in several chunks, with workers in units of one chunk. Rows 20
  // times over tie more rows than a query keeps: which are kept follows the rows' order. The
  // estimates with a cache read the rows from its panels, those without from X.
  for (const Case c : {Case{300, 3, 1, false}, Case{1203, 5, 1, false}, Case{2000, 8, 1, false},
                       Case{5003, 4, 3, true}, Case{4100, 2, 1, false}, Case{4100, 3, 20, false},
                       Case{1101, 60, 1, true}}) {
    SCOPED_TRACE("N " + std::to_string(c.N) + ", d " + std::to_string(c.d));
    const int distinct = (c.N + c.repeats - 1) / c.repeats;
    const Eigen::MatrixXd base = test_support::normal_rows<std::mt19937_64>(distinct, c.d, 40 + c.N);
    Eigen::MatrixXd rows(c.N, c.d);
    for (int i = 0; i < c.N; ++i) rows.row(i) = base.row((i * 7) % distinct);
    if (c.nan)
      for (int t = 0; t < 5; ++t) rows((t * 997 + 3) % c.N, 1 + t % (c.d - 1)) = test_support::kNaN;
    const auto X = std::make_shared<const Eigen::MatrixXd>(std::move(rows));
    const auto other = std::make_shared<const Eigen::MatrixXd>(X->array() + 0.25);
    std::mt19937 gen(77);
    std::normal_distribution<double> noise(0.0, 0.5);
    Eigen::VectorXd y(c.N);
    for (int i = 0; i < c.N; ++i) y(i) = std::sin(3.0 * (*X)(i, 0)) + noise(gen);
    for (const int threads : {1, 2, 4}) {
      kolp::set_compute_threads(threads);
      SCOPED_TRACE(std::to_string(threads) + " threads");
      tarnel::NeighbourCache cache;
      const struct {
        std::shared_ptr<const Eigen::MatrixXd> rows;
        int k, ahead_seed, seed;
        bool clear;
      } steps[] = {{X, 10, 7, 7, false},      {X, 10, 8, 8, false},  {X, 10, 9, 11, false},
                   {other, 10, 12, 12, false}, {X, 3, 13, 13, false}, {X, 10, 14, 14, true},
                   {X, 10, 15, 15, false}};
      for (const auto& step : steps) {
        SCOPED_TRACE("seed " + std::to_string(step.seed));
        tarnel::search_neighbours_ahead(step.rows, step.k, step.ahead_seed, cache);
        // A newer search replaces the first.
        tarnel::search_neighbours_ahead(step.rows, step.k, step.ahead_seed, cache);
        if (step.clear) cache.clear();
        ASSERT_TRUE(same_bits(tarnel::estimate_noise_modulation(*X, y, 10, step.seed, cache),
                              tarnel::estimate_noise_modulation(*X, y, 10, step.seed)));
      }
      // A search still running when the cache goes is stopped.
      tarnel::search_neighbours_ahead(X, 10, 99, cache);
    }
  }
}

}  // namespace
