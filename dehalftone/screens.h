// The two ordered-dither screens the program knows, as 8x8 index matrices
// (a permutation of 0..63), and the threshold each index stands for.
#pragma once

#include <cstdint>

constexpr int SCREEN_SIZE = 8;

enum ScreenKind {
    SCREEN_BAYER = 0,    // recursive dispersed-dot matrix
    SCREEN_CLUSTER = 1,  // 45-degree clustered-dot screen, two dots per cell
    SCREEN_COUNT = 2
};

using ScreenMatrix = uint8_t[SCREEN_SIZE][SCREEN_SIZE];

// The index matrix of a screen; screen must be SCREEN_BAYER or SCREEN_CLUSTER.
const ScreenMatrix &screenMatrix(int screen);

// A pixel of grey v under index m is set exactly when v >= screenThreshold(m):
// 4 m + 2, so a flat grey v sets floor((v + 2) / 4) pixels of 64.
constexpr int screenThreshold(int index) { return 4 * index + 2; }
