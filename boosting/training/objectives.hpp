#pragma once

#include <Eigen/Dense>
#include <cstdint>
#include <vector>

#include "boosting/tarnel_base.hpp"

namespace tarnel {

class TarnelMulticlassClassifier;

// What the boosting loop asks of a model: its loss over K score columns (K = 1 for the regressor and the
// two-class classifier) and where the model keeps the columns' starting scores and trees. Targets, scores
// and gradients are rows x K, one column per output. Where the models differ by design, a property says so.
class Objective {
 public:
  using Targets = Eigen::Ref<const Eigen::MatrixXd>;

  virtual ~Objective() = default;

  // the fit's name in input errors
  virtual const char* where() const = 0;
  // K
  virtual int n_outputs() const = 0;
  // Y  n x K targets given to the fit, training_rows  the most rows a tree of the fit trains on; throws
  // std::invalid_argument naming the first one the loss cannot take
  virtual void check_targets(const Targets& Y, std::int64_t training_rows) const = 0;
  // d  columns of X; true when the trees are grown on the block itself, without re-sampling
  virtual bool boosts_plainly(int d) const = 0;
  // true when the starting scores come from the first block before re-sampling, false when from the first
  // training set
  virtual bool scores_from_block() const = 0;
  // true when a step's own targets become the training set's values (the one column is the step target);
  // false when every column is carried to the synthetic rows by neighbour assignment alone
  virtual bool trains_on_step_targets() const = 0;
  // true when the model keeps the scores of the final block, which then hold every tree also in block mode
  virtual bool keeps_block_scores() const = 0;

  // Y  rows x K targets; returns the K starting scores, which the model then holds
  virtual Eigen::VectorXd initial_scores(const Targets& Y) const = 0;
  // Y, F  rows x K targets and scores, k  a column; returns the rows' negative gradients of column k
  virtual Eigen::VectorXd gradients(const Targets& Y, const Eigen::MatrixXd& F, int k) const = 0;
  // Y, F  bs x K block targets and scores; returns the bs x K negative gradients a refit starts from
  virtual Eigen::MatrixXd block_gradients(const Targets& Y, const Eigen::MatrixXd& F) const = 0;
  // G  bs x K block gradients; returns the bs values a refit's re-sampling step works on
  virtual Eigen::VectorXd resample_target(const Eigen::MatrixXd& G) const = 0;
  // G, F  rows x K gradients and scores; returns the targets whose gradients at F are G
  virtual Eigen::MatrixXd targets_from_gradients(const Eigen::MatrixXd& G, const Eigen::MatrixXd& F) const = 0;

  // clears what the model keeps per column for a new fit
  virtual void reset_outputs() const = 0;
  // the model's trees of column k, in training order
  virtual std::vector<BoostedTree>& trees(int k) const = 0;
};

// The regressor and the two-class classifier: one column, through the model's own loss functions.
class SingleOutputObjective : public Objective {
 public:
  explicit SingleOutputObjective(TarnelBase& model);

  const char* where() const override { return "fit_boosting"; }
  int n_outputs() const override { return 1; }
  void check_targets(const Targets& Y, std::int64_t training_rows) const override;
  // cfg.d_geom_threshold > 0 and d at most it
  bool boosts_plainly(int d) const override;
  bool scores_from_block() const override { return false; }
  bool trains_on_step_targets() const override { return true; }
  // in block mode the model scores all of X instead
  bool keeps_block_scores() const override { return false; }

  // the model's initial_prediction, held as base_score
  Eigen::VectorXd initial_scores(const Targets& Y) const override;
  // the model's compute_gradients
  Eigen::VectorXd gradients(const Targets& Y, const Eigen::MatrixXd& F, int k) const override;
  Eigen::MatrixXd block_gradients(const Targets& Y, const Eigen::MatrixXd& F) const override;
  // the gradients themselves
  Eigen::VectorXd resample_target(const Eigen::MatrixXd& G) const override;
  // the model's targets_from_gradients
  Eigen::MatrixXd targets_from_gradients(const Eigen::MatrixXd& G, const Eigen::MatrixXd& F) const override;

  void reset_outputs() const override;
  std::vector<BoostedTree>& trees(int k) const override;

 private:
  TarnelBase& model_;
};

// K one-vs-rest logistic columns with a positive-target factor per class.
class MulticlassObjective : public Objective {
 public:
  // K  classes, class_weights  their factors (checked by check_targets), or empty for K ones
  MulticlassObjective(TarnelMulticlassClassifier& model, int K, const Eigen::VectorXd& class_weights);

  const char* where() const override { return "fit"; }
  int n_outputs() const override { return K_; }
  // entries in [0, 1], and K finite class weights, none so large that its gradients' squares overflow
  void check_targets(const Targets& Y, std::int64_t training_rows) const override;
  // d_geom_threshold does not apply
  bool boosts_plainly(int) const override { return false; }
  bool scores_from_block() const override { return true; }
  bool trains_on_step_targets() const override { return false; }
  bool keeps_block_scores() const override { return true; }

  // clamped log-odds of every class's frequency, held as class_base_scores
  Eigen::VectorXd initial_scores(const Targets& Y) const override;
  Eigen::VectorXd gradients(const Targets& Y, const Eigen::MatrixXd& F, int k) const override;
  Eigen::MatrixXd block_gradients(const Targets& Y, const Eigen::MatrixXd& F) const override;
  // the norm of every row's class gradients
  Eigen::VectorXd resample_target(const Eigen::MatrixXd& G) const override;
  // sigmoid(F) + G
  Eigen::MatrixXd targets_from_gradients(const Eigen::MatrixXd& G, const Eigen::MatrixXd& F) const override;

  // also the class count and weights
  void reset_outputs() const override;
  std::vector<BoostedTree>& trees(int k) const override;

 private:
  TarnelMulticlassClassifier& model_;
  int K_;
  Eigen::VectorXd weights_;
};

}  // namespace tarnel
