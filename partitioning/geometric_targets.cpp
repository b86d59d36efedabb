/*
 * Reduces a matrix to one number per row, built from sums, absolute values or pairwise products of
 * its columns, and standardises the result. Everything ends in zscore, which gets its mean and
 * spread from spread_of, so targets of different kinds share one scale. The pairwise target runs
 * either pair by pair or on the pool, with the additions in the same order on both paths. The
 * selective target scores column pairs against y and sums the strongest, while blend_target mixes
 * a finished target with how far y lies from its median.
 */
#include "partitioning/geometric_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/compute_pool.hpp"
#include "partitioning/nan_order.hpp"

namespace kolp {

namespace {

// Takes u by value because the selection reorders it; u must not be empty. An even count averages
// the two middle values: {4, 1, 3, 2} selects 3 at position 2, finds 2 below it and gives 2.5.
double median(Eigen::VectorXd u) {
  const Eigen::Index n = u.size();
  double* first = u.data();
  double* mid = first + n / 2;
  std::nth_element(first, mid, first + n, nan_last_less);
  if (n % 2 == 1) return *mid;
  // After the selection the lower neighbour is the largest of the lower half.
  const double lower = *std::max_element(first, mid, nan_last_less);
  return (lower + *mid) / 2.0;
}

Eigen::VectorXd pair_product_z(const Eigen::MatrixXd& X, Eigen::Index i, Eigen::Index j) {
  return zscore(X.col(i).cwiseProduct(X.col(j)));
}

// Kept apart from the z-scores so that the pool path can compute it once per pair and then use it
// from every block of rows.
struct Spread {
  double mean;
  double sd;  // 1 where the values are (nearly) constant
};

// Mean and standard deviation of value(0), ..., value(n - 1), n > 0, summed in that order.
template <typename Value>
Spread spread_of(Eigen::Index n, Value value) {
  const double dn = static_cast<double>(n);
  double s = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) s += value(i);
  const double mean = s / dn;
  double ss = 0.0;
  // The second pass calls value(i) again, so value must return the same number for the same index
  // both times.
  for (Eigen::Index i = 0; i < n; ++i) {
    const double c = value(i) - mean;
    ss += c * c;
  }
  double sd = std::sqrt(ss / dn);
  // Constant input would otherwise divide by zero; with 1 it is only centred and comes out as
  // zeros. A NaN spread fails the test and carries on into every entry.
  if (sd < 1e-8) sd = 1.0;
  return {mean, sd};
}

}  // namespace

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  if (n == 0) return Eigen::VectorXd();
  const Spread z = spread_of(n, [&v](Eigen::Index i) { return v(i); });
  Eigen::VectorXd r(n);
  for (Eigen::Index i = 0; i < n; ++i) r(i) = (v(i) - z.mean) / z.sd;
  return r;
}

namespace detail {

// Holds one pair's product column at a time. Fewer than two columns leave acc at zero, and so the
// result too.
Eigen::VectorXd pairwise_target_plain(const Eigen::MatrixXd& X) {
  const Eigen::Index d = X.cols();
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(X.rows());
  for (Eigen::Index i = 0; i + 1 < d; ++i) {
    for (Eigen::Index j = i + 1; j < d; ++j) acc += pair_product_z(X, i, j);
  }
  return zscore(acc);
}

}  // namespace detail

namespace {

// Rows times column pairs below which the pool costs more than it saves.
constexpr Eigen::Index kParallelPairWork = Eigen::Index{1} << 20;
constexpr Eigen::Index kPairBlockRows = 512;

}  // namespace

// The pool path repeats the plain path's order of additions, both within a pair and across pairs,
// so the choice of path is about speed only. Keep the two in step when changing either.
Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  const Eigen::Index n_pairs = d < 2 ? 0 : d * (d - 1) / 2;
  // With 10 columns there are 45 pairs, so the pool takes over from 23302 rows.
  if (n == 0 || n_pairs == 0 || n * n_pairs < kParallelPairWork) return detail::pairwise_target_plain(X);

  // Each pair's mean and spread, one pair per task, summed over the rows in order as zscore sums
  // them; then every row adds its pairs' z-scores in pair order, one block of rows per task.
  std::vector<std::pair<Eigen::Index, Eigen::Index>> pairs;
  pairs.reserve(static_cast<std::size_t>(n_pairs));
  for (Eigen::Index i = 0; i + 1 < d; ++i)
    for (Eigen::Index j = i + 1; j < d; ++j) pairs.emplace_back(i, j);
  std::vector<Spread> spread(pairs.size());
  parallel_for(static_cast<int>(pairs.size()), [&](int p) {
    const double* a = X.col(pairs[static_cast<std::size_t>(p)].first).data();
    const double* b = X.col(pairs[static_cast<std::size_t>(p)].second).data();
    // Task p writes slot p alone, and parallel_for returns only when all slots are filled, so the
    // next pass can read them without a lock.
    spread[static_cast<std::size_t>(p)] = spread_of(n, [a, b](Eigen::Index r) { return a[r] * b[r]; });
  });
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
  // Rounded up so that a short last block is kept: 1000 rows give two blocks, 0 to 511 and 512 to
  // 999. Blocks share no row, so tasks never write the same entry of acc.
  const Eigen::Index n_blocks = (n + kPairBlockRows - 1) / kPairBlockRows;
  parallel_for(static_cast<int>(n_blocks), [&](int blk) {
    const Eigen::Index r0 = blk * kPairBlockRows;
    const Eigen::Index r1 = std::min(n, r0 + kPairBlockRows);
    double* out = acc.data();
    for (std::size_t p = 0; p < pairs.size(); ++p) {
      const double* a = X.col(pairs[p].first).data();
      const double* b = X.col(pairs[p].second).data();
      const Spread z = spread[p];
      for (Eigen::Index r = r0; r < r1; ++r) out[r] = out[r] + (a[r] * b[r] - z.mean) / z.sd;
    }
  });
  return zscore(acc);
}

Eigen::VectorXd compute_sum_target(const Eigen::MatrixXd& X) {
  Eigen::VectorXd s = Eigen::VectorXd::Zero(X.rows());
  for (Eigen::Index j = 0; j < X.cols(); ++j) s += X.col(j);
  return zscore(s);
}

Eigen::VectorXd compute_bexo_target(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  Eigen::VectorXd a = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd q = Eigen::VectorXd::Zero(n);
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    a += X.col(j).cwiseAbs();
    q += X.col(j).cwiseAbs2();
  }
  Eigen::VectorXd t(n);
  // Equals the sum of |x_i| |x_j| over all pairs without looping over them: the row (1, -2, 3) has
  // a = 6 and q = 14, giving 11 = 2 + 3 + 6.
  for (Eigen::Index r = 0; r < n; ++r) t(r) = (a(r) * a(r) - q(r)) * 0.5;
  return zscore(t);
}

Eigen::VectorXd compute_pyramid_target(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  Eigen::VectorXd s = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd a = Eigen::VectorXd::Zero(n);
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    s += X.col(j);
    a += X.col(j).cwiseAbs();
  }
  Eigen::VectorXd t(n);
  // Zero when a row's values share one sign, up to rounding, and more negative the more they
  // cancel: (1, -2, 3) gives 2 - 6 = -4.
  for (Eigen::Index r = 0; r < n; ++r) t(r) = std::abs(s(r)) - a(r);
  return zscore(t);
}

// Scales y to 0 .. 1, takes each entry's distance from the median and blends its z-scores with
// those of g. For y = (2, 4, 10), u is (0, 0.25, 1) and the distances are (0.25, 0, 0.75).
Eigen::VectorXd blend_target(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w, bool cross) {
  if (g.size() != y.size()) {
    throw std::invalid_argument("blend_target: g has " + std::to_string(g.size()) + " entries, y has " +
                                std::to_string(y.size()));
  }
  const Eigen::Index n = y.size();
  if (n == 0) return Eigen::VectorXd();
  double lo = y(0);
  double hi = y(0);
  for (Eigen::Index i = 1; i < n; ++i) {
    if (y(i) < lo) lo = y(i);
    if (y(i) > hi) hi = y(i);
  }
  Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
  // A nearly constant y leaves u at zero, so its part of the blend vanishes and g alone shapes the
  // result. The negated test sends a NaN range into the division, which passes the NaN on.
  if (!(hi - lo < 1e-8)) {
    const double range = hi - lo;
    for (Eigen::Index i = 0; i < n; ++i) u(i) = (y(i) - lo) / range;
  }
  const double med = median(u);
  const Eigen::VectorXd dev = (u.array() - med).abs().matrix();
  const Eigen::VectorXd zd = zscore(dev);
  const Eigen::VectorXd zg = zscore(g);
  Eigen::VectorXd b(n);
  for (Eigen::Index i = 0; i < n; ++i) b(i) = w * zd(i) + (1.0 - w) * zg(i);
  // The product term comes on top of the blend with weight w, so the weights no longer add up to
  // 1; the last zscore restores the scale.
  if (cross) {
    const Eigen::VectorXd zc = zscore(zg.cwiseProduct(zd));
    for (Eigen::Index i = 0; i < n; ++i) b(i) += w * zc(i);
  }
  return zscore(b);
}

Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument("compute_selective_target: y has " + std::to_string(y.size()) +
                                " entries, X has " + std::to_string(X.rows()) + " rows (" +
                                std::to_string(X.rows()) + " x " + std::to_string(X.cols()) + ")");
  }
  // 64-bit pair arithmetic: d (d - 1) overflows int long before memory runs out.
  const std::int64_t d = X.cols();
  const std::int64_t n = X.rows();
  // Without a pair to choose, or with too few rows to correlate, y itself is the target.
  if (d * (d - 1) < 2 || n <= 2) return zscore(y);
  const std::int64_t P = d * (d - 1) / 2;
  std::int64_t keep = k;
  // By default about a quarter of the pairs are kept, but at least 5: 10 columns keep 90 / 8 = 11
  // of 45, and 4 columns keep 5 of 6.
  if (k < 1) {
    keep = d * (d - 1) / 8;
    if (keep < 6) keep = 5;
  }
  // Past this point keep is below P, which keeps the final loop inside records.
  if (keep >= P) return compute_pairwise_target(X);

  struct Record {
    int i;
    int j;
    double score;
  };
  const Eigen::VectorXd zy = zscore(y);
  const double denom = static_cast<double>(n - 1);
  std::vector<Record> records;
  records.reserve(static_cast<std::size_t>(P));
  for (int i = 0; i + 1 < d; ++i) {
    for (int j = i + 1; j < d; ++j) {
      const Eigen::VectorXd z = pair_product_z(X, i, j);
      double s = 0.0;
      for (Eigen::Index r = 0; r < n; ++r) s += z(r) * zy(r);
      // zscore divides by n but this by n - 1, so a perfect match reaches n / (n - 1), 1.25 for 5
      // rows, before clipping.
      const double rho = s / denom;
      // Written out so that a NaN correlation clips to 1.
      const double upper = rho < 1.0 ? rho : 1.0;
      const double clipped = upper > -1.0 ? upper : -1.0;
      // Strong negative correlation ranks as high as positive; the sign is not applied when the
      // pair is summed.
      records.push_back({i, j, std::abs(clipped)});
    }
  }
  // A record displaces the weakest selected one only with a strictly greater
  // score, so among equal scores the earlier pair wins: exactly a stable
  // descending sort cut after keep records, which also fixes the tie order.
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.score > b.score; });
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
  for (std::int64_t s = 0; s < keep; ++s) {
    const Record& rec = records[static_cast<std::size_t>(s)];
    // The product is computed again for the kept pairs, so that scoring need not store a column
    // for every pair.
    acc += pair_product_z(X, rec.i, rec.j);
  }
  return zscore(acc);
}

}  // namespace kolp
