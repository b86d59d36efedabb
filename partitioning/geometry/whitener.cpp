#include "partitioning/geometry/whitener.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

// Cells below which the compute pool costs more than it saves, and the rows of a task's stretch.
constexpr Eigen::Index kParallelCells = Eigen::Index{1} << 16;
constexpr Eigen::Index kColumnPieceRows = Eigen::Index{1} << 15;

// The one fit check and column walk of both directions: entry x of column j
// becomes f(x, mean(j), scale(j)).
template <typename F>
Eigen::MatrixXd map_fitted(const Whitener& w, const char* where, const char* arg, const Eigen::MatrixXd& M,
                           F f) {
  if (!w.fitted) throw std::runtime_error("Whitener not fitted");
  const Eigen::Index p = w.mean.size();
  if (M.cols() < p) throw std::invalid_argument(columns_mismatch(where, arg, M.cols(), p));
  const Eigen::Index n = M.rows();
  Eigen::MatrixXd out(n, p);
  // Every entry on its own: stretches of each column on the compute pool.
  const Eigen::Index pieces = (n + kColumnPieceRows - 1) / kColumnPieceRows;
  const auto piece = [&](Eigen::Index task) {
    const Eigen::Index j = task / pieces;
    const Eigen::Index begin = (task % pieces) * kColumnPieceRows;
    const Eigen::Index end = std::min(n, begin + kColumnPieceRows);
    const double m = w.mean(j);
    const double s = w.scale(j);
    for (Eigen::Index i = begin; i < end; ++i) out(i, j) = f(M(i, j), m, s);
  };
  if (n * p < kParallelCells) {
    for (Eigen::Index t = 0; t < p * pieces; ++t) piece(t);
  } else {
    parallel_for(static_cast<int>(p * pieces), piece);
  }
  return out;
}

// Mean and population standard deviation of the present (non-NaN) cells of one column; a column
// without a present cell gets mean 0 and scale 1, like a constant column.
void column_moments(const double* x, Eigen::Index n, double& mean, double& scale) {
  // Plain sequential sums keep the result independent of vectorisation.
  Eigen::Index present = 0;
  double s = 0.0;
  double top = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    ++present;
    s += x[i];
    top = std::max(top, std::fabs(x[i]));
  }
  if (present == 0) {
    mean = 0.0;
    scale = 1.0;
    return;
  }
  const double dn = static_cast<double>(present);
  double m = s / dn;
  // Second pass over the centred column: a one-pass formula loses all precision on columns with a
  // large offset.
  double ss = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    if (std::isnan(x[i])) continue;
    const double c = x[i] - m;
    ss += c * c;
  }
  double sd = std::sqrt(ss / dn);
  if (!std::isfinite(m) || !std::isfinite(sd)) {
    // Values near the double range overflow the sums: the same moments of the column divided by its
    // largest magnitude, scaled back.
    double su = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (!std::isnan(x[i])) su += x[i] / top;
    }
    const double mu = su / dn;
    double ssu = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      if (std::isnan(x[i])) continue;
      const double c = x[i] / top - mu;
      ssu += c * c;
    }
    m = mu * top;
    sd = std::min(std::sqrt(ssu / dn) * top, std::numeric_limits<double>::max());
  }
  if (sd < 1e-8) sd = 1.0;
  mean = m;
  scale = sd;
}

}  // namespace

void Whitener::fit(const Eigen::MatrixXd& X, const std::vector<bool>& cat_mask) {
  if (cat_mask.size() != static_cast<std::size_t>(X.cols())) {
    throw std::invalid_argument("cat_mask size must match X columns");
  }
  const Eigen::Index n = X.rows();
  const Eigen::Index p = X.cols();
  if (n == 0) {
    throw std::invalid_argument("Whitener::fit: X has no rows (0 x " + std::to_string(p) + ")");
  }
  this->cat_mask = cat_mask;
  mean.resize(p);
  scale.resize(p);
  // A column's sums run in row order on one thread, a column per task.
  const auto moments = [&](Eigen::Index j) { column_moments(X.col(j).data(), n, mean(j), scale(j)); };
  if (n * p < kParallelCells) {
    for (Eigen::Index j = 0; j < p; ++j) moments(j);
  } else {
    parallel_for(static_cast<int>(p), moments);
  }
  fitted = true;
}

Eigen::MatrixXd Whitener::transform(const Eigen::MatrixXd& X) const {
  // A missing cell takes the column mean's place, 0, so that distances and partitions stay finite.
  return map_fitted(*this, "Whitener::transform", "X", X, [](double x, double m, double s) {
    if (std::isnan(x)) return 0.0;
    const double z = (x - m) / s;
    // x - m can overflow when both are huge and of opposite signs.
    return std::isinf(z) && std::isfinite(x) ? x / s - m / s : z;
  });
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::MatrixXd& Z) const {
  return map_fitted(*this, "Whitener::inverse_transform", "Z", Z,
                    [](double z, double m, double s) {
                      const double x = z * s + m;
                      // Near the double range z * s alone can overflow although the sum does not.
                      return std::isinf(x) && std::isfinite(z) ? (z * (s * 0.5) + m * 0.5) * 2.0 : x;
                    });
}

}  // namespace kolp
