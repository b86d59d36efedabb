#include "boosting/training/ensemble_scores.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace tarnel {

namespace {

// Rows of a block of add_tree_scores: at most kMaxBlockRows, which stay in cache through all the trees,
// and fewer when the rows would leave threads of the pool idle (a step's few hundred synthetic rows
// through thousands of trees), down to kMinBlockRows, below which a tree's set-up outweighs its rows.
constexpr Eigen::Index kMaxBlockRows = 512;
constexpr Eigen::Index kMinBlockRows = 16;
constexpr Eigen::Index kBlocksPerThread = 4;

Eigen::Index score_block_rows(Eigen::Index n) {
  const Eigen::Index blocks = kBlocksPerThread * std::max(1, kolp::compute_threads());
  return std::clamp((n + blocks - 1) / blocks, kMinBlockRows, kMaxBlockRows);
}

// F(i) = F(i) + weight_t * tree t's prediction for row i of X, for trees first .. last - 1 in order and
// for the rows named in rows (every row of X when rows is null). Blocks of rows spread over the compute
// pool; each row still adds its trees in training order, so the block size changes no score.
void add_tree_scores(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& X, const std::vector<int>* rows,
                     const std::vector<BoostedTree>& trees, std::size_t first, std::size_t last) {
  const Eigen::Index n = rows ? static_cast<Eigen::Index>(rows->size()) : X.rows();
  if (n == 0 || first >= last) return;
  const Eigen::Index block_rows = score_block_rows(n);
  const Eigen::Index n_blocks = (n + block_rows - 1) / block_rows;
  kolp::parallel_for(static_cast<int>(n_blocks), [&](int b) {
    const Eigen::Index r0 = b * block_rows;
    const Eigen::Index len = std::min(block_rows, n - r0);
    const auto row = [&](Eigen::Index j) { return rows ? Eigen::Index{(*rows)[static_cast<std::size_t>(r0 + j)]} : r0 + j; };
    Eigen::MatrixXd Xb;
    if (rows) {
      Xb = X(Eigen::Map<const Eigen::VectorXi>(rows->data() + r0, len), Eigen::all);
    } else {
      Xb = X.middleRows(r0, len);
    }
    Eigen::VectorXd leaf;
    for (std::size_t t = first; t < last; ++t) {
      trees[t].tree.predict_into(Xb, leaf);
      const double w = trees[t].weight;
      for (Eigen::Index j = 0; j < len; ++j) {
        const Eigen::Index i = row(j);
        F(i) = F(i) + w * leaf(j);
      }
    }
  });
}

// F(j) = F(j) + w * value(j) for every j, the product first; whether every new score is finite. The
// test rides on the pass that writes the scores.
template <typename Value>
bool add_weighted(Eigen::Ref<Eigen::VectorXd> F, double w, const Value& value) {
  std::atomic<bool> finite{true};
  kolp::parallel_for_ranges(F.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    bool ok = true;
    for (std::ptrdiff_t j = begin; j < end; ++j) {
      F(j) = F(j) + w * value(j);
      ok &= std::isfinite(F(j));
    }
    if (!ok) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load(std::memory_order_relaxed);
}

}  // namespace

// A leaf's value is the tree's prediction for the rows it was built on, without a traversal.
bool add_leaf_values(Eigen::Ref<Eigen::VectorXd> F, double w, const kolp::PartitionTree& tree,
                     const Eigen::VectorXi& ids) {
  if (F.size() != ids.size())
    throw std::invalid_argument(kolp::size_mismatch("add_leaf_values", "F", F.size(), "entries", "ids", ids.size(),
                                                    "entries"));
  std::vector<double> value(static_cast<std::size_t>(tree.n_leaves), 0.0);
  for (const kolp::PartitionNode& node : tree.nodes) {
    if (node.is_leaf) value[static_cast<std::size_t>(node.leaf_id)] = node.value;
  }
  return add_weighted(F, w, [&](std::ptrdiff_t j) { return value[static_cast<std::size_t>(ids(j))]; });
}

std::vector<int> rows_outside(const Eigen::VectorXi& idx, Eigen::Index bs) {
  // Marked from ranges of idx at once; a row kept twice may be marked by two of them.
  std::vector<std::atomic<char>> kept(static_cast<std::size_t>(bs));
  kolp::parallel_for_ranges(idx.size(), kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    for (std::ptrdiff_t j = begin; j < end; ++j)
      kept[static_cast<std::size_t>(idx(j))].store(1, std::memory_order_relaxed);
  });
  // Each range of rows lists its own, and the lists join in order.
  const Eigen::Index parts = (bs + kRowGrain - 1) / kRowGrain;
  std::vector<std::vector<int>> part_rows(static_cast<std::size_t>(parts));
  kolp::parallel_for(static_cast<int>(parts), [&](int p) {
    const Eigen::Index begin = p * kRowGrain;
    const Eigen::Index end = std::min(bs, begin + kRowGrain);
    std::vector<int>& out = part_rows[static_cast<std::size_t>(p)];
    for (Eigen::Index i = begin; i < end; ++i)
      if (!kept[static_cast<std::size_t>(i)].load(std::memory_order_relaxed)) out.push_back(static_cast<int>(i));
  });
  std::size_t total = 0;
  for (const std::vector<int>& part : part_rows) total += part.size();
  std::vector<int> rows;
  rows.reserve(total);
  for (const std::vector<int>& part : part_rows) rows.insert(rows.end(), part.begin(), part.end());
  return rows;
}

void add_trees_for_rows(Eigen::Ref<Eigen::VectorXd> F, const Eigen::MatrixXd& Xb, const std::vector<int>& rows,
                        const std::vector<BoostedTree>& trees, std::size_t first) {
  add_tree_scores(F, Xb, &rows, trees, first, trees.size());
}

bool add_scaled(Eigen::Ref<Eigen::VectorXd> F, double w, const Eigen::VectorXd& p) {
  return add_weighted(F, w, [&p](std::ptrdiff_t j) { return p(j); });
}

Eigen::VectorXd scores_over_trees(double base, const std::vector<BoostedTree>& trees, std::size_t count,
                                  const Eigen::MatrixXd& X) {
  Eigen::VectorXd out = Eigen::VectorXd::Constant(X.rows(), base);
  if (X.rows() == 0) {
    // No block to run, but a tree that cannot predict must still say so.
    Eigen::VectorXd leaf;
    for (std::size_t t = 0; t < count; ++t) trees[t].tree.predict_into(X, leaf);
    return out;
  }
  add_tree_scores(out, X, nullptr, trees, 0, count);
  return out;
}

Eigen::MatrixXd scores_over_columns(const Eigen::VectorXd& base,
                                    const std::function<const std::vector<BoostedTree>&(int)>& trees,
                                    const Eigen::MatrixXd& X) {
  Eigen::MatrixXd out(X.rows(), base.size());
  for (int k = 0; k < static_cast<int>(base.size()); ++k) {
    const std::vector<BoostedTree>& list = trees(k);
    out.col(k) = scores_over_trees(base(k), list, list.size(), X);
  }
  return out;
}

Eigen::MatrixXd kept_then_synthetic(const Eigen::Ref<const Eigen::MatrixXd>& F_block, const Eigen::VectorXi& idx,
                                    const Eigen::MatrixXd& synthetic) {
  const Eigen::Index n_kept = idx.size();
  Eigen::MatrixXd F(n_kept + synthetic.rows(), F_block.cols());
  kolp::parallel_for_ranges(n_kept, kRowGrain, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
    F.middleRows(begin, end - begin) = F_block(idx.segment(begin, end - begin), Eigen::all);
  });
  if (synthetic.rows() > 0) F.bottomRows(synthetic.rows()) = synthetic;
  return F;
}

}  // namespace tarnel
