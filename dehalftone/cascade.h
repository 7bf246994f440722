// The learned two-stage restoration of a halftone.
//
// Stage 1 looks every 4x4 window of the halftone up in the model's table
// (keyed by the window's bits and, for a screen, by the screen phase of its
// origin): each window that training saw often enough holds the mean
// original of its 16 pixels. A pixel's estimate adds up the 16 windows that
// cover it, with a Gaussian of the halftone standing in for windows the
// table lacks. All of this is integer arithmetic.
//
// Stage 2 sorts each pixel into one of 576 classes by the structure tensor
// of the stage-1 estimate (orientation, strength, coherence) and its level,
// and applies that class's 147-tap filter over the 11x11 halftone window,
// the 5x5 estimate window and a constant, in single precision in one fixed
// order (stage2Plain). For a screen the result is then projected onto what
// the threshold matrix allows: a set pixel was at least its threshold, a
// clear one below it. Rounding is half up.
//
// Every output row is a function of the input alone, so the picture is cut
// into bands of rows that threads compute independently: the output is the
// same for every thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "model.h"

// Stage-2 weights of one class laid out for lane-wise sums: 11 rows of 16
// halftone weights (the last 5 zero), 5 rows of 8 estimate weights (the last
// 3 zero), the constant, padding.
constexpr int LANE_ROW = 16;
constexpr int EST_LANE_ROW = 8;
constexpr int LANE_WEIGHTS = 11 * LANE_ROW + 5 * EST_LANE_ROW + 8;
// The same weights without the halftone lanes that are always zero, for
// the vector forms: 11 rows of 12, 5 rows of 8, the constant, padding. Every
// class then takes 11 cache lines, so that all 576 stay nearer in cache.
constexpr int COMPACT_ROW = 12;
constexpr int COMPACT_ESTIMATE = 11 * COMPACT_ROW;
constexpr int COMPACT_CONSTANT = COMPACT_ESTIMATE + 5 * EST_LANE_ROW;
constexpr int COMPACT_WEIGHTS = COMPACT_CONSTANT + 4;
// Columns of padding the padded float rows carry on each side, so that a
// 16-wide load at any pixel stays inside the row.
constexpr int HALFTONE_PAD_LEFT = 5;
constexpr int HALFTONE_PAD_RIGHT = 16;
constexpr int ESTIMATE_PAD_LEFT = 2;
constexpr int ESTIMATE_PAD_RIGHT = 8;

// tan(pi / 8) and tan(3 pi / 8): the orientation bins' edges within a quadrant.
constexpr double TAN_PI_8 = 0.41421356237309503;
constexpr double TAN_3PI_8 = 2.414213562373095;

// The fallback Gaussian as grey * 256, rounded: full / 4096^2 * 255 * 256.
constexpr int64_t FALLBACK_SCALE = 255 * 256;
constexpr int64_t FALLBACK_TOTAL = int64_t{FALLBACK_SUM} * FALLBACK_SUM;

// Where a screen lies: pixel (y, x) has index M[(y + phaseY) % 8][(x + phaseX) % 8].
struct ScreenPlacement {
    int screen = -1;  // SCREEN_BAYER or SCREEN_CLUSTER; -1 for error diffusion
    int phaseY = 0, phaseX = 0;
};

// The model in the form the restoration reads. Built from a parsed model;
// the caller owns it.
struct Cascade {
    const Model *model = nullptr;
    std::vector<float> lanes;    // CLASS_COUNT x LANE_WEIGHTS
    std::vector<float> compact;  // CLASS_COUNT x COMPACT_WEIGHTS
};
Cascade prepareCascade(const Model &model);

// One class's filter applied to one pixel. halftoneRows[r] points at the
// halftone (0.0 or 1.0) of window row r, column x - 5; estimateRows[r] at
// the estimate (grey) of row r, column x - 2. The sum runs lane by lane:
// lane j adds the products of column j over the rows in order (halftone
// lanes 0..15, estimate lanes 0..7), then v[j] = (h[j] + h[j + 8]) + e[j]
// and the result is ((v0 + v4) + (v2 + v6)) + ((v1 + v5) + (v3 + v7)) plus
// the constant.
float stage2Plain(const float *lanes, const float *const halftoneRows[11], const float *const estimateRows[5]);

// stage2Plain for every pixel of a row: halftoneRows and estimateRows point
// at padded rows (column 0 of the picture at index HALFTONE_PAD_LEFT and
// ESTIMATE_PAD_LEFT); classes gives each pixel's class.
using Stage2RowFn = void (*)(const float *lanes, int width, const float *const halftoneRows[11],
                             const float *const estimateRows[5], const uint16_t *classes, float *out);
void stage2RowPlain(const float *lanes, int width, const float *const halftoneRows[11],
                    const float *const estimateRows[5], const uint16_t *classes, float *out);

// Stage 2 over a tile of a band, pixel by pixel grouped by class: the 576
// classes' weights (about 400 KB) do not fit in L1, and a row's pixels
// change class at nearly every step, so a class at a time keeps its
// weights there. Each pixel's sum is stage2Plain's, whatever the order
// the pixels are taken in. A tile is STAGE2_TILE columns of the band's
// rows; its halftone, estimate and sums are kept in rows of STAGE2_STRIDE
// values, so that a window's rows lie a constant distance apart. The
// halftone is kept as masks, HALFTONE_SET for a set pixel and 0 for a
// clear one: a weight times 1.0 is the weight and times 0.0 a zero, which
// adds to a sum begun at +0 as +0 does, so the vector forms take each
// product as the weight masked and need no multiplication. Row k of
// the halftone holds the padded row of the k-th window row from the
// tile's first column on (picture row y0 - 5 + k, columns x0 - 5 ...),
// row k of the estimate that of the estimate (row y0 - 2 + k, columns
// x0 - 2 ...). Pixel p = row * STAGE2_STRIDE + column of the tile has its
// window's row r at halftone + p + r * STAGE2_STRIDE (estimate likewise),
// and its sum goes to out[p].
constexpr int STAGE2_TILE = 256;
constexpr int STAGE2_STRIDE = STAGE2_TILE + HALFTONE_PAD_LEFT + HALFTONE_PAD_RIGHT;
static_assert(STAGE2_STRIDE >= STAGE2_TILE + ESTIMATE_PAD_LEFT + ESTIMATE_PAD_RIGHT,
              "a tile's rows hold the estimate's padding too");
constexpr uint32_t HALFTONE_SET = 0xFFFFFFFFu;
// The count pixels of class cls; weights as stage2Weights gives them.
using Stage2GroupFn = void (*)(const float *weights, int cls, const uint32_t *halftone, const float *estimate,
                               const uint32_t *pixels, int count, float *out);
void stage2GroupPlain(const float *weights, int cls, const uint32_t *halftone, const float *estimate,
                      const uint32_t *pixels, int count, float *out);

// Mirror index q into 0 .. n - 1 without repeating the edge sample, however
// far outside it lies (a picture may be narrower than a window).
int reflectIndex(int q, int n);

// The n samples of src into dst with pad more mirrored on each side:
// dst[x + pad] = src[reflectIndex(x, n)] for x in -pad .. n + pad - 1,
// the inside copied whole (a row pass pads every row of a picture).
template <typename T>
void padReflected(const T *src, int n, int pad, T *dst)
{
    for (int x = -pad; x < 0; ++x)
        dst[x + pad] = src[reflectIndex(x, n)];
    for (int x = 0; x < n; ++x)
        dst[x + pad] = src[x];
    for (int x = n; x < n + pad; ++x)
        dst[x + pad] = src[reflectIndex(x, n)];
}

// Stage-1 estimates (grey * 4096) of rows r0 .. r1 - 1 into e (width per
// row, owned by the caller). h holds the whole 0/1 halftone. Working rows
// are kept per thread; running out of memory throws std::bad_alloc, as
// for every function here.
void stage1Rows(const Model &model, const ScreenPlacement &placement, const uint8_t *h, int width,
                int height, int r0, int r1, int32_t *e);

// One row of stage 1 from its windows: windows[i] points at the table row
// + 1 (0: not found) of the windows whose origin lies i rows above, indexed
// by the origin's column, valid from column -3 on; fallback holds the
// Gaussian stand-in of the row (grey * 256). e[x] receives the sum over
// the 16 windows covering pixel x of their values for that pixel, with
// the stand-in for each window not found (grey * 4096). values is the
// model's table, 16 a row, row 0 all zero: at two bytes a value it is half
// the size of a table of 32-bit values, so that the rows the windows of a
// few picture rows read stay in L2.
using Stage1RowFn = void (*)(const uint16_t *values, const uint32_t *const windows[4], const int32_t *fallback,
                             int width, int32_t *e);
void stage1RowPlain(const uint16_t *values, const uint32_t *const windows[4], const int32_t *fallback, int width,
                    int32_t *e);

// One pass of the fallback Gaussian over a row: out[x] is the sum over t
// of taps[t] * rows[t][x] (count taps), with toGrey turned from the
// squared tap scale into grey * 256, rounded half up.
using FallbackRowFn = void (*)(const int32_t *taps, int count, const int32_t *const rows[], int width, bool toGrey,
                               int32_t *out);
void fallbackRowPlain(const int32_t *taps, int count, const int32_t *const rows[], int width, bool toGrey,
                      int32_t *out);

// The class of each pixel of a row from its smoothed structure tensor
// (jxx, jxy, jyy: whole numbers below 2^53) and its stage-1 estimate.
using ClassRowFn = void (*)(const Model &model, const double *jxx, const double *jxy, const double *jyy,
                            const int32_t *estimate, int width, uint16_t *classes);
void classRowPlain(const Model &model, const double *jxx, const double *jxy, const double *jyy,
                   const int32_t *estimate, int width, uint16_t *classes);

// The class of every pixel of rows y0 .. y1 - 1 from the estimate rows
// that e holds from row e0 on; they must cover rows y0 - 3 .. y1 + 2 as far
// as these lie inside the picture.
void classRows(const Model &model, const int32_t *e, int e0, int width, int height, int y0, int y1,
               uint16_t *classes);
// classRows takes the rows in strips of this many columns, whose working
// rows (about 22 doubles a column) fit in L1 beside what they read.
constexpr int TENSOR_STRIP = 128;

// The halftone rows the restoration reads: picture row q (0 <= q < height)
// lies at rows + (q % ringRows) * width. The whole picture has ringRows =
// height; a ring of the last rows read has fewer, and then a band reads
// only rows within RESTORE_HALO of its own (the reflection at the top and
// bottom edges stays within that distance too, for height > RESTORE_HALO).
struct HalftoneRows {
    const uint8_t *rows;
    int width, height, ringRows;
};
// How far from its output rows a band reads the halftone: 5 rows for the
// 11x11 window of stage 2; 3 rows of stage-1 estimate for the 5x5 estimate
// window and the smoothed tensor, each of which reads the halftone 3 rows
// down for its 4x4 windows or the fallback's radius either way. Rounded up.
constexpr int RESTORE_HALO = 8 + MAX_FALLBACK_RADIUS;

// stage1Rows on rows as HalftoneRows holds them.
void stage1RowsOf(const Model &model, const ScreenPlacement &placement, const HalftoneRows &h, int r0, int r1,
                  int32_t *e);

// Output rows a band restores: large enough that the 6 rows of halo each
// band recomputes cost little, small enough that the band's buffers stay
// in cache.
constexpr int RESTORE_BAND_ROWS = 32;

// Output rows first .. end - 1 into out (row first at out[0]), read from
// h, which must hold rows first - RESTORE_HALO .. end + RESTORE_HALO - 1 as
// far as they lie in the picture. The bytes are those restoreLearned gives
// for the same rows of the whole picture, for every thread count. Fails
// only by running out of memory (std::bad_alloc).
void restoreLearnedRows(const Cascade &cascade, const ScreenPlacement &placement, const HalftoneRows &h,
                        int first, int end, int threads, uint8_t *out);

// The working memory restoreLearnedRows takes at its peak for rows rows of
// a picture width wide on threads threads: the rows of one band that each
// thread holds at a time (about 0.9 KB a column and 150 KB for a tile of
// stage 2), whatever the height.
size_t learnedWorkingBytes(int width, int rows, int threads);

// The whole restoration: h is width x height samples 0 or 1, out receives
// width x height bytes. threads >= 1 only changes the speed. Fails only by
// running out of memory (std::bad_alloc).
void restoreLearned(const Cascade &cascade, const ScreenPlacement &placement, const uint8_t *h,
                    int width, int height, int threads, uint8_t *out);

// The row functions the vector kernels (fast/row_kernels.cpp) or the plain
// ones give, as the shared dispatch (fast/cpu_targets.h) chooses them for
// this CPU and the DESCREEN_SIMD cap; all give the same values.
Stage1RowFn bestStage1Row();
FallbackRowFn bestFallbackRow();
Stage2RowFn bestStage2Row();
Stage2GroupFn bestStage2Group();

// The weights a stage-2 row function reads: the lanes for the plain one,
// the compact ones for the vector forms.
const float *stage2Weights(const Cascade &c, Stage2RowFn fn);
const float *stage2Weights(const Cascade &c, Stage2GroupFn fn);

// The Sobel gradients of the middle row of three (each with one column of
// padding on both sides) and their products gx * gx, gx * gy, gy * gy.
void sobelRowPlain(const double *up, const double *mid, const double *down, int width, double *const products[3]);
// out[x] = r0 + 4 r1 + 6 r2 + 4 r3 + r4 at x, summed from the left.
void binomialRowPlain(const double *const rows[5], int width, double *out);

// The row functions of the classes, in one form.
struct TensorKernels {
    void (*sobel)(const double *up, const double *mid, const double *down, int width, double *const products[3]);
    void (*binomial)(const double *const rows[5], int width, double *out);
    ClassRowFn classes;
};
TensorKernels bestTensorKernels();

// The instruction set the row functions above come from now ("AVX2",
// "SSE4", ... as Highway names it, or "plain"), for tests and benchmarks.
const char *rowKernelTarget();
