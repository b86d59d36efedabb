#pragma once

#include <Eigen/Dense>

#include <cstdint>

namespace kolp {

// Bin codes: one row per sample, one column per binned column, row-major so that a sample's codes
// share its cache lines. The binner writes them and the partition tree reads them.
using BinCodes = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace kolp
