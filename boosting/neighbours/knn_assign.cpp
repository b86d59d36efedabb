#include "boosting/neighbours/knn_assign.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "boosting/neighbours/distance_table.hpp"
#include "partitioning/common/lcg.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

constexpr int kMaxReferences = 5000;
constexpr int kNeighbours = 3;

// The first kMaxReferences entries of a partial LCG shuffle of 0 .. nR - 1, seeded from nR alone.
std::vector<int> reference_subsample(int nR) {
  const std::uint64_t state = static_cast<std::uint64_t>(static_cast<std::uint32_t>(nR) | 1u);
  std::vector<int> idx = kolp::lcg_partial_shuffle(nR, kMaxReferences, state);
  idx.resize(kMaxReferences);
  return idx;
}

}  // namespace

Eigen::VectorXd knn_assign(const Eigen::MatrixXd& Z_query, const Eigen::MatrixXd& Z_ref, const Eigen::VectorXd& y_ref,
                           Eigen::MatrixXd& distances) {
  if (Z_query.cols() != Z_ref.cols()) {
    throw std::invalid_argument(
        kolp::size_mismatch("knn_assign_y", "Z_query", Z_query.cols(), "columns", "Z_ref", Z_ref.cols(), "columns"));
  }
  if (y_ref.size() != Z_ref.rows()) {
    throw std::invalid_argument(
        kolp::size_mismatch("knn_assign_y", "y_ref", y_ref.size(), "entries", "Z_ref", Z_ref.rows(), "rows"));
  }
  int nR = static_cast<int>(Z_ref.rows());
  const Eigen::Index nQ = Z_query.rows();

  Eigen::MatrixXd sub_ref;
  Eigen::VectorXd sub_y;
  const Eigen::MatrixXd* ref = &Z_ref;
  const Eigen::VectorXd* yr = &y_ref;
  if (nR > kMaxReferences) {
    const std::vector<int> idx = reference_subsample(nR);
    sub_ref = Z_ref(idx, Eigen::all);
    sub_y = y_ref(idx);
    ref = &sub_ref;
    yr = &sub_y;
    nR = kMaxReferences;
  }
  const int k = std::min(nR, kNeighbours);

  squared_distance_table(Z_query, *ref, distances);

  // Per query an ascending list of k (distance, reference) slots. References run in the outer loop so
  // that the column-major table is read in order; each query still sees them in reference order.
  std::vector<std::array<double, kNeighbours>> dist(static_cast<std::size_t>(nQ));
  std::vector<std::array<int, kNeighbours>> who(static_cast<std::size_t>(nQ));
  for (Eigen::Index q = 0; q < nQ; ++q) {
    dist[static_cast<std::size_t>(q)].fill(1e300);
    who[static_cast<std::size_t>(q)].fill(-1);
  }
  if (k > 0) {
    for (int a = 0; a < nR; ++a) {
      const double* col = distances.col(a).data();
      for (Eigen::Index q = 0; q < nQ; ++q) {
        const double d = col[q];
        auto& ds = dist[static_cast<std::size_t>(q)];
        auto& ws = who[static_cast<std::size_t>(q)];
        // An equal distance neither enters a full list nor passes an equal slot: earlier references win.
        if (!(d < ds[static_cast<std::size_t>(k - 1)])) continue;
        int pos = k - 1;
        while (pos > 0 && ds[static_cast<std::size_t>(pos - 1)] > d) {
          ds[static_cast<std::size_t>(pos)] = ds[static_cast<std::size_t>(pos - 1)];
          ws[static_cast<std::size_t>(pos)] = ws[static_cast<std::size_t>(pos - 1)];
          --pos;
        }
        ds[static_cast<std::size_t>(pos)] = d;
        ws[static_cast<std::size_t>(pos)] = a;
      }
    }
  }

  Eigen::VectorXd out(nQ);
  for (Eigen::Index q = 0; q < nQ; ++q) {
    double W = 0.0;
    double S = 0.0;
    for (int s = 0; s < k; ++s) {
      const int a = who[static_cast<std::size_t>(q)][static_cast<std::size_t>(s)];
      if (a < 0) continue;
      // The 1e-10 keeps a query that coincides with a reference finite.
      const double w = 1.0 / (std::sqrt(dist[static_cast<std::size_t>(q)][static_cast<std::size_t>(s)]) + 1e-10);
      W += w;
      S += w * (*yr)(a);
    }
    out(q) = S / W;
  }
  return out;
}

}  // namespace tarnel
