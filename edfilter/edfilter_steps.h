// Steps of the error-diffusion filter and its row window, declared here so that
// the tests and the benchmarks can reach them one by one: the plain forms
// (the yardstick), the fast form the loop runs, and the window's moves.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "edfilter.h"

// The fixed-point filter taps' 1.0, and the middle tap, which is always 4.
constexpr int FIXED_ONE = 1024;
constexpr int32_t CENTRE_TAP = 4 * FIXED_ONE;

using filt = int8_t;   // a gradient mask coefficient
using fout = int16_t; // a masked sum

// ---- The pixel filter, in the steps it takes ----

// The four gradient masks (row 0 at the top): the x masks weigh the left
// side positively, the y masks the top. f2x, f2y apply to the inner 5x5.
// Defined here so that the fast form can build its tables from them while
// compiling.
inline constexpr filt f2x[5][5] = {
    {19, 32, 0, -32, -19},
    {55, 92, 0, -92, -55},
    {72, 120, 0, -120, -72},
    {55, 92, 0, -92, -55},
    {19, 32, 0, -32, -19},
};

// The bottom row's middle entry is -71, so this mask sums to 1.
inline constexpr filt f2y[5][5] = {
    {19, 55, 72, 55, 19},
    {32, 92, 120, 92, 32},
    {0, 0, 0, 0, 0},
    {-32, -92, -120, -92, -32},
    {-19, -55, -71, -55, -19},
};

inline constexpr filt f3x[7][7] = {
    {12, 27, 25, 0, -25, -27, -12},
    {30, 68, 64, 0, -64, -68, -30},
    {45, 103, 96, 0, -96, -103, -45},
    {54, 124, 114, 0, -114, -124, -54},
    {45, 103, 96, 0, -96, -103, -45},
    {30, 68, 64, 0, -64, -68, -30},
    {12, 27, 25, 0, -25, -27, -12},
};

inline constexpr filt f3y[7][7] = {
    {12, 30, 45, 54, 45, 30, 12},
    {27, 68, 103, 124, 103, 68, 27},
    {25, 64, 96, 114, 96, 64, 25},
    {0, 0, 0, 0, 0, 0, 0},
    {-25, -64, -96, -114, -96, -64, -25},
    {-27, -68, -103, -124, -103, -68, -27},
    {-12, -30, -45, -54, -45, -30, -12},
};

// 2^-32 and 255 * 2^-24, both exact in single precision.
constexpr float filtscale = 0x1p-32f;
constexpr float filtscale2 = 255.0f * 0x1p-24f;

struct masked_sums {
    fout t2x, t2y;  // inner 5x5 masks
    fout t3x, t3y;  // whole 7x7 masks
};

// The 7x7 block of column c: rows 0 to 6 of the window, positions c to c+6.
// A pixel counts as set when its byte is non-zero.
masked_sums masked_sums_plain(const pixel *window, int xpadsize, int c);

// Gradient measure of one direction: ((t2 * t3) * t3) * filtscale in
// single precision. Its sign carries no meaning.
float gradient_measure(fout t2, fout t3);

// Shape parameter of the 7-tap filter from a gradient measure: 3.33 on
// flat ground, falling towards 1.95 as |measure| grows.
float filter_parameter(float measure);

// The second shape parameter, a cubic of the first.
float second_parameter(float c1);

// Fixed-point taps (1024 = 1.0) of the symmetric 7-tap filter.
void filter_taps(float c1, float c2, int32_t taps[7]);

// The 32-bit fixed-point filter sum over the set pixels of the block.
int32_t filter_sum_plain(const pixel *window, int xpadsize, int c, const int32_t fx[7],
                         const int32_t fy[7]);

// Normalises a filter sum to 0..255 and rounds it to the output byte.
pixel normalise_output(int32_t out, float cx2, float cy2);

// Output byte for the pixel at window row 3, position c + 3, computed
// straight from the masks: the yardstick every faster form is tested
// against.
pixel filter_pixel_plain(const pixel *window, int xpadsize, int c);

// The same byte through the fast form (filter_row on one pixel).
pixel filter_pixel(const pixel *window, int xpadsize, int c);

// ---- Whole rows: the plain form and the fast form ----

// out[c] for c in [0, xsize): the output bytes of the blocks whose top-left
// pixels are window[c], with rows xpadsize bytes apart. Reads positions 0
// to xsize + 5 of rows 0 to 6 and nothing else.
void filter_row_plain(const pixel *window, int xpadsize, int xsize, pixel *out);

// The same bytes as filter_row_plain, computed several pixels at a time
// with the widest vectors the CPU offers. Safe to call from several threads
// at once.
void filter_row(const pixel *window, int xpadsize, int xsize, pixel *out);

// The fast form's shape steps alone, for n pairs of masked sums of one
// direction: c1 the parameter, c2 the second parameter and taps 0 to 2 as
// filter_parameter(gradient_measure(t2, t3)), second_parameter and
// filter_taps give them. Lets the tests run every possible pair of sums.
void filter_shapes(const fout *t2, const fout *t3, int n, float *c1, float *c2,
                   int32_t (*taps)[3]);

// The instruction sets filter_row is built for that this CPU can run, as
// Highway target bits, best first; the last is the baseline form.
std::vector<int64_t> filter_row_targets();

// Makes filter_row and filter_shapes run the given one of filter_row_targets() from now on,
// so that tests and benchmarks can reach every one; any other value (0,
// say) brings back the best. It caps every family of kernels
// (useSimdTarget in fast/cpu_targets.h). Not to be called while filter_row runs.
void use_filter_target(int64_t target);

// The target filter_row runs now, and the name of a target.
int64_t filter_target_in_use();
const char *filter_target_name(int64_t target);

// ---- The row window and the streaming loop ----

// Reads one image row into window row k and mirrors its three border
// columns on each side. Returns the bytes the read delivered; the rest of
// the row keeps what it held.
size_t read_window_row(const RowSource &in, pixel *window, int16_t xsize, int k);

// Initial fill: image rows 0 to 3 into window rows 3 to 6, then the rows
// above the image mirrored into window rows 0 to 2.
void start_window(const RowSource &in, pixel *window, int16_t xsize);

// Window row k takes image row q: read from the input when q < ysize (a
// short read repeating the row above, window row k - 1, which holds image
// row q - 1), else mirrored about the last row from the row above that
// holds it. k >= 1, and k >= 2 * (q - ysize + 1) when q >= ysize.
void bring_in_row(const RowSource &in, pixel *window, int16_t xsize, int16_t ysize, int q, int k);

// Rows of a block are filtered a piece at a time, each piece by one
// thread: about 32 Kpx, a third of a millisecond, so that the threads
// finish a block together and taking a piece costs little beside it.
constexpr long FILTER_PIECE_PIXELS = 1L << 15;

// The window holds this many blocks, taken in turn: while one is read and
// another written, the other two have rows to filter, and a thread held
// up reading or writing one block does not stop the rest.
constexpr int WINDOW_SLOTS = 4;

// Output pixels of a block: at least 256 Kpx (64 rows of 4096), and one
// piece per thread. The first block is read before anything can be
// filtered and the last is written after everything else, so blocks are
// kept small; with the team of threads living as long as the process, a
// block boundary costs a few microseconds. A one-thread block's rows stay
// within a core's second-level cache.
constexpr long MIN_BLOCK_PIXELS = 1L << 18;

// The most a block holds whatever the thread count: 1 Mpx (from 32
// threads on), so the window stays below 9 MiB. At the widest row
// (32761) a block has 32 rows.
constexpr long MAX_BLOCK_PIXELS = 1L << 20;

// Rows of a block for a run on threads threads: threads pieces, at least
// MIN_BLOCK_PIXELS, at most MAX_BLOCK_PIXELS, over xsize; at most ysize.
int stream_block_rows(int16_t xsize, int16_t ysize, int threads);

// Bytes of a window for blocks of blockRows rows: WINDOW_SLOTS slots, each
// blockRows + 6 rows of xsize + 6 bytes, then blockRows output rows of
// xsize bytes.
size_t block_window_bytes(int16_t xsize, int blockRows);

// Brings image rows r0 - 3 + k into window rows k with bring_in_row, for
// k from filled up to the last one that rows output rows from r0 need.
void fill_block(const RowSource &in, pixel *window, int16_t xsize, int16_t ysize, int r0, int rows,
                int filled);

// stream_inverse_halftone with blocks of blockRows rows (the window has
// room for block_window_bytes(xsize, blockRows) bytes). The slots take the
// blocks in turn, and threads threads (this one among them) share the
// work: reading a block into its slot once the block WINDOW_SLOTS before
// it is filtered, filtering its rows a piece at a time once that block is
// written, and writing it once it is filtered, the blocks read and written
// one at a time in order (on one thread, block n + 1 is read before block
// n is written, and no sooner). The bytes written, and the bytes read, are
// the same as a window moving one row at a time gives.
void stream_blocks(const RowSource &in, const RowSink &out, int16_t xsize, int16_t ysize, pixel *window,
                   int blockRows, int threads);
