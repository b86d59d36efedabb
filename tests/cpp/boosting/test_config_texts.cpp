/*
 * Checks how configuration texts become enum values or a reduce method, with no model or data
 * involved. Loss, partitioner and generation strategy texts are looked up strictly and throw
 * std::invalid_argument when no name matches. Reduce method texts do not throw here: one spelling
 * sets a flag and the others are handed on as the partitioner's method name.
 */
#include "boosting/config_texts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using G = kolp::GenerationStrategy;
using T = kolp::TargetKind;

// Letter case and the empty text count as unknown.
TEST(ConfigTexts, UnknownTextsAreRefused) {
  EXPECT_THROW(tarnel::loss_from_text("huber"), std::invalid_argument);
  EXPECT_THROW(tarnel::loss_from_text("Absolute_Error"), std::invalid_argument);
  EXPECT_THROW(tarnel::partitioner_from_text("Bexo"), std::invalid_argument);
  EXPECT_THROW(tarnel::generation_strategy_from_text(""), std::invalid_argument);
  // A fragment is not enough: "kde" is refused although "multivariate_kde" is a strategy that the
  // fit tests use.
  EXPECT_THROW(tarnel::generation_strategy_from_text("kde"), std::invalid_argument);
}

TEST(ConfigTexts, KnownTexts) {
  EXPECT_EQ(tarnel::loss_from_text("absolute_error"), tarnel::Loss::AbsoluteError);
  EXPECT_EQ(tarnel::loss_from_text("squared_error"), tarnel::Loss::SquaredError);
  EXPECT_EQ(tarnel::partitioner_from_text("kolp"), T::Pairwise);
  EXPECT_EQ(tarnel::partitioner_from_text("fastbexo"), T::Sum);
  EXPECT_EQ(tarnel::generation_strategy_from_text("Epanechnikov"), G::Epanechnikov);
  EXPECT_EQ(tarnel::partitioner_from_text("pyramid_bexo"), T::Pyramid);
  // Two spellings lead to the same strategy, so both have to keep working.
  EXPECT_EQ(tarnel::generation_strategy_from_text("copula"), G::UnivariateCopula);
  EXPECT_EQ(tarnel::generation_strategy_from_text("UnivariateCopula"), G::UnivariateCopula);
}

// Only the one spelling takes the orthant path; every other name, unknown ones too, goes to the partitioner.
TEST(ConfigTexts, ReduceMethods) {
  EXPECT_TRUE(tarnel::reduce_method_from_text("orthant_stratified").orthant_stratified);
  const tarnel::ReduceMethod camel = tarnel::reduce_method_from_text("OrthantStratified");
  EXPECT_FALSE(camel.orthant_stratified);
  EXPECT_EQ(camel.partitioner_method, "OrthantStratified");
  // An empty text is replaced by "variance", whereas an unknown one is passed on unchanged.
  EXPECT_EQ(tarnel::reduce_method_from_text("").partitioner_method, "variance");
  EXPECT_EQ(tarnel::reduce_method_from_text("nonsense").partitioner_method, "nonsense");
}

}  // namespace
