/*
 * Checks a fit's inputs and throws with the argument, the position and the value of the first bad
 * entry. The entry checks differ only in the predicate they hand to require_entries, which
 * searches the matrix and builds the message. Numbers in the messages go through number_text, so a
 * reported value reads back exactly. The all_finite overloads answer the yes-or-no question
 * instead, in parallel and without a position.
 */
#include "boosting/input_checks.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "boosting/training/ensemble_scores.hpp"
#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

// A single column is reported by row alone, so a target vector gives "row 3 (nan)" and a matrix
// "row 3, column 1 (nan)".
std::string entry_text(const Eigen::Ref<const Eigen::MatrixXd>& M, Eigen::Index i, Eigen::Index j) {
  const std::string at = M.cols() == 1 ? "row " + std::to_string(i) :
                                         "row " + std::to_string(i) + ", column " + std::to_string(j);
  return at + " (" + number_text(M(i, j)) + ")";
}

// Returns an empty string when every entry passes, which require_entries takes as success.
std::string first_entry_failing(const Eigen::Ref<const Eigen::MatrixXd>& M, const std::function<bool(double)>& ok) {
  // Columns are scanned in storage order; the first failing row is then looked up across them.
  Eigen::Index best_i = -1;
  Eigen::Index best_j = -1;
  for (Eigen::Index j = 0; j < M.cols(); ++j) {
    // Later columns are searched only above the best row so far, so a tie keeps the lower column.
    // With failures at (5,0), (2,1) and (2,2), column 0 gives row 5, column 1 improves it to 2,
    // and column 2 looks only at rows 0 and 1, leaving (2,1).
    const Eigen::Index limit = best_i < 0 ? M.rows() : best_i;
    for (Eigen::Index i = 0; i < limit; ++i) {
      if (!ok(M(i, j))) {
        best_i = i;
        best_j = j;
        break;
      }
    }
  }
  return best_i < 0 ? std::string() : entry_text(M, best_i, best_j);
}

}  // namespace

bool all_finite(const double* p, Eigen::Index n) {
  std::atomic<bool> finite{true};
  kolp::parallel_for_ranges(n, kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t i = begin; i < end; ++i) {
      if (!std::isfinite(p[i])) {
        // The flag only ever goes from true to false and guards no other data, so relaxed order is
        // enough. The return ends this range alone; other ranges run on until they meet a bad
        // entry of their own.
        finite.store(false, std::memory_order_relaxed);
        return;
      }
    }
  });
  return finite.load(std::memory_order_relaxed);
}

std::string number_text(double v) {
  // The shortest text that reads back as the same double.
  std::string text;
  // 17 significant digits are enough to identify any double, so the loop ends with an exact text
  // at the latest there. 0.5 stops at one digit, while 0.1 + 0.2 needs all 17:
  // 0.30000000000000004.
  for (int digits = 1; digits <= 17; ++digits) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(digits) << v;
    text = out.str();
    // NaN never equals itself and more digits do not change "nan" or "inf", so non-finite values
    // leave after the first pass.
    if (!std::isfinite(v) || std::strtod(text.c_str(), nullptr) == v) break;
  }
  return text;
}

void require_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M,
                     const std::function<bool(double)>& ok, const char* what) {
  const std::string at = first_entry_failing(M, ok);
  if (!at.empty()) throw std::invalid_argument(std::string("Input ") + arg + " contains " + what + " at " + at);
}

double magnitude_limit(std::int64_t rows) {
  // Residuals reach 2 |y|, and a split's gain squares a sum of n of them: (2 n |y|)^2 must stay below the
  // largest double, with room to spare.
  const double n = static_cast<double>(std::max<std::int64_t>(rows, 1));
  // Dividing by 4n rather than 2n brings (2 n |y|)^2 to a quarter of the largest double. A row
  // count below 1 was raised to 1 above, which keeps the division valid.
  const double raw = std::sqrt(std::numeric_limits<double>::max()) / (4.0 * n);
  // unit is one tenth of raw's leading power of ten, so rounding down in units keeps two digits.
  // For 60 rows raw is about 5.587e151, unit is 1e150, and the limit becomes 55 units, or 5.5e151.
  const double unit = std::pow(10.0, std::floor(std::log10(raw)) - 1.0);
  return std::floor(raw / unit) * unit;
}

std::string training_set_text(std::int64_t rows) { return "a training set of " + std::to_string(rows) + " rows"; }

void require_magnitudes(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M, std::int64_t rows) {
  const double limit = magnitude_limit(rows);
  const std::string what = "a value of magnitude above " + number_text(limit) + ", too large for " +
                           training_set_text(rows) + " (their squares overflow)";
  // The comparison is written so that NaN fails it, hence a NaN entry is rejected here too.
  require_entries(arg, M, [limit](double v) { return std::fabs(v) <= limit; }, what.c_str());
}

void require_max_depth(const char* where, int max_depth) {
  // At the limit of 28, 2 << 28 is 2^29, still below 2^30; a depth of 29 would reach the bound
  // itself.
  if (max_depth < 0 || max_depth > kMaxDepthLimit) {
    throw std::invalid_argument(std::string(where) + ": max_depth is " + std::to_string(max_depth) +
                                ", must be in 0 .. " + std::to_string(kMaxDepthLimit));
  }
}

// The cheap checks of shape and settings come first, and the scan over every entry of X runs last.
// Zero rounds and a learning rate of zero are both accepted.
void require_fit_input(const char* where, const Eigen::MatrixXd& X, const TarnelConfig& cfg) {
  if (X.rows() == 0) {
    throw std::invalid_argument(std::string(where) + ": X has no rows (0 x " + std::to_string(X.cols()) + ")");
  }
  // Row counts and row numbers are held as int elsewhere, as in BlockSchedule, so a larger matrix
  // would not fit them.
  if (X.rows() > INT_MAX || X.cols() > INT_MAX) {
    throw std::invalid_argument(std::string(where) + ": X is " + std::to_string(X.rows()) + " x " +
                                std::to_string(X.cols()) + ", at most " + std::to_string(INT_MAX) +
                                " rows and columns");
  }
  require_max_depth(where, cfg.max_depth);
  if (cfg.n_rounds < 0) {
    throw std::length_error(std::string(where) + ": n_rounds is " + std::to_string(cfg.n_rounds) +
                            ", must be >= 0");
  }
  // This must precede the sign test: NaN compares false with 0 and would slip through it.
  if (!std::isfinite(cfg.learning_rate)) {
    throw std::invalid_argument(std::string(where) + ": learning_rate is " + number_text(cfg.learning_rate) +
                                ", must be finite");
  }
  // A negative rate moves every score away from its target.
  if (cfg.learning_rate < 0.0) {
    throw std::invalid_argument(std::string(where) + ": learning_rate is " + number_text(cfg.learning_rate) +
                                ", must be >= 0");
  }
  // NaN marks a missing cell; an infinity would turn the standardised space into NaN.
  require_entries("X", X, [](double v) { return !std::isinf(v); }, "infinity");
}

void require_finite_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M) {
  require_entries(arg, M, [](double v) { return std::isfinite(v); }, "a non-finite value");
}

bool all_finite(const Eigen::MatrixXd& M) { return all_finite(M.data(), M.size()); }

bool all_finite(const Eigen::VectorXd& v) { return all_finite(v.data(), v.size()); }

void require_columns(const Eigen::MatrixXd& X, std::size_t fitted_cols, const char* where) {
  kolp::require_fitted_columns(where, "X", X.cols(), static_cast<std::int64_t>(fitted_cols));
}

void require_targets(const Eigen::VectorXd& y, const char* where) {
  if (y.size() == 0) throw std::invalid_argument(std::string(where) + ": y is empty");
}

void require_same_length(const Eigen::Ref<const Eigen::VectorXd>& a, const char* a_name,
                         const Eigen::Ref<const Eigen::VectorXd>& F, const char* where) {
  if (a.size() != F.size()) {
    throw std::invalid_argument(kolp::size_mismatch(where, a_name, a.size(), "entries", "F", F.size(), "entries"));
  }
}

}  // namespace tarnel
