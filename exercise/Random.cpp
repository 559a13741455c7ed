#include "exercise/Random.h"

namespace {
// 64-bit linear congruential generator whose draws are its top 31 bits: the low bits of a
// power-of-two LCG repeat with short periods (bit k every 2^(k+1) draws), which would make
// small moduli such as random(2) cycle.
uint64_t g_state = 1;
}  // namespace

void RandSeed(uint32_t seed) {
  g_state = seed;
}

int32_t random(int32_t n) {
  if (n == 0) return 0;
  g_state = g_state * 6364136223846793005u + 1442695040888963407u;
  const auto value = static_cast<int32_t>(g_state >> 33);
  // value is non-negative, so the remainder is too, and |result| < |n|; n = INT32_MIN is
  // fine as value / n is 0.
  return value % n;
}
