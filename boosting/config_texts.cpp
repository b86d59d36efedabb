#include "boosting/config_texts.hpp"

namespace tarnel {

Loss loss_from_text(const std::string& text) {
  return text == "absolute_error" ? Loss::AbsoluteError : Loss::SquaredError;
}

kolp::TargetKind partitioner_from_text(const std::string& text) {
  if (text == "bexo") return kolp::TargetKind::Bexo;
  if (text == "fastkolp" || text == "fastbexo") return kolp::TargetKind::Sum;
  if (text == "pyramid_bexo") return kolp::TargetKind::Pyramid;
  return kolp::TargetKind::Pairwise;
}

// Unlike the facade's parser this never fails: unknown texts draw as Epanechnikov.
kolp::GenerationStrategy generation_strategy_from_text(const std::string& text) {
  using G = kolp::GenerationStrategy;
  if (text == "multivariate_kde" || text == "MultivariateKDE") return G::MultivariateKDE;
  if (text == "bootstrap" || text == "BootstrapNoise") return G::BootstrapNoise;
  if (text == "copula" || text == "UnivariateCopula") return G::UnivariateCopula;
  if (text == "auto" || text == "Auto") return G::Auto;
  if (text == "simplex_mixup" || text == "SimplexMixup") return G::SimplexMixup;
  if (text == "laplace" || text == "Laplace") return G::Laplace;
  return G::Epanechnikov;
}

ReduceMethod reduce_method_from_text(const std::string& text) {
  ReduceMethod m;
  if (text == "orthant_stratified") {
    m.orthant_stratified = true;
  } else {
    m.partitioner_method = text.empty() ? std::string("variance") : text;
  }
  return m;
}

}  // namespace tarnel
