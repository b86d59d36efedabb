#pragma once

#include <string>

#include "partitioning/kolp_config.hpp"

namespace tarnel {

// The texts of a TarnelConfig, each read here and nowhere else. An unknown text selects the default,
// except for a reduction method, which the partitioner rejects when the step asks for it.

// The regressor's loss.
enum class Loss { SquaredError, AbsoluteError };

// "absolute_error"; anything else is squared error
Loss loss_from_text(const std::string& text);

// partitioner: "bexo", "fastkolp" or "fastbexo" (sums), "pyramid_bexo"; anything else is pairwise
kolp::TargetKind partitioner_from_text(const std::string& text);

// generation_strategy in either spelling ("copula" or "UnivariateCopula", ...); anything else is
// Epanechnikov
kolp::GenerationStrategy generation_strategy_from_text(const std::string& text);

// How a re-sampling step chooses the rows it keeps.
struct ReduceMethod {
  bool orthant_stratified = false;  // by orthant: "orthant_stratified"
  std::string partitioner_method;   // otherwise the partitioner's method of this name, "variance" for ""
};

// reduce_method; a name the partitioner does not know is rejected by it, with its message, when a step
// reduces
ReduceMethod reduce_method_from_text(const std::string& text);

}  // namespace tarnel
