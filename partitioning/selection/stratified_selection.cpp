/*
 * Selects rows so that groups with more rows and a wider spread of y get more of the budget. Rows
 * are grouped by which side of the median they lie on in each column, and a group's weight is its
 * size times the median absolute deviation of its y values. Weights become whole quotas by
 * rounding down and handing out the remainder, and pick_spread then takes a group's quota at even
 * steps through its distance order. The seed matters only for values that lie practically on a
 * median, whose side is drawn at random.
 */
#include "partitioning/selection/stratified_selection.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include <pcg_random.hpp>

#include "partitioning/common/column_means.hpp"
#include "partitioning/common/nan_order.hpp"
#include "partitioning/common/shape_errors.hpp"

namespace kolp {

namespace {

constexpr double kNearMedian = 1e-10;
constexpr double kWeightFloor = 1e-12;

// Element of rank r (from 0) of v; v is reordered.
double rank_element(std::vector<double>& v, std::size_t r) {
  // Needs r below the size of v. NaN values rank last, which keeps the comparison a valid ordering
  // for nth_element.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(r), v.end(), nan_last_less);
  return v[r];
}

double column_median(const Eigen::MatrixXd& X, Eigen::Index j) {
  const std::size_t n = static_cast<std::size_t>(X.rows());
  std::vector<double> v(X.col(j).data(), X.col(j).data() + n);
  const std::size_t h = n / 2;
  const double a = rank_element(v, h);
  if (n % 2 != 0) return a;
  // After the selection the element of rank h - 1 is the largest of the lower part.
  const double b = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h),
                                     nan_last_less);
  return (a + b) * 0.5;
}

// One sign pattern with its rows in ascending order. weight is its unscaled claim on the budget,
// quota the whole rows granted, and fraction what rounding down cut off.
struct Group {
  std::vector<int> rows;
  double weight = 0.0;
  int quota = 0;
  double fraction = 0.0;
};

// Appends q of the group's rows, taken at even ranks from the farthest to the nearest by summed
// absolute distance from the group's means. The caller keeps 0 < q < rows.size(), which makes the
// rank step larger than 1, so no row is taken twice.
void pick_spread(const Eigen::MatrixXd& X, const std::vector<int>& rows, int q,
                 std::vector<int>& out) {
  const int m = static_cast<int>(rows.size());
  const Eigen::Index d = X.cols();
  const Eigen::VectorXd centroid = column_means(X(rows, Eigen::all));
  std::vector<std::pair<double, int>> dist(static_cast<std::size_t>(m));
  for (int p = 0; p < m; ++p) {
    double s = 0.0;
    for (Eigen::Index j = 0; j < d; ++j) s += std::abs(X(rows[p], j) - centroid(j));
    dist[p] = {s, p};
  }
  // Position breaks distance ties, so duplicate rows are picked in a fixed order.
  std::sort(dist.begin(), dist.end(), [](const std::pair<double, int>& a,
                                         const std::pair<double, int>& b) {
    if (nan_last_greater(a.first, b.first)) return true;
    if (nan_last_greater(b.first, a.first)) return false;
    return a.second < b.second;
  });
  for (int c = 0; c < q; ++c) {
    int p = 0;
    if (q > 1) {
      // With m = 10 and q = 3 the ranks are 0, 4.5 rounded to 5, and 9. A quota of 1 skips this,
      // as the divisor would be zero, and takes the farthest row.
      const double at = std::round(static_cast<double>(c) * (m - 1) / (q - 1));
      p = static_cast<int>(std::min(std::max(at, 0.0), static_cast<double>(m - 1)));
    }
    out.push_back(rows[dist[p].second]);
  }
}

}  // namespace

std::vector<int> orthant_stratified(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, int k,
                                    int seed) {
  if (y.size() < X.rows()) {
    throw std::invalid_argument(size_mismatch("orthant_stratified", "y", y.size(), "values", "X", X.rows(), "rows"));
  }
  const int n = static_cast<int>(X.rows());
  const int d = static_cast<int>(X.cols());
  if (n < 1 || d < 1) return {};
  const int kk = k < 1 ? 1 : std::min(k, n);

  std::vector<double> median(static_cast<std::size_t>(d));
  for (int j = 0; j < d; ++j) median[j] = column_median(X, j);

  pcg64 rng(static_cast<std::uint64_t>(static_cast<std::int64_t>(seed)));
  // The ordered map fixes the group order, which later decides ties between equal fractions. Only
  // patterns that occur are stored, so there are at most n groups however many columns X has.
  std::map<std::vector<signed char>, std::vector<int>> by_key;
  std::vector<signed char> sign(static_cast<std::size_t>(d));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < d; ++j) {
      const double t = X(i, j) - median[j];
      // A draw is used only for a value this close to the median, so the row-by-row,
      // column-by-column order of the loops is part of what the seed reproduces. A NaN fails both
      // tests and counts as below.
      if (std::abs(t) < kNearMedian) {
        sign[j] = (rng() & 1U) ? 1 : -1;
      } else {
        sign[j] = t > 0.0 ? 1 : -1;
      }
    }
    by_key[sign].push_back(i);
  }

  std::vector<Group> groups;
  groups.reserve(by_key.size());
  double total = 0.0;
  for (auto& entry : by_key) {
    Group g;
    g.rows = std::move(entry.second);
    const std::size_t m = g.rows.size();
    std::vector<double> v(m);
    for (std::size_t r = 0; r < m; ++r) v[r] = y(g.rows[r]);
    // The upper middle element serves as median for even sizes too: y values 1, 2, 4, 9 give 4,
    // the deviations 3, 2, 0, 5 give 3, and the weight is about 3 * 4 = 12.
    const double med = rank_element(v, m / 2);
    for (double& e : v) e = std::abs(e - med);
    const double mad = rank_element(v, m / 2);
    // The floor keeps a group with constant y from weighing nothing; if all groups are constant,
    // the budget follows their sizes.
    g.weight = (mad + kWeightFloor) * static_cast<double>(m);
    total += g.weight;
    groups.push_back(std::move(g));
  }

  const int G = static_cast<int>(groups.size());
  long long assigned = 0;
  for (Group& g : groups) {
    const int m = static_cast<int>(g.rows.size());
    // A NaN total fails the comparison, so the groups then share the budget equally.
    const double w = total > kWeightFloor ? g.weight / total * kk
                                          : static_cast<double>(kk) / static_cast<double>(G);
    const double fw = std::floor(w);
    // A NaN or oversized share takes the whole group, as min(m, floor(w)) would.
    g.quota = fw < static_cast<double>(m) ? static_cast<int>(fw) : m;
    g.fraction = w - fw;
    assigned += g.quota;
  }

  // Shares 4.6, 3.3 and 2.1 of a budget of 10 round down to 9, and the one row left goes to the
  // first group. A group receives at most one extra row and a full group none, so the sum may stay
  // below kk.
  if (assigned < kk) {
    const long long deficit = kk - assigned;
    const int visit = static_cast<int>(std::min<long long>(deficit, G));
    std::vector<int> order(static_cast<std::size_t>(G));
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + visit, order.end(), [&groups](int a, int b) {
      if (nan_last_greater(groups[a].fraction, groups[b].fraction)) return true;
      if (nan_last_greater(groups[b].fraction, groups[a].fraction)) return false;
      return a < b;
    });
    for (int v = 0; v < visit; ++v) {
      Group& g = groups[order[v]];
      if (g.quota < static_cast<int>(g.rows.size())) ++g.quota;
    }
  }

  std::vector<int> out;
  for (const Group& g : groups) {
    if (g.quota <= 0) continue;
    if (g.quota >= static_cast<int>(g.rows.size())) {
      out.insert(out.end(), g.rows.begin(), g.rows.end());
    } else {
      pick_spread(X, g.rows, g.quota, out);
    }
  }
  // Rows were appended group by group, so the ascending order has to be restored.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kolp
