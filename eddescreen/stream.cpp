// The row window and the streaming loop.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "parallel.h"

void read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 6;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was; bring_in_row has
    // put the previous image row there, so a truncated input repeats its
    // last row.
    size_t ignored = fread(row + 3, 1, static_cast<size_t>(xsize), ifp);
    (void)ignored;
    // Mirror about the edge pixel without repeating it: columns -1, -2, -3
    // hold columns 1, 2, 3, and likewise on the right.
    row[2] = row[4];
    row[1] = row[5];
    row[0] = row[6];
    row[xsize + 5] = row[xsize - 1];
    row[xsize + 4] = row[xsize];
    row[xsize + 3] = row[xsize + 1];
}

void start_window(FILE *ifp, pixel *window, int16_t xsize)
{
    int xpadsize = xsize + 6;
    for (int k = 3; k < 7; k++)
        read_window_row(ifp, window, xsize, k);
    // Rows -1, -2, -3 are image rows 1, 2, 3.
    memcpy(window + 2 * xpadsize, window + 4 * xpadsize, xpadsize);
    memcpy(window + 1 * xpadsize, window + 5 * xpadsize, xpadsize);
    memcpy(window + 0 * xpadsize, window + 6 * xpadsize, xpadsize);
}

void bring_in_row(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int q, int k)
{
    int xpadsize = xsize + 6;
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
    size_t xpadsize = static_cast<size_t>(xsize) + 6;
    return (static_cast<size_t>(blockRows) + 6) * xpadsize +
           static_cast<size_t>(blockRows) * static_cast<size_t>(xsize);
}

size_t stream_window_bytes(int16_t xsize, int16_t ysize)
{
    return block_window_bytes(xsize, stream_block_rows(xsize, ysize));
}

void stream_blocks(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                   int blockRows, int threads)
{
    int xpadsize = xsize + 6;
    pixel *out = window + static_cast<size_t>(blockRows + 6) * xpadsize;
    start_window(ifp, window, xsize);
    int filled = 7;  // window rows that hold image rows already
    for (int r0 = 0; r0 < ysize; r0 += blockRows) {
        int rows = blockRows < ysize - r0 ? blockRows : ysize - r0;
        // Window row k holds image row r0 - 3 + k; output row r0 + k needs
        // window rows k to k + 6.
        for (int k = filled; k < rows + 6; k++)
            bring_in_row(ifp, window, xsize, ysize, r0 - 3 + k, k);
        runBands(rows, threads, [&](int k) {
            filter_row(window + static_cast<size_t>(k) * xpadsize, xpadsize, xsize,
                       out + static_cast<size_t>(k) * xsize);
        });
        size_t ignored = fwrite(out, 1, static_cast<size_t>(rows) * xsize, ofp);
        (void)ignored;  // a failed write shows in the stream's error flag
        // The next block's rows r - 3 to r + 2 are this block's last six.
        memmove(window, window + static_cast<size_t>(rows) * xpadsize,
                6 * static_cast<size_t>(xpadsize));
        filled = 6;
    }
}

void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window,
                             int threads)
{
    stream_blocks(ifp, ofp, xsize, ysize, window, stream_block_rows(xsize, ysize), threads);
}
