/*
 * Turns the text settings of a TarnelConfig into enum values and options, and rejects unknown
 * texts with a message that lists the accepted ones. The loss, partitioner and generation strategy
 * go through one table lookup, while the reduction method passes unknown names on unchecked. A fit
 * can run the first three up front through require_known_texts, which drops the parsed values and
 * keeps only the exceptions.
 */
#include "boosting/config_texts.hpp"

#include <cstddef>
#include <stdexcept>
#include <utility>

namespace tarnel {

namespace {

// The match is exact and case-sensitive. With loss 'l1' the message reads: loss is 'l1', must be
// one of 'squared_error', 'absolute_error'.
template <class Value, std::size_t N>
Value from_table(const char* setting, const std::string& text, const std::pair<const char*, Value> (&table)[N]) {
  for (const auto& entry : table) {
    if (text == entry.first) return entry.second;
  }
  std::string accepted;
  for (const auto& entry : table) accepted += std::string(accepted.empty() ? "" : ", ") + "'" + entry.first + "'";
  throw std::invalid_argument(std::string(setting) + " is '" + text + "', must be one of " + accepted);
}

}  // namespace

Loss loss_from_text(const std::string& text) {
  static const std::pair<const char*, Loss> table[] = {{"squared_error", Loss::SquaredError},
                                                       {"absolute_error", Loss::AbsoluteError}};
  return from_table("loss", text, table);
}

kolp::TargetKind partitioner_from_text(const std::string& text) {
  using T = kolp::TargetKind;
  // "fastkolp" and "fastbexo" give the same kind, so code that sees only the result cannot tell
  // them apart.
  static const std::pair<const char*, T> table[] = {
      {"kolp", T::Pairwise}, {"bexo", T::Bexo},           {"fastkolp", T::Sum},
      {"fastbexo", T::Sum},  {"pyramid_bexo", T::Pyramid}};
  return from_table("partitioner", text, table);
}

kolp::GenerationStrategy generation_strategy_from_text(const std::string& text) {
  return from_table("generation_strategy", text, kolp::kGenerationStrategyTexts);
}

ReduceMethod reduce_method_from_text(const std::string& text) {
  ReduceMethod m;
  if (text == "orthant_stratified") {
    // partitioner_method stays empty here, so callers must test the flag first.
    m.orthant_stratified = true;
  } else {
    m.partitioner_method = text.empty() ? std::string("variance") : text;
  }
  return m;
}

void require_known_texts(const char* where, const TarnelConfig& cfg, bool reads_loss) {
  try {
    if (reads_loss) loss_from_text(cfg.loss);
    partitioner_from_text(cfg.partitioner);
    generation_strategy_from_text(cfg.generation_strategy);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string(where) + ": " + e.what());
  }
}

}  // namespace tarnel
