// Routines of the inverse halftoning unit that only the pipeline calls,
// declared here so that the tests can reach them one by one.
#pragma once

#include <cstdint>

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
// filters, below 4 for the 7x7 one).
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

// 5x5 median of a zero/nonzero matrix: a new matrix, owned by the caller,
// holding 1.0 where at least 13 window samples inside the image are
// nonzero, else 0.0. Null for an empty size.
float **median5x5BinaryImage(int m, int n, float **x);

// Detail y2 - z into hie, kept only where it exceeds threshold in magnitude
// and the 5x5 binary median of those places agrees; z is overwritten with
// the edge indicator.
void extractEdgeDetail(int m, int n, float **x, float **z, int threshold, float **hie);

// y1 + gain * hie, rounded half up and clamped to 0..255, into the bytes.
void addGainedDetail(int nrow, int ncol, int gain, float **hie, float **y1,
                     unsigned char *outputByteImage);
