#pragma once

// Fixtures shared by the C++ tests. The oracles here are written out on their
// own and never call the library, so that a fault there cannot hide itself.

#include <Eigen/Dense>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expects fn to throw E with exactly the message msg.
template <typename E, typename Fn>
void expect_throw_msg(Fn&& fn, const std::string& msg) {
  try {
    fn();
    ADD_FAILURE() << "no exception, expected: " << msg;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), msg);
  }
}

// n x d standard normal entries drawn row by row from Gen(seed).
template <typename Gen = std::mt19937>
Eigen::MatrixXd normal_rows(int n, int d, unsigned seed) {
  Gen gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = normal(gen);
  return X;
}

// n x d entries uniform on [-1, 1), drawn row by row from Gen(seed).
template <typename Gen = std::mt19937>
Eigen::MatrixXd uniform_rows(int n, int d, unsigned seed) {
  Gen gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Eigen::MatrixXd X(n, d);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < d; ++j) X(i, j) = u(gen);
  return X;
}

// 0, 1, ..., n - 1.
inline std::vector<int> iota_rows(int n) {
  std::vector<int> r(static_cast<std::size_t>(n));
  std::iota(r.begin(), r.end(), 0);
  return r;
}

// Squared distance of row i of A to row j of B. Plain pointer arithmetic keeps
// the oracle fast in unoptimised builds.
inline double brute_distance(const Eigen::MatrixXd& A, int i, const Eigen::MatrixXd& B, int j) {
  const double* a = A.data();
  const double* b = B.data();
  double s = 0.0;
  for (Eigen::Index c = 0; c < A.cols(); ++c) {
    const double t = a[i + c * A.rows()] - b[j + c * B.rows()];
    s += t * t;
  }
  return s;
}

// The 64-bit LCG of the reproducible shuffles, written out from its rule.
constexpr std::uint64_t kLcgMul = 6364136223846793005ULL;
constexpr std::uint64_t kLcgInc = 1442695040888963407ULL;

// state  advanced once; returns the draw, its top 31 bits.
inline std::uint64_t lcg_draw(std::uint64_t& state) {
  state = state * kLcgMul + kLcgInc;
  return state >> 33;
}

// 0 .. n - 1 shuffled as a fit orders its blocks: the state starts at seed * A + C, then for
// j < n - 1 the draw u, reduced modulo n - j when u >= n - j, swaps entries j and j + u.
inline std::vector<int> block_order(int n, std::int64_t seed) {
  std::vector<int> order = iota_rows(n);
  std::uint64_t state = static_cast<std::uint64_t>(seed) * kLcgMul + kLcgInc;
  for (int j = 0; j + 1 < n; ++j) {
    std::uint64_t u = lcg_draw(state);
    if (u >= static_cast<std::uint64_t>(n - j)) u %= static_cast<std::uint64_t>(n - j);
    std::swap(order[static_cast<std::size_t>(j)], order[static_cast<std::size_t>(j + u)]);
  }
  return order;
}

// The logistic probability 1 / (exp(-x) + 1).
inline double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

// X  n x d rows, d >= 2; returns sin(2 x0) + x1^2 per row, a smooth target of two columns.
inline Eigen::VectorXd smooth_target(const Eigen::MatrixXd& X) {
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index i = 0; i < X.rows(); ++i) y(i) = std::sin(2.0 * X(i, 0)) + X(i, 1) * X(i, 1);
  return y;
}

// Ids of the threads of this process.
inline std::set<int> thread_ids() {
  std::set<int> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tids.insert(std::stoi(entry->d_name));
    }
    closedir(dir);
  }
  return tids;
}

// A joined thread can stay listed for a moment after join returns, so thread
// checks poll: true once done() holds, false after about five seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace test_support
