#include "regions.h"

#include <algorithm>

namespace {

// The thresholds of a cell laid at the page's origin as laid at (y0, x0).
std::vector<int> movedThresholds(const std::vector<int> &t, int cellY, int cellX, int y0, int x0)
{
    std::vector<int> moved(t.size());
    for (int i = 0; i < cellY; ++i)
        for (int j = 0; j < cellX; ++j)
            moved[static_cast<size_t>(i) * cellX + j] =
                t[static_cast<size_t>((i + y0) % cellY) * cellX + (j + x0) % cellX];
    return moved;
}

int positive(int v, int m)
{
    return ((v % m) + m) % m;
}

bool onGridScreen(int kind)
{
    return kind == KIND_DISPERSED || kind == KIND_CLUSTERED || kind == KIND_SCREEN_ESTIMATED;
}

// Whether the tile keeps an 8x8 threshold order of its own: the dispersed
// and clustered screens of 2, 4 and 8 pixels do, no dither without a
// screen does.
bool keepsAnOrder(const uint8_t *tile, int tw, int th)
{
    std::vector<int> t = estimatedThresholds(tile, tw, th, 8, 8);
    return orderBreaks(tile, tw, th, t, 8, 8) <= ORDER_BREAK_LIMIT;
}

}  // namespace

std::vector<uint8_t> tileOf(const HalftoneRows &h, int y0, int y1, int x0, int x1)
{
    int tw = x1 - x0;
    std::vector<uint8_t> tile(static_cast<size_t>(tw) * (y1 - y0));
    for (int y = y0; y < y1; ++y) {
        const uint8_t *row = h.rows + static_cast<size_t>(y % h.ringRows) * h.width;
        std::copy(row + x0, row + x1, tile.begin() + static_cast<ptrdiff_t>(y - y0) * tw);
    }
    return tile;
}

bool tileFollowsPage(const Analysis &page, int pageKind, const uint8_t *tile, int tw, int th, int y0, int x0)
{
    if (tw < MIN_REGION_SIDE || th < MIN_REGION_SIDE)
        return true;
    InkMeasures ink = inkMeasures(tile, tw, th);
    if (ink.fewerShare < MIN_REGION_INK)
        return true;
    if (onGridScreen(pageKind) && !page.thresholds.empty()) {
        std::vector<int> t = movedThresholds(page.thresholds, page.cellY, page.cellX, y0, x0);
        double breaks = orderBreaks(tile, tw, th, t, page.cellY, page.cellX);
        // Too few mixed cells to judge the order (a light or dark tile):
        // nothing says it is of another kind.
        if (breaks >= 1.0)
            return true;
        return breaks <= (pageKind == KIND_SCREEN_ESTIMATED ? ORDER_BREAK_LIMIT : KNOWN_ORDER_BREAK_LIMIT);
    }
    if (pageKind == KIND_LINE_ART)
        return looksLikeLineArt(ink);
    if (looksLikeLineArt(ink))
        return false;
    // A screen off the grid is told apart from the rest by its lattice
    // only, which is dear to measure on every tile: its tiles follow it.
    return pageKind == KIND_SCREEN_OFF_GRID || !keepsAnOrder(tile, tw, th);
}

Analysis regionAnalysis(const uint8_t *tile, int tw, int th, int y0, int x0)
{
    Analysis a = analyseHalftone(tile, tw, th);
    // Pixel (y, x) of the tile is (y0 + y, x0 + x) of the page.
    if (a.cellY > 0)
        a.thresholds = movedThresholds(a.thresholds, a.cellY, a.cellX, positive(-y0, a.cellY),
                                       positive(-x0, a.cellX));
    a.phaseY = positive(a.phaseY - y0, SCREEN_SIZE);
    a.phaseX = positive(a.phaseX - x0, SCREEN_SIZE);
    for (auto &phase : a.detection.bestPhase) {
        phase[0] = positive(phase[0] - y0, SCREEN_SIZE);
        phase[1] = positive(phase[1] - x0, SCREEN_SIZE);
    }
    return a;
}

void blendRegions(const std::vector<const uint8_t *> &results, const std::vector<int> &used,
                  const std::vector<int> &tiles, const std::vector<int> &above, int width, int rows, uint8_t *out)
{
    size_t n = used.size();
    if (n == 1) {
        std::copy(results[0], results[0] + static_cast<size_t>(width) * rows, out);
        return;
    }
    // Each plan's weight by tile: all of it on its own tiles, none elsewhere.
    std::vector<std::vector<int>> here(n), over(n);
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < tiles.size(); ++j) {
            here[k].push_back(tiles[j] == used[k] ? GUARD_ONE : 0);
            over[k].push_back(above[j] == used[k] ? GUARD_ONE : 0);
        }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < width; ++x) {
            size_t i = static_cast<size_t>(y) * width + x;
            int64_t sum = 0, weights = 0;
            for (size_t k = 0; k < n; ++k) {
                int w = seamedWeight(here[k], over[k], x, y);
                sum += static_cast<int64_t>(w) * results[k][i];
                weights += w;
            }
            out[i] = static_cast<uint8_t>((sum + weights / 2) / weights);
        }
}
