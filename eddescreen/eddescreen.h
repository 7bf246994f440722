// eddescreen: streaming inverse halftoning of error-diffused halftones.
//
// The input (a raw byte image or a binary PGM) is read one row at a time
// into a window of seven rows with mirrored borders; every output pixel is
// computed from its 7x7 neighbourhood by a gradient-adaptive separable
// low-pass filter and written at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using pixel = unsigned char;  // one halftone or output sample
using filt = int8_t;          // a gradient mask coefficient
using fout = int16_t;         // a masked sum

// The open files and the image size of one run.
struct filedata {
    FILE *ifp;      // halftone, open for reading bytes
    FILE *ofp;      // result, created or truncated
    int16_t xsize;  // columns
    int16_t ysize;  // rows
};

// Sizes the row window can take: three mirrored columns and rows on each
// side need three image columns and rows beside the edge one, and the
// padded row length xsize + 6 must fit a signed 16-bit value.
constexpr int MIN_SIZE = 4;
constexpr int MAX_XSIZE = 32761;
constexpr int MAX_YSIZE = 32767;

// Number of successful allocate_array calls so far; the allocation failure
// message names it, telling which allocation ran out of memory.
extern int count;

// size bytes from the heap. On failure prints a message with count and
// exits with status 255; never returns null.
void *allocate_array(size_t size);

// Reads a decimal number the way atoi does (leading blanks, optional sign,
// digits up to the first other character; none gives 0) and keeps it
// modulo 65536 as a signed 16-bit value.
int16_t parse_size(const char *text);

// The command line: allocates the record, opens the input and creates the
// output, reads the optional sizes. Prints a message and exits with status
// 255 on any failure.
filedata *process_args(int argc, char **argv);

// The whole run; returns the exit status of a run that completes (0) and
// exits with 255 on failure.
int eddescreen_main(int argc, char **argv);

// ---- The pixel filter, in the steps it takes ----

// The four gradient masks (row 0 at the top): the x masks weigh the left
// side positively, the y masks the top. f2x, f2y apply to the inner 5x5.
extern const filt f2x[5][5];
extern const filt f2y[5][5];
extern const filt f3x[7][7];
extern const filt f3y[7][7];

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

// Reads xsize x ysize pixels from ifp and writes as many output bytes to
// ofp. window has room for 7 * (xsize + 6) bytes. Needs 4 <= xsize <= 32761
// and ysize >= 4.
void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window);
