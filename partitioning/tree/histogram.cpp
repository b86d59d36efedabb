#include "partitioning/tree/histogram.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <type_traits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "partitioning/parallel/compute_pool.hpp"
#include "partitioning/tree/tuning.hpp"

namespace kolp {
namespace {

using Eigen::Index;
using Eigen::VectorXd;
using detail::Bin;
using detail::TargetSums;
using detail::target_sums;

// Features below which a group's own pass over a node's rows costs more than it saves.
constexpr std::size_t kMinGroupFeatures = 2;

// The histogram slot of a code: codes at or above the last slot share it, unless Clamp is off
// because the caller knows there are none.
template <bool Clamp>
inline std::size_t slot_of(std::uint8_t code, unsigned top) {
  return Clamp ? std::min<unsigned>(code, top) : code;
}

// Histograms of features k0 .. k1 - 1 from one pass over the node's rows in order, so every bin
// adds its rows' targets in the same order however the features are shared out.
template <bool Clamp>
void fill_histograms_plain(RowSpan rows, const BinCodes& codes, const double* y, Bin* hist, int width,
                           std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const std::uint8_t* const codes_base = codes.data();
  const Index row_stride = codes.cols();
  const unsigned top = static_cast<unsigned>(width - 1);
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    const double t = y[r];
    const double t2 = t * t;
    s += t;
    q += t2;
    const std::uint8_t* c = codes_base + static_cast<Index>(r) * row_stride;
    Bin* h = hist + k0 * stride;
    for (std::size_t k = k0; k < k1; ++k, h += stride) {
      Bin& b = h[slot_of<Clamp>(c[k], top)];
      b.sum += t;
      b.sq += t2;
      b.count += 1.0;
    }
  }
  if (sums) *sums = {s, q};
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KOLP_WIDE_HISTOGRAMS 1
constexpr std::size_t kPrefetchAhead = 16;
// The same fill, one 256-bit add per bin: each lane adds exactly as the plain fill does. Four
// features per step keep independent bins in flight.
template <bool Clamp>
__attribute__((target("avx2"))) void fill_histograms_wide(RowSpan rows, const BinCodes& codes,
                                                          const double* y, Bin* hist, int width, std::size_t stride,
                                                          std::size_t k0, std::size_t k1, TargetSums* sums) {
  const std::uint8_t* const codes_base = codes.data();
  const Index row_stride = codes.cols();
  const unsigned top = static_cast<unsigned>(width - 1);
  const std::size_t n = rows.size();
  double s = 0.0;
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // A node's rows are spread over the codes and targets: the lines of the rows a few steps on
    // are asked for ahead, while this row's bins are added.
    if (i + kPrefetchAhead < n) {
      const int ahead = rows[i + kPrefetchAhead];
      __builtin_prefetch(codes_base + static_cast<Index>(ahead) * row_stride);
      __builtin_prefetch(y + ahead);
    }
    const int r = rows[i];
    const double t = y[r];
    const double t2 = t * t;
    s += t;
    q += t2;
    const __m256d v = _mm256_set_pd(0.0, 1.0, t2, t);
    const std::uint8_t* c = codes_base + static_cast<Index>(r) * row_stride;
    // Bins are four doubles: slot s of feature k + i starts 4 * (i * stride + s) doubles on.
    const std::size_t feature_step = 4 * stride;
    double* h = &hist[0].sum + k0 * feature_step;
    std::size_t k = k0;
    for (; k + 4 <= k1; k += 4, h += 4 * feature_step) {
      double* p0 = h + 4 * slot_of<Clamp>(c[k], top);
      double* p1 = h + feature_step + 4 * slot_of<Clamp>(c[k + 1], top);
      double* p2 = h + 2 * feature_step + 4 * slot_of<Clamp>(c[k + 2], top);
      double* p3 = h + 3 * feature_step + 4 * slot_of<Clamp>(c[k + 3], top);
      _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
      _mm256_store_pd(p1, _mm256_add_pd(_mm256_load_pd(p1), v));
      _mm256_store_pd(p2, _mm256_add_pd(_mm256_load_pd(p2), v));
      _mm256_store_pd(p3, _mm256_add_pd(_mm256_load_pd(p3), v));
    }
    for (; k < k1; ++k, h += feature_step) {
      double* p0 = h + 4 * slot_of<Clamp>(c[k], top);
      _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
    }
  }
  if (sums) *sums = {s, q};
}
#endif

bool use_wide_fill() {
#ifdef KOLP_WIDE_HISTOGRAMS
  static const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return has_avx2 && vector_histograms();
#else
  return false;
#endif
}

// The fill from codes stored feature by feature, a feature at a time: each bin still adds its rows'
// targets in row order. The node's own sums, if asked for, come from the first feature's pass.
template <bool Clamp, bool Sums, bool Dense>
void fill_column_plain(RowSpan rows, const std::uint8_t* c, const double* y, Bin* h, unsigned top,
                       double& s, double& q) {
  // The sums run in locals: the bins' stores could alias s and q, which would be reloaded each row.
  double ls = s;
  double lq = q;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = Dense ? i : static_cast<std::size_t>(rows[i]);
    const double t = y[r];
    if (Sums) {
      ls += t;
      lq += t * t;
    }
    Bin& b = h[slot_of<Clamp>(c[r], top)];
    b.sum += t;
    b.sq += t * t;
    b.count += 1.0;
  }
  s = ls;
  q = lq;
}

template <bool Clamp, bool Dense>
void fill_histograms_plain(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                           int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const unsigned top = static_cast<unsigned>(width - 1);
  double s = 0.0;
  double q = 0.0;
  for (std::size_t k = k0; k < k1; ++k) {
    if (sums && k == k0)
      fill_column_plain<Clamp, true, Dense>(rows, groups.column(k), y, hist + k * stride, top, s, q);
    else
      fill_column_plain<Clamp, false, Dense>(rows, groups.column(k), y, hist + k * stride, top, s, q);
  }
  if (sums) *sums = k0 < k1 ? TargetSums{s, q} : target_sums(rows, y);
}

// Calls fill(std::true_type) when ascending rows are every row from 0 on, as a root's are, and
// fill(std::false_type) otherwise: a fill from the code columns then reads each row's codes and
// target where its loop stands, without the list.
template <typename Fill>
void by_density(RowSpan rows, Fill&& fill) {
  if (!rows.empty() && rows[0] == 0 && static_cast<std::size_t>(rows[rows.size() - 1]) == rows.size() - 1)
    fill(std::true_type{});
  else
    fill(std::false_type{});
}

template <bool Clamp>
void fill_histograms_plain(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                           int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  by_density(rows, [&](auto dense) {
    fill_histograms_plain<Clamp, decltype(dense)::value>(rows, groups, y, hist, width, stride, k0, k1, sums);
  });
}

#ifdef KOLP_WIDE_HISTOGRAMS
// One pass over the rows for Left (1 to 4) features whose codes are c[0 .. Left - 1], one 256-bit
// add per bin.
template <bool Clamp, bool Sums, int Left, bool Dense>
__attribute__((target("avx2"))) void fill_columns_wide(RowSpan rows,
                                                       const std::uint8_t* const* c, const double* y, double* h,
                                                       std::size_t feature_step, unsigned top, double& s,
                                                       double& q) {
  const std::uint8_t* const c0 = c[0];
  const std::uint8_t* const c1 = Left > 1 ? c[1] : c0;
  const std::uint8_t* const c2 = Left > 2 ? c[2] : c0;
  const std::uint8_t* const c3 = Left > 3 ? c[3] : c0;
  // As in fill_column_plain, the sums run in locals.
  double ls = s;
  double lq = q;
  const std::size_t n = rows.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t r = Dense ? i : static_cast<std::size_t>(rows[i]);
    const double t = y[r];
    const double t2 = t * t;
    if (Sums) {
      ls += t;
      lq += t2;
    }
    const __m256d v = _mm256_set_pd(0.0, 1.0, t2, t);
    double* p0 = h + 4 * slot_of<Clamp>(c0[r], top);
    _mm256_store_pd(p0, _mm256_add_pd(_mm256_load_pd(p0), v));
    if (Left > 1) {
      double* p1 = h + feature_step + 4 * slot_of<Clamp>(c1[r], top);
      _mm256_store_pd(p1, _mm256_add_pd(_mm256_load_pd(p1), v));
    }
    if (Left > 2) {
      double* p2 = h + 2 * feature_step + 4 * slot_of<Clamp>(c2[r], top);
      _mm256_store_pd(p2, _mm256_add_pd(_mm256_load_pd(p2), v));
    }
    if (Left > 3) {
      double* p3 = h + 3 * feature_step + 4 * slot_of<Clamp>(c3[r], top);
      _mm256_store_pd(p3, _mm256_add_pd(_mm256_load_pd(p3), v));
    }
  }
  s = ls;
  q = lq;
}

template <bool Clamp, int Left, bool Dense>
void fill_columns_wide(bool with_sums, RowSpan rows, const std::uint8_t* const* c, const double* y,
                       double* h, std::size_t feature_step, unsigned top, double& s, double& q) {
  if (with_sums)
    fill_columns_wide<Clamp, true, Left, Dense>(rows, c, y, h, feature_step, top, s, q);
  else
    fill_columns_wide<Clamp, false, Left, Dense>(rows, c, y, h, feature_step, top, s, q);
}

// The same fill, features_in_pass of them per pass over the rows.
template <bool Clamp, bool Dense>
void fill_histograms_wide(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                          int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  const unsigned top = static_cast<unsigned>(width - 1);
  const std::size_t feature_step = 4 * stride;
  double* const base = &hist[0].sum;
  double s = 0.0;
  double q = 0.0;
  for (std::size_t k = k0; k < k1;) {
    const std::size_t left = detail::features_in_pass(k1 - k);
    const std::uint8_t* c[4];
    for (std::size_t i = 0; i < left; ++i) c[i] = groups.column(k + i);
    const bool first = sums && k == k0;
    double* const h = base + k * feature_step;
    switch (left) {
      case 4: fill_columns_wide<Clamp, 4, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      case 3: fill_columns_wide<Clamp, 3, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      case 2: fill_columns_wide<Clamp, 2, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
      default: fill_columns_wide<Clamp, 1, Dense>(first, rows, c, y, h, feature_step, top, s, q); break;
    }
    k += left;
  }
  if (sums) *sums = k0 < k1 ? TargetSums{s, q} : target_sums(rows, y);
}

template <bool Clamp>
void fill_histograms_wide(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist,
                          int width, std::size_t stride, std::size_t k0, std::size_t k1, TargetSums* sums) {
  by_density(rows, [&](auto dense) {
    fill_histograms_wide<Clamp, decltype(dense)::value>(rows, groups, y, hist, width, stride, k0, k1, sums);
  });
}
#endif

// codes  a node's row-major BinCodes, or CodeGroups, whose codes are kept feature by feature. 256-bit
// adds where the processor has AVX2, the clamp only where some code reaches past the last slot.
template <typename Source>
void fill_any_histograms(RowSpan rows, const Source& codes, const double* y, Bin* hist, int width,
                         std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
#ifdef KOLP_WIDE_HISTOGRAMS
  if (use_wide_fill()) {
    if (codes_fit)
      fill_histograms_wide<false>(rows, codes, y, hist, width, stride, k0, k1, sums);
    else
      fill_histograms_wide<true>(rows, codes, y, hist, width, stride, k0, k1, sums);
    return;
  }
#endif
  if (codes_fit)
    fill_histograms_plain<false>(rows, codes, y, hist, width, stride, k0, k1, sums);
  else
    fill_histograms_plain<true>(rows, codes, y, hist, width, stride, k0, k1, sums);
}

}  // namespace

namespace detail {

int histogram_width(int n_bins, const std::vector<VectorXd>& table, std::size_t n_features) {
  std::int64_t w = static_cast<std::int64_t>(n_bins) + 1;
  for (std::size_t k = 0; k < n_features; ++k)
    w = std::max<std::int64_t>(w, static_cast<std::int64_t>(table[k].size()) - 1);
  return static_cast<int>(std::clamp<std::int64_t>(w, 1, 256));
}

void fill_histograms(RowSpan rows, const BinCodes& codes, const double* y, Bin* hist, int width,
                     std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
  fill_any_histograms(rows, codes, y, hist, width, stride, codes_fit, k0, k1, sums);
}

void fill_histograms(RowSpan rows, const CodeGroups& groups, const double* y, Bin* hist, int width,
                     std::size_t stride, bool codes_fit, std::size_t k0, std::size_t k1, TargetSums* sums) {
  fill_any_histograms(rows, groups, y, hist, width, stride, codes_fit, k0, k1, sums);
}

std::size_t node_fill_groups(std::size_t n_rows, std::size_t n_feat) {
  const std::int64_t work = static_cast<std::int64_t>(n_rows) * static_cast<std::int64_t>(n_feat);
  if (work < parallel_histogram_work()) return 1;
  // As few groups as give each thread its share: the slowest group sets the pace, and every
  // group pays for its own pass over the rows, which only a few features per group repay.
  const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(compute_threads()),
                                                    std::max<std::size_t>(1, n_feat / kMinGroupFeatures));
  const std::size_t per_group = (n_feat + threads - 1) / threads;
  return (n_feat + per_group - 1) / per_group;
}

namespace {

template <typename Source>
TargetSums fill_any_node(RowSpan rows, const Source& codes, const double* y, Bin* hist, int width,
                         std::size_t stride, bool codes_fit, std::size_t n_feat, const FilledFeatures& filled) {
  const std::size_t parts = node_fill_groups(rows.size(), n_feat);
  TargetSums sums;
  if (parts > 1) {
    const int groups = static_cast<int>(parts);
    parallel_for(groups, [&](int g) {
      const std::size_t i = static_cast<std::size_t>(g);
      const std::size_t k0 = n_feat * i / parts;
      const std::size_t k1 = n_feat * (i + 1) / parts;
      // Each group clears its own slots: one thread clearing every feature's held a wide node up
      // for as long as a fifth of its fill.
      std::fill(hist + k0 * stride, hist + k1 * stride, Bin{0.0, 0.0, 0.0, 0.0});
      fill_histograms(rows, codes, y, hist, width, stride, codes_fit, k0, k1, g == 0 ? &sums : nullptr);
      if (filled) filled(k0, k1);
    });
  } else {
    std::fill(hist, hist + n_feat * stride, Bin{0.0, 0.0, 0.0, 0.0});
    fill_histograms(rows, codes, y, hist, width, stride, codes_fit, 0, n_feat, &sums);
    if (filled) filled(0, n_feat);
  }
  return sums;
}

}  // namespace

std::pair<double, double> fill_node_histograms(RowSpan rows, const BinCodes& codes, const double* y,
                                               Bin* hist, int width, std::size_t stride, bool codes_fit,
                                               std::size_t n_feat, const FilledFeatures& filled) {
  return fill_any_node(rows, codes, y, hist, width, stride, codes_fit, n_feat, filled);
}

std::pair<double, double> fill_node_histograms(RowSpan rows, const CodeGroups& groups, const double* y,
                                               Bin* hist, int width, std::size_t stride, bool codes_fit,
                                               std::size_t n_feat, const FilledFeatures& filled) {
  return fill_any_node(rows, groups, y, hist, width, stride, codes_fit, n_feat, filled);
}

namespace {

// Slots b .. top of feature k.
struct SlotRange {
  std::size_t k;
  int b;
  int top;
};

// Every slot's count, from the groups' sizes, its sums 0.
void count_grouped_slots(const CodeGroups& groups, Bin* hist, int width, std::size_t stride, std::size_t n_feat) {
  for (std::size_t k = 0; k < n_feat; ++k) {
    const int* starts = groups.starts(k);
    Bin* h = hist + k * stride;
    for (int b = 0; b < width; ++b) h[b] = Bin{0.0, 0.0, static_cast<double>(starts[b + 1] - starts[b]), 0.0};
  }
}

// Slots b .. b + 3 of a feature's histogram h summed side by side from its rows by code (grouped,
// code c's from starts[c] on), each slot's targets in row order: four chains of additions in flight.
template <typename Row>
void sum_four_slots(const int* starts, const Row* grouped, const double* y, Bin* h, int b) {
  const Row* p[4];
  int len[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = grouped + starts[b + i];
    len[i] = starts[b + i + 1] - starts[b + i];
  }
  const int common = std::min(std::min(len[0], len[1]), std::min(len[2], len[3]));
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
  for (int i = 0; i < common; ++i) {
    const double t0 = y[p[0][i]];
    const double t1 = y[p[1][i]];
    const double t2 = y[p[2][i]];
    const double t3 = y[p[3][i]];
    s0 += t0;
    s1 += t1;
    s2 += t2;
    s3 += t3;
    q0 += t0 * t0;
    q1 += t1 * t1;
    q2 += t2 * t2;
    q3 += t3 * t3;
  }
  double sums[4] = {s0, s1, s2, s3};
  double squares[4] = {q0, q1, q2, q3};
  for (int i = 0; i < 4; ++i) {
    for (int j = common; j < len[i]; ++j) {
      const double t = y[p[i][j]];
      sums[i] += t;
      squares[i] += t * t;
    }
    h[b + i].sum = sums[i];
    h[b + i].sq = squares[i];
  }
}

// The sums of a range of slots from the feature's rows by code (grouped).
template <typename Row>
void sum_slots(const CodeGroups& groups, const Row* grouped, const double* y, Bin* hist, std::size_t stride,
               const SlotRange& r) {
  const int* starts = groups.starts(r.k);
  Bin* h = hist + r.k * stride;
  int b = r.b;
  for (; b + 3 <= r.top; b += 4) sum_four_slots(starts, grouped, y, h, b);
  for (; b <= r.top; ++b) {
    double sum = 0.0;
    double sq = 0.0;
    for (int i = starts[b]; i < starts[b + 1]; ++i) {
      const double t = y[grouped[i]];
      sum += t;
      sq += t * t;
    }
    h[b].sum = sum;
    h[b].sq = sq;
  }
}

void sum_slot_range(const CodeGroups& groups, const double* y, Bin* hist, std::size_t stride, const SlotRange& r) {
  if (groups.narrow())
    sum_slots(groups, groups.narrow_rows(r.k), y, hist, stride, r);
  else
    sum_slots(groups, groups.wide_rows(r.k), y, hist, stride, r);
}

// Slots 0 .. upto[k] of each feature in per_feature ranges of about equal rows, feature after feature.
std::vector<SlotRange> slot_ranges(const CodeGroups& groups, const std::vector<int>& upto, std::size_t per_feature) {
  std::vector<SlotRange> ranges;
  for (std::size_t k = 0; k < upto.size(); ++k) {
    const int* starts = groups.starts(k);
    const int top = upto[k];
    if (top < 0) continue;
    const std::int64_t total = starts[top + 1];
    int b = 0;
    for (std::size_t i = 1; i <= per_feature && b <= top; ++i) {
      int e = top;
      if (i < per_feature) {
        const std::int64_t goal = total * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(per_feature);
        e = b;
        while (e < top && starts[e + 1] < goal) ++e;
      }
      ranges.push_back({k, b, e});
      b = e + 1;
    }
  }
  return ranges;
}

}  // namespace

std::pair<double, double> sum_grouped_histograms(RowSpan rows, const CodeGroups& groups,
                                                 const double* y, Bin* hist, int width, std::size_t stride,
                                                 const std::vector<int>& upto) {
  if (!groups.keeps_rows()) throw std::logic_error("sum_grouped_histograms: the groups keep no rows by code");
  const int n = static_cast<int>(rows.size());
  const std::size_t n_feat = upto.size();
  count_grouped_slots(groups, hist, width, stride, n_feat);
  if (static_cast<std::int64_t>(n) * static_cast<std::int64_t>(n_feat) < parallel_histogram_work()) {
    for (std::size_t k = 0; k < n_feat; ++k) sum_slot_range(groups, y, hist, stride, SlotRange{k, 0, upto[k]});
    return target_sums(rows, y);
  }
  // Each feature's slots in ranges of about equal rows, enough of them for two per thread, and the
  // node's own sums beside them: slots never share a sum, so the cut changes no bit.
  const std::size_t per_feature =
      std::max<std::size_t>(1, (2 * static_cast<std::size_t>(compute_threads()) + n_feat - 1) / n_feat);
  const std::vector<SlotRange> ranges = slot_ranges(groups, upto, per_feature);
  std::pair<double, double> sums;
  parallel_for(static_cast<int>(ranges.size()) + 1, [&](int i) {
    if (i == static_cast<int>(ranges.size())) {
      sums = target_sums(rows, y);
      return;
    }
    sum_slot_range(groups, y, hist, stride, ranges[static_cast<std::size_t>(i)]);
  });
  return sums;
}

bool codes_below(const BinCodes& codes, Index n, std::size_t n_feat, int width) {
  if (width >= 256 || n_feat == 0) return true;
  const std::uint8_t limit = static_cast<std::uint8_t>(width);
  const Index stride = codes.cols();
  std::uint8_t high = 0;
  if (static_cast<std::size_t>(stride) == n_feat) {
    const std::uint8_t* p = codes.data();
    for (Index i = 0, e = n * stride; i < e; ++i) high = std::max(high, p[i]);
  } else {
    for (Index r = 0; r < n; ++r)
      for (std::size_t k = 0; k < n_feat; ++k) high = std::max(high, codes(r, static_cast<Index>(k)));
  }
  return high < limit;
}

std::pair<double, double> target_sums(RowSpan rows, const double* y) {
  double s = 0.0;
  double q = 0.0;
  for (const int r : rows) {
    s += y[r];
    q += y[r] * y[r];
  }
  return {s, q};
}

}  // namespace detail
}  // namespace kolp
