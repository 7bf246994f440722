// The row window: its rows, read and mirrored, and the blocks it holds.
#include <cstdlib>
#include <cstring>

#include "edfilter.h"
#include "edfilter_steps.h"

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

size_t read_window_row(const RowSource &in, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was.
    size_t delivered = in.read(in.context, row + WINDOW_BORDER, static_cast<size_t>(xsize));
    mirror_columns(row, xsize);
    return delivered;
}

void start_window(const RowSource &in, pixel *window, int16_t xsize)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    for (int k = WINDOW_BORDER; k <= 2 * WINDOW_BORDER; k++)
        read_window_row(in, window, xsize, k);
    // Rows -1, -2, -3 are image rows 1, 2, 3.
    for (int j = 1; j <= WINDOW_BORDER; j++)
        memcpy(window + (WINDOW_BORDER - j) * xpadsize, window + (WINDOW_BORDER + j) * xpadsize,
               xpadsize);
}

void bring_in_row(const RowSource &in, pixel *window, int16_t xsize, int16_t ysize, int q, int k)
{
    int xpadsize = xsize + 2 * WINDOW_BORDER;
    pixel *row = window + k * xpadsize;
    if (q < ysize) {
        // What a short read does not deliver must be the previous image
        // row's bytes, as in a window that moves up one row at a time and
        // keeps its last row; the borders then mirror the row as it stands.
        size_t delivered = read_window_row(in, window, xsize, k);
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
    long pixels = FILTER_PIECE_PIXELS * threads;
    if (pixels < MIN_BLOCK_PIXELS)
        pixels = MIN_BLOCK_PIXELS;
    if (pixels > MAX_BLOCK_PIXELS)
        pixels = MAX_BLOCK_PIXELS;
    int rows = static_cast<int>(pixels / xsize);
    return rows < ysize ? rows : ysize;
}

// One of the window's slots: the block's window rows, then its output.
static size_t slot_bytes(int16_t xsize, int blockRows)
{
    size_t xpadsize = static_cast<size_t>(xsize) + 2 * WINDOW_BORDER;
    return (static_cast<size_t>(blockRows) + 2 * WINDOW_BORDER) * xpadsize +
           static_cast<size_t>(blockRows) * static_cast<size_t>(xsize);
}

size_t block_window_bytes(int16_t xsize, int blockRows)
{
    return WINDOW_SLOTS * slot_bytes(xsize, blockRows);
}

size_t stream_window_bytes(int16_t xsize, int16_t ysize, int threads)
{
    return block_window_bytes(xsize, stream_block_rows(xsize, ysize, threads));
}

void fill_block(const RowSource &in, pixel *window, int16_t xsize, int16_t ysize, int r0, int rows,
                int filled)
{
    for (int k = filled; k < rows + 2 * WINDOW_BORDER; k++)
        bring_in_row(in, window, xsize, ysize, r0 - WINDOW_BORDER + k, k);
}
