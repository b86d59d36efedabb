#include "boosting/tarnel_regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/config_texts.hpp"
#include "boosting/ensemble_scores.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/loss_functions.hpp"
#include "partitioning/compute_pool.hpp"
#include "partitioning/nan_order.hpp"

namespace tarnel {

TarnelRegressor::TarnelRegressor(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

double TarnelRegressor::target_limit(Eigen::Index n) {
  // Residuals reach 2 |y|, and a split's gain squares a sum of n of them: (2 n |y|)^2 must stay below the
  // largest double, with room to spare.
  const double rows = static_cast<double>(std::max<Eigen::Index>(n, 1));
  const double raw = std::sqrt(std::numeric_limits<double>::max()) / (4.0 * rows);
  const double unit = std::pow(10.0, std::floor(std::log10(raw)) - 1.0);
  return std::floor(raw / unit) * unit;
}

void TarnelRegressor::check_targets(const Eigen::VectorXd& y) const {
  try {
    loss_from_text(cfg.loss);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("fit_boosting: ") + e.what());
  }
  TarnelBase::check_targets(y);
  const double limit = target_limit(y.size());
  const std::string what = "a value of magnitude above " + number_text(limit) + ", too large for " +
                           std::to_string(y.size()) + " targets (their squares overflow)";
  require_entries("y", y, [limit](double v) { return std::fabs(v) <= limit; }, what.c_str());
}

double TarnelRegressor::initial_prediction(const Eigen::VectorXd& y) const {
  require_targets(y, "initial_prediction");
  if (loss_from_text(cfg.loss) == Loss::AbsoluteError) {
    std::vector<double> v(y.data(), y.data() + y.size());
    const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end(), kolp::nan_last_less);
    return *mid;
  }
  return mean_of(y);
}

Eigen::VectorXd TarnelRegressor::compute_gradients(const ColumnRef& y, const ColumnRef& F) const {
  require_same_length(y, "y", F, "compute_gradients");
  Eigen::VectorXd g(F.size());
  const bool absolute = loss_from_text(cfg.loss) == Loss::AbsoluteError;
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

}  // namespace tarnel
