/*
 * Restores a screened halftone without a trained model, from its period alone. The thresholds of
 * the screen's positions are first ranked from how often each is set over the whole picture. Each
 * pixel then gets the mean of a window one period in size, which is moved into the range that its
 * own bit and threshold allow.
 */
#include "coarse.h"

#include <algorithm>
#include <numeric>

#include "cascade.h"

std::vector<int> estimatedThresholds(const uint8_t *h, int width, int height, int periodY, int periodX)
{
    int n = periodY * periodX;
    std::vector<int64_t> set(static_cast<size_t>(n), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            set[static_cast<size_t>((y % periodY) * periodX + x % periodX)] += h[static_cast<size_t>(y) * width + x];
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // Most often set first; ties keep the position order, so the result is fixed.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return set[a] > set[b]; });
    std::vector<int> threshold(static_cast<size_t>(n));
    // The more often a position is set, the lower its threshold. With 64 positions, rank k gets 4k
    // + 2, so the values run from 2 to 254.
    for (int k = 0; k < n; ++k)
        threshold[order[k]] = (256 / n) * k + 128 / n;
    return threshold;
}

void restoreCoarse(const uint8_t *h, int width, int height, int periodY, int periodX, uint8_t *out)
{
    std::vector<int> threshold = estimatedThresholds(h, width, height, periodY, periodX);
    // Column sums over the periodY rows around each row, then along the row:
    // the window covers rows y - periodY / 2 .. y + periodY - periodY / 2 - 1.
    int64_t cell = static_cast<int64_t>(periodY) * periodX;
    std::vector<int> column(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        std::fill(column.begin(), column.end(), 0);
        for (int k = 0; k < periodY; ++k) {
            // Mirroring at the edges keeps the window at periodY rows, so the divisor is the same
            // for every pixel.
            const uint8_t *row = h + static_cast<size_t>(reflectIndex(y - periodY / 2 + k, height)) * width;
            for (int x = 0; x < width; ++x)
                column[x] += row[x];
        }
        for (int x = 0; x < width; ++x) {
            // One full period holds each screen position once, wherever the window starts. With 32
            // of 64 samples set, the level is (510 * 32 + 64) / 128 = 128.
            int64_t count = 0;
            for (int k = 0; k < periodX; ++k)
                count += column[reflectIndex(x - periodX / 2 + k, width)];
            // 255 count / cell rounded half up.
            int v = static_cast<int>((510 * count + cell) / (2 * cell));
            int t = threshold[static_cast<size_t>((y % periodY) * periodX + x % periodX)];
            // A set pixel was at least its threshold, a clear one below it. With t = 130, a set
            // pixel of mean 100 rises to 130 and a clear one of mean 150 falls to 129.
            v = h[static_cast<size_t>(y) * width + x] ? std::max(v, t) : std::min(v, t - 1);
            // With more than 128 positions the lowest threshold is 0, and a clear pixel there
            // would come to -1 without the clamp.
            out[static_cast<size_t>(y) * width + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
}
