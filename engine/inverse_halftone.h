// Inverse halftoning of a whole byte image held in memory.
//
// The chain runs as a stream of rows: besides the two byte images it needs
// about 1 MiB a thread, whatever the size or type.
#pragma once

#include <cstddef>

#include "matrix_utils.h"

// Halftoning types.
enum {
    ERROR_DIFFUSION = 1,
    DISPERSED_DITHER = 2,
    CLUSTERED_DITHER = 3
};

// The smallest number of rows and of columns the filter chains can take.
constexpr int MIN_IMAGE_SIZE = 5;

// Whoever takes the output rows as they become final (a writer that puts
// them in the file while the other rows are still being computed) in
// place of an output image. take is called from the thread that computed
// rows [first, end), which may be any worker, at the same time as for
// other rows, with the rows' bytes (end - first whole rows, valid only
// during the call); it returns whether it took them. Rows not taken are
// offered again together with the rows after them, and an offer with must
// set has to be taken, so every row is taken once, in increasing order
// within each band.
struct FinishedRows {
    bool (*take)(void *context, int first, int end, const unsigned char *rows, bool must);
    void *context;
};

// Turns the halftone into a continuous-tone estimate written to
// outputByteImage (numRows x numColumns bytes, row-major), both owned by
// the caller. The rows are split over workerThreadCount() threads; the
// bytes are the same for every thread count. Returns the elapsed whole
// seconds (exactly 0.0 with timingFlag 0), or a negative code:
//   -2.0 halftoningType is not 1, 2 or 3 (checked before anything is
//        obtained or read),
//   -3.0 the image has fewer than MIN_IMAGE_SIZE rows or columns,
//   ENGINE_NO_MATRIX_ROWS, ENGINE_NO_MATRIX_SAMPLES: a working matrix
//        could not be obtained (engineMatrixFailure tells the programs'
//        status and message).
// -1.0 is never returned; callers may still test for it, as the front end
// does. On a negative result outputByteImage is left untouched. finished,
// when not null, is offered every output row once it is final, and
// outputByteImage is not written (it may be null); its working memory
// then adds about 1 MiB a thread, at most one output image in all.
double inverseHalftone(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                       int numRows, int numColumns, int gain, int threshold, int timingFlag,
                       int halftoningType, const FinishedRows *finished = nullptr);

// inverseHalftone's results when the row pointers or the samples of a
// working matrix cannot be had.
constexpr double ENGINE_NO_MATRIX_ROWS = -4.0;
constexpr double ENGINE_NO_MATRIX_SAMPLES = -5.0;

// The allocation failure behind such a result, or null for any other.
const MatrixFailure *engineMatrixFailure(double result);

// The same on the given number of threads (at least 1) instead of
// workerThreadCount(): the bytes are the same.
double inverseHalftoneOnThreads(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                                int numRows, int numColumns, int gain, int threshold, int timingFlag,
                                int halftoningType, int threads, const FinishedRows *finished = nullptr);

// Bytes of working memory that inverseHalftone obtains for an image of
// numRows x numColumns on the threads it would use now: the rows each band
// of the stream keeps (about 60 rows of at most a strip's width), beyond
// the two byte images. 0 for a size it refuses before obtaining anything
// (below MIN_IMAGE_SIZE); SIZE_MAX, meaning "does not fit", when the count
// overflows size_t. Callers add it to their own needs to judge whether a
// run can be served.
std::size_t inverseHalftoneWorkingBytes(int numRows, int numColumns);
// The same for a run by inverseHalftoneOnThreads on threads threads.
std::size_t inverseHalftoneWorkingBytesOnThreads(int numRows, int numColumns, int threads);

// Separable 9x9 low-pass of the m x n float matrix s into st (both owned by
// the caller, st distinct from s): the 9-tap table h (symmetric, integers)
// folded along each row, then along each column, the two-pass sum divided
// by norm and rounded half up, every sample as a whole-number float. Edges
// are reflected about the edge sample. Returns st, or null without touching
// st when m or n is below 5 (a single reflection would not reach back
// inside) or its working matrix cannot be had.
float **separable9x9FIRGreyImage(int m, int n, float **s, float **st, const int *h, float norm);

// 5x5 median of the m x n float matrix x into x1 (both owned by the caller,
// x1 distinct from x), edges reflected about the edge sample. It matches a
// selection of the 13th of the 25 window values bit for bit for any x
// without NaN or -0.0. Allocates nothing and cannot fail; returns x1, or
// null without touching x1 when m or n is below 3.
float **median5x5GreyImage(int m, int n, float **x, float **x1);
