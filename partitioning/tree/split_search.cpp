#include "partitioning/tree/split_search.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "partitioning/binning/binner.hpp"
#include "partitioning/common/lcg.hpp"

namespace kolp {
namespace detail {
namespace {

using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

double split_gain(double sse_node, int n, double s, double q, int n_left, double s_left,
                  double q_left) {
  if (n_left == 0 || n_left == n) return 0.0;
  const int n_right = n - n_left;
  const double s_right = s - s_left;
  return sse_node - (q_left - s_left * s_left / n_left) -
         ((q - q_left) - s_right * s_right / n_right);
}

// Makes the candidate the best split when its gain beats the best one's; of equal gains the one
// scored first stays.
inline void take_if_better(SplitCandidate& best, double gain, int feature, double threshold, bool is_binary, int bin,
                           bool missing_left) {
  if (gain > best.gain) {
    best.found = true;
    best.feature = feature;
    best.threshold = threshold;
    best.is_binary = is_binary;
    best.gain = gain;
    best.bin = bin;
    best.missing_left = missing_left;
  }
}

// The node's missing rows for feature k: the count of the slot past its bins, where the histogram has it.
int missing_rows(const Bin* h, const VectorXd& entry, int width) {
  const int slot = missing_code(entry.size());
  return slot < width ? static_cast<int>(h[slot].count) : 0;
}

// Field by field into the list's own slot: a candidate made whole on the stack and copied in was
// read back in wider pieces than it was written, which stalled every push on store forwarding.
inline void add_candidate(std::vector<MissingCandidate>& out, const MissingCandidate& c) {
  MissingCandidate& slot = out.emplace_back();
  slot.j = c.j;
  slot.n_left = c.n_left;
  slot.sum_left = c.sum_left;
  slot.sq_left = c.sq_left;
  slot.right_ok = c.right_ok;
  slot.left_ok = c.left_ok;
}

// The valid candidates of a feature with n_missing > 0 missing rows, in the order the search scores
// them, from its slot counts count(j); sums(j) gives a slot's target sums where the caller has them.
template <typename Count, typename Sums>
void missing_candidates(int n, int n_missing, Index last, int width, int min_leaf, Count count, Sums sums,
                        std::vector<MissingCandidate>& out) {
  out.clear();
  int n_left = 0;
  double s_left = 0.0;
  double q_left = 0.0;
  for (Index j = 0; j <= last; ++j) {
    if (j < width) {
      n_left += count(j);
      const auto [s, q] = sums(j);
      s_left += s;
      q_left += q;
    }
    // The right side only shrinks as j grows, with the missing rows on either side.
    if (n - n_left < min_leaf) break;
    const bool right_ok = n_left >= min_leaf;
    const bool left_ok = n_left + n_missing >= min_leaf && n - n_left - n_missing >= min_leaf;
    if (right_ok || left_ok) add_candidate(out, {static_cast<int>(j), n_left, s_left, q_left, right_ok, left_ok});
  }
  if (n - n_missing >= min_leaf && n_missing >= min_leaf)
    add_candidate(out, {static_cast<int>(last + 1), n - n_missing, 0.0, 0.0, true, false});
}

// The run of valid boundaries 0 .. last from the slot counts count(j).
template <typename Count>
ValidRun valid_run(int n, Index last, int width, int min_leaf, Count count) {
  ValidRun run;
  int n_left = 0;
  for (Index j = 0; j <= last; ++j) {
    run.end = j;
    if (j < width) n_left += count(j);
    if (n - n_left < min_leaf) break;
    if (n_left < min_leaf) continue;
    if (run.first < 0) run.first = j;
    ++run.size;
  }
  return run;
}

// The boundary a random search scores, drawn from the run: none when the run is empty.
Index drawn_boundary(const ValidRun& run, std::uint64_t& state) {
  if (run.size == 0) return -1;
  return run.first + static_cast<Index>(lcg_next(state) % static_cast<std::uint64_t>(run.size));
}

}  // namespace

std::uint64_t node_seed(int index, int depth, int random_state) {
  return (static_cast<std::uint64_t>(static_cast<std::int64_t>(index)) * 2654435761ULL) ^
         (static_cast<std::uint64_t>(static_cast<std::int64_t>(depth)) * 40503ULL) ^
         static_cast<std::uint64_t>(static_cast<std::int64_t>(random_state));
}

void prepare_random_scoring(int n, const std::vector<VectorXd>& table, int min_leaf, std::size_t k0, std::size_t k1,
                            SplitScratch& scratch) {
  const int width = scratch.width;
  for (std::size_t k = k0; k < k1; ++k) {
    const VectorXd& entry = table[k];
    Bin* const h = scratch.hist.data() + k * scratch.stride;
    if (missing_rows(h, entry, width) > 0) continue;
    const ValidRun run =
        valid_run(n, entry.size() - 3, width, min_leaf, [h](Index i) { return static_cast<int>(h[i].count); });
    scratch.runs[k] = run;
    if (run.size == 0) continue;
    // Added up as the scoring adds them: from 0 (which turns a sum of -0 into 0), slot after slot.
    const Index top = std::min<Index>(run.end, width - 1);
    double count = 0.0;
    double sum = 0.0;
    double sq = 0.0;
    for (Index i = 0; i <= top; ++i) {
      count += h[i].count;
      sum += h[i].sum;
      sq += h[i].sq;
      h[i].count = count;
      h[i].sum = sum;
      h[i].sq = sq;
    }
  }
}

namespace {

// What the scoring of a node's features reads, and the best split so far, which each feature's
// candidates may replace.
struct Scoring {
  int n;  // the node's rows, whose targets sum to s and their squares to q
  double s;
  double q;
  double sse_node;
  int width;
  int min_leaf;
  bool random;
  std::uint64_t state;  // a random search's draws, taken feature after feature
  SplitCandidate best;
};

double gain_of(const Scoring& sc, int n_left, double s_left, double q_left) {
  return split_gain(sc.sse_node, sc.n, sc.s, sc.q, n_left, s_left, q_left);
}

// Feature's candidates when the node has n_missing > 0 rows missing it: every one, or one drawn,
// scored with the missing rows on either side; a tie keeps them right.
void score_with_missing(Scoring& sc, int feature, const VectorXd& entry, const Bin* h, int n_missing,
                        std::vector<MissingCandidate>& candidates) {
  const Index last = entry.size() - 3;
  const Bin& m = h[missing_code(entry.size())];
  missing_candidates(
      sc.n, n_missing, last, sc.width, sc.min_leaf, [h](Index j) { return static_cast<int>(h[j].count); },
      [h](Index j) { return std::pair<double, double>(h[j].sum, h[j].sq); }, candidates);
  const auto score = [&](const MissingCandidate& c) {
    const bool all_present = c.j == last + 1;
    const double threshold = all_present ? std::numeric_limits<double>::infinity() : entry[c.j + 1];
    if (all_present) {
      take_if_better(sc.best, gain_of(sc, c.n_left, sc.s - m.sum, sc.q - m.sq), feature, threshold, false, c.j, false);
      return;
    }
    if (c.right_ok)
      take_if_better(sc.best, gain_of(sc, c.n_left, c.sum_left, c.sq_left), feature, threshold, false, c.j, false);
    if (c.left_ok)
      take_if_better(sc.best, gain_of(sc, c.n_left + n_missing, c.sum_left + m.sum, c.sq_left + m.sq), feature,
                     threshold, false, c.j, true);
  };
  if (!sc.random) {
    for (const MissingCandidate& c : candidates) score(c);
  } else if (!candidates.empty()) {
    score(candidates[lcg_next(sc.state) % candidates.size()]);
  }
}

// Boundary j, the sums left of it given.
void score_boundary(Scoring& sc, int feature, const VectorXd& entry, Index j, int n_left, double s_left,
                    double q_left) {
  take_if_better(sc.best, gain_of(sc, n_left, s_left, q_left), feature, entry[j + 1], false, static_cast<int>(j),
                 false);
}

// A random search's boundary of a feature that prepare_random_scoring made ready: one slot holds
// the sums left of it.
void score_prepared(Scoring& sc, int feature, const VectorXd& entry, const Bin* h, const ValidRun& run) {
  const Index j = drawn_boundary(run, sc.state);
  if (j < 0) return;
  const Bin& upto = h[std::min<Index>(j, sc.width - 1)];
  score_boundary(sc, feature, entry, j, static_cast<int>(upto.count), upto.sum, upto.sq);
}

// A random search's boundary of a feature as filled: the counts find the run of valid boundaries,
// and only the drawn one's sums are added up.
void score_drawn(Scoring& sc, int feature, const VectorXd& entry, const Bin* h) {
  const Index last = entry.size() - 3;
  const Index j = drawn_boundary(
      valid_run(sc.n, last, sc.width, sc.min_leaf, [h](Index i) { return static_cast<int>(h[i].count); }), sc.state);
  if (j < 0) return;
  int n_left = 0;
  double s_left = 0.0;
  double q_left = 0.0;
  for (Index i = 0; i <= j && i < sc.width; ++i) {
    n_left += static_cast<int>(h[i].count);
    s_left += h[i].sum;
    q_left += h[i].sq;
  }
  score_boundary(sc, feature, entry, j, n_left, s_left, q_left);
}

// Every valid boundary of a feature, in order.
void score_every(Scoring& sc, int feature, const VectorXd& entry, const Bin* h) {
  const Index last = entry.size() - 3;
  int n_left = 0;
  double s_left = 0.0;
  double q_left = 0.0;
  for (Index j = 0; j <= last; ++j) {
    if (j < sc.width) {
      n_left += static_cast<int>(h[j].count);
      s_left += h[j].sum;
      q_left += h[j].sq;
    }
    // The right side only shrinks as j grows.
    if (sc.n - n_left < sc.min_leaf) break;
    if (n_left < sc.min_leaf) continue;
    score_boundary(sc, feature, entry, j, n_left, s_left, q_left);
  }
}

}  // namespace

SplitCandidate score_histograms(int n, double s, double q, const std::vector<int>& continuous,
                                const std::vector<VectorXd>& table, int min_leaf, SplitStrategy strategy,
                                std::uint64_t seed, SplitScratch& scratch, bool prepared) {
  const double sse_node = n > 0 ? q - s * s / n : 0.0;
  Scoring sc{n, s, q, sse_node, scratch.width, min_leaf, strategy == SplitStrategy::Random, seed | 1ULL, {}};
  for (std::size_t k = 0; k < continuous.size(); ++k) {
    const VectorXd& entry = table[k];
    const Bin* h = scratch.hist.data() + k * scratch.stride;
    const int n_missing = missing_rows(h, entry, sc.width);
    if (n_missing > 0)
      score_with_missing(sc, continuous[k], entry, h, n_missing, scratch.missing);
    else if (sc.random && prepared)
      score_prepared(sc, continuous[k], entry, h, scratch.runs[k]);
    else if (sc.random)
      score_drawn(sc, continuous[k], entry, h);
    else
      score_every(sc, continuous[k], entry, h);
  }
  return sc.best;
}

namespace {

template <typename Source>
SplitCandidate best_filled(RowSpan rows, const Source& codes, const std::vector<int>& continuous,
                           const VectorXd& target, const std::vector<VectorXd>& table, int min_leaf,
                           SplitStrategy strategy, std::uint64_t seed, SplitScratch& scratch) {
  const std::size_t n_feat = continuous.size();
  if (n_feat == 0) return SplitCandidate{};
  const bool random = strategy == SplitStrategy::Random;
  const int n = static_cast<int>(rows.size());
  // The callback captures one pointer, which the function object holds without an allocation.
  struct Prepare {
    int n;
    const std::vector<VectorXd>& table;
    int min_leaf;
    SplitScratch& scratch;
  } const args{n, table, min_leaf, scratch};
  const FilledFeatures prepare =
      random ? FilledFeatures([a = &args](std::size_t k0, std::size_t k1) {
        prepare_random_scoring(a->n, a->table, a->min_leaf, k0, k1, a->scratch);
      })
             : FilledFeatures();
  const auto [s, q] = fill_node_histograms(rows, codes, target.data(), scratch.hist.data(), scratch.width,
                                            scratch.stride, scratch.codes_fit, n_feat, prepare);
  return score_histograms(n, s, q, continuous, table, min_leaf, strategy, seed, scratch, random);
}

}  // namespace

SplitCandidate best_continuous(RowSpan rows, const BinCodes& codes,
                               const std::vector<int>& continuous, const VectorXd& target,
                               const std::vector<VectorXd>& table, int min_leaf,
                               SplitStrategy strategy, std::uint64_t seed, SplitScratch& scratch) {
  return best_filled(rows, codes, continuous, target, table, min_leaf, strategy, seed, scratch);
}

SplitCandidate best_continuous(RowSpan rows, const CodeGroups& groups,
                               const std::vector<int>& continuous, const VectorXd& target,
                               const std::vector<VectorXd>& table, int min_leaf,
                               SplitStrategy strategy, std::uint64_t seed, SplitScratch& scratch) {
  return best_filled(rows, groups, continuous, target, table, min_leaf, strategy, seed, scratch);
}

SplitCandidate best_continuous_grouped(RowSpan rows, const CodeGroups& groups,
                                       const std::vector<int>& continuous, const VectorXd& target,
                                       const std::vector<VectorXd>& table, int min_leaf, SplitStrategy strategy,
                                       std::uint64_t seed, SplitScratch& scratch) {
  if (!groups.keeps_rows()) throw std::logic_error("best_continuous_grouped: the groups keep no rows by code");
  const int n = static_cast<int>(rows.size());
  const std::size_t n_feat = continuous.size();
  if (n_feat == 0) return SplitCandidate{};
  const int width = scratch.width;

  // The last slot each feature's scoring reads, from the counts alone; the draws replay the ones
  // that the scoring makes.
  std::vector<int> upto(n_feat, -1);
  std::uint64_t state = seed | 1ULL;
  std::vector<int> missing_slots;
  for (std::size_t k = 0; k < n_feat; ++k) {
    const int* starts = groups.starts(k);
    const Index last = table[k].size() - 3;
    const int slot = missing_code(table[k].size());
    const int n_missing = slot < width ? starts[slot + 1] - starts[slot] : 0;
    if (n_missing > 0) {
      // The candidates the scoring will list, from the counts alone; the missing slot is summed apart.
      missing_candidates(
          n, n_missing, last, width, min_leaf, [starts](Index j) { return starts[j + 1] - starts[j]; },
          [](Index) { return std::pair<double, double>(0.0, 0.0); }, scratch.missing);
      // The split of present from missing rows reads no present slot.
      int read = -1;
      if (strategy == SplitStrategy::Random) {
        if (!scratch.missing.empty()) read = scratch.missing[lcg_next(state) % scratch.missing.size()].j;
        if (read > last) read = -1;
      } else {
        for (const MissingCandidate& c : scratch.missing)
          if (c.j <= last) read = c.j;
      }
      upto[k] = static_cast<int>(std::min<Index>(read, width - 1));
      missing_slots.push_back(static_cast<int>(k));
      continue;
    }
    const ValidRun run = valid_run(n, last, width, min_leaf, [starts](Index j) { return starts[j + 1] - starts[j]; });
    const Index read = strategy == SplitStrategy::Random ? drawn_boundary(run, state) : run.end;
    upto[k] = static_cast<int>(std::min<Index>(read, width - 1));
  }

  const auto [s, q] =
      sum_grouped_histograms(rows, groups, target.data(), scratch.hist.data(), width, scratch.stride, upto);
  for (const int k : missing_slots) {
    const int slot = missing_code(table[static_cast<std::size_t>(k)].size());
    const int* starts = groups.starts(static_cast<std::size_t>(k));
    Bin& b = scratch.hist[static_cast<std::size_t>(k) * scratch.stride + static_cast<std::size_t>(slot)];
    double sum = 0.0;
    double sq = 0.0;
    for (int i = starts[slot]; i < starts[slot + 1]; ++i) {
      const double t = target[groups.row(static_cast<std::size_t>(k), static_cast<std::size_t>(i))];
      sum += t;
      sq += t * t;
    }
    b.sum = sum;
    b.sq = sq;
  }
  return score_histograms(n, s, q, continuous, table, min_leaf, strategy, seed, scratch);
}

SplitCandidate best_binary(RowSpan rows, const MatrixXd& X,
                           const std::vector<int>& binary, const VectorXd& target) {
  SplitCandidate best;
  if (binary.empty()) return best;
  if (rows.empty()) {
    best.found = true;
    best.feature = binary.front();
    best.is_binary = true;
    best.gain = 0.0;
    return best;
  }
  const double* const y = target.data();
  const auto [s, q] = target_sums(rows, y);
  const int n = static_cast<int>(rows.size());
  const double sse_node = q - s * s / n;
  for (const int b : binary) {
    const double* const col = X.data() + static_cast<Index>(b) * X.rows();
    int n_left = 0;
    double s_left = 0.0;
    double q_left = 0.0;
    for (const int r : rows) {
      if (col[r] <= 0.0) {
        ++n_left;
        s_left += y[r];
        q_left += y[r] * y[r];
      }
    }
    take_if_better(best, split_gain(sse_node, n, s, q, n_left, s_left, q_left), b, 0.0, true, -1, false);
  }
  return best;
}

}  // namespace detail

}  // namespace kolp
