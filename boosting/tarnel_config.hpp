#pragma once

#include <string>

namespace tarnel {

// The configuration of one boosting model: a plain value record, copied into
// every model at construction. Nothing here validates a value.
struct TarnelConfig {
  int n_rounds = 1000;                   // boosting rounds (one tree each, per class)
  double learning_rate = 0.2;            // weight of every tree
  int max_depth = 3;                     // depth limit of every boosting tree
  int min_samples_leaf = 5;              // minimum rows in a boosting-tree leaf
  double reduce_ratio = 0.7;             // base share of rows a re-sampling step keeps
  double expand_ratio = 0.0;             // 0 automatic, > 0 fixed share, < 0 none
  double y_weight = 0.2;                 // weight of the target in the geometric blend
  bool adaptive_y_weight = true;         // scale y_weight by |rho| at every refit
  int refit_interval = 20;               // re-sample every this many rounds; <= 0 once
  bool auto_noise = true;                // estimate the noise modulation at every step
  bool noise_guard = true;               // skip or discard refits below the floor
  double refit_noise_floor = 0.05;       // threshold of the noise guard
  bool auto_expand = true;               // add synthetic rows toward min_train_samples
  int min_train_samples = 5000;          // target size of the automatic expansion
  double bandwidth = -1.0;               // > 0: its text goes to a new partitioner
  bool selective_target = false;         // replace the geometric target at refits
  int selective_k_pairs = -1;            // pair count of the selective target
  int d_geom_threshold = 0;              // > 0: plain boosting when columns <= it
  double residual_correct_lambda = 0.0;  // > 0: shrinkage of the synthetic correction
  bool blend_cross_term = false;         // cross term of the partitioner's blend
  bool syn_partition_correct = false;    // shift synthetic targets per partition
  double y_geom_coupling = 0.0;          // > 0: mix the refit target with the geometry
  int kolp_min_samples_leaf = -1;        // > 0: leaf size of a new partitioner
  int kolp_n_partitions = -1;            // > 0: partition count, auto-tuning off
  int n_bins = 64;                       // bins of the model's binner and trees
  std::string partitioner = "kolp";      // geometric target kind of a new partitioner
  std::string reduce_method = "variance";            // how kept rows are chosen
  std::string generation_strategy = "epanechnikov";  // partitions' generative model
  bool adaptive_reduce_ratio = false;    // keep more rows for heavy-tailed targets
  int sample_block_n = -1;               // block mode when 0 < it < rows
  bool leave_last_block_out = false;     // one block fewer in block mode
  std::string loss = "squared_error";    // regressor: "absolute_error" or squared
  double convergence_tol = 0.0;          // > 0: stop on a stalled mean |gradient|
  double pos_class_weight = 1.0;         // two-class: gradient factor of positives
  int random_state = 42;                 // base of every seed of a fit
  bool variance_weighted = true;         // weight partition budgets by mean |z|
};

}  // namespace tarnel
