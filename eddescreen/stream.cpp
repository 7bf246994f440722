// The row window and the streaming loop.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "parallel.h"

void read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was; bring_in_row has
    // put the previous image row there, so a truncated input repeats its
    // last row.
    size_t ignored = fread(row + WINDOW_BORDER, 1, static_cast<size_t>(xsize), ifp);
    (void)ignored;
    // Mirror about the edge pixel without repeating it: columns -1, -2, -3
    // hold columns 1, 2, 3, and likewise on the right.
    pixel *first = row + WINDOW_BORDER;
    pixel *last = first + xsize - 1;
    for (int j = 1; j <= WINDOW_BORDER; j++) {
        first[-j] = first[j];
        last[j] = last[-j];
    }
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
        // keeps its last row.
        memcpy(row, row - xpadsize, xpadsize);
        read_window_row(ifp, window, xsize, k);
    } else {
        // Below the last row: image row ysize - 1 + j is row ysize - 1 - j,
        // which stands 2 * j rows higher in the window.
        memcpy(row, row - 2 * (q - ysize + 1) * xpadsize, xpadsize);
    }
}

int stream_block_rows(int16_t xsize, int16_t ysize)
{
    int rows = static_cast<int>(BLOCK_PIXELS / xsize);
    return rows < ysize ? rows : ysize;
}

size_t block_window_bytes(int16_t xsize, int blockRows)
{
    size_t xpadsize = static_cast<size_t>(xsize) + 2 * WINDOW_BORDER;
    return (static_cast<size_t>(blockRows) + 2 * WINDOW_BORDER) * xpadsize +
           static_cast<size_t>(blockRows) * static_cast<size_t>(xsize);
}

size_t stream_window_bytes(int16_t xsize, int16_t ysize)
{
    return block_window_bytes(xsize, stream_block_rows(xsize, ysize));
}

void stream_blocks(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                   int blockRows, int threads)
{
    const int reach = 2 * WINDOW_BORDER;  // window rows an output row needs beyond its own
    int xpadsize = xsize + reach;
    pixel *out = window + static_cast<size_t>(blockRows + reach) * xpadsize;
    start_window(ifp, window, xsize);
    int filled = reach + 1;  // window rows that hold image rows already
    for (int r0 = 0; r0 < ysize; r0 += blockRows) {
        int rows = blockRows < ysize - r0 ? blockRows : ysize - r0;
        // Window row k holds image row r0 - 3 + k; output row r0 + k needs
        // window rows k to k + 6.
        for (int k = filled; k < rows + reach; k++)
            bring_in_row(ifp, window, xsize, ysize, r0 - WINDOW_BORDER + k, k);
        runBands(rows, threads, [&](int k) {
            filter_row(window + static_cast<size_t>(k) * xpadsize, xpadsize, xsize,
                       out + static_cast<size_t>(k) * xsize);
        });
        size_t ignored = fwrite(out, 1, static_cast<size_t>(rows) * xsize, ofp);
        (void)ignored;  // a failed write shows in the stream's error flag
        // The six rows around the next block's first one (three above it,
        // itself and two below) are this block's last six.
        memmove(window, window + static_cast<size_t>(rows) * xpadsize,
                reach * static_cast<size_t>(xpadsize));
        filled = reach;
    }
}

void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                             int threads)
{
    stream_blocks(ifp, ofp, xsize, ysize, window, stream_block_rows(xsize, ysize), threads);
}
