// The build's random numbers: the linear congruential generator every draw
// of a build pass steps, and the one place its time-of-day seeds come from.
// Tests install a fixed seed source so a build with the same seed, project
// and library gives the same layers every time.
#pragma once

#include <cstdint>

// Steps state (x = x * 1103515245 + 12345, modulo 2^32) and returns
// (x >> 16) / 65535: a value in 0..1 with both ends reachable. The state is
// the caller's own and never shared between threads.
float LcgNext(uint32_t& state);

// Seconds of the time of day as the build mixes them into its seeds: the low
// 32 bits of time(), or what the installed seed source answers.
uint32_t BuildClockSeed();

// Replaces the clock behind BuildClockSeed; nullptr puts the clock back.
// Set at start-up or by a test before any build runs; read with acquire
// ordering by the build threads.
using BuildSeedSource = uint32_t (*)();
void SetBuildSeedSource(BuildSeedSource source);

// The Fill parts' draw value: counter x 0x9E3779B1 XOR the clock seed XOR
// perDraw, stepped once by the generator's recurrence, as (x >> 16) / 65535.
// The caller raises its counter before each draw.
float FillDrawValue(uint32_t counter, uint32_t perDraw);
