/*
 * Picks k row numbers from one matrix, by geometric spread, by variance of neighbour distances, or
 * by random keys. The two farthest-point selections differ in their start row and then share
 * farthest_points. The variance order goes through variance_ordered_of, which chooses by n and k
 * between a pseudo-random subset, a full ranking from pairwise distances, and a ranking of a
 * 400-row sample that calls variance_ordered again. Ties in the sorted orders are broken by row
 * number, so equal input gives equal output. The one piece of shared mutable state is the timing
 * flag.
 */
#include "partitioning/selection/point_selection.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>

#include <pcg_random.hpp>

#include "partitioning/common/column_means.hpp"
#include "partitioning/common/lcg.hpp"
#include "partitioning/common/nan_order.hpp"

namespace kolp {

namespace {

// Relaxed access is enough because the flag guards no other data; it only decides whether a line
// is printed.
std::atomic<bool> g_timing{false};

constexpr int kExactMedoidMax = 200;
// Serves both as the largest n that is ranked in full and as the sample size for larger n, so the
// distance matrix stays at 400 x 400 or below.
constexpr int kExactRankMax = 400;
constexpr double kSubsetShare = 0.65;

std::vector<int> all_rows(int n) {
  std::vector<int> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// Columns added in index order, so results do not depend on vectorisation.
double sq_dist(const Eigen::MatrixXd& X, Eigen::Index a, Eigen::Index b) {
  const double* x = X.data();
  const Eigen::Index n = X.rows();
  double s = 0.0;
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double t = x[a + j * n] - x[b + j * n];
    s += t * t;
  }
  return s;
}

// Reads the column-major storage directly, so entry (a, j) lies at a + j * n; c needs one value
// per column.
double sq_dist_to(const Eigen::MatrixXd& X, Eigen::Index a, const Eigen::VectorXd& c) {
  const double* x = X.data();
  const Eigen::Index n = X.rows();
  double s = 0.0;
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double t = x[a + j * n] - c[j];
    s += t * t;
  }
  return s;
}

// m[i] holds the squared distance from row i to its nearest chosen row. A new choice can only
// lower it, so one pass per step keeps it current and k picks cost about k * n distances instead
// of comparing all chosen rows again.
std::vector<int> farthest_points(const Eigen::MatrixXd& X, int k, int start) {
  const int n = static_cast<int>(X.rows());
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(k));
  out.push_back(start);
  std::vector<double> m(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) m[i] = sq_dist(X, i, start);
  // The first of equal distances wins, as in a scan in row order.
  const Eigen::Map<const Eigen::VectorXd> farthest(m.data(), n);
  for (int step = 1; step < k; ++step) {
    int j = 0;
    farthest.maxCoeff(&j);
    out.push_back(j);
    m[j] = 0.0;
    for (int i = 0; i < n; ++i) {
      // A zero cannot fall further, so chosen rows and their exact duplicates need no new
      // distance.
      if (m[i] == 0.0) continue;
      const double d = sq_dist(X, i, j);
      if (d < m[i]) m[i] = d;
    }
  }
  return out;
}

// The loops settle the root in integers, whatever the rounding of std::sqrt. They need long long:
// for n near INT_MAX the root is 46340, and 46341 squared no longer fits an int.
int floor_sqrt(int n) {
  long long r = static_cast<long long>(std::sqrt(static_cast<double>(n)));
  while (r * r > n) --r;
  while ((r + 1) * (r + 1) <= n) ++r;
  return static_cast<int>(r);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Needs 1 <= k <= n. With nn below 1 the scores all stay zero and the tie rule returns rows 0 to k
// - 1.
std::vector<int> exact_ranking(const Eigen::MatrixXd& X, int k, int nn) {
  const int n = static_cast<int>(X.rows());
  const std::int64_t t0 = now_ns();
  Eigen::MatrixXd D = X * X.transpose();
  const Eigen::VectorXd q = X.rowwise().squaredNorm();
  double* dp = D.data();
  const double* qp = q.data();
  for (int j = 0; j < n; ++j) {
    double* col = dp + static_cast<std::ptrdiff_t>(j) * n;
    for (int i = 0; i < n; ++i) {
      // Squared distance from the inner products, |a|^2 + |b|^2 - 2ab. Rounding can push it
      // slightly below zero for close rows, and the square root taken later would then be NaN, so
      // negatives become zero.
      const double v = (-2.0 * col[i] + qp[j]) + qp[i];
      col[i] = v < 0.0 ? 0.0 : v;
    }
  }
  const std::int64_t t1 = now_ns();

  std::vector<double> score(static_cast<std::size_t>(n), 0.0);
  std::vector<int> L(static_cast<std::size_t>(n));
  if (nn >= 1) {
    for (int l = 0; l < n; ++l) {
      const double* col = D.data() + static_cast<std::ptrdiff_t>(l) * n;
      std::iota(L.begin(), L.end(), 0);
      // Positions 0 to nn then hold the nn + 1 smallest distances in no set order: one more than
      // wanted, because the row itself is normally among them. When nn + 1 equals n the whole list
      // is used and needs no partitioning.
      if (nn + 1 < n) {
        // Index breaks distance ties so equal inputs pick equal neighbours.
        std::nth_element(L.begin(), L.begin() + (nn + 1), L.end(), [col](int a, int b) {
          if (nan_last_less(col[a], col[b])) return true;
          if (nan_last_less(col[b], col[a])) return false;
          return a < b;
        });
      }
      int c = 0;
      double sum = 0.0;
      double sumsq = 0.0;
      for (int m = 0; m <= nn && c < nn; ++m) {
        const double v = col[L[m]];
        // Skips the row itself, exact duplicates and NaN distances, so fewer than nn neighbours
        // may count.
        if (v > 1e-15) {
          const double s = std::sqrt(v);
          ++c;
          sum += s;
          sumsq += s * s;
        }
      }
      // Mean of squares minus squared mean: distances 1 and 3 give 10 / 2 - 2 * 2 = 1. A row with
      // fewer than two counted neighbours keeps score 0.
      if (c > 1) {
        const double mean = sum / c;
        score[l] = sumsq / c - mean * mean;
      }
    }
  }
  const std::int64_t t2 = now_ns();

  std::iota(L.begin(), L.end(), 0);
  std::partial_sort(L.begin(), L.begin() + k, L.end(), [&score](int a, int b) {
    if (nan_last_greater(score[a], score[b])) return true;
    if (nan_last_greater(score[b], score[a])) return false;
    return a < b;
  });
  L.resize(static_cast<std::size_t>(k));
  const std::int64_t t3 = now_ns();

  if (g_timing.load(std::memory_order_relaxed)) {
    std::printf("  VO n=%d budget=%d: gemm=%.2fms loop=%.2fms sort=%.2fms\n", n, k,
                static_cast<double>(t1 - t0) / 1e6, static_cast<double>(t2 - t1) / 1e6,
                static_cast<double>(t3 - t2) / 1e6);
    std::fflush(stdout);
  }
  return L;
}

}  // namespace

std::vector<int> centroid_fps(const Eigen::MatrixXd& X, int k) {
  const int n = static_cast<int>(X.rows());
  if (k < 1) return {};
  // Past this return n > k >= 1 holds, so row 0 exists for the scan below.
  if (k >= n) return all_rows(n);
  const Eigen::VectorXd c = column_means(X);
  int s = 0;
  double best = sq_dist_to(X, 0, c);
  for (int i = 1; i < n; ++i) {
    const double d = sq_dist_to(X, i, c);
    if (d < best) {
      best = d;
      s = i;
    }
  }
  return farthest_points(X, k, s);
}

std::vector<int> medoid_fps(const Eigen::MatrixXd& X, int k) {
  const int n = static_cast<int>(X.rows());
  if (k < 1) return {};
  if (k >= n) return all_rows(n);
  int s = 0;
  if (n <= kExactMedoidMax) {
    std::vector<double> S(static_cast<std::size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) {
        // Plain distances matter here: a sum of squared distances is smallest at the row nearest
        // the mean, which would give the same start as centroid_fps.
        const double d = std::sqrt(sq_dist(X, i, j));
        S[i] += d;
        S[j] += d;
      }
    }
    Eigen::Map<const Eigen::VectorXd>(S.data(), n).minCoeff(&s);
  } else {
    const int root = floor_sqrt(n);
    // The candidates are the m rows nearest the column means, with m at least 30: n = 400 gives
    // 30, n = 10000 gives 100. Once m is the root of n, comparing all candidate pairs takes about
    // n / 2 distances, so the cost stays linear in n.
    const int m = std::min(root >= 31 ? root : 30, n);
    const Eigen::VectorXd c = column_means(X);
    std::vector<double> dc(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) dc[i] = std::sqrt(sq_dist_to(X, i, c));
    std::vector<int> cand = all_rows(n);
    std::partial_sort(cand.begin(), cand.begin() + m, cand.end(), [&dc](int a, int b) {
      if (nan_last_less(dc[a], dc[b])) return true;
      if (nan_last_less(dc[b], dc[a])) return false;
      return a < b;
    });
    std::vector<double> S(static_cast<std::size_t>(m), 0.0);
    for (int a = 0; a < m; ++a) {
      for (int b = a + 1; b < m; ++b) {
        const double d = std::sqrt(sq_dist(X, cand[a], cand[b]));
        S[a] += d;
        S[b] += d;
      }
    }
    int best = 0;
    Eigen::Map<const Eigen::VectorXd>(S.data(), m).minCoeff(&best);
    // best is a position in the candidate list and must be mapped back to a row number.
    s = cand[best];
  }
  return farthest_points(X, k, s);
}

namespace {

// variance_ordered of n rows that whole() gives all of and subset(L) those numbered in L, in that
// order: most selections never read a row, and the others read only what they rank.
template <typename Whole, typename Subset>
std::vector<int> variance_ordered_of(int n, int k, int n_neighbors, const Whole& whole, const Subset& subset) {
  if (k < 1) return {};
  if (k >= n) return all_rows(n);
  const int nn = std::min(n - 1, n_neighbors);

  // The large-share test comes before the size test, so it also applies to small n and to the
  // inner call on a sample. With n = 1000 and k = 300 the share is 0.3 and 400 rows are sampled;
  // inside, 300 / 400 = 0.75 takes this branch and nothing is ranked.
  if (static_cast<double>(k) / static_cast<double>(n) >= kSubsetShare) {
    // The state depends on n and k alone, so the subset is the same for any values in the rows.
    // Setting the low bit keeps the state odd and therefore never zero.
    std::uint64_t state = static_cast<std::uint64_t>(n) * kLcgMultiplier + static_cast<std::uint64_t>(k);
    state |= 1ULL;
    std::vector<int> L = lcg_partial_shuffle(n, k, state);
    L.resize(static_cast<std::size_t>(k));
    return L;
  }
  if (n <= kExactRankMax) return exact_ranking(whole(), k, nn);

  const std::uint64_t state = static_cast<std::uint64_t>(static_cast<std::uint32_t>(n) | 1U);
  if (k < kExactRankMax) {
    std::vector<int> L = lcg_partial_shuffle(n, kExactRankMax, state);
    L.resize(static_cast<std::size_t>(kExactRankMax));
    std::vector<int> out = variance_ordered(subset(L), k, nn);
    // The inner call numbers rows within the sample; L turns those numbers back into the caller's.
    for (int& e : out) e = L[static_cast<std::size_t>(e)];
    return out;
  }
  // With k of 400 or more a 400-row sample could not supply enough rows, so k rows are drawn
  // without ranking.
  std::vector<int> L = lcg_partial_shuffle(n, k, state);
  L.resize(static_cast<std::size_t>(k));
  return L;
}

}  // namespace

std::vector<int> variance_ordered(const Eigen::MatrixXd& X, int k, int n_neighbors) {
  // The explicit reference return type keeps the first lambda from copying X; without it the
  // return type would be deduced as a matrix by value.
  return variance_ordered_of(
      static_cast<int>(X.rows()), k, n_neighbors, [&X]() -> const Eigen::MatrixXd& { return X; },
      [&X](const std::vector<int>& L) -> Eigen::MatrixXd { return X(L, Eigen::all); });
}

std::vector<int> variance_ordered_rows(const Eigen::MatrixXd& X, const std::vector<int>& rows, int k,
                                       int n_neighbors) {
  // Two mappings are chained: local numbers index rows, and those values index X. The result stays
  // in local numbers, which is what reduce expects when it maps back through its group.
  const auto of = [&](const std::vector<int>& local) -> Eigen::MatrixXd {
    std::vector<int> picked(local.size());
    for (std::size_t i = 0; i < local.size(); ++i) picked[i] = rows[static_cast<std::size_t>(local[i])];
    return X(picked, Eigen::all);
  };
  return variance_ordered_of(
      static_cast<int>(rows.size()), k, n_neighbors, [&]() -> Eigen::MatrixXd { return X(rows, Eigen::all); }, of);
}

std::vector<int> stratified_select(const Eigen::MatrixXd& X, int k, std::uint64_t seed) {
  if (k < 0) {
    throw std::invalid_argument("stratified_select: k is " + std::to_string(k) +
                                ", must not be negative");
  }
  const int n = static_cast<int>(X.rows());
  std::vector<int> idx(static_cast<std::size_t>(n));
  std::iota(idx.begin(), idx.end(), 0);
  if (k >= n) return idx;

  pcg64 rng(seed);
  std::vector<double> key(static_cast<std::size_t>(n));
  // A key is drawn for all n rows whatever k is, so with one seed a smaller k gives the first rows
  // of a larger selection, as long as both are below n.
  for (int i = 0; i < n; ++i) key[i] = static_cast<double>(rng()) * 0x1p-64;
  std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&key](int a, int b) {
    return key[a] < key[b] || (key[a] == key[b] && a < b);
  });
  idx.resize(static_cast<std::size_t>(k));
  return idx;
}

void variance_ordered_enable_timing(bool enable) {
  g_timing.store(enable, std::memory_order_relaxed);
}

}  // namespace kolp
