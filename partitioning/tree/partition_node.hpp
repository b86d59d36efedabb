#pragma once

namespace kolp {

// One node of a partition tree; a leaf keeps feature -1 and threshold 0.0. The members are laid out
// by size, so that a node takes 40 bytes instead of 48: a boosting model stores thousands of trees.
struct PartitionNode {
  int feature = -1;           // column of X split on; -1 in a leaf
  int left = -1;              // index in nodes of the left child
  int right = -1;             // always left + 1
  int leaf_id = -1;           // partition id, 0 .. n_leaves - 1
  double threshold = 0.0;     // rows with X(r, feature) <= threshold go left
  double value = 0.0;         // mean training target of the leaf's rows
  bool binary_split = false;  // split on a binary feature (threshold 0.0)
  bool missing_left = false;  // rows with NaN in feature go left (they go right otherwise)
  bool is_leaf = false;

  PartitionNode() = default;
  // The split, then the children, then the leaf.
  PartitionNode(int feature, double threshold, bool binary_split, bool missing_left, int left, int right,
                bool is_leaf, int leaf_id, double value)
      : feature(feature),
        left(left),
        right(right),
        leaf_id(leaf_id),
        threshold(threshold),
        value(value),
        binary_split(binary_split),
        missing_left(missing_left),
        is_leaf(is_leaf) {}
};

}  // namespace kolp
