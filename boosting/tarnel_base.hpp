#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "boosting/neighbours/neighbour_cache.hpp"
#include "boosting/resampling/resample.hpp"
#include "boosting/tarnel_config.hpp"
#include "partitioning/binning/binner.hpp"
#include "partitioning/tree/partition_tree.hpp"

namespace kolp {
class KOLP;
}

namespace tarnel {

// A column of targets or scores, read in place.
using ColumnRef = Eigen::Ref<const Eigen::VectorXd>;

// One weak learner of a fitted model.
struct BoostedTree {
  kolp::PartitionTree tree;          // its leaf values are the predictions
  std::vector<int> feature_indices;  // the model's feature list when the tree was grown
  double weight = 0.0;               // learning_rate when the tree was grown
};

// Called by a fit between rounds (and between the classes of a multiclass round); it throws to stop the
// fit, for example when the user pressed Ctrl-C. An empty check never stops.
using StopCheck = std::function<void()>;

// The abstract boosting model: configuration, trees, binner, the state the last fit leaves for
// inspection and a handle on the partitioner of the last fit. Copies share that partitioner.
class TarnelBase {
 public:
  TarnelConfig cfg;                        // the model's own copy
  bool fitted = false;                     // a fit has completed
  int convergence_round_ = -1;             // round of a convergence stop, -1 without one
  double last_noise_modulation_ = 1.0;     // of the latest re-sampling step
  double init_noise_modulation_ = 1.0;     // of the first re-sampling step of the last fit
  int n_train_ = 0;                        // rows of the last fit's X
  int n_init_reduced_ = 0;                 // real rows the first re-sampling step kept
  std::vector<double> rho_trace;           // |rho| of every adaptive refit
  std::vector<double> yw_eff_trace;        // effective y_weight of those refits
  std::vector<double> refit_history;       // mean |gradient| per refit round
  double base_score = 0.0;                 // starting raw score of every prediction
  std::vector<BoostedTree> trees;          // weak learners in training order
  std::shared_ptr<kolp::KOLP> geometry;    // partitioner of the last fit that held a fitted one
  Eigen::MatrixXd X_z;                     // its standardised training rows
  Eigen::VectorXi partition_ids;           // its partition id per training row
  Eigen::VectorXd train_predictions;       // scores of that fit's X over all trees
  mutable Eigen::MatrixXd knn_distances;   // distance table of the latest neighbour assignment; a finished
                                           // fit empties it, as nothing reads it afterwards
  kolp::Binner binner;                     // fitted on all rows of the last fit's X
  kolp::BinCodes X_binned;                 // bin codes of the current block
  std::vector<int> feature_indices;        // 0 .. d - 1 of the last fit
  std::vector<Eigen::VectorXd> bin_edges;  // split thresholds of every tree, from the binner's edges

  explicit TarnelBase(TarnelConfig cfg);
  virtual ~TarnelBase() = default;
  TarnelBase(const TarnelBase&) = default;
  TarnelBase(TarnelBase&&) = default;
  TarnelBase& operator=(const TarnelBase&) = default;
  TarnelBase& operator=(TarnelBase&&) = default;

  // y  n >= 1 targets; returns the starting raw score
  virtual double initial_prediction(const Eigen::VectorXd& y) const = 0;
  // y, F  n targets and raw scores; returns the n negative gradients
  virtual Eigen::VectorXd compute_gradients(const ColumnRef& y, const ColumnRef& F) const = 0;
  // g, F  n gradients and raw scores; returns the n targets whose gradients at F are g
  virtual Eigen::VectorXd targets_from_gradients(const Eigen::VectorXd& g, const Eigen::VectorXd& F) const;
  // y  n targets given to a fit, training_rows  the most rows a tree of the fit trains on; throws
  // std::invalid_argument naming the first target the loss cannot take (here: NaN or infinite)
  virtual void check_targets(const Eigen::VectorXd& y, std::int64_t training_rows) const;

  // X  n x d rows, y  n targets; trains the model (regressor and two-class classifier); stop_check runs
  // before every round
  void fit_boosting(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const StopCheck& stop_check = {});
  // X  n x d block rows, target  n values, round  0 or the boosting round (seeds only),
  // geometry  the fit's partitioner handle (filled or refitted), neighbours  the fit's cache for the
  // noise estimate on the partitioner's rows (cleared when a new partitioner is made), or none;
  // returns the re-sampled training set
  ResampleResult do_resample(const Eigen::MatrixXd& X, const Eigen::VectorXd& target, int round,
                             std::shared_ptr<kolp::KOLP>& geometry, NeighbourCache* neighbours = nullptr);
  // X, y  n x d rows and n targets, order  n row numbers, i  block index, bs  block size;
  // Xb, yb become bs x d rows and bs targets of rows order(i * bs + r)
  static void load_block(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, const std::vector<int>& order,
                         int i, int bs, Eigen::MatrixXd& Xb, Eigen::VectorXd& yb);
  // X_train  kept rows then n_syn synthetic rows, idx  kept rows as block row numbers,
  // F_block  block scores; F_train becomes the kept rows' block scores, then the synthetic rows' tree scores
  void refresh_train_predictions(const Eigen::MatrixXd& X_train, const Eigen::VectorXi& idx, int n_syn,
                                 const Eigen::VectorXd& F_block, Eigen::VectorXd& F_train) const;
  // order  reset to 0 .. n - 1 and shuffled by the block-order generator from seed (random_state + epoch)
  static void shuffle_block_order(std::vector<int>& order, int n, std::int64_t seed);
  // X  rows, codes  their bin codes, g  one target per row, seed  the tree's random_state;
  // returns a weak learner grown on the binner's edges; leaf_ids, when given, gets every row's leaf;
  // groups, when given, are those of codes, shared by the trees grown on them
  kolp::PartitionTree grow_tree(const Eigen::MatrixXd& X, const kolp::BinCodes& codes, const Eigen::VectorXd& g,
                                std::int32_t seed, Eigen::VectorXi* leaf_ids = nullptr,
                                const kolp::CodeGroups* groups = nullptr) const;
  // Z_query  nQ x d, Z_ref  nR x d, y_ref  nR targets; returns nQ inverse-distance weighted means of the
  // targets of the three nearest references (at most 5000 references are searched)
  Eigen::VectorXd knn_assign_y(const Eigen::MatrixXd& Z_query, const Eigen::MatrixXd& Z_ref,
                               const Eigen::VectorXd& y_ref) const;

  // X  n x d rows, n_trees  trees to use (< 0: all); returns n raw scores
  Eigen::VectorXd predict_from_trees(const Eigen::MatrixXd& X, int n_trees) const;
  // X  n x d rows; returns n raw scores over all trees
  Eigen::VectorXd predict_raw(const Eigen::MatrixXd& X) const;
  // X  n x d rows; returns n x d rows in the last partitioner's standardised space
  Eigen::MatrixXd to_z(const Eigen::MatrixXd& X) const;
  // X  n x d rows; returns the n partition ids of the last partitioner
  Eigen::VectorXi apply(const Eigen::MatrixXd& X) const;
  // returns d summed split-gain shares of all trees, normalised when their total is positive
  std::vector<double> feature_importances() const;

  bool is_fitted() const { return fitted; }
  int convergence_round() const { return convergence_round_; }
  double last_noise_modulation() const { return last_noise_modulation_; }
  double init_noise_modulation() const { return init_noise_modulation_; }
  int n_train() const { return n_train_; }
  int n_init_reduced() const { return n_init_reduced_; }
};

// Runs fit(fresh) on a copy of model and takes the copy over only when fit returns: a fit that throws
// (bad input, storage, a stop) leaves model exactly as it was, whatever members the fit writes, and a
// fit that returns leaves what it did not write (the partitioner of an earlier fit, say) as it was.
template <class Model, class Fit>
void fit_or_keep(Model& model, Fit&& fit) {
  Model fresh(model);
  fit(fresh);
  model = std::move(fresh);
}

}  // namespace tarnel
