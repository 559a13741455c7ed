/*
 * Holds random to its contract through seeded draws: results lie from 0 up to the modulus
 * magnitude, zero leaves the sequence alone, and equal seeds repeat it. The generator keeps its
 * state between calls, so each test calls RandSeed(1) before drawing and does not depend on test
 * order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "exercise/Random.h"

namespace {

std::vector<int32_t> Draws(int32_t n, int count) {
  std::vector<int32_t> out;
  for (int i = 0; i < count; ++i) out.push_back(random(n));
  return out;
}

TEST(Random, StaysBelowTheModulusMagnitude) {
  RandSeed(1);
  const int32_t moduli[] = {1,
                            2,
                            7,
                            1000,
                            std::numeric_limits<int32_t>::max(),
                            -1,
                            -7,
                            -1000,
                            std::numeric_limits<int32_t>::min()};
  for (const int32_t n : moduli) {
    // Widened before negating: the minimum's magnitude, 2147483648, does not fit in int32_t.
    const int64_t bound = n < 0 ? -int64_t{n} : n;
    for (const int32_t r : Draws(n, 2000)) {
      EXPECT_GE(r, 0) << "n = " << n;
      EXPECT_LT(r, bound) << "n = " << n;
    }
  }
}

TEST(Random, ZeroDrawsNothing) {
  RandSeed(1);
  const std::vector<int32_t> plain = Draws(1000, 20);
  RandSeed(1);
  std::vector<int32_t> with_zeros;
  for (int i = 0; i < 20; ++i) {
    // A zero modulus must not advance the generator; one step here would already shift the first
    // real draw away from plain.
    EXPECT_EQ(random(0), 0);
    with_zeros.push_back(random(1000));
  }
  EXPECT_EQ(with_zeros, plain);
}

TEST(Random, SameSeedSameSequence) {
  RandSeed(1);
  const std::vector<int32_t> first = Draws(600, 50);
  RandSeed(1);
  EXPECT_EQ(Draws(600, 50), first);
}

// The low bits of a bare power-of-two LCG cycle with period 4: coin flips must not.
TEST(Random, SmallModuliDoNotCycle) {
  RandSeed(1);
  const std::vector<int32_t> flips = Draws(2, 64);
  // Flips 4 to 63, set against flips 0 to 59: a period of 1, 2 or 4 would make them equal.
  const std::vector<int32_t> shifted(flips.begin() + 4, flips.end());
  EXPECT_NE(std::vector<int32_t>(flips.begin(), flips.end() - 4), shifted);
}

}  // namespace
