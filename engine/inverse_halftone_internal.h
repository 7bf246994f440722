// Routines of the inverse halftoning unit that only the pipeline calls,
// declared here so that the tests can reach them one by one.
#pragma once

#include <cstdint>

#include "matrix_utils.h"

// Low-pass tap tables, integers scaled by 10000 and symmetric about the
// middle entry. h1, h2, h3 serve error diffusion; hd (dispersed dither) or
// hc (clustered dither) open the dither chains, which go on with hD2, hD3.
extern const int h1[9];
extern const int h2[7];
extern const int h3[7];
extern const int hd[9];
extern const int hc[9];
extern const int hD2[9];
extern const int hD3[9];

// Every low-pass call divides by the square of the nominal tap sum 10000.
constexpr float LOW_PASS_NORM = 100000000.0f;

// Separable low-pass filters: the folded table along each row, then along
// each column, the two-pass sum divided by norm and rounded half up. The
// binary filter counts a nonzero source sample as 255 and a zero one as 0.
// Each returns dest, or null without touching dest when the image is too
// small for a single edge reflection (below 5 rows or columns for the 9x9
// filters, below 4 for the 7x7 one) or its working matrix cannot be had.
float **separable9x9FIRBinaryImage(int m, int n, float **source, float **dest, const int *filter,
                                   float norm);
float **separable7x7FIRGreyImage(int m, int n, float **source, float **dest, const int *filter,
                                 float norm);

// The k-th smallest of data[1..arrayLen] (entry 0 is never touched), found
// by partitioning in place; 1 <= k <= arrayLen is not checked.
float selectElement(std::uint32_t k, std::uint32_t arrayLen, float *data);

// 3x3 median with edge reflection. Returns x1, or null without touching x1
// when the image has fewer than 2 rows or columns.
float **median3x3GreyImage(int m, int n, float **x, float **x1);

// The binary median's majority: more than half of the 25 window samples.
// It stays 13 near the edges, where fewer samples lie inside the image.
constexpr int BINARY_MEDIAN_MAJORITY = 13;

// 5x5 median of a zero/nonzero matrix: a new matrix, owned by the caller,
// holding 1.0 where at least BINARY_MEDIAN_MAJORITY window samples inside
// the image are nonzero, else 0.0. Null for an empty size, or when the
// matrix cannot be had.
float **median5x5BinaryImage(int m, int n, float **x);

// The straightforward forms of the three medians: every window gathered
// afresh and selected (or counted) sample by sample. They are the yardstick
// the fast forms are tested against, bit for bit. The fast grey medians
// match them for any source without NaN or -0.0 (a min/max network may
// return -0.0 where selection returns +0.0); the pipeline never makes
// either. The binary medians match for any source.
float **median3x3GreyImagePlain(int m, int n, float **x, float **x1);
float **median5x5GreyImagePlain(int m, int n, float **x, float **x1);
float **median5x5BinaryImagePlain(int m, int n, float **x);

// A compare-exchange of a selection network: afterwards entry low holds the
// smaller and entry high the larger of the two values.
struct Exchange {
    std::uint8_t low;
    std::uint8_t high;
};

// Exchange sequences that leave the median of 9 values in entry 4 and the
// median of 25 values in entry 12 (entries counted from 0, a window in
// raster order). The other entries end up in no useful order. Only the
// median entry is read, so the compiler drops the exchanges whose other
// half never reaches it.
inline constexpr Exchange median9Network[19] = {
    {1, 2}, {4, 5}, {7, 8}, {0, 1}, {3, 4}, {6, 7}, {1, 2}, {4, 5}, {7, 8}, {0, 3},
    {5, 8}, {4, 7}, {3, 6}, {1, 4}, {2, 5}, {4, 7}, {4, 2}, {6, 4}, {4, 2}};

inline constexpr Exchange median25Network[99] = {
    {0, 1},   {3, 4},   {2, 4},   {2, 3},   {6, 7},   {5, 7},   {5, 6},   {9, 10},  {8, 10},
    {8, 9},   {12, 13}, {11, 13}, {11, 12}, {15, 16}, {14, 16}, {14, 15}, {18, 19}, {17, 19},
    {17, 18}, {21, 22}, {20, 22}, {20, 21}, {23, 24}, {2, 5},   {3, 6},   {0, 6},   {0, 3},
    {4, 7},   {1, 7},   {1, 4},   {11, 14}, {8, 14},  {8, 11},  {12, 15}, {9, 15},  {9, 12},
    {13, 16}, {10, 16}, {10, 13}, {20, 23}, {17, 23}, {17, 20}, {21, 24}, {18, 24}, {18, 21},
    {19, 22}, {8, 17},  {9, 18},  {0, 18},  {0, 9},   {10, 19}, {1, 19},  {1, 10},  {11, 20},
    {2, 20},  {2, 11},  {12, 21}, {3, 21},  {3, 12},  {13, 22}, {4, 22},  {4, 13},  {14, 23},
    {5, 23},  {5, 14},  {15, 24}, {6, 24},  {6, 15},  {7, 16},  {7, 19},  {13, 21}, {15, 23},
    {7, 13},  {7, 15},  {1, 9},   {3, 11},  {5, 17},  {11, 17}, {9, 17},  {4, 10},  {6, 12},
    {7, 14},  {4, 6},   {4, 7},   {12, 14}, {10, 14}, {6, 7},   {10, 12}, {6, 10},  {6, 17},
    {12, 17}, {7, 17},  {7, 10},  {12, 18}, {7, 12},  {10, 18}, {12, 20}, {10, 20}, {10, 12}};

// Detail y2 - z into hie, kept only where it exceeds threshold in magnitude
// and the 5x5 binary median of those places agrees; z is overwritten with
// the edge indicator. False, with hie unfinished, when the median's matrix
// cannot be had.
bool extractEdgeDetail(int m, int n, float **x, float **z, int threshold, float **hie);

// y1 + gain * hie, rounded half up and clamped to 0..255, into the bytes.
void addGainedDetail(int nrow, int ncol, int gain, float **hie, float **y1,
                     unsigned char *outputByteImage);

// What inverseHalftone and inverseHalftonePlain answer for a call they
// refuse before obtaining anything: -3.0 for fewer than MIN_IMAGE_SIZE rows
// or columns (the opening 9x9 filter reflects only once, so smaller images
// would be read outside their bounds), -2.0 for a type other than 1, 2 and
// 3 (so that a mistyped argument never costs the memory of a whole run),
// 0.0 for a call they take.
double refusalOfRun(int numRows, int numColumns, int halftoningType);

// ENGINE_NO_MATRIX_ROWS or ENGINE_NO_MATRIX_SAMPLES for the failure.
double engineResultFor(const MatrixFailure &failure);

// The whole chain on full-image float matrices, one stage after another:
// the plain form of inverseHalftone, with the same arguments and results,
// kept as the yardstick that the streamed pipeline is tested against. It
// needs seven float matrices of the image's size; when one of the six it
// holds cannot be had it returns that failure's result, and when a
// filter's own working matrix cannot be had, ENGINE_NO_MATRIX_SAMPLES.
double inverseHalftonePlain(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                            int numRows, int numColumns, int gain, int threshold, int timingFlag,
                            int halftoningType);
