/*
 * Computes a grey picture by formula and turns it into black and white bytes by one of three
 * methods. makeHalftone picks the method: errorDiffused carries each pixel's rounding error on to
 * its neighbours, while ordered compares each pixel with a tiled 8x8 table filled from bayer8 or
 * cluster8. Both sample picture, which uses no random numbers or stored state, so equal arguments
 * give equal pages.
 */
#include "synthetic_halftone.h"

#include <cmath>
#include <cstddef>

namespace {

// Grey level 0..255 (roughly) at (y, x) of a rows x columns page.
double picture(int rows, int columns, int y, int x)
{
    double cy = rows / 2.0;
    double cx = columns / 2.0;
    double r = std::hypot(x - cx, y - cy);
    // Rings and gradient keep g within about 43 to 213 (128 less or plus 60 and 25), so the box at
    // 230 is brighter than all around it.
    double g = 128 + 60 * std::sin(r / 40.0) + 50.0 * (x - cx) / columns;
    if (x > columns / 4 && x < columns / 2 && y > rows / 4 && y < rows / 2)
        g = 230;
    return g;
}

std::vector<unsigned char> errorDiffused(int rows, int columns)
{
    const std::size_t width = static_cast<std::size_t>(columns);
    std::vector<double> v(static_cast<std::size_t>(rows) * width);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++)
            v[y * width + x] = picture(rows, columns, y, x);
    std::vector<unsigned char> out(v.size());
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++) {
            // Error goes only to pixels not yet visited, which fixes the scan order. A value of
            // 100 becomes 0 and passes 43.75 right and 18.75, 31.25 and 6.25 below; shares past an
            // edge are dropped.
            std::size_t k = y * width + x;
            double level = v[k] >= 128 ? 255 : 0;
            double e = v[k] - level;
            out[k] = static_cast<unsigned char>(level);
            if (x + 1 < columns)
                v[k + 1] += e * 7 / 16;
            if (y + 1 < rows) {
                if (x > 0)
                    v[k + width - 1] += e * 3 / 16;
                v[k + width] += e * 5 / 16;
                if (x + 1 < columns)
                    v[k + width + 1] += e * 1 / 16;
            }
        }
    return out;
}

// Threshold ranks 0..63 of cell position (y, x) for the two ordered dithers.
int bayer8(int y, int x)
{
    int t = 0;
    for (int bit = 2; bit >= 0; bit--) {
        // The lowest bits of x and y land in the highest bits of the rank, so neighbours lie far
        // apart: (0, 0) gives 0, (0, 1) 32 and (1, 1) 16.
        int xb = (x >> (2 - bit)) & 1;
        int yb = (y >> (2 - bit)) & 1;
        t |= (((xb ^ yb) << 1) | yb) << (2 * bit);
    }
    return t;
}

int cluster8(int y, int x)
{
    // Rank of the distance from the cell centre: dots grow from the middle.
    double d = std::hypot(x - 3.5, y - 3.5);
    int rank = 0;
    for (int v = 0; v < 8; v++)
        for (int u = 0; u < 8; u++) {
            double e = std::hypot(u - 3.5, v - 3.5);
            // Equal distances are ranked by position, so the 64 ranks are all different.
            if (e < d || (e == d && v * 8 + u < y * 8 + x))
                rank++;
        }
    // Reversed, so the centre has the highest thresholds and turns white last: the dots that grow
    // are black.
    return 63 - rank;
}

std::vector<unsigned char> ordered(int rows, int columns, int (*cell)(int, int))
{
    double threshold[8][8];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
            threshold[y][x] = (cell(y, x) + 0.5) * 256.0 / 64.0;
    const std::size_t width = static_cast<std::size_t>(columns);
    std::vector<unsigned char> out(static_cast<std::size_t>(rows) * width);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < columns; x++)
            out[y * width + x] = picture(rows, columns, y, x) > threshold[y % 8][x % 8] ? 255 : 0;
    return out;
}

} // namespace

std::vector<unsigned char> makeHalftone(int rows, int columns, HalftoneKind kind)
{
    switch (kind) {
    case HalftoneKind::errorDiffusion:
        return errorDiffused(rows, columns);
    case HalftoneKind::dispersedDither:
        return ordered(rows, columns, bayer8);
    case HalftoneKind::clusteredDither:
        break;
    }
    return ordered(rows, columns, cluster8);
}
