#include "partitioning/binning/binner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

// a < b; returns an edge e with a < e <= b, halfway where the doubles allow it.
double edge_between(double a, double b) {
  double mid = (a + b) * 0.5;
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  return mid > a ? mid : b;
}

// Values below which std::sort beats the passes of sort_present.
constexpr std::size_t kRadixSortValues = 512;

// An unsigned key per double (not NaN) whose order is the doubles' order, -0 just below +0.
std::uint64_t order_key(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// Edges of one column from its present (non-NaN) values, sorted ascending.
Eigen::VectorXd column_edges(const std::vector<double>& sorted, int n_bins, bool& binary) {
  const std::size_t n = sorted.size();
  // A column without a present value codes like a constant one.
  if (n == 0) {
    binary = true;
    return Eigen::VectorXd::Zero(2);
  }
  // The distinct values, as far as a bin each needs them.
  std::vector<double> u;
  for (double v : sorted) {
    if (u.empty() || !(u.back() == v)) {
      if (u.size() > static_cast<std::size_t>(n_bins)) break;
      u.push_back(v);
    }
  }
  Eigen::VectorXd e;
  if (u.size() <= 2) {
    binary = true;
    e.resize(2);
    e << u.front(), u.back();
    return e;
  }
  binary = false;
  if (u.size() <= static_cast<std::size_t>(n_bins)) {
    // Few enough values for a bin each, cut halfway between neighbours: a value between two levels
    // (a synthetic row, a new query) codes as the nearer one.
    const Eigen::Index t = static_cast<Eigen::Index>(u.size());
    e.resize(t + 1);
    e(0) = u.front();
    for (Eigen::Index c = 1; c < t; ++c) e(c) = edge_between(u[c - 1], u[c]);
    e(t) = u.back();
    return e;
  }
  const int k = n_bins;
  const long last = static_cast<long>(n) - 1;
  std::vector<double> kept;
  kept.reserve(static_cast<std::size_t>(k) + 1);
  for (int q = 0; q <= k; ++q) {
    const double t = static_cast<double>(q) / static_cast<double>(k) * static_cast<double>(n - 1);
    const long pos = std::clamp(static_cast<long>(std::round(t)), 0L, last);
    const double c = sorted[static_cast<std::size_t>(pos)];
    // Only equal candidates merge: values apart by any amount, at any scale, stay apart.
    if (kept.empty() || c > kept.back()) kept.push_back(c);
  }
  // The first candidate is the minimum and the last the maximum, which exceeds it.
  return Eigen::Map<const Eigen::VectorXd>(kept.data(), static_cast<Eigen::Index>(kept.size()));
}

}  // namespace

namespace detail {

// By the keys, 11 bits a pass from the lowest. The only equal values with distinct keys are -0 and
// +0, whose order std::sort leaves to its own course: values holding both go to std::sort.
void sort_present(double* values, std::size_t m) {
  constexpr int kBits = 11;
  constexpr int kPasses = 6;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  if (m < kRadixSortValues || m > std::numeric_limits<std::uint32_t>::max()) {
    std::sort(values, values + m);
    return;
  }
  std::vector<std::uint32_t> counts(kPasses * kBuckets, 0);
  bool negative_zero = false;
  bool positive_zero = false;
  for (std::size_t i = 0; i < m; ++i) {
    negative_zero |= values[i] == 0.0 && std::signbit(values[i]);
    positive_zero |= values[i] == 0.0 && !std::signbit(values[i]);
    const std::uint64_t k = order_key(values[i]);
    for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((k >> (p * kBits)) & (kBuckets - 1))];
  }
  if (negative_zero && positive_zero) {
    std::sort(values, values + m);
    return;
  }
  double* from = values;
  double* to = values + m;
  for (int p = 0; p < kPasses; ++p) {
    std::uint32_t* c = counts.data() + p * kBuckets;
    // A pass in which every key has the same digit keeps the order.
    if (c[(order_key(from[0]) >> (p * kBits)) & (kBuckets - 1)] == m) continue;
    std::uint32_t at = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint32_t here = c[b];
      c[b] = at;
      at += here;
    }
    for (std::size_t i = 0; i < m; ++i) to[c[(order_key(from[i]) >> (p * kBits)) & (kBuckets - 1)]++] = from[i];
    std::swap(from, to);
  }
  if (from != values) std::copy(from, from + m, values);
}

// A fixed number of halvings that select rather than branch: a column's values fall on either side
// of an edge at random.
Eigen::Index edges_at_or_below(const double* e, Eigen::Index m, double x) {
  const double* base = e;
  Eigen::Index len = m;
  while (len > 1) {
    const Eigen::Index half = len / 2;
    base = base[half] <= x ? base + half : base;
    len -= half;
  }
  return (base - e) + (*base <= x ? 1 : 0);
}

}  // namespace detail

double binary_midpoint(double a, double b) {
  double mid = (a + b) * 0.5;
  // Two huge edges of one sign overflow their sum; halving first keeps the midpoint between them.
  if (std::isinf(mid) && std::isfinite(a) && std::isfinite(b)) mid = a * 0.5 + b * 0.5;
  // Between two adjacent doubles the midpoint rounds onto one of them; it must stay below b.
  return mid < b ? mid : a;
}

std::vector<bool> Binner::fit(const Eigen::MatrixXd& X, int n_bins) {
  if (n_bins < 2) throw std::invalid_argument("n_bins must be >= 2");
  if (n_bins > 256) {
    throw std::invalid_argument("Binner::fit: n_bins is " + std::to_string(n_bins) +
                                ", codes are 8 bits so at most 256 bins");
  }
  const Eigen::Index n = X.rows();
  const Eigen::Index d = X.cols();
  if (n == 0) {
    throw std::invalid_argument("Binner::fit: X has no rows (0 x " + std::to_string(d) + ")");
  }
  std::vector<Eigen::VectorXd> new_edges(static_cast<std::size_t>(d));
  std::vector<char> binary(static_cast<std::size_t>(d), 0);
  const auto fit_column = [&](int j, std::vector<double>& col) {
    // A missing cell (NaN) takes no part in the edges; it has a code of its own past the last bin.
    col.clear();
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!std::isnan(X(i, j))) col.push_back(X(i, j));
    }
    // That code must fit in 8 bits too, so a column with missing cells has at most 255 bins.
    const std::size_t present = col.size();
    const int bins = static_cast<Eigen::Index>(present) < n ? std::min(n_bins, kMaxCodes - 1) : n_bins;
    // One full sort yields both the distinct values and every order statistic.
    col.resize(2 * present);
    detail::sort_present(col.data(), present);
    col.resize(present);
    bool b = false;
    new_edges[static_cast<std::size_t>(j)] = column_edges(col, bins, b);
    binary[static_cast<std::size_t>(j)] = b;
  };
  // Columns are sorted apart, on the compute pool once they are long enough to repay it.
  parallel_for_with_buffers(static_cast<int>(d), 2 * static_cast<std::size_t>(n), n >= kParallelSortRows && d > 1,
                            fit_column);
  this->n_bins = n_bins;
  edges = std::move(new_edges);
  is_binary.assign(binary.begin(), binary.end());
  fitted = true;
  return is_binary;
}

BinCodes Binner::transform(const Eigen::MatrixXd& X) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  const Eigen::Index d = static_cast<Eigen::Index>(edges.size());
  require_fitted_columns("Binner::transform", "X", X.cols(), d);
  const Eigen::Index n = X.rows();
  BinCodes codes(n, d);
  // Blocks of rows on the compute pool: the codes are stored row by row, so each task writes a
  // stretch of its own. Two blocks a thread where the rows allow, since a wide set's block is long.
  const Eigen::Index threads = compute_threads();
  const Eigen::Index block_rows = std::clamp<Eigen::Index>(n / (2 * threads), 256, 4096);
  const Eigen::Index n_blocks = (n + block_rows - 1) / block_rows;
  parallel_for(static_cast<int>(n_blocks), [&](int blk) {
    const Eigen::Index r0 = blk * block_rows;
    const Eigen::Index r1 = std::min(n, r0 + block_rows);
    for (Eigen::Index j = 0; j < d; ++j) {
      const Eigen::VectorXd& e = edges[static_cast<std::size_t>(j)];
      const Eigen::Index m = e.size();
      // A column fitted without missing cells may have all 256 codes in use: there NaN shares the last.
      const std::uint8_t missing = static_cast<std::uint8_t>(std::min(missing_code(m), kMaxCodes - 1));
      if (is_binary[static_cast<std::size_t>(j)]) {
        const double mid = binary_midpoint(e(0), e(1));
        for (Eigen::Index i = r0; i < r1; ++i) {
          const double x = X(i, j);
          codes(i, j) = x <= mid ? 0 : std::isnan(x) ? missing : 1;
        }
        continue;
      }
      const double* first = e.data();
      const Eigen::Index top = m - 2;
      for (Eigen::Index i = r0; i < r1; ++i) {
        const double x = X(i, j);
        if (std::isnan(x)) {
          codes(i, j) = missing;
          continue;
        }
        const Eigen::Index b = detail::edges_at_or_below(first, m, x);
        const Eigen::Index code = b == 0 ? 0 : std::min(b - 1, top);
        codes(i, j) = static_cast<std::uint8_t>(code);
      }
    }
  });
  return codes;
}

double Binner::get_threshold(int feature, int bin) const {
  if (!fitted) throw std::runtime_error("Binner not fitted");
  if (feature < 0 || static_cast<std::size_t>(feature) >= edges.size()) {
    throw std::out_of_range("Binner::get_threshold: feature " + std::to_string(feature) + " outside the " +
                            std::to_string(edges.size()) + " fitted columns");
  }
  const Eigen::VectorXd& e = edges[static_cast<std::size_t>(feature)];
  if (bin < 0 || static_cast<Eigen::Index>(bin) >= e.size() - 1) throw std::out_of_range("bin out of range");
  return (e(bin) + e(bin + 1)) * 0.5;
}

std::vector<Eigen::VectorXd> split_thresholds(const Binner& binner) {
  std::vector<Eigen::VectorXd> table(binner.edges.size());
  for (std::size_t j = 0; j < table.size(); ++j) {
    const Eigen::VectorXd& e = binner.edges[j];
    Eigen::VectorXd& t = table[j];
    if (binner.is_binary[j]) {
      // Three entries give the one candidate "code 0 | code 1"; a constant column keeps two and none.
      if (e(0) < e(1)) {
        t.resize(3);
        t << e(0), binary_midpoint(e(0), e(1)), e(1);
      } else {
        t = e;
      }
      continue;
    }
    // The tree scores "code <= j", which is v < e(j + 1), and routes v <= threshold: the double just
    // below each inner edge makes the rows routed left exactly the rows scored left.
    t = e;
    for (Eigen::Index i = 1; i + 1 < t.size(); ++i) {
      t(i) = std::nextafter(t(i), -std::numeric_limits<double>::infinity());
    }
  }
  return table;
}

}  // namespace kolp
