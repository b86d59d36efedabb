#pragma once

namespace kolp {

// Best split found by an evaluator; found is false when no candidate was valid.
struct SplitCandidate {
  bool found = false;
  int feature = -1;        // column index of X
  double threshold = 0.0;
  bool is_binary = false;
  double gain = -1.0;
  int bin = -1;            // bin boundary j of a continuous candidate
  bool missing_left = false;  // the node's missing rows for feature go left
};

}  // namespace kolp
