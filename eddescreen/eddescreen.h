// eddescreen: streaming inverse halftoning of error-diffused halftones.
//
// The input (raw bytes, or any form the input layer reads: PGM, PBM, PAM,
// PNG, TIFF) is streamed in blocks of rows into a window that holds each
// block with the three rows on either side of it, borders mirrored; every
// output pixel is computed from its 7x7 neighbourhood by a
// gradient-adaptive separable low-pass filter, the blocks filtered by a
// team of threads and written in order as each is done.
//
// This header is the program's frame: the command line, the files, the
// record of one run and the streaming loop it calls. The filter's steps
// and plain forms are in eddescreen_internal.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "file_output.h"

using pixel = unsigned char;  // one halftone or output sample

struct ImageInput;
struct ImageOutput;

// The open files and the image size of one run.
struct filedata {
    FILE *ifp;      // the current page's rows as bytes, while it is streamed
    FILE *ofp;      // result: result.stream, or null before it is opened
    OutputFile result;  // the output, put in place of any previous one when the run completes
    bool streaming;     // a page has begun: a failure from here on leaves the previous output
    int16_t xsize;  // columns
    int16_t ysize;  // rows
    ImageInput *input;    // the halftone, opened by name or "-"
    ImageOutput *output;  // the writer of a PNG or TIFF result, else null
};

// Columns and rows of a raw image whose size the command line leaves out.
constexpr int DEFAULT_SIZE = 512;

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

// Number of successful allocate_array calls so far; the allocation failure
// message names it, telling which allocation ran out of memory.
extern int count;

// size bytes from the heap. On failure prints a message with count and
// exits with status 255; never returns null.
void *allocate_array(size_t size);

// The same for size bytes that are all zero. Fresh pages from the system
// are zero already, so a large block is not written here: its pages are
// first touched by the threads that fill them, not all by this one.
void *allocate_cleared_array(size_t size);

// Reads a decimal number the way atoi does (leading blanks, optional sign,
// digits up to the first other character; none gives 0) and keeps it
// modulo 65536 as a signed 16-bit value.
int16_t parse_size(const char *text);

// --help, -h and --version as the only argument: prints the help or the
// version on standard output and returns true, with *status 0 (255 when
// standard output cannot take the text). Any other command line: false.
bool answered_information_request(int argc, char **argv, int *status);

// The command line: allocates the record, opens the input and the output
// ("-" for either is the standard stream), reads the optional sizes.
// Prints a message and exits with status 255 on any failure.
filedata *process_args(int argc, char **argv);

// The whole run; returns the exit status of a run that completes (0) and
// exits with 255 on failure.
int eddescreen_main(int argc, char **argv);

// Bytes of the window stream_inverse_halftone needs for an image of this
// size run on threads threads: blocks of rows with their neighbours and
// their output rows. It grows with the width and the block (whose size
// follows the thread count, up to a limit), never with the height.
size_t stream_window_bytes(int16_t xsize, int16_t ysize, int threads);

// Reads xsize x ysize pixels from ifp and writes as many output bytes to
// ofp, in order, a block of rows at a time, each block filtered on up to
// threads threads (workerThreadCount() is what the program uses); the
// bytes are the same for every thread count. window has room for
// stream_window_bytes(xsize, ysize, threads) bytes and is cleared by the
// caller (an input shorter than four rows leaves some of it unread). Needs
// 4 <= xsize <= 32761 and ysize >= 4. Read and write failures are not
// reported here: a short input repeats its last row, and a failed write
// leaves the error flag of ofp set. Closes nothing, frees nothing.
void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                             int threads);
