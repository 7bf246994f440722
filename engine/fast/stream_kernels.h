// Row kernels of the streamed pipeline, written once for SIMD lanes and
// compiled for every instruction set the build knows (AVX-512, AVX2, SSE4,
// SSSE3 and plain scalar code on x86); each call runs the widest form the
// CPU offers, chosen at the first call.
//
// Each kernel does, sample by sample, exactly the float operations of the
// plain filter it stands for, in the same order and precision, so its
// results are the plain ones bit for bit on every instruction set.
//
// Rows hold `count` samples from column 0, where count is a whole multiple
// of ROW_ALIGNMENT, and every row read has ROW_MARGIN readable samples on
// each side. Columns past the image's last one are computed like the rest
// and mean nothing: callers ignore them. None of the kernels fails or
// allocates.
#pragma once

#include <cstdint>

// A multiple of the widest vector of bytes (64 with AVX-512), so that a
// row is always a whole number of vectors.
constexpr int ROW_ALIGNMENT = 64;
// Samples readable before column 0 and after column count - 1: the widest
// window reaches 4 columns out, and the edge count reads a whole vector of
// bytes on each side.
constexpr int ROW_MARGIN = 128;

// The name of the instruction set the kernels run on ("AVX2", "SSE4", ...),
// as Highway names it; for benchmark reports and the tests.
const char *streamKernelTarget();

// Makes the kernels run on the given Highway target (HWY_AVX2, ...), or on
// the best one again for 0, so that tests can run every form the machine
// offers: useSimdTarget (fast/cpu_targets.h), which caps every family of
// kernels, for a target these kernels are built for. False, changing
// nothing, when that target is not compiled in or the CPU cannot run it.
// Not to be called while kernels run.
bool useStreamKernelTarget(std::int64_t target);

// Presence row pass of the binary 9x9 low-pass: ws[j] is the sum of
// taps[k] over k = 0..8 where row[j - 4 + k] is nonzero, times 255. The
// taps are whole numbers of at least 0 totalling less than 2^15 (the
// opening tables total 10000), so that the sum is exact in 16 bits.
void presenceRowFast(const std::uint8_t *row, int count, const float *taps, float *ws);

// Folded row pass of a grey low-pass with radius 3 or 4 (taps[0..radius]).
void foldedRowFast(int radius, const float *row, int count, const float *taps, float *ws);

// out[j] = bytes[j] as a float.
void widenBytesFast(const std::uint8_t *bytes, int count, float *out);

// Folded column pass over the 2 * radius + 1 rows of the window (rows[radius]
// the centre), divided by norm and rounded half up, as whole-number floats
// or (for sums known to round into 0..255) as bytes.
void foldedColumnFast(int radius, const float *const *rows, int count, const float *taps,
                      float norm, float *out);
void foldedColumnBytesFast(int radius, const float *const *rows, int count, const float *taps,
                           float norm, std::uint8_t *out);

// Median of the (2 * radius + 1)^2 window of byte rows (radius 1 or 2).
void medianBytesFast(int radius, const std::uint8_t *const *rows, int count, std::uint8_t *out);

// Edge indicator: 1 where y2 - z exceeds threshold in magnitude, else 0.
void edgeIndicatorFast(const float *y2, const float *z, int count, int threshold,
                       std::uint8_t *edge);

// Indicator columns the fused tail reads past each end of [0, count): it
// counts the five rows a whole vector at a time, one vector beyond each
// end, so that the five-wide sums can take the two columns past the last
// one. A multiple of every byte vector, and within the rows' margins.
constexpr int EDGE_ROW_REACH = ROW_ALIGNMENT;
static_assert(EDGE_ROW_REACH <= ROW_MARGIN, "the tail reads the indicator rows within their margins");

// The fused tail: detail y2 - z kept where the indicator is set and at
// least BINARY_MEDIAN_MAJORITY of the 5x5 indicators around it are (edge
// holds the five indicator rows, edge[2] the one edgeIndicatorFast made
// from this y2 and z), times gain, plus y1, rounded half up and clamped
// into bytes. The indicator rows must be zero outside the image over all
// that is read, the EDGE_ROW_REACH columns past each end included: a
// window at the last column counts the two after it. counts is scratch of
// count + 2 * ROW_MARGIN bytes.
void gainedOutputFast(const std::uint8_t *const *edge, const float *y2, const float *z,
                      const std::uint8_t *y1, int count, int gain,
                      std::uint8_t *counts, std::uint8_t *out);
