// Steps of eddescreen's pixel filter and row window, declared here so that
// the tests and the benchmarks can reach them one by one: the plain forms
// (the yardstick), the fast form the loop runs, and the window's moves.
#pragma once

#include <cstdint>
#include <cstdio>

#include "eddescreen.h"

using filt = int8_t;   // a gradient mask coefficient
using fout = int16_t; // a masked sum

// Ends a run that failed after the record was made: closes the streams that
// are open, frees the record and exits with status 255.
[[noreturn]] void end_run(filedata *fd);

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

// Output byte for the pixel at window row 3, position c + 3.
pixel filter_pixel(const pixel *window, int xpadsize, int c);

// The same result computed straight from the masks, pixel by pixel: the
// yardstick the faster filter_pixel is tested against.
pixel filter_pixel_plain(const pixel *window, int xpadsize, int c);

// From the masked sums on, both forms of the filter share the steps up to
// the taps.
struct filter_shape {
    float cx2, cy2;
    int32_t fx[7], fy[7];
};

filter_shape shape_from_sums(masked_sums t);

// ---- The fast form: block rows as 7-bit patterns ----

// Bit j of the pattern is set when position j of the 7-byte row is set.
unsigned row_pattern(const pixel *row);

// Output byte of the block whose rows have the given patterns, row 0 first;
// equal to filter_pixel_plain on the same block.
pixel filter_patterns(const unsigned patterns[7]);

// ---- The row window and the streaming loop ----

// Reads one image row into window row k and mirrors its three border
// columns on each side.
void read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k);

// Initial fill: image rows 0 to 3 into window rows 3 to 6, then the rows
// above the image mirrored into window rows 0 to 2.
void start_window(FILE *ifp, pixel *window, int16_t xsize);

// After output row r: moves the window up one row and brings in image row
// r + 4, read from the input or mirrored about the last row.
void advance_window(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int r);
