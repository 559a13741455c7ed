#include "exercise/Random.h"

namespace {
uint32_t g_state = 1;
}

void RandSeed(uint32_t seed) { g_state = seed; }

int32_t random(int32_t n) {
  if (n == 0) return 0;
  g_state = g_state * 134775813u + 1u;
  const int32_t value = static_cast<int32_t>(g_state >> 1);
  return value % n;
}
