/*
 * Adds up per-feature split gains tree by tree across several lists, then scales them to sum to
 * about one.
 */
#include "boosting/training/feature_importances.hpp"

#include <algorithm>

namespace tarnel {

std::vector<double> summed_importances(std::size_t d,
                                       const std::function<const std::vector<BoostedTree>&(std::size_t)>& list,
                                       std::size_t count, double floor) {
  std::vector<double> s(d, 0.0);
  for (std::size_t k = 0; k < count; ++k) {
    for (const BoostedTree& bt : list(k)) {
      const std::vector<double>& v = bt.tree.feature_importances;
      // A shorter vector adds nothing to the remaining features; entries past d are ignored.
      const std::size_t m = std::min(d, v.size());
      for (std::size_t c = 0; c < m; ++c) s[c] += v[c];
    }
  }
  if (d == 0) return s;
  double total = 0.0;
  for (double v : s) total += v;
  // Strict, so a zero total with floor 0 skips the 0/0 division and stays zeros.
  if (total > floor) {
    for (double& v : s) v /= total;
  }
  return s;
}

}  // namespace tarnel
