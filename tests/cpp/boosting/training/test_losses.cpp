/*
 * Checks the loss-specific operations of the regressor and the binary classifier: the starting
 * score, the gradients at given scores, and the targets rebuilt from gradients. Small helpers turn
 * literal lists into vectors and build configs that differ from the default in one setting, so the
 * tests can call an operation on a model without fitting it first. Expected values are worked out
 * by hand. The last test reaches both models through their base class and expects
 * std::invalid_argument for empty targets or unequal lengths.
 */
#include "boosting/tarnel_classifier.hpp"
#include "boosting/tarnel_regressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using tarnel::TarnelClassifier;
using tarnel::TarnelConfig;
using tarnel::TarnelRegressor;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Takes v by value so that data() gives the mutable pointer this Map type wants. The Map only
// views that buffer; converting it to the returned VectorXd copies the numbers before v is
// destroyed.
Eigen::VectorXd vec(std::vector<double> v) { return Eigen::Map<Eigen::VectorXd>(v.data(), v.size()); }

TarnelConfig with_loss(const std::string& loss) {
  TarnelConfig c;
  c.loss = loss;
  return c;
}

TarnelConfig with_weight(double w) {
  TarnelConfig c;
  c.pos_class_weight = w;
  return c;
}

// Written out here so that the expected targets do not depend on the library's own sigmoid.
double sigmoid(double x) { return 1.0 / (std::exp(-x) + 1.0); }

struct StartCase {
  std::string loss;
  std::vector<double> y;
  double expected;
};

// The median is the element at index n / 2 of the sorted targets: {4, 1, 3, 2} sorts to 1, 2, 3, 4
// and index 2 holds 3. With NaN ranked last, {NaN, 1, 2} gives index 1, which is 2.
TEST(RegressorStart, MedianOrMean) {
  const std::vector<StartCase> cases = {
      {"absolute_error", {4, 1, 3, 2}, 3.0},  // upper of the two middle values
      {"absolute_error", {7}, 7.0},
      {"absolute_error", {5, -1, 2}, 2.0},
      {"absolute_error", {kNaN, 1, 2}, 2.0},  // NaN ranks last
      {"squared_error", {4, 1, 3, 2}, 2.5},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.loss + " n=" + std::to_string(c.y.size()));
    EXPECT_DOUBLE_EQ(TarnelRegressor(with_loss(c.loss)).initial_prediction(vec(c.y)), c.expected);
  }
}

// Finding a median usually permutes its input. Targets are matched to rows by position, so the
// search has to work on a copy.
TEST(RegressorStart, MedianDoesNotReorderTheTargets) {
  const TarnelRegressor m(with_loss("absolute_error"));
  const Eigen::VectorXd y = vec({4, 1, 3, 2});
  m.initial_prediction(y);
  EXPECT_EQ(y, vec({4, 1, 3, 2}));
}

// The gradient is the sign of target minus score: 3 against 1 gives 1, and 1 against 4 gives -1. A
// NaN target stays NaN instead of passing for a tie.
TEST(RegressorGradients, AbsoluteErrorSigns) {
  const TarnelRegressor m(with_loss("absolute_error"));
  const Eigen::VectorXd g = m.compute_gradients(vec({3, 1, 2, kNaN}), vec({1, 4, 2, 0}));
  EXPECT_EQ(g(0), 1.0);
  EXPECT_EQ(g(1), -1.0);
  EXPECT_EQ(g(2), 0.0);  // equal target and score: no push either way
  EXPECT_TRUE(std::isnan(g(3)));
}

// The gradient is y - F, here 3 - 1, 1 - 4 and 2.5 - 2, and adding F restores y. These numbers are
// exact in binary, so plain equality is fair.
TEST(RegressorGradients, SquaredErrorResidualsAndTargetsRoundTrip) {
  const TarnelRegressor m(with_loss("squared_error"));
  const Eigen::VectorXd y = vec({3, 1, 2.5});
  const Eigen::VectorXd F = vec({1, 4, 2});
  const Eigen::VectorXd g = m.compute_gradients(y, F);
  EXPECT_EQ(g, vec({2, -3, 0.5}));
  EXPECT_EQ(m.targets_from_gradients(g, F), y);
}

struct LogOddsCase {
  std::vector<double> y;
  double expected;
};

// The start is log(p / (1 - p)) of the target mean p, held within [1e-7, 1 - 1e-7] because a
// column of one class would otherwise give an infinite score. For {1, 1, 1, 0}, p is 0.75 and the
// start is log 3.
TEST(ClassifierStart, ClampedLogOdds) {
  const std::vector<LogOddsCase> cases = {
      {{0, 0, 0}, std::log(1e-7 / (1 - 1e-7))},
      {{1, 1}, std::log(0.9999999 / (1 - 0.9999999))},
      {{0, 1}, 0.0},
      {{1, 1, 1, 0}, std::log(3.0)},
      {{kNaN, 1}, std::log(0.9999999 / (1 - 0.9999999))},  // a NaN mean takes the upper clamp
  };
  const TarnelClassifier m{TarnelConfig{}};
  for (const LogOddsCase& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_NEAR(m.initial_prediction(vec(c.y)), c.expected, 1e-12);
  }
  EXPECT_NEAR(m.initial_prediction(vec({0, 0})), -16.118, 1e-3);
  EXPECT_NEAR(m.initial_prediction(vec({1, 1})), 16.118, 1e-3);
}

// The weight multiplies y - sigmoid(F) only where y is above 0.5. Row 0 gives 3 * (1 - 0.25) =
// 2.25, row 1 keeps 0.5 - 0.25, and row 3 gives 3 * (0.51 - 0.5).
TEST(ClassifierGradients, PositiveClassWeight) {
  const double F_quarter = std::log(1.0 / 3.0);  // sigmoid = 0.25
  const Eigen::VectorXd F = vec({F_quarter, F_quarter, F_quarter, 0.0});
  const Eigen::VectorXd y = vec({1.0, 0.5, 0.0, 0.51});
  const Eigen::VectorXd g = TarnelClassifier(with_weight(3.0)).compute_gradients(y, F);
  EXPECT_NEAR(g(0), 2.25, 1e-12);
  EXPECT_NEAR(g(1), 0.25, 1e-12);  // exactly 0.5 is not a positive row
  EXPECT_NEAR(g(2), -0.25, 1e-12);
  EXPECT_NEAR(g(3), 3.0 * 0.01, 1e-12);

  const Eigen::VectorXd plain = TarnelClassifier(with_weight(1.0)).compute_gradients(y, F);
  EXPECT_NEAR(plain(0), 0.75, 1e-12);
  const Eigen::VectorXd nan_w = TarnelClassifier(with_weight(kNaN)).compute_gradients(y, F);
  EXPECT_TRUE(std::isnan(nan_w(0)));  // a NaN weight counts as a weight
  EXPECT_NEAR(nan_w(2), -0.25, 1e-12);
}

// The third target is about 0.818 + 0.1, above 0.5, so the round trip also relies on the default
// weight leaving positive rows unscaled.
TEST(ClassifierGradients, TargetsFromGradientsInvertTheUnweightedGradient) {
  const TarnelClassifier m{TarnelConfig{}};
  const Eigen::VectorXd F = vec({-2.0, 0.0, 1.5});
  const Eigen::VectorXd g = vec({0.3, -0.5, 0.1});
  const Eigen::VectorXd t = m.targets_from_gradients(g, F);
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(t(i), sigmoid(F(i)) + g(i));
  const Eigen::VectorXd back = m.compute_gradients(t, F);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back(i), g(i), 1e-15);
}

TEST(LossSlots, RejectEmptyTargetsAndUnequalLengths) {
  const TarnelRegressor reg(with_loss("absolute_error"));
  const TarnelRegressor sq(with_loss("squared_error"));
  const TarnelClassifier cls{TarnelConfig{}};
  const Eigen::VectorXd empty;
  EXPECT_THROW(reg.initial_prediction(empty), std::invalid_argument);
  EXPECT_THROW(sq.initial_prediction(empty), std::invalid_argument);
  EXPECT_THROW(cls.initial_prediction(empty), std::invalid_argument);
  const Eigen::VectorXd three = vec({1, 2, 3});
  const Eigen::VectorXd two = vec({1, 2});
  // The casts give the braced list one element type, which the loop needs to deduce it, and send
  // the calls through the base class.
  for (const tarnel::TarnelBase* m : {static_cast<const tarnel::TarnelBase*>(&reg),
                                      static_cast<const tarnel::TarnelBase*>(&sq),
                                      static_cast<const tarnel::TarnelBase*>(&cls)}) {
    EXPECT_THROW(m->compute_gradients(two, three), std::invalid_argument);
    EXPECT_THROW(m->compute_gradients(three, two), std::invalid_argument);
    EXPECT_THROW(m->targets_from_gradients(two, three), std::invalid_argument);
    EXPECT_THROW(m->targets_from_gradients(three, two), std::invalid_argument);
  }
}

}  // namespace
