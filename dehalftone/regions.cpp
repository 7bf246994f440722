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

TileFit tileFit(const Analysis &plan, int kind, const uint8_t *tile, int tw, int th, int y0, int x0)
{
    if (tw < MIN_REGION_SIDE || th < MIN_REGION_SIDE)
        return TileFit::unsure;
    InkMeasures ink = inkMeasures(tile, tw, th);
    if (ink.fewerShare < MIN_REGION_INK)
        return TileFit::unsure;
    auto fits = [](bool yes) { return yes ? TileFit::fits : TileFit::differs; };
    if (onGridScreen(kind) && !plan.thresholds.empty()) {
        std::vector<int> t = movedThresholds(plan.thresholds, plan.cellY, plan.cellX, y0, x0);
        double breaks = orderBreaks(tile, tw, th, t, plan.cellY, plan.cellX);
        // Too few mixed cells to judge the order (a light or dark tile).
        if (breaks >= 1.0)
            return TileFit::unsure;
        if (kind != KIND_SCREEN_ESTIMATED)
            return fits(breaks <= KNOWN_ORDER_BREAK_LIMIT);
        // The thresholds of a page of two screens hold loosely on both:
        // a tile of a screen a model knows is restored by the model.
        return fits(breaks <= ORDER_BREAK_LIMIT && knownScreenMatch(tile, tw, th) < KNOWN_MATRIX_LIMIT);
    }
    if (kind == KIND_LINE_ART)
        return fits(looksLikeLineArt(ink));
    // Strokes (or the large dots of a clustered screen, which look alike
    // at a glance) or a screen on the grid call for the tile's own
    // analysis.
    if (looksLikeLineArt(ink) || keepsAnOrder(tile, tw, th))
        return TileFit::differs;
    if (kind != KIND_ERROR_DIFFUSION && kind != KIND_WHITE_NOISE && kind != KIND_SCREEN_OFF_GRID)
        return TileFit::fits;
    // A screen off the grid is told from error diffusion and white noise
    // by its lattice, which is dear to measure on every tile, but its dots
    // show in the neighbouring residuals, which are cheap: a photograph
    // screened so below one diffused (or above it) is found by its tiles,
    // though the page's own analysis, of the centre, saw the two mixed.
    double neighbour = neighbourCorrelation(tile, tw, th);
    bool dots = neighbour >= DOTS_NEIGHBOUR_LIMIT;
    if (kind == KIND_SCREEN_OFF_GRID)
        return fits(dots);
    if (kind == KIND_WHITE_NOISE)
        return fits(!dots && neighbour > WHITE_NOISE_LIMIT);
    return fits(!dots);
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

bool overrulesPage(const Analysis &tile, int tw, int th, int pageKind)
{
    if (pageKind == KIND_LINE_ART)
        return true;
    if (tile.kind == KIND_WHITE_NOISE)
        return false;
    if (tile.kind != KIND_SCREEN_ESTIMATED)
        return true;
    return tile.orderBreaks <= REGION_ORDER_BREAK_LIMIT && tw >= MIN_REGION_CELLS * tile.cellX &&
           th >= MIN_REGION_CELLS * tile.cellY;
}

void blendRegions(const std::vector<const uint8_t *> &results, const std::vector<int> &used,
                  const std::vector<int> &tiles, const std::vector<int> &above, const std::vector<uint8_t> &seams,
                  int width, int rows, uint8_t *out)
{
    size_t n = used.size();
    for (size_t j = 0; j < tiles.size(); ++j) {
        int x0 = static_cast<int>(j) * REGION_TILE, x1 = std::min(width, x0 + REGION_TILE);
        // The neighbours as the tile sees them: one whose seam is hard
        // stands for the tile's own plan.
        auto seen = [&](int plan, int seam) { return seams[j] & seam ? plan : tiles[j]; };
        int left = j > 0 ? seen(tiles[j - 1], SEAM_LEFT) : tiles[j];
        int up = seen(above[j], SEAM_UP), upLeft = j > 0 ? seen(above[j - 1], SEAM_UP_LEFT) : up;
        std::vector<std::vector<int>> here(n, std::vector<int>(j + 1, 0)), over = here;
        for (size_t k = 0; k < n; ++k) {
            here[k][j] = tiles[j] == used[k] ? GUARD_ONE : 0;
            over[k][j] = up == used[k] ? GUARD_ONE : 0;
            if (j > 0) {
                here[k][j - 1] = left == used[k] ? GUARD_ONE : 0;
                over[k][j - 1] = upLeft == used[k] ? GUARD_ONE : 0;
            }
        }
        for (int y = 0; y < rows; ++y)
            for (int x = x0; x < x1; ++x) {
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
}
