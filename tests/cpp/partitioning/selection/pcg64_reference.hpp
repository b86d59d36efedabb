#pragma once

#include <cstdint>

namespace test_support {

// The 128-bit permuted congruential generator written out from its definition, as an oracle of
// seeding (state = (s + inc) * mul + inc), advance-then-output and the XSL-RR output.
class Pcg64Ref {
 public:
  explicit Pcg64Ref(std::uint64_t seed) : state_((static_cast<u128>(seed) + inc()) * mul() + inc()) {}
  std::uint64_t next() {
    state_ = state_ * mul() + inc();
    const auto x = static_cast<std::uint64_t>(state_ >> 64) ^ static_cast<std::uint64_t>(state_);
    const auto rot = static_cast<unsigned>(state_ >> 122);
    return (x >> rot) | (x << ((64U - rot) & 63U));
  }

 private:
  using u128 = unsigned __int128;
  static u128 mul() { return (static_cast<u128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL; }
  static u128 inc() { return (static_cast<u128>(6364136223846793005ULL) << 64) | 1442695040888963407ULL; }
  u128 state_;
};

}  // namespace test_support
