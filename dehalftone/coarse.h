// Restoring an ordered screen coarser than the models know (period above
// 8): the mean over one period cell, then the consistency projection with
// thresholds read off the picture itself.
//
// Over a whole picture a screen position is set the more often the lower
// its threshold, so ranking the periodY x periodX positions by how often
// they are set gives the order of the threshold matrix; rank k of n stands
// for threshold (256 / n) k + 128 / n, the usual spacing of an n-level
// screen. A set pixel's value is then raised to at least its threshold, a
// clear one's lowered below it.
#pragma once

#include <cstdint>
#include <vector>

// The estimated threshold of every position of the period cell, row-major.
// Like restoreCoarse, fails only by running out of memory (std::bad_alloc).
std::vector<int> estimatedThresholds(const uint8_t *h, int width, int height, int periodY, int periodX);

// h is width x height samples 0 or 1; out receives width x height bytes.
// periodY and periodX are at least 1. Integer arithmetic throughout.
void restoreCoarse(const uint8_t *h, int width, int height, int periodY, int periodX, uint8_t *out);
