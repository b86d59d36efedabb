#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "partitioning/binning/bin_codes.hpp"
#include "partitioning/tree/code_groups.hpp"
#include "partitioning/tree/row_lists.hpp"

namespace kolp {
namespace detail {

// The count is kept as a double beside the sums (exact up to 2^53 rows), so that one 256-bit add
// updates a bin; the fourth slot pads the bin to that width.
struct alignas(32) Bin {
  double sum;
  double sq;
  double count;
  double pad;
};

// Features the column fill adds on its next pass over a node's rows with left still to add: four,
// and five left go as three and two, since a pass of one feature costs half what one of four does.
inline std::size_t features_in_pass(std::size_t left) { return left == 5 ? 3 : (left < 4 ? left : 4); }

// Slots per feature. Every scored boundary j must see exactly the codes <= j:
// codes beyond the configured bins (or boundaries beyond them) widen the
// histogram, and 256 slots hold every 8-bit code on its own.
int histogram_width(int n_bins, const std::vector<Eigen::VectorXd>& table, std::size_t n_features);

// Bins a feature's histogram takes in memory: its width slots, and a gap when threads fill a
// node's features side by side (shared): the processor fetches lines ahead of the bins one writes,
// so a neighbour's bins closer than that would be pulled away from the thread that adds to them.
// On one thread the gap only spreads the bins over more of the cache.
constexpr int kHistogramGap = 16;
inline std::size_t histogram_stride(int width, bool shared) {
  return static_cast<std::size_t>(width) + (shared ? kHistogramGap : 0);
}

// A node's targets summed, and their squares, in row order.
using TargetSums = std::pair<double, double>;

// Adds the node's rows to the histograms of features k0 .. k1 - 1 (hist holds width slots per
// feature, stride slots apart, at least width), every bin its rows' targets y in row order, so
// that the bits do not depend on how the features are shared out. codes_fit: no code reaches past
// the last slot, so none is clamped.
// The codes are a node's row-major BinCodes, or CodeGroups, whose codes are kept feature by feature;
// from CodeGroups the rows must ascend, as a node's do, so that rows 0 .. n - 1 are known to be
// every row in order. sums, if given, gets the node's target sums as target_sums gives them,
// taken on the same pass.
void fill_histograms(RowSpan rows, const BinCodes& codes, const double* y, Bin* hist,
                     int width, std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1,
                     TargetSums* sums = nullptr);
void fill_histograms(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist, int width,
                     std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums = nullptr);

// The groups of features a node of n_rows rows fills its n_feat features' histograms in, each on
// the compute pool when there are two or more.
std::size_t node_fill_groups(std::size_t n_rows, std::size_t n_feat);

// Called with each group of features k0 .. k1 - 1 as soon as it is filled, on the thread that
// filled it.
using FilledFeatures = std::function<void(std::size_t k0, std::size_t k1)>;

// A node's histograms of features 0 .. n_feat - 1 cleared and filled, in groups of features on the
// compute pool once the node is large enough; returns its targets' sum and their squares' sum.
std::pair<double, double> fill_node_histograms(RowSpan rows, const BinCodes& codes,
                                               const double* y, Bin* hist, int width, std::size_t stride,
                                               bool codes_fit, std::size_t n_feat,
                                               const FilledFeatures& filled = nullptr);
std::pair<double, double> fill_node_histograms(RowSpan rows, const CodeGroups& groups,
                                               const double* y, Bin* hist, int width, std::size_t stride,
                                               bool codes_fit, std::size_t n_feat,
                                               const FilledFeatures& filled = nullptr);

// rows, every row the groups hold (0 .. n - 1 in order), with their histograms summed from the
// groups: the counts of every slot come from the groups' sizes, the sums of slots 0 .. upto[k] of
// feature k from their rows in row order, as the fill adds them; the other sums are 0. Returns the
// node's target sums as fill_node_histograms does.
std::pair<double, double> sum_grouped_histograms(RowSpan rows, const CodeGroups& groups,
                                                 const double* y, Bin* hist, int width, std::size_t stride,
                                                 const std::vector<int>& upto);

// True when every code of rows 0 .. n - 1 in columns 0 .. n_feat - 1 is below width.
bool codes_below(const BinCodes& codes, Eigen::Index n, std::size_t n_feat, int width);

// The node's target sums, on a pass of their own.
TargetSums target_sums(RowSpan rows, const double* y);

}  // namespace detail
}  // namespace kolp
