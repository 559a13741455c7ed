#pragma once
// The run's one pseudo-random sequence.

#include <cstdint>

// Seeds the generator; called once at start-up.
void RandSeed(uint32_t seed);

// 0 for n = 0 with no value drawn; otherwise a non-negative 31-bit draw modulo n, so
// 0 <= result < |n|.
int32_t random(int32_t n);
