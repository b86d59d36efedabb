/*
 * Supplies what boosting needs from a loss: a starting score computed from the targets, and the
 * gradients of the targets at the current scores. TarnelRegressor and TarnelClassifier override
 * the same TarnelBase methods and read their options from the shared cfg. The classifier works in
 * log-odds, so its scores pass through sigmoid before they are compared with 0/1 targets, and it
 * can also turn gradients back into targets.
 */
#include "boosting/losses.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/boosting_loop.hpp"
#include "partitioning/compute_pool.hpp"
#include "partitioning/nan_order.hpp"

namespace tarnel {

namespace {

void require_targets(const Eigen::VectorXd& y, const char* where) {
  if (y.size() == 0) throw std::invalid_argument(std::string(where) + ": y is empty");
}

void require_same_length(const Eigen::VectorXd& a, const char* a_name, const Eigen::VectorXd& F,
                         const char* where) {
  if (a.size() != F.size()) {
    throw std::invalid_argument(std::string(where) + ": " + a_name + " has " + std::to_string(a.size()) +
                                " entries, F has " + std::to_string(F.size()));
  }
}

// Index order, so that the starting score does not depend on a vectorised reduction.
double mean_of(const Eigen::VectorXd& y) {
  double sum = 0.0;
  for (Eigen::Index i = 0; i < y.size(); ++i) sum += y(i);
  return sum / static_cast<double>(y.size());
}

}  // namespace

// Extreme scores stay finite: at x = -1000 exp overflows to infinity and the quotient is 0, and at
// x = 1000 the result is 1.
double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// Without the clamp, targets of a single class would start at an infinite score. A frequency of 0
// gives about -16.12 and a frequency of 1 about 16.12.
double clamped_log_odds(double p) {
  p = p < 0.9999999 ? p : 0.9999999;  // a NaN frequency takes the upper bound
  p = std::max(p, 1e-7);
  return std::log(p / (1.0 - p));
}

// With w = 3 and F = 0, a positive row gets 3 * (1 - 0.5) = 1.5 and a negative row keeps -0.5.
double logistic_gradient(double y, double F, double w) {
  double g = y - sigmoid(F);
  if (!(w == 1.0) && y > 0.5) g = w * g;  // a NaN weight counts as different from 1
  return g;
}

TarnelRegressor::TarnelRegressor(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelRegressor::initial_prediction(const Eigen::VectorXd& y) const {
  require_targets(y, "initial_prediction");
  if (cfg.loss == "absolute_error") {
    // nth_element reorders its input, so it works on a copy of the caller's targets.
    std::vector<double> v(y.data(), y.data() + y.size());
    // For an even count this picks the upper of the two middle values: 1, 2, 3, 10 gives index 2
    // and so 3. The empty check above guarantees that mid points at an element.
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end(), kolp::nan_last_less);
    return *mid;
  }
  return mean_of(y);
}

Eigen::VectorXd TarnelRegressor::compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  require_same_length(y, "y", F, "compute_gradients");
  Eigen::VectorXd g(F.size());
  // Any other loss text selects the squared error, the same rule as in initial_prediction; the two
  // must agree, or the start would belong to another loss.
  const bool absolute = cfg.loss == "absolute_error";
  // Each entry of g depends only on its own row, so the ranges need no locking.
  kolp::parallel_for_ranges(F.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    if (absolute) {
      for (std::ptrdiff_t i = begin; i < end; ++i) {
        const double r = y(i) - F(i);
        if (r > 0.0) {
          g(i) = 1.0;
        } else if (r < 0.0) {
          g(i) = -1.0;
        } else {
          g(i) = r == 0.0 ? 0.0 : r;  // NaN stays NaN
        }
      }
    } else {
      for (std::ptrdiff_t i = begin; i < end; ++i) g(i) = y(i) - F(i);
    }
  });
  return g;
}

TarnelClassifier::TarnelClassifier(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelClassifier::initial_prediction(const Eigen::VectorXd& y) const {
  require_targets(y, "initial_prediction");
  return clamped_log_odds(mean_of(y));
}

Eigen::VectorXd TarnelClassifier::compute_gradients(const Eigen::VectorXd& y, const Eigen::VectorXd& F) const {
  require_same_length(y, "y", F, "compute_gradients");
  Eigen::VectorXd g(F.size());
  const double w = cfg.pos_class_weight;
  kolp::parallel_for_ranges(F.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) g(i) = logistic_gradient(y(i), F(i), w);
  });
  return g;
}

void TarnelClassifier::check_targets(const Eigen::VectorXd& y) const {
  // Equality with 0 or 1 also turns away NaN, which equals neither.
  require_entries("y", y, [](double v) { return v == 0.0 || v == 1.0; }, "a label other than 0 and 1");
}

// Undoes the subtraction in logistic_gradient. For unweighted rows this gives back y up to
// rounding; a positive row with weight 3 at F = 0 gives 0.5 + 1.5 = 2, so the results are not
// confined to 0 .. 1.
Eigen::VectorXd TarnelClassifier::targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const {
  require_same_length(g, "g", F, "targets_from_gradients");
  Eigen::VectorXd t(g.size());
  for (Eigen::Index i = 0; i < g.size(); ++i) t(i) = sigmoid(F(i)) + g(i);
  return t;
}

}  // namespace tarnel
