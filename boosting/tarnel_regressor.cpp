/*
 * Gives the boosting model its regression form under squared or absolute error. The text in
 * cfg.loss selects both the starting score and the gradient, so the two stay matched: the mean
 * goes with residuals, the median with their signs. Each method parses that text itself, and
 * check_targets rejects an unknown one.
 */
#include "boosting/tarnel_regressor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "boosting/config_texts.hpp"
#include "boosting/training/ensemble_scores.hpp"
#include "boosting/input_checks.hpp"
#include "boosting/training/loss_functions.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/nan_order.hpp"

namespace tarnel {

TarnelRegressor::TarnelRegressor(TarnelConfig cfg) : TarnelBase(std::move(cfg)) {}

void TarnelRegressor::check_targets(const Eigen::VectorXd& y, std::int64_t training_rows) const {
  try {
    // Called only for its exception, which is rethrown with the fit's prefix.
    loss_from_text(cfg.loss);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("fit_boosting: ") + e.what());
  }
  TarnelBase::check_targets(y, training_rows);
  require_magnitudes("y", y, training_rows);
}

double TarnelRegressor::initial_prediction(const Eigen::VectorXd& y) const {
  require_targets(y, "initial_prediction");
  if (loss_from_text(cfg.loss) == Loss::AbsoluteError) {
    // nth_element reorders its input, so it works on a copy of y.
    std::vector<double> v(y.data(), y.data() + y.size());
    // For an even count this is the upper middle value: 1, 2, 3, 10 gives index 2 and so 3, not
    // 2.5.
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
        // Only the side of the target counts, not the distance: y = 5 gives 1 for F = 2 and for F
        // = 4.9.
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
