// Inverse halftoning of a whole byte image held in memory.
#pragma once

#include <cstddef>

// Halftoning types.
enum {
    ERROR_DIFFUSION = 1,
    DISPERSED_DITHER = 2,
    CLUSTERED_DITHER = 3
};

// The smallest number of rows and of columns the filter chains can take.
constexpr int MIN_IMAGE_SIZE = 5;

// Turns the halftone into a continuous-tone estimate written to
// outputByteImage (numRows x numColumns bytes, row-major). Returns the
// elapsed whole seconds (exactly 0.0 with timingFlag 0), or a negative code:
//   -1.0 a working matrix could not be obtained,
//   -2.0 halftoningType is not 1, 2 or 3,
//   -3.0 the image has fewer than MIN_IMAGE_SIZE rows or columns.
// On a negative result outputByteImage is left untouched.
double inverseHalftone(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                       int numRows, int numColumns, int gain, int threshold, int timingFlag,
                       int halftoningType);

// Bytes of working memory that inverseHalftone obtains for an image of
// numRows x numColumns: at its peak seven float matrices (six held through
// the run, one more inside a filter stage), row pointers included. 0 for a
// size it refuses before obtaining anything (below MIN_IMAGE_SIZE);
// SIZE_MAX, meaning "does not fit", when the count overflows size_t.
// Callers add it to their own needs to judge whether a run can be served.
std::size_t inverseHalftoneWorkingBytes(int numRows, int numColumns);

// Separable 9x9 low-pass of s into st (see inverse_halftone_internal.h).
// Returns st, or null without touching st when m or n is below 5.
float **separable9x9FIRGreyImage(int m, int n, float **s, float **st, const int *h, float norm);

// 5x5 median of x into x1 with edge reflection. Returns x1, or null without
// touching x1 when m or n is below 3.
float **median5x5GreyImage(int m, int n, float **x, float **x1);
