// The row window and the streaming loop.
#include <cstdlib>
#include <cstring>

#include "eddescreen.h"
#include "eddescreen_internal.h"

void read_window_row(FILE *ifp, pixel *window, int16_t xsize, int k)
{
    int xpadsize = xsize + 6;
    pixel *row = window + k * xpadsize;
    // A short read leaves the rest of the row as it was; that is the
    // previous image row once the window has moved, so a truncated input
    // repeats its last row.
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

void advance_window(FILE *ifp, pixel *window, int16_t xsize, int16_t ysize, int r)
{
    int xpadsize = xsize + 6;
    memmove(window, window + xpadsize, 6 * static_cast<size_t>(xpadsize));
    if (r < ysize - 4) {
        read_window_row(ifp, window, xsize, 6);
    } else if (r < ysize - 1) {
        // Below the last row: image row ysize - 1 + j is row ysize - 1 - j,
        // which now stands in window row 2 * (ysize - r - 2).
        int k = 2 * (ysize - r - 2);
        memcpy(window + 6 * xpadsize, window + k * xpadsize, xpadsize);
    }
}

void stream_inverse_halftone(FILE *ifp, FILE *ofp, int16_t xsize, int16_t ysize, pixel *window)
{
    int xpadsize = xsize + 6;
    start_window(ifp, window, xsize);
    for (int r = 0; r < ysize; r++) {
        // The block patterns slide along the row: moving one column right
        // drops bit 0 and brings position c + 6 in as bit 6. This gives
        // filter_pixel's result while looking at 7 new bytes, not 49.
        unsigned patterns[7];
        for (int i = 0; i < 7; i++)
            patterns[i] = row_pattern(window + i * xpadsize) << 1 & 0x7f;
        for (int c = 0; c < xsize; c++) {
            for (int i = 0; i < 7; i++)
                patterns[i] = patterns[i] >> 1 |
                              static_cast<unsigned>(window[i * xpadsize + c + 6] != 0) << 6;
            putc(filter_patterns(patterns), ofp);
        }
        advance_window(ifp, window, xsize, ysize, r);
    }
}
