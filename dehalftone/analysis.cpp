#include "analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <numeric>

#include "fallback.h"
#include "parallel.h"
#include "screens.h"

namespace {

// The lattice is measured on the centre of the picture only, which keeps
// the cost bounded on large pages: a screen repeats everywhere.
constexpr int LATTICE_REGION = 256;
// A lag this near the strongest peak may be the lattice vector: a turned
// screen's own vector falls between pixels and so peaks lower than a
// longer one that happens to land on the grid.
constexpr double LATTICE_SHARE = 0.6;
// See latticeRepeatsAcross.
constexpr double LATTICE_ACROSS_SHARE = 0.5;
// The side of the blocks the order is judged over (a larger cell uses its own).
constexpr int ORDER_BLOCK = 16;
// The centre region where the pattern a Gaussian leaves is measured.
constexpr int RESIDUE_REGION = 512;
// Periods of the pattern sought: the cell's multiple nearest this.
constexpr int RESIDUE_PERIOD = 32;
// The pattern a Gaussian may leave: this many times what the picture
// shows at an unrelated period, plus a grey level (RMS).
constexpr double RESIDUE_MARGIN = 1.2;
constexpr double RESIDUE_TOLERANCE = 1.0;
// The finest dispersed cell sought above a coarse one that holds (the
// tools' largest Bayer matrix is 16 x 16).
constexpr int MAX_FINER_CELL = 16;
// The finer order must leave this many times fewer of the open pixels
// broken than its reverse: at the first step above the cell that holds
// (over the corpus, the sample and other free pictures, also at low
// contrast, the 8 x 8 and 16 x 16 Bayer matrices give 1.8 to 490 there,
// ImageMagick's o2x2 and o3x3 screens 0.93 to 1.17), and at each step
// after it, once a finer matrix has shown (4 x 4 to 8 x 8 of an 8 x 8
// matrix 1.2 to 3.8; an 8 x 8 matrix taken as 16 x 16 is still the
// same screen, each threshold split within its own level).
constexpr double FINER_ORDER_FIRST_GAIN = 1.4;
// The finer order is judged on the centre of the picture, at most this square.
constexpr int FINER_REGION = 1024;
constexpr double FINER_ORDER_GAIN = 1.15;
// Levels of a screen tried when sizing its Gaussian, at most.
constexpr int SIGMA_LEVELS = 64;
// Each level smoothed must come within this RMS of flat, in grey levels.
constexpr double FLAT_TOLERANCE = 3.0;
// Gaussians tried for a screen, in tenths.
constexpr int MIN_SIGMA_TENTHS = 10;
constexpr int MAX_SIGMA_TENTHS = 80;
// The risk of each Gaussian is estimated on the centre of the picture
// only: enough pixels for a mean, at a bounded cost on large pages.
constexpr int RISK_REGION = 256;
// The noise the halftone adds is taken as what is left after a Gaussian
// this wide (in tenths), or of this share of the period (in hundredths)
// where the screen is coarser: narrower leaves the screen in the picture,
// wider puts the picture's detail in the noise.
constexpr int RISK_NOISE_SIGMA_TENTHS = 30;
constexpr int RISK_NOISE_SIGMA_PER_PERIOD = 55;
// The Gaussians tried, in tenths: a coarse step, then its neighbours.
constexpr int RISK_MIN_TENTHS = 10;
constexpr int RISK_MAX_TENTHS = 70;
constexpr int RISK_STEP_TENTHS = 4;
// Noise is taken for white when the band between Gaussians of these widths
// (the narrower here, the wider RISK_NOISE_SIGMA_TENTHS) holds at least
// this share of what white noise would put there (a random threshold
// puts 1.3 to 1.5 times it on the corpus, with the detail; a Hilbert
// curve's error diffusion 0.5 to 0.7).
constexpr int WHITE_BAND_NARROW_TENTHS = 15;
constexpr double WHITE_BAND_LIMIT = 0.9;
// The low-frequency share of error diffusion's noise is measured on the
// centre of the picture (at most this square), over blocks of this side,
// between Gaussians of these widths (tenths): the band between the fine
// and the middle one against what the fine one takes out, and the band
// between the middle and the coarse one as the block's detail.
constexpr int NOISE_REGION = 512;
constexpr int NOISE_BLOCK = 32;
constexpr int NOISE_FINE_TENTHS = 12;
constexpr int NOISE_MIDDLE_TENTHS = 20;
constexpr int NOISE_COARSE_TENTHS = 40;
// A block counts when the finest band holds at least this energy a pixel
// (a mid grey's is about 0.1).
constexpr double NOISE_MIN_ENERGY = 0.02;
// The share is the median over the smoothest of every this-many blocks,
// and no fewer than NOISE_FEWEST_BLOCKS of them.
constexpr int NOISE_SMOOTH_PART = 8;
constexpr size_t NOISE_FEWEST_BLOCKS = 3;

// The threshold level of the set-th pixel counted up from the lowest, of
// pixels counted by level (256 levels); 256 when fewer are counted.
int levelOfCount(const int *count, int set)
{
    int level = 0, below = 0;
    for (; level < 256; ++level) {
        if (below + count[level] >= set)
            break;
        below += count[level];
    }
    return level;
}

// How often each position of the cell is set over the picture, row-major.
std::vector<int64_t> setCounts(const uint8_t *h, int width, int height, int cellY, int cellX)
{
    int n = cellY * cellX;
    std::vector<int64_t> set(static_cast<size_t>(n), 0);
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = h + static_cast<size_t>(y) * width;
        int64_t *s = set.data() + static_cast<size_t>(y % cellY) * cellX;
        for (int x0 = 0; x0 < width; x0 += cellX) {
            int end = std::min(cellX, width - x0);
            for (int j = 0; j < end; ++j)
                s[j] += row[x0 + j];
        }
    }
    return set;
}

// The position order by how often each position is set, most often first;
// ties keep the position order, so the result is fixed.
std::vector<int> setOrder(const uint8_t *h, int width, int height, int cellY, int cellX)
{
    int n = cellY * cellX;
    std::vector<int64_t> set = setCounts(h, width, height, cellY, cellX);
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return set[a] > set[b]; });
    return order;
}

// The neighbours of a tile's residual are measured on pairs of rows this
// far apart, a quarter of the rows: the kinds stay as far apart (see
// DOTS_NEIGHBOUR_LIMIT) at a quarter of the cost on every tile.
constexpr int NEIGHBOUR_ROW_STEP = 8;

// The products of the residual (w x hh values) with its neighbours one
// pixel along and across the rows and along both diagonals, and its energy.
struct NeighbourProducts {
    int64_t along = 0, across = 0, down = 0, up = 0;
    double energy = 0.0;
};

NeighbourProducts neighbourProducts(const std::vector<int16_t> &r, int w, int hh)
{
    NeighbourProducts n;
    for (size_t i = 0; i < static_cast<size_t>(w) * hh; ++i)
        n.energy += static_cast<double>(r[i]) * r[i];
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x) {
            int v = r[static_cast<size_t>(y) * w + x];
            if (x + 1 < w)
                n.along += static_cast<int64_t>(v) * r[static_cast<size_t>(y) * w + x + 1];
            if (y + 1 < hh)
                n.across += static_cast<int64_t>(v) * r[static_cast<size_t>(y + 1) * w + x];
            if (y + 1 < hh && x + 1 < w)
                n.down += static_cast<int64_t>(v) * r[static_cast<size_t>(y + 1) * w + x + 1];
            if (y + 1 < hh && x > 0)
                n.up += static_cast<int64_t>(v) * r[static_cast<size_t>(y + 1) * w + x - 1];
        }
    return n;
}

struct Lattice {
    int dy = 0, dx = 0;
    double peak = 0.0;  // the strongest lag's autocorrelation
    // The mean of the autocorrelations at lags (0, 1) and (1, 0); -1 (as
    // blue as can be) for a picture too small to measure, which is then
    // left to the error-diffusion model and its guard.
    double neighbour = -1.0;
    // The larger autocorrelation at lags (0, 2) and (2, 0); 1 (Floyd-
    // Steinberg's side of WIDE_KERNEL_LIMIT) for a picture too small.
    double lagTwo = 1.0;
    double anisotropy = 1.0;  // see Analysis::anisotropy
    // The shortest lag within LATTICE_SHARE of the strongest once the peak
    // reaches TEXTURED_LATTICE_LIMIT, for a textured page (dy and dx are
    // named only from LATTICE_LIMIT).
    int weakDy = 0, weakDx = 0;
    double diagonalSpread = 0.0;  // see Analysis::diagonalSpread; 0 for a picture too small
};

// The residual of the centre of the picture the lattice is measured on
// (w x hh, padded for the vector forms) and its energy; empty for a
// picture too small or without a residual.
std::vector<int16_t> latticeResidual(const uint8_t *h, int width, int height, int &w, int &hh, double &energy)
{
    w = std::min(width, LATTICE_REGION);
    hh = std::min(height, LATTICE_REGION);
    energy = 0.0;
    if (w <= 2 * MAX_LATTICE_LAG || hh <= 2 * MAX_LATTICE_LAG)
        return {};
    std::vector<int16_t> r = residualRegion(h, width, height, (height - hh) / 2, (width - w) / 2, hh, w);
    r.resize(r.size() + RESIDUAL_PAD, 0);  // read past the rows by the vector forms
    for (int v : r)
        energy += static_cast<double>(v) * v;
    if (energy == 0.0)
        return {};
    return r;
}

// The residual's correlation at lag (dy >= 0, dx), r being w x hh values
// of the given energy, padded for the vector forms.
double lagCorrelation(ResidualProductsFn products, const std::vector<int16_t> &r, int w, int hh, double energy,
                      int dy, int dx)
{
    int xs = std::max(0, -dx), xe = std::min(w, w - dx);
    int64_t sum = products(r.data() + xs, r.data() + static_cast<ptrdiff_t>(dy) * w + dx + xs, w, hh - dy, xe - xs);
    return static_cast<double>(sum) / energy;
}

// The lattice of the residual's autocorrelation; its lag is named only
// where the strongest peak reaches LATTICE_LIMIT.
Lattice latticeOf(const uint8_t *h, int width, int height)
{
    Lattice best;
    int w = 0, hh = 0;
    double energy = 0.0;
    std::vector<int16_t> r = latticeResidual(h, width, height, w, hh, energy);
    if (r.empty())
        return best;
    NeighbourProducts n = neighbourProducts(r, w, hh);
    best.neighbour = static_cast<double>(n.along + n.across) / (2.0 * energy);
    best.anisotropy =
        std::max(std::abs(static_cast<double>(n.along - n.across)), std::abs(static_cast<double>(n.down - n.up))) /
        energy;
    struct Lag {
        int dy, dx;
        double a;
    };
    std::vector<Lag> lags;
    ResidualProductsFn products = bestResidualProducts();
    for (int dy = 0; dy <= MAX_LATTICE_LAG; ++dy)
        for (int dx = -MAX_LATTICE_LAG; dx <= MAX_LATTICE_LAG; ++dx) {
            if (dy * dy + dx * dx < 4 || (dy == 0 && dx < 0))
                continue;
            lags.push_back({dy, dx, lagCorrelation(products, r, w, hh, energy, dy, dx)});
        }
    double top = 0.0, twoOne = 0.0, twoMinusOne = 0.0;
    best.lagTwo = -1.0;
    for (const Lag &l : lags) {
        top = std::max(top, l.a);
        if ((l.dy == 0 && l.dx == 2) || (l.dy == 2 && l.dx == 0))
            best.lagTwo = std::max(best.lagTwo, l.a);
        if (l.dy == 2 && l.dx == 1)
            twoOne = l.a;
        if (l.dy == 2 && l.dx == -1)
            twoMinusOne = l.a;
    }
    // The diagonal neighbours' products are the lags (1, 1) and (1, -1).
    best.diagonalSpread = static_cast<double>(n.down) / energy + static_cast<double>(n.up) / energy +
                          0.5 * (twoOne + twoMinusOne);
    // The shortest lag within 80% of the strongest: a multiple of the
    // lattice vector repeats the screen as well, and the first is the one.
    int length = 1 << 30, shortY = 0, shortX = 0;
    for (const Lag &l : lags)
        if (l.a >= LATTICE_SHARE * top && l.dy * l.dy + l.dx * l.dx < length) {
            length = l.dy * l.dy + l.dx * l.dx;
            shortY = l.dy;
            shortX = l.dx;
        }
    if (top < LATTICE_LIMIT) {
        best.peak = top;
        if (top >= TEXTURED_LATTICE_LIMIT) {
            best.weakDy = shortY;
            best.weakDx = shortX;
        }
        return best;
    }
    // Only the lag and peak: the neighbour, lag-two and anisotropy measures
    // stay as measured, since a page whose lag is too short for a screen
    // falls through to the noise kinds, which are told by them.
    best.dy = shortY;
    best.dx = shortX;
    best.peak = top;
    return best;
}

// The residual's correlation at each lag (dy >= 0), on the centre of the
// picture as the lattice is measured; all 0 for a picture too small.
std::vector<double> residualCorrelations(const uint8_t *h, int width, int height,
                                         const std::vector<std::pair<int, int>> &lags)
{
    std::vector<double> c(lags.size(), 0.0);
    int w = 0, hh = 0;
    double energy = 0.0;
    std::vector<int16_t> r = latticeResidual(h, width, height, w, hh, energy);
    if (r.empty())
        return c;
    ResidualProductsFn products = bestResidualProducts();
    for (size_t k = 0; k < lags.size(); ++k)
        c[k] = lagCorrelation(products, r, w, hh, energy, lags[k].first, lags[k].second);
    return c;
}

// Whether the lattice repeats across its lag as well as along it, as a
// screen's square lattice of dots does: the lag turned a quarter repeats
// within LATTICE_ACROSS_SHARE of the lag itself (0.99 of it or more for
// turned dots of periods 5 to 8 on the corpus's and scikit-image's
// pictures and their low-contrast versions). Error diffusion on a flat
// mid grey can lay stripes three pixels apart along the rows (Sierra's
// two-row kernel reaches 0.5 to 0.55 at lag 3 on low-contrast pictures),
// which repeat across not at all (-0.04 to 0.01).
bool latticeRepeatsAcross(const uint8_t *h, int width, int height, const Lattice &lattice)
{
    std::pair<int, int> across = lattice.dx > 0 ? std::pair<int, int>{lattice.dx, -lattice.dy}
                                                : std::pair<int, int>{-lattice.dx, lattice.dy};
    return residualCorrelations(h, width, height, {across})[0] >= LATTICE_ACROSS_SHARE * lattice.peak;
}

// The best correlation of the estimated thresholds of an 8x8 cell with a
// known matrix over the 64 phases.
struct KnownMatch {
    int screen = -1, phaseY = 0, phaseX = 0;
    double correlation = 0.0;
};

KnownMatch matchKnown(const std::vector<int> &thresholds)
{
    KnownMatch best;
    double mt = 0.0;
    for (int t : thresholds)
        mt += t;
    mt /= 64.0;
    for (int s = 0; s < SCREEN_COUNT; ++s)
        for (int py = 0; py < 8; ++py)
            for (int px = 0; px < 8; ++px) {
                double cross = 0.0, tt = 0.0, ss = 0.0;
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j) {
                        double a = thresholds[static_cast<size_t>(i * 8 + j)] - mt;
                        double b = screenMatrix(s)[(i + py) % 8][(j + px) % 8] - 31.5;
                        cross += a * b;
                        tt += a * a;
                        ss += b * b;
                    }
                double c = tt > 0.0 ? cross / std::sqrt(tt * ss) : 0.0;
                if (c > best.correlation)
                    best = KnownMatch{s, py, px, c};
            }
    return best;
}

// The cells worth trying: the axis periods and their multiples, and the
// 8x8 cell of the known screens; with nearby set, the sides one either
// side of the periods instead (and their multiples), tried only when none
// of the first holds: on a picture with fine texture a 16-pixel screen's
// autocorrelation can peak a lag early (15), and only the true side keeps
// the thresholds' order.
std::vector<std::pair<int, int>> candidateCells(const Detection &d, bool nearby)
{
    std::vector<int> sides;
    if (!nearby)
        sides.push_back(8);
    for (int p : {d.periodY, d.periodX})
        for (int side : {p - 1, p, p + 1}) {
            if (p <= 0 || (side == p) == nearby)
                continue;
            for (int m = 1; m * side <= MAX_CELL; m *= 2)
                if (m * side >= 2 && (!nearby || m * side != 8))
                    sides.push_back(m * side);
        }
    std::sort(sides.begin(), sides.end());
    sides.erase(std::unique(sides.begin(), sides.end()), sides.end());
    std::vector<std::pair<int, int>> cells;
    for (int s : sides)
        cells.push_back({s, s});
    if (!nearby && d.periodY >= 2 && d.periodX >= 2 && d.periodY != d.periodX)
        cells.push_back({d.periodY, d.periodX});
    return cells;
}

// The side of the blocks a finer cell's order is judged over.
int finerBlock(int cellY, int cellX)
{
    return std::max({ORDER_BLOCK, 2 * cellY, 2 * cellX});
}

// The thresholds of the cell twice the coarse one each way that keep the
// coarse order: the positions ranked by their coarse threshold first and,
// among those of one coarse position, by how often they are set (most
// often first, or reversed: least often first).
std::vector<int> nestedThresholds(const uint8_t *h, int width, int height, const std::vector<int> &coarse, int cellY,
                                  int cellX, bool reversed)
{
    int fineY = 2 * cellY, fineX = 2 * cellX, n = fineY * fineX;
    std::vector<int64_t> set = setCounts(h, width, height, fineY, fineX);
    auto coarseOf = [&](int p) {
        return coarse[static_cast<size_t>(p / fineX % cellY) * cellX + p % fineX % cellX];
    };
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        int ca = coarseOf(a), cb = coarseOf(b);
        return ca != cb ? ca < cb : reversed ? set[a] < set[b] : set[a] > set[b];
    });
    std::vector<int> threshold(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        threshold[static_cast<size_t>(order[k])] = (256 * k + 128) / n;
    return threshold;
}

// Where a block of a coarse cell's screen is between two of its levels,
// the coarse order leaves open which pixels of the level it is at are set
// (the pixels at that threshold may be either). A finer matrix of which
// the coarse cell is a part sets them in its own order; a screen of the
// coarse cell itself by the picture's detail alone. The share of those
// pixels that break the finer order (fine thresholds, of the cell twice
// the coarse one each way, nested in the coarse order); 1 when no block
// leaves any open.
double finerOrderBreaks(const uint8_t *h, int width, int height, const std::vector<int> &coarse, int cellY, int cellX,
                        const std::vector<int> &fine)
{
    int fineY = 2 * cellY, fineX = 2 * cellX;
    int block = finerBlock(cellY, cellX);
    // The blocks of the centre of the picture only: a screen repeats
    // everywhere, and the cost stays bounded on a wide page.
    int blocksY = std::min(height, FINER_REGION) / block, blocksX = std::min(width, FINER_REGION) / block;
    int firstY = (height / block - blocksY) / 2, firstX = (width / block - blocksX) / 2;
    int64_t breaks = 0, open = 0;
    int count[256], countFine[256];
    struct Tied {
        bool set;
        int threshold;
    };
    std::vector<Tied> tied;
    for (int by = firstY; by < firstY + blocksY; ++by)
        for (int bx = firstX; bx < firstX + blocksX; ++bx) {
            std::fill(count, count + 256, 0);
            int set = 0;
            for (int i = 0; i < block; ++i) {
                int y = by * block + i;
                const uint8_t *row = h + static_cast<size_t>(y) * width + bx * block;
                const int *t = coarse.data() + static_cast<size_t>(y % cellY) * cellX;
                for (int j = 0; j < block; ++j) {
                    count[t[(bx * block + j) % cellX]] += 1;
                    set += row[j];
                }
            }
            int cth = levelOfCount(count, set);
            if (cth == 256)
                continue;
            // The pixels at the coarse level cth: whether each is set, and
            // its fine threshold.
            std::fill(countFine, countFine + 256, 0);
            tied.clear();
            int tiedSet = 0;
            for (int i = 0; i < block; ++i) {
                int y = by * block + i;
                const uint8_t *row = h + static_cast<size_t>(y) * width + bx * block;
                for (int j = 0; j < block; ++j) {
                    int x = bx * block + j;
                    if (coarse[static_cast<size_t>(y % cellY) * cellX + x % cellX] != cth)
                        continue;
                    int tf = fine[static_cast<size_t>(y % fineY) * fineX + x % fineX];
                    countFine[tf] += 1;
                    tied.push_back({row[j] != 0, tf});
                    tiedSet += row[j];
                }
            }
            if (tiedSet == 0 || tiedSet == static_cast<int>(tied.size()))
                continue;
            int fth = levelOfCount(countFine, tiedSet);
            open += static_cast<int64_t>(tied.size());
            for (const Tied &p : tied)
                breaks += p.set ? p.threshold > fth : p.threshold < fth;
        }
    return open == 0 ? 1.0 : static_cast<double>(breaks) / static_cast<double>(open);
}

// A dispersed matrix is built recursively (a Bayer matrix of 2k is its
// matrix of k with every position split into four), so on a picture that
// uses few of its levels a fine one keeps the order of its 2 x 2 or 4 x 4
// part as well as its own, and the smallest cell that holds is the part.
// Its bounds are then wrong by up to the levels the part leaves out. So
// while the cell twice as large each way, nested in the coarse order,
// settles the pixels the coarse order leaves open much better than the
// same cell with the order within each coarse position reversed, the
// finer cell is taken: for a screen of the coarse cell itself that order
// is only the picture's detail, and the two break alike.
void preferFinerDispersedCell(const uint8_t *h, int width, int height, Analysis &a)
{
    for (double gain = FINER_ORDER_FIRST_GAIN; 2 * a.cellY <= MAX_FINER_CELL && 2 * a.cellX <= MAX_FINER_CELL;
         gain = FINER_ORDER_GAIN) {
        const std::vector<int> &t = a.thresholds;
        std::vector<int> fine = nestedThresholds(h, width, height, t, a.cellY, a.cellX, false);
        std::vector<int> reversed = nestedThresholds(h, width, height, t, a.cellY, a.cellX, true);
        double kept = finerOrderBreaks(h, width, height, t, a.cellY, a.cellX, fine);
        double against = finerOrderBreaks(h, width, height, t, a.cellY, a.cellX, reversed);
        if (kept >= 1.0 || against < gain * kept)
            return;
        a.thresholds = std::move(fine);
        a.cellY *= 2;
        a.cellX *= 2;
    }
}

}  // namespace

std::vector<int> estimatedThresholds(const uint8_t *h, int width, int height, int cellY, int cellX)
{
    std::vector<int> order = setOrder(h, width, height, cellY, cellX);
    int n = cellY * cellX;
    std::vector<int> threshold(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        threshold[static_cast<size_t>(order[k])] = (256 * k + 128) / n;
    return threshold;
}

namespace {

// The pixels of a block row (block bytes from row and t) that break the
// order at level cth: set above it or clear below it.
int rowBreaks(const uint8_t *row, const uint8_t *t, int block, int cth)
{
    int breaks = 0;
    for (int j = 0; j < block; ++j) {
        int set = row[j] != 0;
        breaks += (set & (t[j] > cth)) | ((set ^ 1) & (t[j] < cth));
    }
    return breaks;
}

}  // namespace

double orderBreaks(const uint8_t *h, int width, int height, const std::vector<int> &thresholds, int cellY,
                   int cellX)
{
    // Judged over blocks of one size for every cell, so that the change of
    // grey within a block weighs alike on all the cells compared.
    int block = std::max({ORDER_BLOCK, cellY, cellX});
    int blocksY = height / block, blocksX = width / block;
    if (blocksY == 0 || blocksX == 0)
        return 1.0;
    int64_t breaks = 0, mixed = 0;
    int n = block * block;
    int count[256];
    // Each row of the cell laid over the whole width, once (thresholds are
    // levels 0 .. 255).
    std::vector<uint8_t> laid(static_cast<size_t>(cellY) * width);
    for (int cy = 0; cy < cellY; ++cy)
        for (int x = 0; x < width; ++x)
            laid[static_cast<size_t>(cy) * width + x] =
                static_cast<uint8_t>(thresholds[static_cast<size_t>(cy) * cellX + x % cellX]);
    auto blockRow = [&](int by, int bx, int i, const uint8_t *&row, const uint8_t *&t) {
        int y = by * block + i;
        row = h + static_cast<size_t>(y) * width + bx * block;
        t = laid.data() + static_cast<size_t>(y % cellY) * width + bx * block;
    };
    // A block that holds whole cells holds every threshold as often as
    // any other such block: the level of each count of set pixels is then
    // the same for all of them, and is found once.
    bool wholeCells = block % cellY == 0 && block % cellX == 0;
    std::vector<int> levelOfSet;
    if (wholeCells) {
        std::fill(count, count + 256, 0);
        for (int i = 0; i < block; ++i)
            for (int j = 0; j < block; ++j)
                count[laid[static_cast<size_t>(i % cellY) * width + j]] += 1;
        levelOfSet.resize(static_cast<size_t>(n) + 1);
        for (int set = 0; set <= n; ++set)
            levelOfSet[static_cast<size_t>(set)] = levelOfCount(count, set);
    }
    for (int by = 0; by < blocksY; ++by)
        for (int bx = 0; bx < blocksX; ++bx) {
            // A block with c pixels set keeps the order when they are the c
            // of lowest threshold: every pixel set or clear against that
            // breaks it.
            if (!wholeCells)
                std::fill(count, count + 256, 0);
            int set = 0;
            for (int i = 0; i < block; ++i) {
                const uint8_t *row, *t;
                blockRow(by, bx, i, row, t);
                for (int j = 0; j < block; ++j)
                    set += row[j];
                for (int j = 0; !wholeCells && j < block; ++j)
                    count[t[j]] += 1;
            }
            if (set == 0 || set == n)
                continue;
            ++mixed;
            int cth = wholeCells ? levelOfSet[static_cast<size_t>(set)] : levelOfCount(count, set);
            // Pixels at the c-th threshold itself may be either.
            for (int i = 0; i < block; ++i) {
                const uint8_t *row, *t;
                blockRow(by, bx, i, row, t);
                breaks += rowBreaks(row, t, block, cth);
            }
        }
    // Blocks all set or all clear keep any order; too few mixed ones (a
    // flat picture, text or line art) tell nothing.
    if (mixed == 0 || mixed < MIN_MIXED_SHARE * static_cast<double>(blocksY) * blocksX)
        return 1.0;
    return static_cast<double>(breaks) / (static_cast<double>(mixed) * n);
}

double thresholdSpread(const std::vector<int> &thresholds, int cellY, int cellX)
{
    int64_t sum = 0;
    for (int i = 0; i < cellY; ++i)
        for (int j = 0; j < cellX; ++j) {
            int t = thresholds[static_cast<size_t>(i) * cellX + j];
            sum += std::abs(t - thresholds[static_cast<size_t>(i) * cellX + (j + 1) % cellX]);
            sum += std::abs(t - thresholds[static_cast<size_t>((i + 1) % cellY) * cellX + j]);
        }
    return static_cast<double>(sum) / (2.0 * 256.0 * cellY * cellX);
}

int screenSigmaTenths(const std::vector<int> &thresholds, int cellY, int cellX)
{
    int n = cellY * cellX;
    int step = std::max(1, n / SIGMA_LEVELS);
    std::vector<double> level(static_cast<size_t>(n)), along(static_cast<size_t>(n));
    for (int s = MIN_SIGMA_TENTHS; s < MAX_SIGMA_TENTHS; s += 2) {
        GaussianTaps g = gaussianTaps(s);
        int radius = static_cast<int>(g.taps.size()) / 2;
        double total = static_cast<double>(g.sum);
        double worst = 0.0;
        int levels = 0;
        for (int k = step; k < n; k += step) {
            int t = (256 * k + 128) / n;
            // The cell at grey t, smoothed on the torus the screen tiles.
            for (int p = 0; p < n; ++p)
                level[static_cast<size_t>(p)] = t >= thresholds[static_cast<size_t>(p)] ? 255.0 : 0.0;
            double mean = 0.0;
            for (double v : level)
                mean += v;
            mean /= n;
            for (int i = 0; i < cellY; ++i)
                for (int j = 0; j < cellX; ++j) {
                    double acc = 0.0;
                    for (int k2 = -radius; k2 <= radius; ++k2)
                        acc += static_cast<double>(g.taps[static_cast<size_t>(k2 + radius)]) *
                               level[static_cast<size_t>(i * cellX + ((j + k2) % cellX + cellX) % cellX)];
                    along[static_cast<size_t>(i * cellX + j)] = acc / total;
                }
            double sq = 0.0;
            for (int i = 0; i < cellY; ++i)
                for (int j = 0; j < cellX; ++j) {
                    double acc = 0.0;
                    for (int k2 = -radius; k2 <= radius; ++k2)
                        acc += static_cast<double>(g.taps[static_cast<size_t>(k2 + radius)]) *
                               along[static_cast<size_t>(((i + k2) % cellY + cellY) % cellY * cellX + j)];
                    double dv = acc / total - mean;
                    sq += dv * dv;
                }
            worst += sq / n;
            ++levels;
        }
        if (levels == 0 || std::sqrt(worst / levels) <= FLAT_TOLERANCE)
            return s;
    }
    return MAX_SIGMA_TENTHS;
}

namespace {

// The RMS over the positions of a py x px cell of the mean of v there,
// less the mean of all, over the whole cells of the w x hh picture v.
double periodicResidue(const std::vector<uint8_t> &v, int w, int hh, int py, int px)
{
    std::vector<int64_t> sum(static_cast<size_t>(py) * px, 0);
    int64_t all = 0;
    int ye = hh / py * py, xe = w / px * px;
    for (int y = 0; y < ye; ++y)
        for (int x = 0; x < xe; ++x) {
            int g = v[static_cast<size_t>(y) * w + x];
            sum[static_cast<size_t>((y % py) * px + x % px)] += g;
            all += g;
        }
    double cells = static_cast<double>(ye / py) * (xe / px);
    double mean = static_cast<double>(all) / (static_cast<double>(ye) * xe);
    double sq = 0.0;
    for (int64_t s : sum) {
        double d = static_cast<double>(s) / cells - mean;
        sq += d * d;
    }
    return std::sqrt(sq / static_cast<double>(sum.size()));
}

}  // namespace

int residueSigmaTenths(const uint8_t *h, int width, int height, int cellY, int cellX, int from)
{
    // The pattern is sought with periods that hold the cell and the usual
    // screen sizes alike: a picture that uses few grey levels shows a part
    // of its screen's cell only (a 16x16 Bayer matrix in a smooth mid grey
    // looks like a 2x2 one), and its Gaussian must be sized by what is left.
    int w = std::min(width, RESIDUE_REGION), hh = std::min(height, RESIDUE_REGION);
    int x0 = (width - w) / 2, y0 = (height - hh) / 2;
    int py = cellY * std::max(1, RESIDUE_PERIOD / cellY), px = cellX * std::max(1, RESIDUE_PERIOD / cellX);
    if (hh < 2 * (py + 1) || w < 2 * (px + 1))
        return from;
    std::vector<uint8_t> blurred(static_cast<size_t>(hh) * w);
    HalftoneRows rows{h + static_cast<size_t>(y0) * width, width, hh, hh};
    for (int s = from; s < MAX_SIGMA_TENTHS; s += 2) {
        // Columns x0 .. x0 + w - 1 of the rows of the region, smoothed as
        // a picture of their own (the region's edges reflect).
        std::vector<uint8_t> region(static_cast<size_t>(hh) * w);
        for (int y = 0; y < hh; ++y)
            std::copy(rows.rows + static_cast<size_t>(y) * width + x0, rows.rows + static_cast<size_t>(y) * width + x0 + w,
                      region.begin() + static_cast<ptrdiff_t>(y) * w);
        gaussianRows(gaussianTaps(s), HalftoneRows{region.data(), w, hh, hh}, 0, hh, blurred.data());
        // The picture itself leaves some pattern at any period, the more
        // the fewer cells the region holds: the same measure at a period
        // one longer, which shares no factor with the screen's, says how much.
        double screen = periodicResidue(blurred, w, hh, py, px);
        double picture = periodicResidue(blurred, w, hh, py + 1, px + 1);
        if (screen <= RESIDUE_MARGIN * picture + RESIDUE_TOLERANCE)
            return s;
    }
    return MAX_SIGMA_TENTHS;
}

namespace {

// The separable blur of the w x hh samples v by the taps of g, edges
// reflected; in doubles, each sum in tap order, so every machine agrees
// (the lanes of a vector each keep that order).
std::vector<double> blurred(const std::vector<double> &v, int w, int hh, const GaussianTaps &g)
{
    int r = static_cast<int>(g.taps.size()) / 2;
    double norm = g.sum;
    std::vector<double> down(v.size(), 0.0), out(v.size(), 0.0), padded(static_cast<size_t>(w) + 2 * r);
    for (int y = 0; y < hh; ++y) {
        double *dst = down.data() + static_cast<size_t>(y) * w;
        for (int k = -r; k <= r; ++k) {
            const double *src = v.data() + static_cast<size_t>(reflectIndex(y + k, hh)) * w;
            double tap = g.taps[static_cast<size_t>(k + r)];
            for (int x = 0; x < w; ++x)
                dst[x] += tap * src[x];
        }
        for (int x = 0; x < w; ++x)
            dst[x] /= norm;
    }
    for (int y = 0; y < hh; ++y) {
        const double *row = down.data() + static_cast<size_t>(y) * w;
        for (int x = -r; x < w + r; ++x)
            padded[static_cast<size_t>(x + r)] = row[reflectIndex(x, w)];
        double *dst = out.data() + static_cast<size_t>(y) * w;
        for (int k = 0; k <= 2 * r; ++k) {
            const double *src = padded.data() + k;
            double tap = g.taps[static_cast<size_t>(k)];
            for (int x = 0; x < w; ++x)
                dst[x] += tap * src[x];
        }
        for (int x = 0; x < w; ++x)
            dst[x] /= norm;
    }
    return out;
}

double meanProduct(const std::vector<double> &a, const std::vector<double> &b)
{
    double s = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s / static_cast<double>(a.size());
}

}  // namespace

namespace {

// The centre of the picture (at most side square) as 0 and 1.
std::vector<double> centreRegion(const uint8_t *h, int width, int height, int side, int &w, int &hh)
{
    w = std::min(width, side);
    hh = std::min(height, side);
    int x0 = (width - w) / 2, y0 = (height - hh) / 2;
    std::vector<double> v(static_cast<size_t>(w) * hh);
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x)
            v[static_cast<size_t>(y) * w + x] = h[static_cast<size_t>(y0 + y) * width + x0 + x] ? 1.0 : 0.0;
    return v;
}

std::vector<double> riskRegion(const uint8_t *h, int width, int height, int &w, int &hh)
{
    return centreRegion(h, width, height, RISK_REGION, w, hh);
}

// The Gaussian of least risk(tenths) over the range: a coarse step, then
// its neighbours (the risk is smooth in the width).
template <typename Risk>
int leastRisk(Risk risk)
{
    int best = RISK_MIN_TENTHS;
    double least = risk(best);
    auto consider = [&](int s) {
        double r = risk(s);
        if (r < least) {
            least = r;
            best = s;
        }
    };
    for (int s = RISK_MIN_TENTHS + RISK_STEP_TENTHS; s <= RISK_MAX_TENTHS; s += RISK_STEP_TENTHS)
        consider(s);
    int around = best;
    for (int s : {around - RISK_STEP_TENTHS / 2, around + RISK_STEP_TENTHS / 2})
        if (s >= RISK_MIN_TENTHS && s <= RISK_MAX_TENTHS)
            consider(s);
    return best;
}

// |A h - h|^2 per pixel for the Gaussian A of g.
double blurChange(const std::vector<double> &v, int w, int hh, const GaussianTaps &g)
{
    std::vector<double> b = blurred(v, w, hh, g);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] -= v[i];
    return meanProduct(b, b);
}

}  // namespace

// The error of a linear filter A on the picture g under noise n, h = g + n,
// is |A h - h|^2 - |n|^2 + 2 <n, A n> (the cross terms vanish where n does
// not follow g); the middle term is the same for every Gaussian.
int riskSigmaTenths(const uint8_t *h, int width, int height, int noiseTenths)
{
    int w = 0, hh = 0;
    std::vector<double> v = riskRegion(h, width, height, w, hh);
    std::vector<double> noise = blurred(v, w, hh, gaussianTaps(noiseTenths));
    for (size_t i = 0; i < v.size(); ++i)
        noise[i] = v[i] - noise[i];
    return leastRisk([&](int tenths) {
        GaussianTaps g = gaussianTaps(tenths);
        return blurChange(v, w, hh, g) + 2.0 * meanProduct(noise, blurred(noise, w, hh, g));
    });
}

namespace {

// The share of white noise's variance that the difference of the Gaussians
// a and b (a the narrower) passes: the sum of the squares of the 2-D taps
// of a - b, from the 1-D sums as the taps are separable.
double whiteBandShare(const GaussianTaps &a, const GaussianTaps &b)
{
    int ra = static_cast<int>(a.taps.size()) / 2, rb = static_cast<int>(b.taps.size()) / 2;
    double aa = 0.0, bb = 0.0, ab = 0.0;
    for (int k = -rb; k <= rb; ++k) {
        double tb = static_cast<double>(b.taps[static_cast<size_t>(k + rb)]) / b.sum;
        double ta = k >= -ra && k <= ra ? static_cast<double>(a.taps[static_cast<size_t>(k + ra)]) / a.sum : 0.0;
        aa += ta * ta;
        bb += tb * tb;
        ab += ta * tb;
    }
    return aa * aa + bb * bb - 2.0 * ab * ab;
}

}  // namespace

// A threshold of white noise sets a pixel of grey g with chance g, so its
// noise is white, of variance g (1 - g): <n, A n> is that times A's centre
// tap.
int whiteNoiseSigmaTenths(const uint8_t *h, int width, int height)
{
    int w = 0, hh = 0;
    std::vector<double> v = riskRegion(h, width, height, w, hh);
    std::vector<double> grey = blurred(v, w, hh, gaussianTaps(RISK_NOISE_SIGMA_TENTHS));
    double variance = 0.0;
    for (double g : grey)
        variance += g * (1.0 - g);
    variance /= static_cast<double>(grey.size());
    // White noise of that variance puts a known share of it in the band
    // between two Gaussians, the picture's detail more; a dither that
    // only looks white at lag 1 (a space-filling curve's error diffusion)
    // puts less there, and its noise is measured instead.
    GaussianTaps narrow = gaussianTaps(WHITE_BAND_NARROW_TENTHS), wide = gaussianTaps(RISK_NOISE_SIGMA_TENTHS);
    std::vector<double> band = blurred(v, w, hh, narrow);
    for (size_t i = 0; i < band.size(); ++i)
        band[i] -= grey[i];
    double share = whiteBandShare(narrow, wide);
    if (meanProduct(band, band) < WHITE_BAND_LIMIT * share * variance)
        return riskSigmaTenths(h, width, height, RISK_NOISE_SIGMA_TENTHS);
    return leastRisk([&](int tenths) {
        GaussianTaps g = gaussianTaps(tenths);
        double centre = static_cast<double>(g.taps[g.taps.size() / 2]) / g.sum;
        return blurChange(v, w, hh, g) + 2.0 * variance * centre * centre;
    });
}

namespace {

// Marks (in marked, width x height) the pixels of colour ink that lie in a
// run of at least STROKE_RUN of them along a line of count pixels, the
// first at h[0] and each step pixels on.
void markLongRuns(const uint8_t *h, uint8_t *marked, int count, size_t step, uint8_t ink)
{
    int start = 0;
    for (int i = 0; i <= count; ++i) {
        if (i < count && h[static_cast<size_t>(i) * step] == ink)
            continue;
        if (i - start >= STROKE_RUN)
            for (int k = start; k < i; ++k)
                marked[static_cast<size_t>(k) * step] = 1;
        start = i + 1;
    }
}

// The share of the pixels of colour ink (fewer of them) in a run of
// STROKE_RUN or more along a row or a column.
double strokeShare(const uint8_t *h, int width, int height, uint8_t ink, int64_t fewer)
{
    std::vector<uint8_t> marked(static_cast<size_t>(width) * height, 0);
    for (int y = 0; y < height; ++y) {
        size_t at = static_cast<size_t>(y) * width;
        markLongRuns(h + at, marked.data() + at, width, 1, ink);
    }
    for (int x = 0; x < width; ++x)
        markLongRuns(h + x, marked.data() + x, height, static_cast<size_t>(width), ink);
    int64_t inRuns = std::count(marked.begin(), marked.end(), uint8_t{1});
    return static_cast<double>(inRuns) / static_cast<double>(fewer);
}

}  // namespace

namespace {

// The counts inkMeasures takes, of one row between the rows above and
// below it (a row that is missing is given as the row's own complement,
// which no pixel is like).
struct InkCounts {
    int64_t set = 0, changes = 0, aloneSet = 0, aloneClear = 0;
};

void countInkRow(const uint8_t *row, const uint8_t *up, const uint8_t *down, bool lastRow, int width, InkCounts &c)
{
    auto pixel = [&](int x) {
        uint8_t v = row[x];
        bool like = (x > 0 && row[x - 1] == v) || (x + 1 < width && row[x + 1] == v) || up[x] == v || down[x] == v;
        c.set += v;
        c.changes += (x + 1 < width && v != row[x + 1]) + (!lastRow && v != down[x]);
        c.aloneSet += !like && v != 0;
        c.aloneClear += !like && v == 0;
    };
    if (width < 3) {
        for (int x = 0; x < width; ++x)
            pixel(x);
        return;
    }
    pixel(0);
    // The inside of the row without a branch, so that it runs in vector
    // lanes: each count a sum of comparisons, 32 bits a row.
    uint32_t set = 0, changes = 0, aloneSet = 0, aloneClear = 0;
    uint32_t downChanges = lastRow ? 0 : 1;
    for (int x = 1; x + 1 < width; ++x) {
        uint8_t v = row[x];
        uint32_t like = (row[x - 1] == v) | (row[x + 1] == v) | (up[x] == v) | (down[x] == v);
        set += v;
        changes += static_cast<uint32_t>(v != row[x + 1]) + (downChanges & static_cast<uint32_t>(v != down[x]));
        aloneSet += (like ^ 1u) & static_cast<uint32_t>(v != 0);
        aloneClear += (like ^ 1u) & static_cast<uint32_t>(v == 0);
    }
    c.set += set;
    c.changes += changes;
    c.aloneSet += aloneSet;
    c.aloneClear += aloneClear;
    pixel(width - 1);
}

}  // namespace

InkMeasures inkMeasures(const uint8_t *h, int width, int height)
{
    InkMeasures m;
    InkCounts c;
    std::vector<uint8_t> none(static_cast<size_t>(width));
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = h + static_cast<size_t>(y) * width;
        if (y == 0 || y + 1 == height)
            for (int x = 0; x < width; ++x)
                none[static_cast<size_t>(x)] = static_cast<uint8_t>(~row[x]);
        const uint8_t *up = y > 0 ? row - width : none.data();
        const uint8_t *down = y + 1 < height ? row + width : none.data();
        countInkRow(row, up, down, y + 1 == height, width, c);
    }
    int64_t set = c.set, changes = c.changes, aloneSet = c.aloneSet, aloneClear = c.aloneClear;
    int64_t pixels = static_cast<int64_t>(width) * height;
    int64_t fewer = std::min(set, pixels - set);
    if (fewer == 0)
        return m;
    m.fewerShare = static_cast<double>(fewer) / static_cast<double>(pixels);
    m.alone = static_cast<double>(set <= pixels - set ? aloneSet : aloneClear) / static_cast<double>(fewer);
    m.changes = static_cast<double>(changes) / static_cast<double>(fewer);
    // Only where the rest holds: the runs cost a pass of their own.
    if (m.alone <= LINE_ART_ALONE_LIMIT && m.changes <= LINE_ART_CHANGE_LIMIT)
        m.strokes = strokeShare(h, width, height, set <= pixels - set ? 1 : 0, fewer);
    return m;
}

double knownScreenMatch(const uint8_t *h, int width, int height)
{
    std::vector<int> t = estimatedThresholds(h, width, height, 8, 8);
    if (orderBreaks(h, width, height, t, 8, 8) > KNOWN_ORDER_BREAK_LIMIT)
        return 0.0;
    return matchKnown(t).correlation;
}

bool looksLikeLineArt(const InkMeasures &m)
{
    return m.alone <= LINE_ART_ALONE_LIMIT && m.changes <= LINE_ART_CHANGE_LIMIT &&
           m.strokes >= LINE_ART_STROKE_SHARE;
}

double lowFrequencyNoise(const uint8_t *h, int width, int height)
{
    int w = 0, hh = 0;
    std::vector<double> v = centreRegion(h, width, height, NOISE_REGION, w, hh);
    std::vector<double> fine = blurred(v, w, hh, gaussianTaps(NOISE_FINE_TENTHS));
    std::vector<double> middle = blurred(v, w, hh, gaussianTaps(NOISE_MIDDLE_TENTHS));
    std::vector<double> coarse = blurred(v, w, hh, gaussianTaps(NOISE_COARSE_TENTHS));
    // Per block: the detail (the band below the middle Gaussian and above
    // the coarse one, against the finest band) and the share sought.
    std::vector<std::pair<double, double>> blocks;
    for (int by = 0; by + NOISE_BLOCK <= hh; by += NOISE_BLOCK)
        for (int bx = 0; bx + NOISE_BLOCK <= w; bx += NOISE_BLOCK) {
            double e0 = 0.0, e1 = 0.0, e2 = 0.0;
            for (int y = by; y < by + NOISE_BLOCK; ++y)
                for (int x = bx; x < bx + NOISE_BLOCK; ++x) {
                    size_t i = static_cast<size_t>(y) * w + x;
                    double b0 = v[i] - fine[i], b1 = fine[i] - middle[i], b2 = middle[i] - coarse[i];
                    e0 += b0 * b0;
                    e1 += b1 * b1;
                    e2 += b2 * b2;
                }
            // A block all but flat black or white holds too little noise to measure.
            if (e0 > NOISE_MIN_ENERGY * NOISE_BLOCK * NOISE_BLOCK)
                blocks.push_back({e2 / e0, e1 / e0});
        }
    if (blocks.empty())
        return 0.0;
    std::sort(blocks.begin(), blocks.end());
    size_t k = std::max<size_t>(NOISE_FEWEST_BLOCKS, blocks.size() / NOISE_SMOOTH_PART);
    k = std::min(k, blocks.size());
    std::vector<double> share;
    for (size_t i = 0; i < k; ++i)
        share.push_back(blocks[i].second);
    std::sort(share.begin(), share.end());
    return k % 2 ? share[k / 2] : (share[k / 2 - 1] + share[k / 2]) / 2.0;
}

namespace {

// The share of pixel pairs lag apart (along the rows and down the columns
// together) that are equal; 0 for a picture no longer than lag either way.
double equalShare(const uint8_t *h, int width, int height, int lag)
{
    int64_t equal = 0, pairs = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = h + static_cast<size_t>(y) * width;
        const uint8_t *below = y + lag < height ? row + static_cast<size_t>(lag) * width : nullptr;
        for (int x = 0; x < width; ++x) {
            if (x + lag < width) {
                equal += row[x] == row[x + lag];
                pairs += 1;
            }
            if (below) {
                equal += row[x] == below[x];
                pairs += 1;
            }
        }
    }
    return pairs > 0 ? static_cast<double>(equal) / static_cast<double>(pairs) : 0.0;
}

}  // namespace

double maskRepeat(const uint8_t *h, int width, int height)
{
    return equalShare(h, width, height, MASK_PERIOD) - equalShare(h, width, height, MASK_PERIOD - 1);
}

std::pair<int, int> hilbertPoint(int side, int d)
{
    int x = 0, y = 0;
    for (int s = 1; s < side; s *= 2, d /= 4) {
        int rx = 1 & (d / 2), ry = 1 & (d ^ rx);
        if (ry == 0) {
            if (rx == 1) {
                x = s - 1 - x;
                y = s - 1 - y;
            }
            std::swap(x, y);
        }
        x += s * rx;
        y += s * ry;
    }
    return {x, y};
}

namespace {

// Fewer mixed windows than this tell nothing.
constexpr size_t CLUMP_MIN_WINDOWS = 64;
// The clump the noise is modelled with: the usual one.
constexpr int CLUMP_PIXELS = 5;

// The side of the square the curve is walked over: the largest power of
// two within the picture and CLUMP_SQUARE.
int clumpSide(int width, int height)
{
    int side = 1;
    while (side * 2 <= std::min({width, height, CLUMP_SQUARE}))
        side *= 2;
    return side;
}

// The first side^2 points of a curve that fills a larger square fill the
// top-left side x side one, laid one way round or transposed by the levels
// above: the offsets (y * side + x) of that square's pixels in curve order.
std::vector<int> curveOrder(int side, bool transposed)
{
    std::vector<int> order(static_cast<size_t>(side) * side);
    for (int d = 0; d < side * side; ++d) {
        auto [x, y] = hilbertPoint(side, d);
        order[static_cast<size_t>(d)] = transposed ? x * side + y : y * side + x;
    }
    return order;
}

// The median of curveWindowSpread's ratio over the windows of the square
// v (0 and 1) walked in that order; 1 with too few mixed windows.
double windowSpread(const std::vector<double> &v, const std::vector<int> &order)
{
    std::vector<double> ratios;
    double before = -1.0;
    for (size_t k = 0; k + CLUMP_WINDOW <= order.size(); k += CLUMP_WINDOW) {
        double count = 0.0;
        for (size_t i = k; i < k + CLUMP_WINDOW; ++i)
            count += v[static_cast<size_t>(order[i])];
        double g = (count + before) / (2.0 * CLUMP_WINDOW), d = count - before;
        before = count;
        if (k == 0 || g <= 0.05 || g >= 0.95)
            continue;  // flat black or white says nothing of the noise
        ratios.push_back(d * d / (2.0 * CLUMP_WINDOW * g * (1.0 - g)));
    }
    if (ratios.size() < CLUMP_MIN_WINDOWS)
        return 1.0;
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    return ratios[ratios.size() / 2];
}

// The curve's top-left square as 0 and 1, and the order (of the two) its
// windows follow the grey more closely in.
struct CurveSquare {
    int side = 0;
    std::vector<double> v;
    std::vector<int> order;
    double spread = 1.0;
};

CurveSquare curveSquare(const uint8_t *h, int width, int height)
{
    CurveSquare c;
    c.side = clumpSide(width, height);
    c.v.resize(static_cast<size_t>(c.side) * c.side);
    for (int y = 0; y < c.side; ++y)
        for (int x = 0; x < c.side; ++x)
            c.v[static_cast<size_t>(y) * c.side + x] = h[static_cast<size_t>(y) * width + x] ? 1.0 : 0.0;
    for (bool transposed : {false, true}) {
        std::vector<int> order = curveOrder(c.side, transposed);
        double spread = windowSpread(c.v, order);
        if (c.order.empty() || spread < c.spread) {
            c.spread = spread;
            c.order = std::move(order);
        }
    }
    return c;
}

}  // namespace

double curveWindowSpread(const uint8_t *h, int width, int height)
{
    return curveSquare(h, width, height).spread;
}

// The dither's noise is not the picture's detail, so it is modelled: the
// grey (the halftone under the wide Gaussian, as for white noise) dithered
// again along a curve in clumps of CLUMP_PIXELS, each clump's pixels set
// from its start as many as its grey and the error carried call for, and
// the Gaussian's error estimated from that noise as for a screen.
int clumpedCurveSigmaTenths(const uint8_t *h, int width, int height)
{
    int w = 0, hh = 0;
    std::vector<double> v = riskRegion(h, width, height, w, hh);
    std::vector<double> grey = blurred(v, w, hh, gaussianTaps(RISK_NOISE_SIGMA_TENTHS));
    int side = 1;
    while (side < std::max(w, hh))
        side *= 2;
    std::vector<size_t> clump;
    std::vector<double> noise(v.size());
    double error = 0.0;
    auto dither = [&]() {
        double sum = error;
        for (size_t i : clump)
            sum += grey[i];
        int set = std::clamp(static_cast<int>(std::floor(sum + 0.5)), 0, static_cast<int>(clump.size()));
        error = sum - set;
        for (size_t k = 0; k < clump.size(); ++k)
            noise[clump[k]] = (static_cast<int>(k) < set ? 1.0 : 0.0) - grey[clump[k]];
        clump.clear();
    };
    for (int d = 0; d < side * side; ++d) {
        auto [x, y] = hilbertPoint(side, d);
        if (x >= w || y >= hh)
            continue;
        clump.push_back(static_cast<size_t>(y) * w + x);
        if (static_cast<int>(clump.size()) == CLUMP_PIXELS)
            dither();
    }
    if (!clump.empty())
        dither();
    return leastRisk([&](int tenths) {
        GaussianTaps g = gaussianTaps(tenths);
        return blurChange(v, w, hh, g) + 2.0 * meanProduct(noise, blurred(noise, w, hh, g));
    });
}

double neighbourCorrelation(const uint8_t *h, int width, int height)
{
    // Each pair of rows gives its two rows' products along them and their
    // energy, but one row's products across: those count twice.
    int64_t along = 0, across = 0;
    double energy = 0.0;
    for (int y = 0; y + 1 < height; y += NEIGHBOUR_ROW_STEP) {
        std::vector<int16_t> r = residualRegion(h, width, height, y, 0, 2, width);
        NeighbourProducts n = neighbourProducts(r, width, 2);
        along += n.along;
        across += n.across;
        energy += n.energy;
    }
    return energy > 0.0 ? static_cast<double>(along + 2 * across) / (2.0 * energy) : 0.0;
}

namespace {

// The kind, spread and blur of a screen whose cell and thresholds are set.
void takeEstimatedScreen(const uint8_t *h, int width, int height, Analysis &a)
{
    a.kind = KIND_SCREEN_ESTIMATED;
    a.thresholdSpread = thresholdSpread(a.thresholds, a.cellY, a.cellX);
    a.sigmaTenths = screenSigmaTenths(a.thresholds, a.cellY, a.cellX);
    a.sigmaTenths = residueSigmaTenths(h, width, height, a.cellY, a.cellX, a.sigmaTenths);
}

// A screen off the pixel grid, when the lattice's lag is long enough to be
// one; returns whether it was taken.
bool takeOffGridScreen(const uint8_t *h, int width, int height, const Lattice &lattice, Analysis &a)
{
    int squared = lattice.dy * lattice.dy + lattice.dx * lattice.dx;
    if (squared == 0 || squared < MIN_OFF_GRID_PERIOD * MIN_OFF_GRID_PERIOD)
        return false;
    a.kind = KIND_SCREEN_OFF_GRID;
    a.latticeY = lattice.dy;
    a.latticeX = lattice.dx;
    a.latticePeak = lattice.peak;
    double length = std::sqrt(static_cast<double>(squared));
    int noise = static_cast<int>(length * RISK_NOISE_SIGMA_PER_PERIOD / 10.0 + 0.5);
    a.sigmaTenths = riskSigmaTenths(h, width, height, noise);
    return true;
}

// A coarse screen under fine texture: every square side from 2 to
// MAX_TEXTURED_SIDE, the one that breaks the order least, if it stands
// out from the sides tried as a screen's true cell does (a random
// threshold breaks them all alike). Sets the cell and thresholds of a and
// returns whether one was found.
bool findTexturedScreen(const uint8_t *h, int width, int height, int threads, Analysis &a)
{
    // Each side on a thread of its own, as the page's cells are tried.
    std::vector<double> breaks(MAX_TEXTURED_SIDE + 1, 1.0);
    runBands(MAX_TEXTURED_SIDE - 1, threads, [&](int k) {
        int side = k + 2;
        breaks[side] = orderBreaks(h, width, height, estimatedThresholds(h, width, height, side, side), side, side);
    });
    int side = static_cast<int>(std::min_element(breaks.begin() + 2, breaks.end()) - breaks.begin());
    // A multiple of the true side holds about as well, only with fewer
    // pixels to estimate each threshold from: the smallest divisor that
    // holds as well is the cell.
    for (int d = 2; d < side; ++d)
        if (side % d == 0 && breaks[d] <= TEXTURED_DIVISOR_SLACK * breaks[side]) {
            side = d;
            break;
        }
    std::vector<double> sorted(breaks.begin() + 2, breaks.end());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    if (breaks[side] > TEXTURED_ORDER_BREAK_LIMIT || breaks[side] > TEXTURED_BREAK_SHARE * sorted[sorted.size() / 2])
        return false;
    a.cellY = a.cellX = side;
    a.orderBreaks = breaks[side];
    a.thresholds = estimatedThresholds(h, width, height, side, side);
    a.fewestBreaks = std::min(a.fewestBreaks, breaks[side]);
    return true;
}

// The detection and the lattice, which do not depend on one another, side
// by side on more than one thread (each by the same code, so the analysis
// is the same whatever the count).
void firstMeasures(const uint8_t *h, int width, int height, int threads, Detection *detection, Lattice *lattice)
{
    runBands(2, threads, [&](int k) {
        if (k == 0)
            *detection = detectHalftone(h, width, height);
        else
            *lattice = latticeOf(h, width, height);
    });
}

// The ink measures of a page with no screen, and on more than one thread
// error diffusion's noise measures beside them: a page of error diffusion
// needs them all, and the few that turn out line art or a random dither
// wait for the longest of them rather than for their sum.
struct InkAndNoise {
    InkMeasures ink;
    bool noiseMade = false;
    double lowFrequencyNoise = 0.0;
    double maskRepeat = 0.0;
};

InkAndNoise inkAndNoise(const uint8_t *h, int width, int height, int threads)
{
    InkAndNoise m;
    if (threads <= 1) {
        m.ink = inkMeasures(h, width, height);
        return m;
    }
    double equal[2] = {};
    enum { INK, NOISE, AT_MASK, SHORT, MEASURES };
    runBands(MEASURES, threads, [&](int k) {
        if (k == INK)
            m.ink = inkMeasures(h, width, height);
        else if (k == NOISE)
            m.lowFrequencyNoise = lowFrequencyNoise(h, width, height);
        else
            equal[k - AT_MASK] = equalShare(h, width, height, k == AT_MASK ? MASK_PERIOD : MASK_PERIOD - 1);
    });
    m.maskRepeat = equal[0] - equal[1];
    m.noiseMade = true;
    return m;
}

}  // namespace

bool rowKernelUnderTexture(const Analysis &a)
{
    return a.neighbourCorrelation > WHITE_NOISE_LIMIT && a.anisotropy >= WHITE_NOISE_ISOTROPY_LIMIT &&
           a.latticePeak < WHITE_TEXTURE_PEAK_LIMIT;
}

bool diffusedByWideKernel(const Analysis &a)
{
    return a.lagTwoCorrelation < WIDE_KERNEL_LIMIT ||
           (a.diagonalSpread >= DIAGONAL_KERNEL_LIMIT && a.lagTwoCorrelation < DIAGONAL_LAG_TWO_LIMIT);
}

bool diffusedAlongCurve(const Analysis &a)
{
    // A tiled mask is as alike every way, and is told by its repeats.
    // A region too small for the residual's correlations keeps the share
    // alone.
    bool measured = a.neighbourCorrelation != -1.0;
    return (a.lowFrequencyNoise >= CURVE_NOISE_LIMIT && (!measured || a.anisotropy < CURVE_TEXTURED_ISOTROPY_LIMIT)) ||
           (a.lowFrequencyNoise >= CURVE_NOISE_FLOOR && a.anisotropy < CURVE_ISOTROPY_LIMIT &&
            a.maskRepeat < MASK_REPEAT_LIMIT);
}

Analysis analyseHalftone(const uint8_t *h, int width, int height, int threads)
{
    Analysis a;
    Lattice lattice;
    firstMeasures(h, width, height, threads, &a.detection, &lattice);
    a.latticeY = lattice.dy;
    a.latticeX = lattice.dx;
    a.latticePeak = lattice.peak;
    a.neighbourCorrelation = lattice.neighbour;
    a.lagTwoCorrelation = lattice.lagTwo;
    a.anisotropy = lattice.anisotropy;
    // Every cell tried, with its estimated thresholds and how well they hold.
    struct Tried {
        int cy, cx;
        std::vector<int> t;
        double breaks;
    };
    // Each cell on a thread of its own: every one reads the whole picture.
    auto tryCells = [&](const std::vector<std::pair<int, int>> &cells) {
        std::vector<Tried> tried(cells.size());
        runBands(static_cast<int>(cells.size()), threads, [&](int k) {
            auto [cy, cx] = cells[static_cast<size_t>(k)];
            std::vector<int> t = estimatedThresholds(h, width, height, cy, cx);
            double b = orderBreaks(h, width, height, t, cy, cx);
            tried[static_cast<size_t>(k)] = {cy, cx, std::move(t), b};
        });
        for (const Tried &c : tried)
            a.fewestBreaks = std::min(a.fewestBreaks, c.breaks);
        return tried;
    };
    std::vector<Tried> tried = tryCells(candidateCells(a.detection, false));
    // A screen the models know is named by its 8x8 thresholds: their match
    // with the known matrix is itself the proof, so the order need only
    // hold loosely (a steep ramp breaks it within the blocks).
    for (const Tried &c : tried)
        if (c.cy == 8 && c.cx == 8 && c.breaks <= KNOWN_ORDER_BREAK_LIMIT) {
            KnownMatch k = matchKnown(c.t);
            a.knownMatch = k.correlation;
            if (k.correlation >= KNOWN_MATRIX_LIMIT) {
                a.kind = k.screen == SCREEN_BAYER ? KIND_DISPERSED : KIND_CLUSTERED;
                // The phase from the residual's correlation, which the tests
                // hold right at every offset: the estimate cannot tell the
                // clustered screen from itself moved by (4, 4), whose
                // indices differ by one.
                a.phaseY = a.detection.bestPhase[k.screen][0];
                a.phaseX = a.detection.bestPhase[k.screen][1];
                a.cellY = a.cellX = 8;
                a.orderBreaks = c.breaks;
                a.thresholds = c.t;
                return a;
            }
        }
    // Otherwise the smallest cell that holds, unless a larger one holds
    // much better: a multiple of the true cell holds about as well, only
    // with fewer pixels to estimate each threshold from.
    if (std::none_of(tried.begin(), tried.end(), [](const Tried &c) { return c.breaks <= ORDER_BREAK_LIMIT; })) {
        std::vector<Tried> nearby = tryCells(candidateCells(a.detection, true));
        tried.insert(tried.end(), std::make_move_iterator(nearby.begin()), std::make_move_iterator(nearby.end()));
        std::stable_sort(tried.begin(), tried.end(), [](const Tried &x, const Tried &y) { return x.cy < y.cy; });
    }
    for (const Tried &c : tried)
        if (c.breaks <= ORDER_BREAK_LIMIT && (a.cellY == 0 || c.breaks < ORDER_BREAK_GAIN * a.orderBreaks)) {
            a.cellY = c.cy;
            a.cellX = c.cx;
            a.orderBreaks = c.breaks;
            a.thresholds = c.t;
        }
    if (a.cellY > 0) {
        takeEstimatedScreen(h, width, height, a);
        if (a.thresholdSpread >= DISPERSED_SPREAD) {
            preferFinerDispersedCell(h, width, height, a);
            // In smooth tiles the Gaussian of least estimated error on the
            // centre of the picture, if wider than the screen's own widened:
            // a screen of few levels on a smooth picture calls for a much
            // wider one (the 2 x 2 matrix on the sample +0.2 -> +2.4 dB
            // over the best Gaussian, on the corpus and other free pictures
            // -0.24 -> 0.00 on average, the 8 x 8 ones -0.03 -> +0.01).
            a.smoothTenths = std::max(smoothSigmaTenths(a.sigmaTenths),
                                      riskSigmaTenths(h, width, height, RISK_NOISE_SIGMA_TENTHS));
        }
        return a;
    }
    // Error diffusion lays near-regular textures of two or so pixels in a
    // flat mid grey; a screen's period is longer.
    if (lattice.peak >= LATTICE_LIMIT && latticeRepeatsAcross(h, width, height, lattice) &&
        takeOffGridScreen(h, width, height, lattice, a))
        return a;
    // Strokes and shapes, with no screen in them, are not a halftone.
    InkAndNoise measured = inkAndNoise(h, width, height, threads);
    a.ink = measured.ink;
    if (looksLikeLineArt(a.ink)) {
        a.kind = KIND_LINE_ART;
    } else if (a.neighbourCorrelation > WHITE_NOISE_LIMIT && a.detection.patternEnergy > 0.0) {
        if (findTexturedScreen(h, width, height, threads, a)) {
            takeEstimatedScreen(h, width, height, a);
            return a;
        }
        if (takeOffGridScreen(h, width, height, Lattice{lattice.weakDy, lattice.weakDx, lattice.peak}, a))
            return a;
        if (!rowKernelUnderTexture(a)) {
            a.kind = KIND_WHITE_NOISE;
            // A dither clumped along a curve looks as white up close, but
            // its noise is not white: it is modelled.
            a.curveSpread = curveWindowSpread(h, width, height);
            if (a.curveSpread < CLUMP_SPREAD_LIMIT) {
                // Its Gaussian is the one of least error over smooth and
                // detailed parts alike: widened in smooth tiles, as white
                // noise's is, it lost 0.5 to 1.5 dB on smooth pictures.
                a.sigmaTenths = clumpedCurveSigmaTenths(h, width, height);
                a.smoothTenths = a.sigmaTenths;
            } else {
                a.sigmaTenths = whiteNoiseSigmaTenths(h, width, height);
            }
            return a;
        }
    }
    if (a.kind == KIND_ERROR_DIFFUSION) {
        a.lowFrequencyNoise = measured.noiseMade ? measured.lowFrequencyNoise : lowFrequencyNoise(h, width, height);
        a.maskRepeat = measured.noiseMade ? measured.maskRepeat : maskRepeat(h, width, height);
        a.diagonalSpread = lattice.diagonalSpread;
    }
    return a;
}

namespace {

// How far inside the limit it passed an estimated cell's order breaks
// are: 1 for none, 0 at the limit (the looser one of a textured picture
// for a cell found only under it).
double estimateConfidence(double breaks)
{
    double limit = breaks <= ORDER_BREAK_LIMIT ? ORDER_BREAK_LIMIT : TEXTURED_ORDER_BREAK_LIMIT;
    return 1.0 - breaks / limit;
}

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return line;
}

const char *kindLabel(int kind)
{
    switch (kind) {
    case KIND_ERROR_DIFFUSION: return "error-diffusion";
    case KIND_DISPERSED: return "dispersed";
    case KIND_CLUSTERED: return "clustered";
    case KIND_SCREEN_ESTIMATED: return "ordered screen";
    case KIND_WHITE_NOISE: return "white-noise dither";
    case KIND_LINE_ART: return "text or line art";
    default: return "screen off the pixel grid";
    }
}

}  // namespace

std::string describeAnalysis(const Analysis &a, int kind, bool asked)
{
    const Detection &d = a.detection;
    std::string s = formatted(
        "dehalftone: kind: %s%s (screen correlation: Bayer %.3f, clustered %.3f; pattern energy %.4f)\n",
        kindLabel(kind), asked ? " (as asked)" : "", d.correlation[SCREEN_BAYER], d.correlation[SCREEN_CLUSTER],
        d.patternEnergy);
    double length = std::sqrt(static_cast<double>(a.latticeY * a.latticeY + a.latticeX * a.latticeX));
    double angle = length > 0.0 ? std::atan2(a.latticeY, a.latticeX) * 180.0 / 3.14159265358979323846 : 0.0;
    std::string lattice = a.latticePeak > 0.0
                              ? formatted("period %.1f at %.1f degrees (autocorrelation %.2f)", length, angle,
                                          a.latticePeak)
                              : std::string("no period");
    if (a.cellY > 0) {
        const char *source = a.kind == KIND_SCREEN_ESTIMATED ? "estimated from the picture"
                             : a.kind == KIND_DISPERSED       ? "known (the 8x8 Bayer matrix)"
                                                              : "known (the 8x8 clustered-dot screen)";
        s += formatted("dehalftone: screen: cell %d x %d, thresholds %s (match with a known matrix %.3f), "
                       "%.2f%% of pixels break their order%s; %s; confidence %.2f\n",
                       a.cellY, a.cellX, source, a.knownMatch, 100.0 * a.orderBreaks,
                       a.kind != KIND_SCREEN_ESTIMATED           ? ""
                       : a.thresholdSpread >= DISPERSED_SPREAD ? ", dispersed"
                                                               : ", clustered",
                       lattice.c_str(),
                       a.kind == KIND_SCREEN_ESTIMATED ? estimateConfidence(a.orderBreaks) : a.knownMatch);
    } else {
        s += formatted("dehalftone: screen: no cell keeps a threshold order (the best breaks it at %.1f%% of "
                       "pixels); %s%s\n",
                       100.0 * a.fewestBreaks, lattice.c_str(),
                       a.kind == KIND_SCREEN_OFF_GRID ? ": a screen turned or off the pixel grid" : "");
        // A screen's dots correlate their neighbours whatever the noise:
        // the measure tells apart only the kinds without a screen.
        const char *noise = a.kind == KIND_SCREEN_OFF_GRID ? "not used: the lattice found a screen"
                            : kind == KIND_ERROR_DIFFUSION && rowKernelUnderTexture(a)
                                ? "near white, but unlike along and across the rows: fine texture under a kernel "
                                  "along the rows"
                            : a.neighbourCorrelation > WHITE_NOISE_LIMIT ? "white, as a random dither leaves"
                                                                         : "blue, as error diffusion leaves";
        if (a.neighbourCorrelation == -1.0)
            s += "dehalftone: noise: not measured (the picture is too small)\n";
        else
            s += formatted("dehalftone: noise: neighbouring residuals correlate at %.3f (%s)\n",
                           a.neighbourCorrelation, noise);
        if (a.kind == KIND_WHITE_NOISE)
            s += formatted("dehalftone: curve: windows of %d pixels along a Hilbert curve differ %.2f times as "
                           "much as a random threshold's (%s)\n",
                           CLUMP_WINDOW, a.curveSpread,
                           a.curveSpread < CLUMP_SPREAD_LIMIT
                               ? "clumps dithered along the curve: its noise modelled, not taken for white"
                               : "white noise");
        if (kind == KIND_ERROR_DIFFUSION && a.neighbourCorrelation != -1.0)
            s += formatted("dehalftone: kernel: residuals two pixels apart correlate at %.3f (%s)\n",
                           a.lagTwoCorrelation,
                           a.lagTwoCorrelation < WIDE_KERNEL_LIMIT
                               ? "a kernel wider than Floyd-Steinberg's, a blue-noise mask or a curve"
                               : "Floyd-Steinberg's kernel or one as short");
        if (kind == KIND_ERROR_DIFFUSION && a.neighbourCorrelation != -1.0 && a.lagTwoCorrelation >= WIDE_KERNEL_LIMIT)
            s += formatted("dehalftone: kernel: residuals a row and a column apart correlate at %.3f (%s)\n",
                           a.diagonalSpread,
                           diffusedByWideKernel(a) ? "a kernel as wide as Stucki's, over two rows"
                                                                     : "as Floyd-Steinberg's leaves");
        if (kind == KIND_ERROR_DIFFUSION && a.lowFrequencyNoise > 0.0)
            s += formatted("dehalftone: noise: %.2f%% of it left by a Gaussian of 1.2 in the smoothest parts, "
                           "%.3f apart along and across (%s)\n",
                           100.0 * a.lowFrequencyNoise, a.anisotropy,
                           diffusedAlongCurve(a)
                               ? "low-frequency, as error diffusion along a space-filling curve leaves"
                           : a.lowFrequencyNoise >= CURVE_NOISE_LIMIT
                               ? "as much as a space-filling curve leaves, but unlike along and across the rows: "
                                 "the picture's own fine texture under a kernel along the rows"
                               : "as error diffusion along rows leaves");
        if (kind == KIND_ERROR_DIFFUSION && a.maskRepeat >= MASK_REPEAT_LIMIT)
            s += formatted("dehalftone: mask: pixels %d apart agree %.2f more often than %d apart (a tiled "
                           "threshold mask)\n",
                           MASK_PERIOD, a.maskRepeat, MASK_PERIOD - 1);
    }
    return s;
}
