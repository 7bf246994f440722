// The row window and the streaming loop.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "parallel.h"

// Mirror about the edge pixel without repeating it: columns -1, -2, -3
// hold columns 1, 2, 3, and likewise on the right.
static void mirror_columns(pixel *row, int16_t xsize)
{
    pixel *first = row + WINDOW_BORDER;
    pixel *last = first + xsize - 1;
    for (int j = 1; j <= WINDOW_BORDER; j++) {
        first[-j] = first[j];
        last[j] = last[-j];
    }
}

size_t read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was.
    size_t delivered = fread(row + WINDOW_BORDER, 1, static_cast<size_t>(xsize), ifp);
    mirror_columns(row, xsize);
    return delivered;
}

void start_window(FILE *ifp, pixel *window, int16_t xsize)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    for (int k = WINDOW_BORDER; k <= 2 * WINDOW_BORDER; k++)
        read_window_row(ifp, window, xsize, k);
    // Rows -1, -2, -3 are image rows 1, 2, 3.
    for (int j = 1; j <= WINDOW_BORDER; j++)
        memcpy(window + (WINDOW_BORDER - j) * xpadsize, window + (WINDOW_BORDER + j) * xpadsize,
               xpadsize);
}

void bring_in_row(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int q, int k)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    pixel *row = window + k * xpadsize;
    if (q < ysize) {
        // What a short read does not deliver must be the previous image
        // row's bytes, as in a window that moves up one row at a time and
        // keeps its last row; the borders then mirror the row as it stands.
        size_t delivered = read_window_row(ifp, window, xsize, k);
        if (delivered < static_cast<size_t>(xsize)) {
            size_t from = WINDOW_BORDER + delivered;
            memcpy(row + from, row - xpadsize + from, static_cast<size_t>(xsize) - delivered);
            mirror_columns(row, xsize);
        }
    } else {
        // Below the last row: image row ysize - 1 + j is row ysize - 1 - j,
        // which stands 2 * j rows higher in the window.
        memcpy(row, row - 2 * (q - ysize + 1) * xpadsize, xpadsize);
    }
}

int stream_block_rows(int16_t xsize, int16_t ysize, int threads)
{
    long pixels = BLOCK_PIXELS_PER_THREAD * (threads > 1 ? threads : 1);
    if (pixels > MAX_BLOCK_PIXELS)
        pixels = MAX_BLOCK_PIXELS;
    int rows = static_cast<int>(pixels / xsize);
    return rows < ysize ? rows : ysize;
}

// One of the window's two halves: the block's window rows, then its output.
static size_t half_window_bytes(int16_t xsize, int blockRows)
{
    size_t xpadsize = static_cast<size_t>(xsize) + 2 * WINDOW_BORDER;
    return (static_cast<size_t>(blockRows) + 2 * WINDOW_BORDER) * xpadsize +
           static_cast<size_t>(blockRows) * static_cast<size_t>(xsize);
}

size_t block_window_bytes(int16_t xsize, int blockRows)
{
    return 2 * half_window_bytes(xsize, blockRows);
}

size_t stream_window_bytes(int16_t xsize, int16_t ysize, int threads)
{
    return block_window_bytes(xsize, stream_block_rows(xsize, ysize, threads));
}

// Brings image rows r0 - 3 + k into window rows k from filled up to the last
// one that rows output rows from r0 need.
static void fill_block(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int r0, int rows,
                       int filled)
{
    for (int k = filled; k < rows + 2 * WINDOW_BORDER; k++)
        bring_in_row(ifp, window, xsize, ysize, r0 - WINDOW_BORDER + k, k);
}

void stream_blocks(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                   int blockRows, int threads)
{
    const int reach = 2 * WINDOW_BORDER;  // window rows an output row needs beyond its own
    const size_t xpadsize = static_cast<size_t>(xsize) + reach;
    // Two halves, used in turn: while one block is filtered from one half,
    // the other half takes the next block's rows and gives the previous
    // block's output to the file.
    pixel *win[2] = {window, window + half_window_bytes(xsize, blockRows)};
    pixel *out[2] = {win[0] + (blockRows + reach) * xpadsize, win[1] + (blockRows + reach) * xpadsize};
    auto rowsFrom = [&](int r0) { return blockRows < ysize - r0 ? blockRows : ysize - r0; };
    auto write = [&](const pixel *bytes, int rows) {
        size_t ignored = fwrite(bytes, 1, static_cast<size_t>(rows) * xsize, ofp);
        (void)ignored;  // a failed write shows in the stream's error flag
    };

    start_window(ifp, win[0], xsize);
    fill_block(ifp, win[0], xsize, ysize, 0, rowsFrom(0), reach + 1);
    int half = 0;
    for (int r0 = 0; r0 < ysize; r0 += blockRows, half ^= 1) {
        int rows = rowsFrom(r0);
        int next = r0 + rows;
        // Band 0 is the input and output, handed out first so that it runs
        // while the other bands filter the block's rows.
        runBands(rows + 1, threads, [&](int band) {
            if (band > 0) {
                int k = band - 1;
                filter_row(win[half] + k * xpadsize, static_cast<int>(xpadsize), xsize,
                           out[half] + static_cast<size_t>(k) * xsize);
                return;
            }
            if (r0 > 0)
                write(out[half ^ 1], blockRows);
            if (next < ysize) {
                // The six rows around the next block's first one (three
                // above it, itself and two below) are this block's last six.
                memcpy(win[half ^ 1], win[half] + rows * xpadsize, reach * xpadsize);
                fill_block(ifp, win[half ^ 1], xsize, ysize, next, rowsFrom(next), reach);
            }
        });
        if (next >= ysize)
            write(out[half], rows);
    }
}

void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                             int threads)
{
    stream_blocks(ifp, ofp, xsize, ysize, window, stream_block_rows(xsize, ysize, threads),
                  threads);
}
