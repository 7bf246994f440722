// One synthetic test page for every benchmark: a smooth picture with rings,
// a gradient and a hard-edged box, halftoned in memory. Made here, so that
// the benchmarks need no file and every program is timed on the same input.
#pragma once

#include <vector>

enum class HalftoneKind {
    errorDiffusion,   // Floyd-Steinberg
    dispersedDither,  // 8x8 Bayer matrix
    clusteredDither,  // 8x8 dots growing from the cell centre
};

// A rows x columns halftone of the given kind, row-major, each byte 0 or
// 255. Both sizes must be at least 1; nothing is checked. Never fails
// (running out of memory throws, as std::vector does).
std::vector<unsigned char> makeHalftone(int rows, int columns, HalftoneKind kind);
