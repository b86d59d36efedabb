/*
 * Learns a small generative model for each partition of a table and draws synthetic rows from
 * these models. prepare copies each partition's continuous and categorical columns into matrices
 * of its own and has fit_partition turn them into a PartitionModel, possibly on several threads.
 * generate needs a completed prepare; it walks the partitions in order, gives each a generator
 * seeded from the seed and the partition number, draws the continuous columns by the model's
 * strategy and then the categorical ones from their observed shares. A strategy whose fit was
 * skipped for lack of rows falls back to the Epanechnikov sampler.
 */
#include "partitioning/synthesis/expander.hpp"

#include <pcg_random.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/parallel/partition_tasks.hpp"
#include "partitioning/common/column_means.hpp"
#include "partitioning/common/nan_order.hpp"

namespace kolp {

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using Eigen::VectorXi;

// The grid in fit_copula divides by 1999.0, one less than this count, so that it ends exactly at
// 1; the two must change together.
constexpr int kCopulaPoints = 2000;
// Cells below which gathering the partitions' rows on the compute pool costs more than it saves.
constexpr Eigen::Index kParallelGatherCells = Eigen::Index{1} << 16;
constexpr std::uint64_t kPartitionSeedStride = 6364136223846793005ULL;

// Element at index k of the ascending order of v (v is reordered).
double select_at(std::vector<double>& v, std::size_t k) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), nan_last_less);
  return v[k];
}

// Round half away from zero to int; saturates outside the int range, NaN gives 0.
int round_to_key(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The limits are tested before the cast, since converting a double outside the int range is
  // undefined.
  if (r <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (r >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(r);
}

// Closed-form inverse error function with a = 0.147.
double erfinv_approx(double x) {
  // x must lie strictly between -1 and 1, or the logarithm is not finite. The constant
  // 4.330746750799873 is 2 / (pi * 0.147), so it belongs to the 0.147 below. At x = 0 the
  // logarithm is 0 and the result is 0.
  const double t = std::log(1.0 - x * x);
  const double A = t / 2.0 + 4.330746750799873;
  const double r = std::sqrt(std::sqrt(A * A - t / 0.147) - A);
  return x >= 0.0 ? r : -r;
}

// Lower Cholesky factor of S with its eigenvalues floored at 1e-6; false when
// the factorisation fails.
bool regularised_factor(const MatrixXd& S, MatrixXd& L) {
  // Constant or collinear columns give zero eigenvalues, and rounding can make them slightly
  // negative; the Cholesky factorisation would reject such a matrix. Raising them to 1e-6 and
  // rebuilding the matrix makes it positive definite.
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(S, Eigen::ComputeEigenvectors);
  VectorXd l = eig.eigenvalues();
  // std::max(l, floor) keeps a NaN eigenvalue as it is.
  for (Eigen::Index i = 0; i < l.size(); ++i) l(i) = std::max(l(i), 1e-6);
  const MatrixXd& V = eig.eigenvectors();
  const MatrixXd rebuilt = V * l.asDiagonal() * V.transpose();
  Eigen::LLT<MatrixXd> llt(rebuilt);
  // L is written only on success, so callers can put their own fallback in its place.
  if (llt.info() != Eigen::Success) return false;
  L = llt.matrixL();
  return true;
}

MatrixXd centred(const MatrixXd& X, const VectorXd& means) {
  MatrixXd Xc = X;
  for (Eigen::Index j = 0; j < Xc.cols(); ++j) Xc.col(j).array() -= means(j);
  return Xc;
}

// sqrt(population variance + 1e-8) of each column, summed in row order about its mean.
std::vector<double> column_spreads(const MatrixXd& X, const VectorXd& means) {
  const int n = static_cast<int>(X.rows());
  std::vector<double> spread(static_cast<std::size_t>(X.cols()));
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double m = means(j);
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
      const double dev = X(i, j) - m;
      ss += dev * dev;
    }
    // The added 1e-8 gives a constant column a spread of 1e-4 instead of zero, so the samplers
    // that scale noise by it still vary that column a little.
    spread[static_cast<std::size_t>(j)] = std::sqrt(ss / static_cast<double>(n) + 1e-8);
  }
  return spread;
}

// Laplace: location the column means, scale the scaled median absolute deviation (at least 1e-8).
void fit_laplace(const MatrixXd& X, const VectorXd& means, PartitionModel& M) {
  const int n = static_cast<int>(X.rows());
  M.laplace_loc = means;
  M.laplace_scale.assign(static_cast<std::size_t>(X.cols()), 1e-8);
  if (n == 0) return;
  std::vector<double> values(static_cast<std::size_t>(n));
  const std::size_t mid = static_cast<std::size_t>(n / 2);
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    // Both select_at calls reorder or overwrite the buffer, so it is refilled for each column.
    values.assign(X.col(j).data(), X.col(j).data() + n);
    const double med = select_at(values, mid);
    for (int i = 0; i < n; ++i) values[static_cast<std::size_t>(i)] = std::abs(X(i, j) - med);
    const double mad = select_at(values, mid);
    // The factor 1.4826 brings the median absolute deviation to the scale of a standard deviation
    // for normal data. The floor keeps the scale positive when at least half of the values are
    // equal.
    M.laplace_scale[static_cast<std::size_t>(j)] = std::max(1e-8, 1.4826 * mad);
  }
}

// MultivariateKDE, n >= 2: the factor of the sample covariance times h^2, or h times the identity
// when it cannot be had.
MatrixXd kde_factor(const MatrixXd& X, const VectorXd& means, double h) {
  const Eigen::Index d = X.cols();
  const MatrixXd Xc = centred(X, means);
  const MatrixXd C = (Xc.transpose() * Xc) / static_cast<double>(X.rows() - 1);
  // h is squared because this is a covariance. The factor L then already contains the bandwidth: L
  // times a vector of independent standard normals has covariance S, up to the eigenvalue floor.
  const MatrixXd S = C * (h * h);
  MatrixXd L;
  if (!regularised_factor(S, L)) L = h * MatrixXd::Identity(d, d);
  return L;
}

// UnivariateCopula, n >= 3: each column's quantile table on the grid k / 1999, and the factor of
// the correlation of the rows' normal scores.
void fit_copula(const MatrixXd& X, PartitionModel& M) {
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  M.copula_quantiles.assign(static_cast<std::size_t>(d), std::vector<double>(kCopulaPoints));
  M.copula_grid.assign(static_cast<std::size_t>(d), std::vector<double>(kCopulaPoints));
  std::vector<double> sorted(static_cast<std::size_t>(n));
  std::vector<int> order(static_cast<std::size_t>(n));
  MatrixXd Z(n, d);
  for (int j = 0; j < d; ++j) {
    sorted.assign(X.col(j).data(), X.col(j).data() + n);
    std::sort(sorted.begin(), sorted.end(), nan_last_less);
    std::vector<double>& grid = M.copula_grid[static_cast<std::size_t>(j)];
    std::vector<double>& quant = M.copula_quantiles[static_cast<std::size_t>(j)];
    for (int k = 0; k < kCopulaPoints; ++k) {
      const double u = k / 1999.0;
      const double pos = u * (n - 1);
      // Capping i at n - 2 keeps the upper neighbour inside the column. For sorted values 10, 20,
      // 40 the last point has pos = 2 and i = 1, so the weight is 1 and the result is 40, the
      // maximum.
      const int i = std::min(std::max(static_cast<int>(std::floor(pos)), 0), n - 2);
      const double lo = sorted[static_cast<std::size_t>(i)];
      const double hi = sorted[static_cast<std::size_t>(i) + 1];
      grid[static_cast<std::size_t>(k)] = u;
      quant[static_cast<std::size_t>(k)] = lo + (hi - lo) * (pos - i);
    }

    // Equal values keep ascending row order, so ranks are reproducible.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return nan_last_less(X(a, j), X(b, j)); });
    for (int m = 0; m < n; ++m) {
      // Dividing by n + 1 keeps the ranks off 0 and 1, where the normal score is infinite: three
      // rows get 0.25, 0.5 and 0.75.
      const double U = static_cast<double>(m + 1) / static_cast<double>(n + 1);
      const double Uc = std::min(std::max(U, 1e-12), 0.999999999999);
      // Square root of 2 times erfinv(2u - 1) is the standard normal quantile of u. Only ranks
      // enter, so the correlation does not depend on the scale or shape of a column.
      Z(order[static_cast<std::size_t>(m)], j) = std::sqrt(2.0) * erfinv_approx(2.0 * Uc - 1.0);
    }
  }
  const MatrixXd Zc = centred(Z, column_means(Z));
  const MatrixXd Cz = (Zc.transpose() * Zc) / static_cast<double>(n - 1);
  MatrixXd R(d, d);
  for (int a = 0; a < d; ++a) {
    for (int b = 0; b < d; ++b) R(a, b) = Cz(a, b) / (std::sqrt(Cz(a, a)) * std::sqrt(Cz(b, b)) + 1e-8);
  }
  // The 1e-8 in the divisor leaves the diagonal slightly under one, so it is set to exactly 1.
  for (int a = 0; a < d; ++a) R(a, a) = 1.0;
  // With the identity as fallback the columns are drawn independently, each still following its
  // own quantile table.
  if (!regularised_factor(R, M.copula_chol)) M.copula_chol = MatrixXd::Identity(d, d);
}

// Each categorical column's keys (rounded values), ascending, with their shares of the n rows.
std::vector<std::vector<std::pair<int, double>>> category_shares(const MatrixXd& X_cat, int n) {
  std::vector<std::vector<std::pair<int, double>>> dists(static_cast<std::size_t>(X_cat.cols()));
  for (Eigen::Index t = 0; t < X_cat.cols(); ++t) {
    // The ordered map fixes the key order, and generate walks the shares in that order, so the
    // same seed yields the same categories.
    std::map<int, int> counts;
    for (int i = 0; i < n; ++i) ++counts[round_to_key(X_cat(i, t))];
    auto& dist = dists[static_cast<std::size_t>(t)];
    dist.reserve(counts.size());
    for (const auto& kv : counts) dist.emplace_back(kv.first, static_cast<double>(kv.second) / static_cast<double>(n));
  }
  return dists;
}

// One partition's draws: every rule takes its values from here, in order.
class PartitionDraws {
 public:
  explicit PartitionDraws(std::uint64_t seed) : rng_(seed) {}

  // Scales 64 random bits by 2^-64. The conversion to double rounds, so the largest values can
  // give exactly 1.0, and users of the result must cope with both ends.
  double unit() { return static_cast<double>(rng_()) * 0x1p-64; }

  double symmetric() { return 2.0 * unit() - 1.0; }

  // Uniform row index below m >= 1 by masked rejection.
  int row_below(int m) {
    // Returns without using the generator, so a one-row partition consumes no draw here.
    if (m <= 1) return 0;
    const std::uint64_t top = static_cast<std::uint64_t>(m - 1);
    // Finds the smallest all-ones mask that covers m - 1. For m = 5 the mask is 7 and the values
    // 5, 6 and 7 are drawn again, which avoids the bias of a remainder. More than half of the
    // masked values are accepted, so few repeats are needed.
    int bits = 0;
    while ((top >> bits) != 0) ++bits;
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    for (;;) {
      const std::uint64_t v = rng_() & mask;
      if (v < static_cast<std::uint64_t>(m)) return static_cast<int>(v);
    }
  }

  // Polar method; the second variate of a pair is kept for the next call.
  double normal() {
    // A cached variate is returned without touching the generator. Adding or removing a normal()
    // call therefore shifts which later draws come from the cache.
    if (has_cached_) {
      has_cached_ = false;
      return cached_;
    }
    double a = 0.0;
    double b = 0.0;
    double s = 0.0;
    // Keeps points inside the unit circle. s = 0 is rejected too, as the logarithm and the
    // division below would not be finite.
    do {
      a = symmetric();
      b = symmetric();
      s = a * a + b * b;
    } while (s > 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    cached_ = b * f;
    has_cached_ = true;
    return a * f;
  }

 private:
  pcg64 rng_;
  double cached_ = 0.0;
  bool has_cached_ = false;
};

// Number of continuous columns the model was fitted on, read from the spreads because they are
// computed for any strategy.
int model_dim(const PartitionModel& M) { return static_cast<int>(M.col_std.size()); }

// Takes a random row of the partition and shifts its columns independently, by at most the column
// spread times the bandwidth factor.
MatrixXd sample_epanechnikov(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  const double h = M.bandwidth_factor;
  MatrixXd block(c, d);
  for (int r = 0; r < c; ++r) {
    const int i = draws.row_below(M.n_samples);
    for (int j = 0; j < d; ++j) {
      const double w = M.col_std[static_cast<std::size_t>(j)] * h;
      const double e1 = draws.symmetric() * w;
      const double e2 = draws.symmetric() * w;
      const double e3 = draws.symmetric() * w;
      // Of three uniform values the one largest in magnitude is never used, which turns them into
      // Epanechnikov noise: 0.5, 0.2, -0.9 gives 0.2, and 0.5, 0.2, -0.3 gives -0.3. All three are
      // drawn in any case, so the number of draws per cell is fixed.
      const double noise = (std::abs(e3) >= std::abs(e2) && std::abs(e3) >= std::abs(e1)) ? e2 : e3;
      block(r, j) = noise + M.data(i, j);
    }
  }
  return block;
}

// Adds one correlated normal vector to a random row, so the columns move together as they do in
// the partition. The bandwidth is already in kde_chol and must not be applied again.
MatrixXd sample_kde(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  MatrixXd block(c, d);
  VectorXd z(d);
  for (int r = 0; r < c; ++r) {
    const int i = draws.row_below(M.n_samples);
    for (int j = 0; j < d; ++j) z(j) = draws.normal();
    const VectorXd y = M.kde_chol * z;
    for (int j = 0; j < d; ++j) block(r, j) = M.data(i, j) + y(j);
  }
  return block;
}

// Adds independent normal noise of a tenth of each column's spread to a random row; the bandwidth
// factor plays no part.
MatrixXd sample_bootstrap(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  MatrixXd block(c, d);
  for (int r = 0; r < c; ++r) {
    const int i = draws.row_below(M.n_samples);
    for (int j = 0; j < d; ++j) {
      const double z = draws.normal();
      block(r, j) = (z * 0.1) * M.col_std[static_cast<std::size_t>(j)] + M.data(i, j);
    }
  }
  return block;
}

MatrixXd sample_copula(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  MatrixXd block(c, d);
  VectorXd z(d);
  const double root2 = std::sqrt(2.0);
  for (int r = 0; r < c; ++r) {
    for (int j = 0; j < d; ++j) z(j) = draws.normal();
    const VectorXd y = M.copula_chol * z;
    for (int j = 0; j < d; ++j) {
      // The normal distribution function turns the correlated score into a probability, and the
      // clamps keep it strictly inside the grid's ends 0 and 1.
      double u = (std::erf(y(j) / root2) + 1.0) * 0.5;
      if (u > 0.999999) u = 0.999999;
      if (u < 1e-6) u = 1e-6;
      const std::vector<double>& g = M.copula_grid[static_cast<std::size_t>(j)];
      const std::vector<double>& q = M.copula_quantiles[static_cast<std::size_t>(j)];
      // A clamped u finds k between 1 and 1999: u = 0.25 lies at 499.75 grid steps, so k = 500 and
      // the value is three quarters of the way from q[499] to q[500]. A NaN compares false
      // throughout, ends at k = 0 and takes the first quantile.
      const std::size_t k = static_cast<std::size_t>(std::lower_bound(g.begin(), g.end(), u) - g.begin());
      if (k == 0) {
        block(r, j) = q.front();
      } else if (k >= q.size()) {
        block(r, j) = q.back();
      } else {
        block(r, j) = q[k - 1] + (q[k] - q[k - 1]) * ((u - g[k - 1]) / ((g[k] - g[k - 1]) + 1e-15));
      }
    }
  }
  return block;
}

MatrixXd sample_mixup(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  MatrixXd block(c, d);
  for (int r = 0; r < c; ++r) {
    const int a = draws.row_below(M.n_samples);
    const int b = draws.row_below(M.n_samples);
    // One t serves the whole row, so the result lies on the line between rows a and b. The two may
    // be the same row, which then comes back as it is.
    const double t = draws.unit();
    for (int j = 0; j < d; ++j) block(r, j) = M.data(a, j) + (M.data(b, j) - M.data(a, j)) * t;
  }
  return block;
}

MatrixXd sample_laplace(const PartitionModel& M, int c, PartitionDraws& draws) {
  const int d = model_dim(M);
  MatrixXd block(c, d);
  for (int r = 0; r < c; ++r) {
    for (int j = 0; j < d; ++j) {
      const double u = draws.unit();
      const double v = std::abs(u - 0.5);
      const double scale = M.laplace_scale[static_cast<std::size_t>(j)];
      // Inverts the Laplace distribution function: u = 0.75 gives v = 0.25 and log(0.5), so the
      // value is loc + 0.693 * scale, and u = 0.25 mirrors it below loc. The 1e-15 keeps the
      // logarithm finite when u is 0 or 1.
      const double f = u > 0.5 ? -scale : scale;
      block(r, j) = M.laplace_loc(j) + f * std::log((1.0 - 2.0 * v) + 1e-15);
    }
  }
  return block;
}

// The tests on kde_chol and copula_grid tell whether fit_partition had enough rows to fill them,
// two and three respectively. The caller must not pass a model with no samples, as row-based
// samplers would have no row to read.
MatrixXd draw_block(const PartitionModel& M, int c, PartitionDraws& draws) {
  switch (M.strategy) {
    case GenerationStrategy::MultivariateKDE:
      return M.kde_chol.rows() == 0 ? sample_epanechnikov(M, c, draws) : sample_kde(M, c, draws);
    case GenerationStrategy::BootstrapNoise:
      return sample_bootstrap(M, c, draws);
    case GenerationStrategy::UnivariateCopula:
      return M.copula_grid.empty() ? sample_epanechnikov(M, c, draws) : sample_copula(M, c, draws);
    case GenerationStrategy::SimplexMixup:
      return M.n_samples < 2 ? sample_epanechnikov(M, c, draws) : sample_mixup(M, c, draws);
    case GenerationStrategy::Laplace:
      return sample_laplace(M, c, draws);
    default:
      return sample_epanechnikov(M, c, draws);
  }
}

std::string shape_text(Eigen::Index n, const char* what) { return std::to_string(n) + " " + what; }

void check_columns(const std::vector<int>& cols, const char* name, Eigen::Index n_cols) {
  for (std::size_t j = 0; j < cols.size(); ++j) {
    if (cols[j] < 0 || cols[j] >= n_cols) {
      throw std::invalid_argument("prepare: " + std::string(name) + "[" + std::to_string(j) + "] is " +
                                  std::to_string(cols[j]) + ", X has " + shape_text(n_cols, "columns"));
    }
  }
}

// X has rows, one id >= 0 for each, and the column lists index its columns.
void check_prepare_arguments(const MatrixXd& X, const VectorXi& partition_ids, const std::vector<int>& continuous_cols,
                             const std::vector<int>& categorical_cols) {
  // Comes first because prepare takes the maximum of the ids, which Eigen does not define for an
  // empty vector. The later checks matter as much: ids and column numbers are used as indices
  // without further tests.
  if (X.rows() == 0) throw std::invalid_argument("prepare: X has no rows");
  if (partition_ids.size() != X.rows()) {
    throw std::invalid_argument("prepare: partition_ids has " + shape_text(partition_ids.size(), "entries") +
                                ", X has " + shape_text(X.rows(), "rows"));
  }
  for (Eigen::Index i = 0; i < partition_ids.size(); ++i) {
    if (partition_ids(i) < 0) {
      throw std::invalid_argument("prepare: partition_ids[" + std::to_string(i) + "] is " +
                                  std::to_string(partition_ids(i)) + ", ids must be >= 0");
    }
  }
  check_columns(continuous_cols, "continuous_cols", X.cols());
  check_columns(categorical_cols, "categorical_cols", X.cols());
}

}  // namespace

GenerationStrategy Expander::auto_select_strategy(int n, int d) {
  // Estimating a covariance needs enough rows for its columns: at least 15, and twice the column
  // count from d = 8 on, so 10 columns need 20 rows.
  return n >= std::max(2 * d, 15) ? GenerationStrategy::MultivariateKDE : GenerationStrategy::Epanechnikov;
}

PartitionModel Expander::fit_partition(const MatrixXd& X_cont, const MatrixXd& X_cat, int partition_id,
                                       GenerationStrategy strategy) const {
  const int n = static_cast<int>(X_cont.rows());
  const int d = static_cast<int>(X_cont.cols());
  if (X_cat.cols() > 0 && X_cat.rows() != X_cont.rows()) {
    throw std::invalid_argument("fit_partition: X_cat has " + shape_text(X_cat.rows(), "rows") + ", X_cont has " +
                                shape_text(X_cont.rows(), "rows"));
  }

  PartitionModel M;
  M.partition_id = partition_id;
  M.n_samples = n;
  // The bandwidth n^(-1 / (d + 4)) shrinks slowly with more rows: 256 rows and 4 columns give 0.5.
  const double h = n >= 1 ? std::pow(static_cast<double>(n), -1.0 / static_cast<double>(d + 4)) : 1.0;
  M.bandwidth_factor = h;
  // Auto is resolved before it is stored, so draw_block sees the rule that was really fitted.
  if (strategy == GenerationStrategy::Auto) strategy = auto_select_strategy(n, d);
  M.strategy = strategy;

  const VectorXd means = column_means(X_cont);
  M.col_std = column_spreads(X_cont, means);
  if (strategy == GenerationStrategy::Laplace) fit_laplace(X_cont, means, M);
  M.data = X_cont;
  // The sample covariance divides by n - 1 and so needs two rows. Below that kde_chol stays empty,
  // which draw_block takes as the sign to fall back.
  if (strategy == GenerationStrategy::MultivariateKDE && d >= 1 && n >= 2) M.kde_chol = kde_factor(X_cont, means, h);
  if (strategy == GenerationStrategy::UnivariateCopula && d >= 1 && n >= 3) fit_copula(X_cont, M);
  M.cat_dists = category_shares(X_cat, n);
  return M;
}

void Expander::prepare(const MatrixXd& X, const VectorXi& partition_ids, const std::vector<int>& continuous_cols,
                       const std::vector<int>& categorical_cols, GenerationStrategy strategy,
                       const std::string& /*bandwidth*/, int n_threads) {
  // Runs before any member is changed, so rejected arguments leave an earlier fit usable.
  check_prepare_arguments(X, partition_ids, continuous_cols, categorical_cols);
  // Ids that do not occur below the maximum still get a model, an empty one, so an id can index
  // models directly. Adding 1 after the conversion keeps INT_MAX from overflowing.
  const std::size_t P = static_cast<std::size_t>(partition_ids.maxCoeff()) + 1;
  this->continuous_cols = continuous_cols;
  this->categorical_cols = categorical_cols;
  n_features = static_cast<int>(X.cols());
  n_continuous = static_cast<int>(this->continuous_cols.size());

  // Each partition's rows in row order, gathered by one pass down each column of X: read where
  // they lie, a partition's rows are far apart, and every one of them cost its task a miss.
  const Eigen::Index n = X.rows();
  // Row i goes to row place[i] of its partition's matrix: ids 1, 0, 1 give places 0, 0, 1 and
  // sizes 1 and 2.
  std::vector<Eigen::Index> place(static_cast<std::size_t>(n));
  std::vector<Eigen::Index> sizes(P, 0);
  for (Eigen::Index i = 0; i < n; ++i)
    place[static_cast<std::size_t>(i)] = sizes[static_cast<std::size_t>(partition_ids(i))]++;
  const Eigen::Index n_cont = static_cast<Eigen::Index>(this->continuous_cols.size());
  const Eigen::Index n_cat = static_cast<Eigen::Index>(this->categorical_cols.size());
  std::vector<MatrixXd> conts(P);
  std::vector<MatrixXd> cats(P);
  for (std::size_t p = 0; p < P; ++p) {
    conts[p].resize(sizes[p], n_cont);
    cats[p].resize(sizes[p], n_cat);
  }
  // Task t handles the continuous columns first and then the categorical ones: with two continuous
  // columns, t = 3 is categorical column 1. Each task writes its own target column, so parallel
  // tasks share no cell.
  const auto gather = [&](int t) {
    const bool cont = t < n_cont;
    const Eigen::Index j = cont ? t : t - n_cont;
    const std::vector<int>& cols = cont ? this->continuous_cols : this->categorical_cols;
    const int col = cols[static_cast<std::size_t>(j)];
    std::vector<MatrixXd>& to = cont ? conts : cats;
    const double* x = X.col(col).data();
    for (Eigen::Index i = 0; i < n; ++i)
      to[static_cast<std::size_t>(partition_ids(i))](place[static_cast<std::size_t>(i)], j) = x[i];
  };
  const int n_columns = static_cast<int>(n_cont + n_cat);
  if (n * n_columns < kParallelGatherCells) {
    for (int t = 0; t < n_columns; ++t) gather(t);
  } else {
    parallel_for(n_columns, gather);
  }
  // Must precede the tasks: each one assigns its own element, and a vector resized meanwhile would
  // move the elements under them.
  models.resize(P);

  auto task = [this, &conts, &cats, &sizes, strategy](int p) {
    const std::size_t at = static_cast<std::size_t>(p);
    if (sizes[at] == 0) {
      // Assigning a fresh model also clears what an earlier prepare may have left at this
      // position.
      PartitionModel empty;
      empty.partition_id = p;
      models[at] = std::move(empty);
      return;
    }
    models[at] = fit_partition(conts[at], cats[at], p, strategy);
    // Frees the partition's copy as soon as it is fitted, which lowers peak memory; no other task
    // reads it.
    conts[at] = MatrixXd();
    cats[at] = MatrixXd();
  };

  run_partition_tasks(pool, n_threads, static_cast<int>(P), task);
  // Reached only if nothing above has thrown, so generate refuses to run until one prepare has
  // finished.
  fitted = true;
}

MatrixXd Expander::generate(const VectorXi& counts, int seed) const {
  if (!fitted) throw std::runtime_error("Expander not fitted");
  // Fewer counts than models are accepted; the partitions without a count produce no rows.
  if (static_cast<std::size_t>(counts.size()) > models.size()) {
    throw std::invalid_argument("generate: counts has " + shape_text(counts.size(), "entries") + ", there are " +
                                std::to_string(models.size()) + " models");
  }
  long long total = 0;
  for (Eigen::Index p = 0; p < counts.size(); ++p) {
    if (counts(p) < 0) {
      throw std::invalid_argument("generate: counts[" + std::to_string(p) + "] is " + std::to_string(counts(p)) +
                                  ", counts must be >= 0");
    }
    total += counts(p);
    // Checked after each addition, so the long long sum cannot overflow and the total still fits
    // an int.
    if (total > INT_MAX) {
      throw std::invalid_argument("generate: counts add up to more than " + std::to_string(INT_MAX) + " rows");
    }
  }

  // Columns in neither list are never written and stay 0.
  MatrixXd result = MatrixXd::Zero(static_cast<Eigen::Index>(total), n_features);
  Eigen::Index offset = 0;
  for (Eigen::Index p = 0; p < counts.size(); ++p) {
    const int c = counts(p);
    if (c <= 0) continue;
    const PartitionModel& M = models[static_cast<std::size_t>(p)];
    if (M.n_samples == 0) {
      // The partition has nothing to draw from, so its rows stay zero. They are still counted,
      // which keeps later partitions at the positions their counts imply.
      offset += c;
      continue;
    }
    // The arithmetic is unsigned, so negative seeds and large p wrap around in a defined way. The
    // seed does not depend on the counts, so changing one partition's count leaves the values
    // drawn for the others as they were.
    const std::uint64_t s = static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)) +
                            static_cast<std::uint64_t>(p) * kPartitionSeedStride;
    PartitionDraws draws(s);
    // Must run before the categorical loop, as both take values from the same generator.
    const MatrixXd block = draw_block(M, c, draws);

    // After a failed prepare a model may be narrower than the column lists.
    const Eigen::Index n_cont = std::min<Eigen::Index>(n_continuous, block.cols());
    for (Eigen::Index j = 0; j < n_cont; ++j) {
      result.col(continuous_cols[static_cast<std::size_t>(j)]).segment(offset, c) = block.col(j);
    }
    const std::size_t n_cat = std::min(categorical_cols.size(), M.cat_dists.size());
    for (std::size_t t = 0; t < n_cat; ++t) {
      const auto& dist = M.cat_dists[t];
      if (dist.empty()) continue;
      for (int r = 0; r < c; ++r) {
        const double u = draws.unit();
        // Starts from the last key in case rounding leaves the running sum just under u. With
        // shares 0.2, 0.5 and 0.3 and u = 0.6 the sum reaches 0.7 at the second key, which is
        // chosen.
        int key = dist.back().first;
        double running = 0.0;
        for (const auto& entry : dist) {
          running += entry.second;
          if (running >= u) {
            key = entry.first;
            break;
          }
        }
        result(offset + r, categorical_cols[t]) = static_cast<double>(key);
      }
    }
    offset += c;
  }
  return result;
}

}  // namespace kolp
