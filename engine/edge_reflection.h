// Edge reflection shared by the low-pass filters and the grey medians:
// reflection about the edge sample, which is not repeated: -1 reads 1
// and N reads N - 2. Applied once, so it needs the window radius to be below
// the image size. Offsets below the centre can only leave the image at the
// low edge and offsets above it only at the high edge.
#pragma once

inline int reflectLow(int q)
{
    return q < 0 ? -q : q;
}

inline int reflectHigh(int q, int last)
{
    return q > last ? 2 * last - q : q;
}
