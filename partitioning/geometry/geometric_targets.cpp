#include "partitioning/geometry/geometric_targets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/nan_order.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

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

// Values from which the median is looked for between two values of a sample, not by a selection
// over all of them.
constexpr Eigen::Index kBracketRows = Eigen::Index{1} << 15;
constexpr Eigen::Index kSampleSize = 2048;
// Sample places either side of the median's: more than three standard deviations of where it falls.
constexpr Eigen::Index kSampleMargin = 80;
constexpr Eigen::Index kBracketChunk = 8192;

// The median as median() gives it, from the values between two of an evenly spaced sample: they
// are counted below, gathered within and selected from. False when the median's ranks fall
// outside; equal values may come from other places, which the median's value does not show.
bool bracketed_median(const Eigen::VectorXd& u, double& out) {
  const Eigen::Index n = u.size();
  std::vector<double> sample(static_cast<std::size_t>(kSampleSize));
  for (Eigen::Index i = 0; i < kSampleSize; ++i) sample[static_cast<std::size_t>(i)] = u(i * n / kSampleSize);
  std::sort(sample.begin(), sample.end(), nan_last_less);
  const Eigen::Index r = n / 2;
  const Eigen::Index at = r * kSampleSize / n;
  const double lo = sample[static_cast<std::size_t>(std::max<Eigen::Index>(0, at - kSampleMargin))];
  const double hi = sample[static_cast<std::size_t>(std::min(kSampleSize - 1, at + kSampleMargin))];
  // Chunks of a fixed size, joined in order: the gathered values are the same on any thread count.
  const Eigen::Index chunks = (n + kBracketChunk - 1) / kBracketChunk;
  std::vector<Eigen::Index> below(static_cast<std::size_t>(chunks), 0);
  std::vector<std::vector<double>> within(static_cast<std::size_t>(chunks));
  parallel_for(static_cast<int>(chunks), [&](int c) {
    const Eigen::Index begin = c * kBracketChunk;
    const Eigen::Index end = std::min(n, begin + kBracketChunk);
    Eigen::Index count = 0;
    std::vector<double>& kept = within[static_cast<std::size_t>(c)];
    for (Eigen::Index i = begin; i < end; ++i) {
      // Half the values lie below: counted without a branch that would guess wrong on them.
      const double x = u(i);
      const bool is_below = nan_last_less(x, lo);
      count += is_below;
      if (!is_below && !nan_last_less(hi, x)) kept.push_back(x);
    }
    below[static_cast<std::size_t>(c)] = count;
  });
  Eigen::Index n_below = 0;
  std::size_t n_within = 0;
  for (Eigen::Index c = 0; c < chunks; ++c) {
    n_below += below[static_cast<std::size_t>(c)];
    n_within += within[static_cast<std::size_t>(c)].size();
  }
  // The lower neighbour an even count needs must lie within too.
  const Eigen::Index k = r - n_below;
  if (k < (n % 2 == 0 ? 1 : 0) || k >= static_cast<Eigen::Index>(n_within)) return false;
  std::vector<double> mid;
  mid.reserve(n_within);
  for (const std::vector<double>& kept : within) mid.insert(mid.end(), kept.begin(), kept.end());
  const auto kth = mid.begin() + k;
  std::nth_element(mid.begin(), kth, mid.end(), nan_last_less);
  if (n % 2 == 1) {
    out = *kth;
    return true;
  }
  const double lower = *std::max_element(mid.begin(), kth, nan_last_less);
  out = (lower + *kth) / 2.0;
  return true;
}

Eigen::VectorXd pair_product_z(const Eigen::MatrixXd& X, Eigen::Index i, Eigen::Index j) {
  return zscore(X.col(i).cwiseProduct(X.col(j)));
}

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
  for (Eigen::Index i = 0; i < n; ++i) {
    const double c = value(i) - mean;
    ss += c * c;
  }
  double sd = std::sqrt(ss / dn);
  if (sd < 1e-8) sd = 1.0;
  return {mean, sd};
}

// zscore of value(0), ..., value(n - 1), n > 0, taken where they are needed rather than from a
// vector of them.
template <typename Value>
Eigen::VectorXd zscore_of(Eigen::Index n, Value value) {
  const Spread z = spread_of(n, value);
  Eigen::VectorXd r(n);
  for (Eigen::Index i = 0; i < n; ++i) r(i) = (value(i) - z.mean) / z.sd;
  return r;
}

}  // namespace

Eigen::VectorXd zscore(const Eigen::VectorXd& v) {
  const Eigen::Index n = v.size();
  if (n == 0) return Eigen::VectorXd();
  return zscore_of(n, [&v](Eigen::Index i) { return v(i); });
}

namespace detail {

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

Eigen::VectorXd compute_pairwise_target(const Eigen::MatrixXd& X) {
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  const Eigen::Index n_pairs = d < 2 ? 0 : d * (d - 1) / 2;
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
    spread[static_cast<std::size_t>(p)] = spread_of(n, [a, b](Eigen::Index r) { return a[r] * b[r]; });
  });
  Eigen::VectorXd acc = Eigen::VectorXd::Zero(n);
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
  for (Eigen::Index r = 0; r < n; ++r) t(r) = std::abs(s(r)) - a(r);
  return zscore(t);
}

namespace {

void check_blend(const Eigen::VectorXd& g, const Eigen::VectorXd& y) {
  if (g.size() != y.size()) {
    throw std::invalid_argument(size_mismatch("blend_target", "g", g.size(), "entries", "y", y.size(), "entries"));
  }
}

// The range of y as a scan in order finds it: a NaN first entry stays both ends.
std::pair<double, double> scanned_range(const Eigen::VectorXd& y) {
  double lo = y(0);
  double hi = y(0);
  for (Eigen::Index i = 1; i < y.size(); ++i) {
    if (y(i) < lo) lo = y(i);
    if (y(i) > hi) hi = y(i);
  }
  return {lo, hi};
}

// The blend from the two z-scored parts, each step's values kept whole.
Eigen::VectorXd blended_plain(const Eigen::VectorXd& zd, const Eigen::VectorXd& zg, double w, bool cross) {
  const Eigen::Index n = zd.size();
  Eigen::VectorXd b(n);
  for (Eigen::Index i = 0; i < n; ++i) b(i) = w * zd(i) + (1.0 - w) * zg(i);
  if (cross) {
    const Eigen::VectorXd zc = zscore(zg.cwiseProduct(zd));
    for (Eigen::Index i = 0; i < n; ++i) b(i) += w * zc(i);
  }
  return zscore(b);
}

// The same blend, each entry made where the z-scores read it.
Eigen::VectorXd blended(const Eigen::VectorXd& zd, const Eigen::VectorXd& zg, double w, bool cross) {
  const Eigen::Index n = zd.size();
  if (n == 0) return Eigen::VectorXd();
  if (!cross) return zscore_of(n, [&](Eigen::Index i) { return w * zd(i) + (1.0 - w) * zg(i); });
  const Eigen::VectorXd zc = zscore_of(n, [&](Eigen::Index i) { return zg(i) * zd(i); });
  return zscore_of(n, [&](Eigen::Index i) { return (w * zd(i) + (1.0 - w) * zg(i)) + w * zc(i); });
}

}  // namespace

namespace detail {

Eigen::VectorXd blend_target_plain(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w, bool cross) {
  check_blend(g, y);
  const Eigen::Index n = y.size();
  if (n == 0) return Eigen::VectorXd();
  const auto [lo, hi] = scanned_range(y);
  Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
  if (!(hi - lo < 1e-8)) {
    const double range = hi - lo;
    for (Eigen::Index i = 0; i < n; ++i) u(i) = (y(i) - lo) / range;
  }
  const double med = median(u);
  const Eigen::VectorXd dev = (u.array() - med).abs().matrix();
  const Eigen::VectorXd zd = zscore(dev);
  const Eigen::VectorXd zg = zscore(g);
  return blended_plain(zd, zg, w, cross);
}

}  // namespace detail

Eigen::VectorXd blend_target(const Eigen::VectorXd& g, const Eigen::VectorXd& y, double w, bool cross) {
  check_blend(g, y);
  const Eigen::Index n = y.size();
  if (n < kBracketRows) return detail::blend_target_plain(g, y, w, cross);
  // The geometric target's z-scores need nothing of y's: they are taken beside the deviations'.
  Eigen::VectorXd zd;
  Eigen::VectorXd zg;
  const auto deviations = [&] {
    const auto [lo, hi] = scanned_range(y);
    Eigen::VectorXd u(n);
    const bool flat = hi - lo < 1e-8;
    const double range = hi - lo;
    parallel_for_ranges(n, kBracketChunk, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
      for (std::ptrdiff_t i = begin; i < end; ++i) u(i) = flat ? 0.0 : (y(i) - lo) / range;
    });
    double med;
    if (!bracketed_median(u, med)) med = median(u);
    // Only |u - med| is read, which is the same whichever sign a zero median has.
    zd = zscore_of(n, [&](Eigen::Index i) { return std::abs(u(i) - med); });
  };
  parallel_for(2, [&](int part) {
    if (part == 0)
      deviations();
    else
      zg = zscore(g);
  });
  return blended(zd, zg, w, cross);
}

Eigen::VectorXd compute_selective_target(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k) {
  if (y.size() != X.rows()) {
    throw std::invalid_argument(size_mismatch("compute_selective_target", "y", y.size(), "entries", "X", X.rows(),
                                              "rows") +
                                " (" + std::to_string(X.rows()) + " x " + std::to_string(X.cols()) + ")");
  }
  // 64-bit pair arithmetic: d (d - 1) overflows int long before memory runs out.
  const std::int64_t d = X.cols();
  const std::int64_t n = X.rows();
  if (d * (d - 1) < 2 || n <= 2) return zscore(y);
  const std::int64_t P = d * (d - 1) / 2;
  std::int64_t keep = k;
  if (k < 1) {
    keep = d * (d - 1) / 8;
    if (keep < 6) keep = 5;
  }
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
      const double rho = s / denom;
      // Written out so that a NaN correlation clips to 1.
      const double upper = rho < 1.0 ? rho : 1.0;
      const double clipped = upper > -1.0 ? upper : -1.0;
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
    acc += pair_product_z(X, rec.i, rec.j);
  }
  return zscore(acc);
}

}  // namespace kolp
