#pragma once

#include <Eigen/Dense>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "boosting/tarnel_config.hpp"

namespace tarnel {

// 2 << max_depth must stay below the tree's leaf-limit bound of 2^30.
constexpr int kMaxDepthLimit = 28;

// where  the caller's name; throws std::invalid_argument unless max_depth is in 0 .. kMaxDepthLimit
void require_max_depth(const char* where, int max_depth);
// X  n x d rows; throws std::invalid_argument unless n > 0, n and d fit an int, no entry of X is infinite
// (NaN is a missing cell), max_depth is valid and learning_rate finite and >= 0; std::length_error for n_rounds < 0
void require_fit_input(const char* where, const Eigen::MatrixXd& X, const TarnelConfig& cfg);
// throws std::invalid_argument unless X has fitted_cols columns
void require_columns(const Eigen::MatrixXd& X, std::size_t fitted_cols, const char* where);
// throws std::invalid_argument when y is empty
void require_targets(const Eigen::VectorXd& y, const char* where);
// throws std::invalid_argument unless a (named a_name) has as many entries as F
void require_same_length(const Eigen::Ref<const Eigen::VectorXd>& a, const char* a_name,
                         const Eigen::Ref<const Eigen::VectorXd>& F, const char* where);
// arg  the argument's name, M  its entries; throws std::invalid_argument naming the first (by row, then
// column) entry that is NaN or infinite
void require_finite_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M);
// as require_finite_entries for the first entry that ok rejects, described as what
void require_entries(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M,
                     const std::function<bool(double)>& ok, const char* what);
// rows  training rows; returns the largest magnitude of a target or a gradient factor whose sums of
// squares over that many rows (of the values and of residuals twice their size) stay finite, rounded down
// to two digits
double magnitude_limit(std::int64_t rows);
// what the training set's size in words ("a training set of 60 rows")
std::string training_set_text(std::int64_t rows);
// arg  the argument's name, M  its entries, rows  the fit's training rows; throws std::invalid_argument
// naming the first entry above magnitude_limit(rows)
void require_magnitudes(const char* arg, const Eigen::Ref<const Eigen::MatrixXd>& M, std::int64_t rows);
// v  any double; returns its shortest round-trip text in the C locale ("nan", "inf", "0.5")
std::string number_text(double v);

// M  any shape; true when no entry is NaN or infinite
bool all_finite(const Eigen::MatrixXd& M);
// v  any length; true when no entry is NaN or infinite
bool all_finite(const Eigen::VectorXd& v);
// p  n values; true when none is NaN or infinite
bool all_finite(const double* p, Eigen::Index n);

}  // namespace tarnel
