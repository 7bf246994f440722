// What dehalftone falls back to where a learned model does not fit: a
// Gaussian of the halftone sized from its screen, followed, for an ordered
// screen whose thresholds were verified on the picture, by the consistency
// projection; and, for error diffusion, a guard that compares the learned
// result with the Gaussian tile by tile and gives the Gaussian the tiles
// where the two disagree by more than a restoration of that kind does.
//
// All of this is integer arithmetic (the taps are whole numbers made by
// basic double operations only), so it gives the same bytes everywhere.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cascade.h"

// A Gaussian's taps for one direction, scaled to whole numbers (the centre
// is GAUSSIAN_TAP_SCALE); the radius is ceil(3 sigma), at most
// MAX_GAUSSIAN_RADIUS.
struct GaussianTaps {
    std::vector<int32_t> taps;  // 2 radius + 1
    int32_t sum = 0;
};
// Wide enough for the 16-pixel and coarser screens (sigma up to 8).
constexpr int MAX_GAUSSIAN_RADIUS = 24;
// Fine enough for a blur (the smallest tap at 3 sigma is 11), and small
// enough that both passes of the widest Gaussian sum in 32 bits (its taps
// add up to about 2^14.3, so the two passes stay below 2^29).
constexpr int GAUSSIAN_TAP_SCALE = 1024;
// sigma in tenths of a pixel, so that the taps depend on an integer alone.
GaussianTaps gaussianTaps(int sigmaTenths);

// The Gaussian of rows y0, y0 + step, ... below y1 of the halftone (0/1,
// reflected at the edges; h must hold the rows within the radius of these)
// as grey, rounded half up, into out (width bytes a row, one after another).
void gaussianRows(const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, uint8_t *out, int step = 1);
// The same by the given row pass (the vector kernels' or the plain one):
// every pass gives the same bytes.
void gaussianRowsBy(FallbackRowFn pass, const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, uint8_t *out,
                    int step = 1);
// The same for columns x0 .. x1 - 1 only (out still holds rows of width
// bytes, of which only those columns are written): the bytes the whole
// rows give there, at the cost of those columns and the window's reach.
void gaussianColumns(const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, int x0, int x1, uint8_t *out,
                     int step = 1);
void gaussianColumnsBy(FallbackRowFn pass, const GaussianTaps &g, const HalftoneRows &h, int y0, int y1, int x0, int x1,
                       uint8_t *out, int step = 1);

// The consistency projection with thresholds of a cellY x cellX cell laid
// at the picture's origin, each taken as the interval its rank among the
// cell's n positions stands for: a set pixel is raised to at least the
// interval's low end, a clear one kept below its high end. Rows y0 .. y1 - 1
// of out. A cell found on a picture of few grey levels may be a part of a
// finer matrix (a 16 x 16 Bayer matrix in a low-contrast picture holds the
// order of a 2 x 2 one), whose thresholds spread over the interval: the
// interval stays true for them, where its midpoint moved the pixels whose
// threshold lay below it (1.1 dB lost on such pictures against 0.4).
void projectRows(const std::vector<int> &thresholds, int cellY, int cellX, const HalftoneRows &h, int y0, int y1,
                 uint8_t *out);

// The error-diffusion guard. The learned result is compared with the
// 1.2- and 2-pixel Gaussians of the halftone over tiles of GUARD_TILE x
// GUARD_TILE pixels laid from the origin, by its mean absolute difference
// from the nearer of the two (a smooth tile restored smooth is near the
// wider one, a detailed one near the narrower), against the mean absolute
// difference between the two Gaussians, which measures how much detail
// the tile holds. A restoration of Floyd-Steinberg stays within 0.95 to
// 1.1 times that over the corpus and test pictures (single tiles up to
// 1.25); the model used on a kernel it does not know (Jarvis, Stucki,
// Sierra, Atkinson, blue noise, Riemersma) goes to 1.3 to 1.8, where it is
// 1 to 10 dB below the Gaussian. At or below GUARD_RATIO_LOW / 100 a tile
// keeps the learned result, at or above GUARD_RATIO_HIGH / 100 it takes
// the Gaussian, between a mix. A
// tile where the two Gaussians differ by less than GUARD_SMOOTH_LOW_TENTHS
// / 10 is smooth, and there the wider one restores better.
constexpr int GUARD_TILE = 256;
constexpr int GUARD_RATIO_LOW = 125;
constexpr int GUARD_RATIO_HIGH = 135;
constexpr int GUARD_SMOOTH_SIGMA_TENTHS = 20;
constexpr int GUARD_SMOOTH_LOW_TENTHS = 40;
constexpr int GUARD_SMOOTH_HIGH_TENTHS = 50;
// The mix changes across this many rows and columns at the top and left
// of a tile, so that no seam shows where neighbouring tiles chose apart.
constexpr int GUARD_SEAM = 32;
// The Gaussian the guard falls back to: the best single width for error
// diffusion and blue-noise masks (1.1 to 1.3 over the kernels measured).
constexpr int GUARD_SIGMA_TENTHS = 12;
// The guard judges a tile by every this-many-th row of it.
constexpr int GUARD_SAMPLE_STEP = 4;
// Weights are in 1/256.
constexpr int GUARD_ONE = 256;

// Error diffusion along a space-filling curve (diffusedAlongCurve) leaves
// noise at lower frequencies than
// any kernel along the rows, and the learned model, which knows none of
// it, is not used: every tile falls back, to the mix of Gaussians of
// CURVE_SIGMA_TENTHS and CURVE_SMOOTH_SIGMA_TENTHS, the wider where the
// tile holds little coarse detail (the 3- and 4-pixel Gaussians differ by
// less than CURVE_SMOOTH_LOW_TENTHS / 10 on average, the narrower from
// CURVE_SMOOTH_HIGH_TENTHS / 10), and to the 1.2-pixel one where it holds
// much (from CURVE_DETAILED_LOW_TENTHS / 10, wholly from
// CURVE_DETAILED_HIGH_TENTHS / 10). The detail between 1.2 and 2 pixels
// that the other kernels are judged by is that noise here. Chosen on the
// corpus and its low-contrast versions, where these come within 0.15 dB
// of the best single Gaussian of each picture (the 1.2 and 2-pixel ones
// lost 0.5 to 6 dB).
constexpr int CURVE_SIGMA_TENTHS = 15;
constexpr int CURVE_SMOOTH_SIGMA_TENTHS = 24;
constexpr int CURVE_DETAIL_SIGMA_TENTHS = 30;
constexpr int CURVE_COARSE_SIGMA_TENTHS = 40;
constexpr int CURVE_SMOOTH_LOW_TENTHS = 15;
constexpr int CURVE_SMOOTH_HIGH_TENTHS = 20;
constexpr int CURVE_DETAILED_LOW_TENTHS = 30;
constexpr int CURVE_DETAILED_HIGH_TENTHS = 40;

// A tiled threshold mask (Analysis::maskRepeat) is restored by the model of
// the wider kernels 0.3 to 0.9 dB above the best Gaussian in detailed
// pictures but 0.2 to 3 dB below it in smooth or low-contrast ones, with
// the guard's measures no different from the kernels' it restores well.
// Every tile takes the curve's mix of Gaussians with this share (in
// GUARD_ONE) of the learned result: over those pictures this came within
// 0.4 dB of the best single Gaussian on every one and 0.03 dB above it on
// average, the Gaussians alone 0.2 dB below, half of each 1.1 dB below on
// the smoothest.
constexpr int MASK_LEARNED_WEIGHT = 64;

// In a tile of very little coarse detail (a sky, a wall, a picture blurred
// by motion or of low contrast: the 3- and 4-pixel Gaussians of the
// halftone differ by less than FLAT_LOW_TENTHS / 10 grey levels on
// average), what the learned result keeps beyond the halftone's local
// means is mostly its own noise: the tile takes FLAT_WEIGHT (in GUARD_ONE)
// of the 3-pixel Gaussian, less as the detail grows, none from
// FLAT_HIGH_TENTHS / 10. Chosen over the Floyd-Steinberg and wider kernels
// on scikit-image pictures, the corpus and their low-contrast versions,
// where the best Gaussian of such pictures is 2.8 pixels or wider and the
// learned result fell 1.5 to 3.3 dB below it; no picture's gain of 0.5 dB
// or more over the best Gaussian was lost (a limit of 0.8 lost two).
constexpr int FLAT_LOW_TENTHS = 3;
constexpr int FLAT_HIGH_TENTHS = 6;
constexpr int FLAT_WEIGHT = 192;

// A curve's diffusion and a tiled mask restored on a very smooth picture (a
// picture blurred by motion, a smooth one of low contrast) want a Gaussian
// of 4 to 5 pixels, far wider than their mix of Gaussians, which fell 0.7
// to 6 dB below it there. Their flat tiles take the 4-pixel Gaussian
// wholly. What such a diffusion leaves at low frequencies adds to the
// coarse detail a tile is judged flat by, the curve's most: a tile counts
// as flat below MASK_FLAT_LOW_TENTHS / 10 or CURVE_FLAT_LOW_TENTHS / 10
// grey levels, not from twice that. Chosen on scikit-image pictures, the
// corpus and their low-contrast versions: the mask's worst picture there
// went -3.79 -> -0.29 dB against the best Gaussian, the curve's -6.21 ->
// -1.97, and no other moved down by more than 0.2 dB but two of the
// curve's (0.36 at most); lower thresholds left the curve's smoothest
// pictures 2 to 6 dB below, higher ones cost the detailed low-contrast
// pictures up to 1.4 dB.
constexpr int MASK_FLAT_LOW_TENTHS = 5;
constexpr int MASK_FLAT_HIGH_TENTHS = 10;
constexpr int CURVE_FLAT_LOW_TENTHS = 6;
constexpr int CURVE_FLAT_HIGH_TENTHS = 12;

struct ErrorDiffusionGuard {
    // The Gaussians the learned result is judged against.
    GaussianTaps gauss = gaussianTaps(GUARD_SIGMA_TENTHS);
    GaussianTaps wide = gaussianTaps(GUARD_SMOOTH_SIGMA_TENTHS);
    // The Gaussians it falls back to, and for a curve's diffusion those
    // whose difference measures a tile's coarse detail.
    bool curve = false;
    // The learned result's weight in every tile where curve is set.
    int curveLearned = 0;
    GaussianTaps fallback = gaussianTaps(GUARD_SIGMA_TENTHS);
    GaussianTaps fallbackWide = gaussianTaps(GUARD_SMOOTH_SIGMA_TENTHS);
    GaussianTaps detail = gaussianTaps(CURVE_DETAIL_SIGMA_TENTHS);
    GaussianTaps coarse = gaussianTaps(CURVE_COARSE_SIGMA_TENTHS);
    // What a flat tile takes: this Gaussian, with the weight (in GUARD_ONE)
    // it has in the flattest tiles, and the coarse detail (in tenths of a
    // grey level) below which a tile counts as flat and from which as not.
    int flatTenths = CURVE_DETAIL_SIGMA_TENTHS;
    GaussianTaps flatTaps = gaussianTaps(CURVE_DETAIL_SIGMA_TENTHS);
    int flatWeight = FLAT_WEIGHT;
    int flatLow = FLAT_LOW_TENTHS, flatHigh = FLAT_HIGH_TENTHS;
    // The weights of each tile of the tile row above (the learned result's,
    // the wider Gaussian's within the fallback, and for a curve's diffusion
    // the narrowest one's); empty on the first.
    std::vector<int> above, aboveWide, aboveDetailed, aboveFlat;
    int64_t tiles = 0, fellBack = 0, mixed = 0, smooth = 0, flat = 0;
    // Makes the fallback and the flat tiles' Gaussian over every column
    // rather than only where their weights reach, and the flat measure
    // over all of every tile's sampled rows: the same bytes, as a check on
    // the columns and rows left out.
    bool everyColumn = false;
};

struct Analysis;
// The guard of a page of that analysis: the plain one, or the one for a
// curve's diffusion.
ErrorDiffusionGuard guardFor(const Analysis &a);

// Guards output rows y0 .. y1 - 1 (out holds the learned result of these
// rows, row y0 first) in place. y0 must be a multiple of GUARD_TILE and y1
// one too, or the page's height; calls must come in order down the page.
// h must hold the rows within GUARD_HALO of them. The Gaussians and the
// mixing run on up to threads threads, with the same bytes on any count.
constexpr int GUARD_HALO = 12;  // ceil(3 x 4.0), the coarse Gaussian's radius
void guardRows(ErrorDiffusionGuard &guard, const HalftoneRows &h, int y0, int y1, int threads, uint8_t *out);
// Forgets the tile row above, for a guard whose next rows do not follow
// the last it guarded: their seams start afresh.
void restartGuardSeams(ErrorDiffusionGuard &guard);

// How much wider, in tenths, the Gaussian of a dispersed screen or one of
// few levels (and of a screen off the grid or white noise) grows in a
// smooth tile (one where it
// differs from the wider one by less than GUARD_SMOOTH_LOW_TENTHS / 10).
constexpr int SMOOTH_WIDENING = 17;
// The Gaussian, in tenths, a screen whose own is sigmaTenths takes in a
// smooth tile, within the widest the rows around a band hold.
constexpr int smoothSigmaTenths(int sigmaTenths)
{
    return std::min(10 * MAX_GAUSSIAN_RADIUS / 3, sigmaTenths * SMOOTH_WIDENING / 10);
}
// An estimated screen counts as dispersed when neighbouring thresholds
// differ by this share of the grey range on average (Analysis::
// thresholdSpread): the Bayer matrices of any size and ImageMagick's o3x3
// give 0.42 to 0.5, the clustered screens (ImageMagick's h and c
// matrices, pgmtopbm -cluster) 0.07 to 0.34.
constexpr double DISPERSED_SPREAD = 0.38;
// A clustered screen of at most this many positions leaves steps of 16
// grey levels or more between its levels, which a smooth picture shows as
// contours: its Gaussian is widened there too (ImageMagick's h4x4 screens
// on a smooth picture lose 0.6 to 0.8 dB without).
constexpr int FEW_LEVELS = 16;

// The weight at (x, y) of a tile row whose tiles (GUARD_TILE wide) have
// the weights row, below a tile row with the weights up (x, y relative to
// the tile row): each tile's weight moves in from its left and upper
// neighbours' over the first GUARD_SEAM columns and rows.
int seamedWeight(const std::vector<int> &row, const std::vector<int> &up, int x, int y);

// The weight of the smooth restoration in each tile of rows t0 .. t1 - 1
// (a tile row): GUARD_ONE where the two Gaussians of the halftone differ by
// at most low / 10 grey levels on average, 0 from high / 10, linear
// between, measured on rows t0, t0 + step, ... The Gaussians of these rows
// are left in narrowOut and widerOut, one after another.
std::vector<int> smoothTileWeights(const GaussianTaps &narrow, const GaussianTaps &wider, const HalftoneRows &h, int t0,
                                   int t1, uint8_t *narrowOut, uint8_t *widerOut, int low, int high, int step = 1);
// out = the mix of smooth and detailed (rows rows of width) by the tiles'
// weights ws of smooth, seams blended with the tile row above (up).
// out may be detailed or smooth.
void blendByTile(const std::vector<int> &ws, const std::vector<int> &up, const uint8_t *smooth, const uint8_t *detailed,
                 uint8_t *out, int rows, int width);
// The same for the rows rows from row y0 of the tile row (the pointers at
// that row).
void blendFrom(const std::vector<int> &ws, const std::vector<int> &up, const uint8_t *smooth, const uint8_t *detailed,
               uint8_t *out, int y0, int rows, int width);

struct Analysis;
// The Gaussian, in tenths, a screen no model knows takes in smooth tiles:
// the one the analysis chose (Analysis::smoothTenths), else its own widened.
int smoothTenthsOf(const Analysis &a);
// What the restoration of a screen no model knows carries down the page:
// the weights of the tile row above, and for -v how many tiles a clustered
// screen restored and how many of them took the held Gaussian wholly
// (smooth) or in part (mixed).
struct UnknownScreenState {
    std::vector<int> above;
    int64_t tiles = 0, held = 0, mixed = 0;
};
// The restoration of a screen no model knows (KIND_SCREEN_ESTIMATED: the
// Gaussian the screen calls for, then the projection with the verified
// thresholds; KIND_SCREEN_OFF_GRID: the Gaussian sized from the period)
// of the whole picture h into out, widened in smooth tiles.
void restoreUnknownScreen(const Analysis &a, const HalftoneRows &h, uint8_t *out);
// The same for rows y0 .. y1 - 1 into out (row y0 first), as restoreUnknownScreen
// gives them: y0 a multiple of GUARD_TILE, y1 one too or the page's height,
// calls in order down the page; h must hold the rows within
// MAX_GAUSSIAN_RADIUS of them. Given bounds (the same rows restored
// otherwise), the detailed tiles take them in place of the narrower
// Gaussian, the smooth ones still the Gaussian, seams blended.
// Runs on up to threads threads; the bytes are the same on any number.
void restoreUnknownScreenRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                              uint8_t *out, const uint8_t *bounds = nullptr, int threads = 1);

// The passes of a restoration that read their rows' neighbours only
// through h (the halftone) run over parts of the rows on the worker
// threads: rows y0 .. y1 - 1 cut into about one part a thread, none
// shorter than MIN_THREAD_ROWS (a part that reads a halo of rows around
// it repeats that work), and task(p0, p1) run on each. Each part gives
// the bytes the whole gives for its rows, so the result does not depend
// on the count.
constexpr int MIN_THREAD_ROWS = 16;
// The rows of each part of count rows on threads threads.
int threadRows(int count, int threads);
void runRowParts(int y0, int y1, int threads, const std::function<void(int, int)> &task);

// The line -v prints about the guard: how many tiles kept the learned
// result, how many fell back to the Gaussian, how many mixed the two.
std::string describeGuard(const ErrorDiffusionGuard &guard);
