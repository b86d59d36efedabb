/*
 * Rejects index lists and array shapes that do not fit together, throwing at the first mismatch,
 * so a message reports one problem even when several exist. The build check tests sizes itself and
 * passes both feature lists to the column check. Only indices and dimensions are read; the values
 * in X, target and the codes go unexamined.
 */
#include "partitioning/tree/checks.hpp"

#include <limits>
#include <stdexcept>

namespace kolp {
namespace detail {

void check_rows(const char* where, const std::vector<int>& rows, Eigen::Index limit, const char* what) {
  // Entries are tested one by one against the range, so an empty list passes and so do repeated
  // rows.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] < 0 || rows[i] >= limit)
      throw std::invalid_argument(std::string(where) + ": rows[" + str(i) + "] = " + str(rows[i]) +
                                  " is outside " + what + " (" + str(limit) + " rows)");
  }
}

void check_features(const char* where, const char* list, const std::vector<int>& features,
                    Eigen::Index d) {
  for (std::size_t i = 0; i < features.size(); ++i) {
    // With d = 3, the list {0, 3} throws for feature 3, entry 1.
    if (features[i] < 0 || features[i] >= d)
      throw std::invalid_argument(std::string(where) + ": " + list + " feature " +
                                  str(features[i]) + " (entry " + str(i) +
                                  ") is outside X's " + str(d) + " columns");
  }
}

void check_build_inputs(const Eigen::MatrixXd& X, const BinCodes& codes, const std::vector<int>& continuous,
                        const std::vector<int>& binary, const Eigen::VectorXd& target, const CodeGroups* groups) {
  const Eigen::Index n_rows = X.rows();
  const Eigen::Index n_cols = X.cols();
  // The index lists hold int, which could not number rows or columns beyond this.
  if (n_rows > std::numeric_limits<int>::max() || n_cols > std::numeric_limits<int>::max())
    throw std::invalid_argument("build: X is " + str(n_rows) + " x " + str(n_cols) +
                                ", more than 2^31 - 1 rows or columns");
  if (target.size() != n_rows)
    throw std::invalid_argument("build: target has " + str(target.size()) + " entries, X has " +
                                str(n_rows) + " rows");
  check_features("build", "continuous", continuous, n_cols);
  check_features("build", "binary", binary, n_cols);
  const std::size_t n_feat = continuous.size();
  // Code columns go by position in continuous, not by X's column numbers: {4, 7} needs two. Spare
  // rows and columns are accepted.
  if (codes.rows() < n_rows || static_cast<std::size_t>(codes.cols()) < n_feat)
    throw std::invalid_argument("build: codes are " + str(codes.rows()) + " x " +
                                str(codes.cols()) + ", need at least " + str(n_rows) + " x " +
                                str(n_feat) + " (rows of X x continuous features)");

  // Null skips this. Sizes must match exactly, as a larger grouping would list rows that X lacks.
  if (groups && (groups->n_rows() != n_rows || groups->n_features() != n_feat))
    throw std::invalid_argument("build: code groups are for " + str(groups->n_rows()) + " rows x " +
                                str(groups->n_features()) + " features, X and the continuous list give " +
                                str(n_rows) + " x " + str(n_feat));
}

}  // namespace detail
}  // namespace kolp
