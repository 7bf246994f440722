// eddescreen: streaming inverse halftoning of error-diffused halftones.
//
// The input (raw bytes, or any form the input layer reads: PGM, PBM, PAM,
// PNG, TIFF) is streamed through edfilter's filter (edfilter.h).
//
// This header is the program's frame: the command line, the files and the
// record of one run. The program hands the filter the input's rows and
// takes the output's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "edfilter.h"
#include "file_output.h"

struct ImageInput;
struct ImageOutput;

// The open files and the image size of one run.
struct filedata {
    FILE *ifp;      // the current page's rows as bytes, while it is streamed
    FILE *ofp;      // result: result.stream, or null before it is opened
    OutputFile result;  // the output, put in place of any previous one when the run completes
    bool streaming;     // a page has begun: a failure from here on leaves the previous output
    bool rowsLost;      // a row placed in the output file did not reach it
    int16_t xsize;  // columns
    int16_t ysize;  // rows
    ImageInput *input;    // the halftone, opened by name or "-"
    ImageOutput *output;  // the writer of a PNG or TIFF result, else null
};

// Columns and rows of a raw image whose size the command line leaves out.
constexpr int DEFAULT_SIZE = 512;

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

// Ends a run that failed after the record was made: closes the streams that
// are open, frees the record and exits with status 255.
[[noreturn]] void end_run(filedata *fd);
