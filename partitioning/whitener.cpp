#include "partitioning/whitener.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kolp {

namespace {

// The one fit check and column walk of both directions: entry x of column j
// becomes f(x, mean(j), scale(j)).
template <typename F>
Eigen::MatrixXd map_fitted(const Whitener& w, const char* where, const char* arg, const Eigen::MatrixXd& M,
                           F f) {
  if (!w.fitted) throw std::runtime_error("Whitener not fitted");
  const Eigen::Index p = w.mean.size();
  if (M.cols() < p) {
    throw std::invalid_argument(std::string(where) + ": " + arg + " has " + std::to_string(M.cols()) +
                                " columns, fitted on " + std::to_string(p));
  }
  const Eigen::Index n = M.rows();
  Eigen::MatrixXd out(n, p);
  for (Eigen::Index j = 0; j < p; ++j) {
    const double m = w.mean(j);
    const double s = w.scale(j);
    for (Eigen::Index i = 0; i < n; ++i) out(i, j) = f(M(i, j), m, s);
  }
  return out;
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
  const double dn = static_cast<double>(n);
  for (Eigen::Index j = 0; j < p; ++j) {
    // Plain sequential sums keep the result independent of vectorisation.
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s += X(i, j);
    const double m = s / dn;
    // Second pass over the centred column: a one-pass formula loses all
    // precision on columns with a large offset.
    double ss = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
      const double c = X(i, j) - m;
      ss += c * c;
    }
    double sd = std::sqrt(ss / dn);
    if (sd < 1e-8) sd = 1.0;
    mean(j) = m;
    scale(j) = sd;
  }
  fitted = true;
}

Eigen::MatrixXd Whitener::transform(const Eigen::MatrixXd& X) const {
  return map_fitted(*this, "Whitener::transform", "X", X,
                    [](double x, double m, double s) { return (x - m) / s; });
}

Eigen::MatrixXd Whitener::inverse_transform(const Eigen::MatrixXd& Z) const {
  return map_fitted(*this, "Whitener::inverse_transform", "Z", Z,
                    [](double z, double m, double s) { return z * s + m; });
}

}  // namespace kolp
