// The error-diffusion filter: streaming inverse halftoning of
// error-diffused halftones, rows in and rows out.
//
// The halftone is streamed in blocks of rows into a window that holds each
// block with the three rows on either side of it, borders mirrored; every
// output pixel is computed from its 7x7 neighbourhood by a
// gradient-adaptive separable low-pass filter, the blocks filtered by a
// team of threads and written in order as each is done. Rows come
// from a row source and go to a row sink, so that a file, a pipe or a
// picture in memory are streamed alike. Nothing here prints or exits: a
// failure comes back as a value. The filter's steps and plain forms are in
// edfilter_steps.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

using pixel = unsigned char;  // one halftone or output sample

// Mirrored columns on each side of a window row, and mirrored rows above
// the first and below the last image row: the 7x7 block reaches three
// pixels from its centre.
constexpr int WINDOW_BORDER = 3;

// Sizes the row window can take: the mirrored columns and rows on each
// side need as many image columns and rows beside the edge one, and the
// padded row length xsize + 2 * WINDOW_BORDER must fit a signed 16-bit
// value.
constexpr int MIN_SIZE = WINDOW_BORDER + 1;
constexpr int MAX_XSIZE = INT16_MAX - 2 * WINDOW_BORDER;
constexpr int MAX_YSIZE = INT16_MAX;
static_assert(MIN_SIZE == 4 && MAX_XSIZE == 32761 && MAX_YSIZE == 32767);

// Where the halftone's rows come from: read(context, row, bytes) puts up to
// bytes bytes of the next row into row and returns how many it delivered,
// as fread does (fewer at the end of the input or on a failure, which the
// source itself records).
struct RowSource {
    size_t (*read)(void *context, pixel *row, size_t bytes);
    void *context;
};

// Where the output rows go: write(context, rows, bytes) takes the next
// bytes output bytes, whole rows in order. A failure is the sink's to
// record; the stream goes on.
struct RowSink {
    void (*write)(void *context, const pixel *rows, size_t bytes);
    void *context;
};

// A C stream as a source or a sink: fread and fwrite, whose failures stay
// in the stream's error flag.
RowSource file_row_source(FILE *file);
RowSink file_row_sink(FILE *file);

// Why a whole restoration could not run.
enum class EdFault {
    none,
    width,   // outside MIN_SIZE to MAX_XSIZE
    height,  // outside MIN_SIZE to MAX_YSIZE
    memory,  // the window could not be had
};

// The fault of a picture of this size, or EdFault::none. Checked as int, so
// that a size beyond 16 bits does not wrap into an acceptable one.
EdFault ed_size_fault(int width, int height);

// The message for a size fault, as eddescreen prints it (no newline).
std::string ed_size_message(EdFault fault, int width, int height);

// Bytes of the window stream_inverse_halftone needs for an image of this
// size run on threads threads: blocks of rows with their neighbours and
// their output rows. It grows with the width and the block (whose size
// follows the thread count, up to a limit), never with the height.
size_t stream_window_bytes(int16_t xsize, int16_t ysize, int threads);

// Reads xsize x ysize pixels from in and writes as many output bytes to
// out, in order, a block of rows at a time, each block filtered on up to
// threads threads; the bytes are the same for every thread count. window
// has room for stream_window_bytes(xsize, ysize, threads) bytes and is
// cleared by the caller (an input shorter than four rows leaves some of it
// unread). Needs 4 <= xsize <= 32761 and ysize >= 4. A short input repeats
// its last row; read and write failures are the source's and the sink's
// to report.
void stream_inverse_halftone(const RowSource &in, const RowSink &out, int16_t xsize, int16_t ysize,
                             pixel *window, int threads);

// The whole restoration: checks the size, takes a cleared window, streams
// and frees it. Returns EdFault::none or what stopped it before a row was
// read.
EdFault restore_error_diffusion(const RowSource &in, const RowSink &out, int width, int height,
                                int threads);
