#include "screens.h"

namespace {

// Index (y, x) of the recursive Bayer matrix: each doubling multiplies the
// smaller matrix by 4 and adds 0, 2, 3, 1 for the four quadrants, so the
// 2x2 pattern of the pixel bits carries the most weight.
constexpr uint8_t bayerIndex(int y, int x)
{
    constexpr int base[2][2] = {{0, 2}, {3, 1}};
    int m = 0;
    for (int bit = 0; bit < 3; ++bit)
        m = 4 * m + base[(y >> bit) & 1][(x >> bit) & 1];
    return static_cast<uint8_t>(m);
}

struct Screens {
    ScreenMatrix m[SCREEN_COUNT];
};

constexpr Screens makeScreens()
{
    Screens s{};
    for (int y = 0; y < SCREEN_SIZE; ++y)
        for (int x = 0; x < SCREEN_SIZE; ++x)
            s.m[SCREEN_BAYER][y][x] = bayerIndex(y, x);
    // White dots grow from the centres of the top-left and bottom-right
    // quarters, black dots shrink towards the centres of the other two.
    constexpr uint8_t cluster[SCREEN_SIZE][SCREEN_SIZE] = {
        {24, 10, 12, 26, 35, 47, 49, 37}, {8, 0, 2, 14, 45, 59, 61, 51},
        {22, 6, 4, 16, 43, 57, 63, 53},   {30, 20, 18, 28, 33, 41, 55, 39},
        {34, 46, 48, 36, 25, 11, 13, 27}, {44, 58, 60, 50, 9, 1, 3, 15},
        {42, 56, 62, 52, 23, 7, 5, 17},   {32, 40, 54, 38, 31, 21, 19, 29},
    };
    for (int y = 0; y < SCREEN_SIZE; ++y)
        for (int x = 0; x < SCREEN_SIZE; ++x)
            s.m[SCREEN_CLUSTER][y][x] = cluster[y][x];
    return s;
}

constexpr Screens screens = makeScreens();

}  // namespace

const ScreenMatrix &screenMatrix(int screen)
{
    return screens.m[screen];
}
