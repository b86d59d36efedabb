#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "partitioning/tree/tree_params.hpp"  // SplitStrategy

namespace kolp {

// The geometric target the facade grows its tree on. Any other value behaves
// as Pairwise.
enum class TargetKind : std::int32_t { Pairwise = 0, Bexo = 1, Sum = 2, Pyramid = 3 };

// Generative model of a partition's synthetic rows. A value outside 0..6 is
// drawn from as Epanechnikov.
enum class GenerationStrategy : std::int32_t {
  Epanechnikov = 0,
  MultivariateKDE = 1,
  BootstrapNoise = 2,
  UnivariateCopula = 3,
  Auto = 4,
  SimplexMixup = 5,
  Laplace = 6,
};

// The texts that name a generation strategy, in the order its messages list them.
inline constexpr std::pair<const char*, GenerationStrategy> kGenerationStrategyTexts[] = {
    {"epanechnikov", GenerationStrategy::Epanechnikov},        {"Epanechnikov", GenerationStrategy::Epanechnikov},
    {"multivariate_kde", GenerationStrategy::MultivariateKDE}, {"MultivariateKDE", GenerationStrategy::MultivariateKDE},
    {"bootstrap", GenerationStrategy::BootstrapNoise},         {"BootstrapNoise", GenerationStrategy::BootstrapNoise},
    {"copula", GenerationStrategy::UnivariateCopula},          {"UnivariateCopula", GenerationStrategy::UnivariateCopula},
    {"auto", GenerationStrategy::Auto},                        {"Auto", GenerationStrategy::Auto},
    {"simplex_mixup", GenerationStrategy::SimplexMixup},       {"SimplexMixup", GenerationStrategy::SimplexMixup},
    {"laplace", GenerationStrategy::Laplace},                  {"Laplace", GenerationStrategy::Laplace}};

// Configuration of the facade and of every partition tree. No defaults: every
// producer sets all fields.
struct KOLPConfig {
  std::int32_t n_partitions;      // leaf limit when auto_tune is off
  std::int32_t min_samples_leaf;  // minimum rows per leaf when auto_tune is off
  std::int32_t max_depth;
  std::int32_t n_bins;            // binner bins and threshold-table size
  std::int32_t n_threads;         // a pool is used only above 1
  std::int32_t random_state;
  float y_weight;                 // deliberately 32-bit: blends widen it back
  bool blend_cross_term;
  bool auto_tune;
  std::string bandwidth;          // handed on, never read
  SplitStrategy split_strategy;
  TargetKind target_kind;
  GenerationStrategy generation_strategy;
};

}  // namespace kolp
