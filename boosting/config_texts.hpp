#pragma once

#include <string>

#include "boosting/tarnel_config.hpp"
#include "partitioning/kolp_config.hpp"

namespace tarnel {

// The texts of a TarnelConfig, each read here and nowhere else. An unknown text throws
// std::invalid_argument naming the setting, the text and the accepted texts; a reduction method is
// checked by the partitioner when the step asks for it.

// The regressor's loss.
enum class Loss { SquaredError, AbsoluteError };

// "squared_error" or "absolute_error"
Loss loss_from_text(const std::string& text);

// partitioner: "kolp" (pairwise), "bexo", "fastkolp" or "fastbexo" (sums), "pyramid_bexo"
kolp::TargetKind partitioner_from_text(const std::string& text);

// generation_strategy in either spelling ("copula" or "UnivariateCopula", ...)
kolp::GenerationStrategy generation_strategy_from_text(const std::string& text);

// How a re-sampling step chooses the rows it keeps.
struct ReduceMethod {
  bool orthant_stratified = false;  // by orthant: "orthant_stratified"
  std::string partitioner_method;   // otherwise the partitioner's method of this name, "variance" for ""
};

// reduce_method; a name the partitioner does not know is rejected by it, with its message, when a step
// reduces
ReduceMethod reduce_method_from_text(const std::string& text);

// Parses every text a fit reads (loss only when reads_loss), so that a bad one fails before the fit
// starts; the message is prefixed with where.
void require_known_texts(const char* where, const TarnelConfig& cfg, bool reads_loss);

}  // namespace tarnel
