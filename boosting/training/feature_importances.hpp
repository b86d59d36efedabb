#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "boosting/tarnel_base.hpp"

namespace tarnel {

// Summed split gains up to these totals stay undivided: the single-output models have always tolerated
// rounding dust, the multiclass model divides any positive total.
constexpr double kSingleOutputImportanceFloor = 1e-12;
constexpr double kMulticlassImportanceFloor = 0.0;

// d  features, list  tree list number k, count  lists; returns the d split-gain shares summed over every
// tree of the lists, divided by their total when that exceeds floor
std::vector<double> summed_importances(std::size_t d,
                                       const std::function<const std::vector<BoostedTree>&(std::size_t)>& list,
                                       std::size_t count, double floor);

}  // namespace tarnel
