/*
 * Checks that a weight assigned from a double reads back at float precision, and that the
 * enumerations keep fixed integer values and a 32-bit size.
 */
#include "partitioning/kolp_config.hpp"

#include <gtest/gtest.h>

namespace {

TEST(KOLPConfig, YWeightIsNarrowedToFloat) {
  kolp::KOLPConfig cfg{};
  cfg.y_weight = static_cast<float>(0.2);
  const double widened = cfg.y_weight;
  EXPECT_NE(widened, 0.2);
  // Rounding to float moves 0.2 up, to about 0.200000003.
  EXPECT_GT(widened, 0.2);
  EXPECT_EQ(widened, static_cast<double>(0.2f));
}

TEST(KOLPConfig, EnumeratorValues) {
  EXPECT_EQ(static_cast<int>(kolp::SplitStrategy::Random), 1);
  EXPECT_EQ(static_cast<int>(kolp::TargetKind::Pyramid), 3);
  EXPECT_EQ(static_cast<int>(kolp::GenerationStrategy::Laplace), 6);
  static_assert(sizeof(kolp::SplitStrategy) == 4 && sizeof(kolp::TargetKind) == 4 &&
                sizeof(kolp::GenerationStrategy) == 4, "enumerations are held in 32 bits");
}

}  // namespace
