#include "inverse_halftone.h"

#include "edge_reflection.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"

#include <cstdint>

// All filter arithmetic below is single precision and in a fixed order: the
// results must be bit-for-bit reproducible, so no sum is regrouped and no
// float is silently widened (hence the f suffixes and explicit casts).

const int h1[9] = {11, 135, 808, 2359, 3372, 2359, 808, 135, 11};
const int h2[7] = {44, 540, 2420, 3991, 2420, 540, 44};
const int h3[7] = {1, 103, 2075, 5641, 2075, 103, 1};
const int hd[9] = {103, 419, 1138, 2074, 2533, 2074, 1138, 419, 103};
const int hc[9] = {583, 903, 1234, 1488, 1584, 1488, 1234, 903, 583};
const int hD2[9] = {1, 44, 540, 2420, 3989, 2420, 540, 44, 1};
const int hD3[9] = {0, 1, 103, 2075, 5641, 2075, 103, 1, 0};

namespace {

// The folded sum of a symmetric table with centre index R around sample c:
// the centre product first, then each pair of samples at distance R - k
// added before it is multiplied by tap k, from the outermost pair inward.
// below[d] and above[d] are the samples at offsets -d and +d.
template <int R>
inline float foldedSum(const int *taps, float c, const float *below, const float *above)
{
    float sum = static_cast<float>(taps[R]) * c;
    for (int k = 0; k < R; k++) {
        int d = R - k;
        sum = sum + static_cast<float>(taps[k]) * (below[d] + above[d]);
    }
    return sum;
}

// Divides the two-pass sum by norm in float, then rounds in double: half
// up for a non-negative quotient, toward zero after the half otherwise.
inline float roundQuotient(float sum, float norm)
{
    float quotient = sum / norm;
    double widened = static_cast<double>(quotient) + 0.5;
    return static_cast<float>(static_cast<std::int32_t>(widened));
}

// Row pass of the grey filters: ws[i][j] is the folded sum along row i.
template <int R>
void foldedRowPass(int m, int n, float **source, float **ws, const int *taps)
{
    const int last = n - 1;
    for (int i = 0; i < m; i++) {
        const float *row = source[i];
        for (int j = 0; j < n; j++) {
            float below[R + 1];
            float above[R + 1];
            for (int d = 1; d <= R; d++) {
                below[d] = row[reflectLow(j - d)];
                above[d] = row[reflectHigh(j + d, last)];
            }
            ws[i][j] = foldedSum<R>(taps, row[j], below, above);
        }
    }
}

// Column pass shared by all three filters: the folded sum down column j of
// the row-pass result, divided and rounded into dest. Each output sample is
// independent, so rows are visited in the outer loop to walk memory in
// order; the rows of the window are reflected once per output row.
template <int R>
void foldedColumnPass(int m, int n, float **ws, float **dest, const int *taps, float norm)
{
    const int last = m - 1;
    for (int i = 0; i < m; i++) {
        const float *rowsBelow[R + 1];
        const float *rowsAbove[R + 1];
        for (int d = 1; d <= R; d++) {
            rowsBelow[d] = ws[reflectLow(i - d)];
            rowsAbove[d] = ws[reflectHigh(i + d, last)];
        }
        const float *centre = ws[i];
        for (int j = 0; j < n; j++) {
            float below[R + 1];
            float above[R + 1];
            for (int d = 1; d <= R; d++) {
                below[d] = rowsBelow[d][j];
                above[d] = rowsAbove[d][j];
            }
            dest[i][j] = roundQuotient(foldedSum<R>(taps, centre[j], below, above), norm);
        }
    }
}

// Row pass of the binary filter: only presence matters, so the integer tap
// of every nonzero neighbour is added (k = 0..8 in turn) and the count is
// scaled to 255 once per sample.
void presenceRowPass(int m, int n, float **source, float **ws, const int *filter)
{
    const int last = n - 1;
    for (int i = 0; i < m; i++) {
        const float *row = source[i];
        for (int j = 0; j < n; j++) {
            float accumulator = 0.0f;
            for (int k = 0; k < 9; k++) {
                int q = j - 4 + k;
                q = k < 4 ? reflectLow(q) : reflectHigh(q, last);
                if (row[q] != 0.0f)
                    accumulator = accumulator + static_cast<float>(filter[k]);
            }
            ws[i][j] = accumulator * 255.0f;
        }
    }
}

template <int R>
float **separableGreyFilter(int m, int n, float **source, float **dest, const int *taps, float norm)
{
    if (m <= R || n <= R)
        return nullptr;
    float **ws = allocateFloatMatrix(m, n);
    if (ws == nullptr)
        return nullptr;
    foldedRowPass<R>(m, n, source, ws, taps);
    foldedColumnPass<R>(m, n, ws, dest, taps, norm);
    freeFloatMatrix(ws);
    return dest;
}

} // namespace

float **separable9x9FIRGreyImage(int m, int n, float **s, float **st, const int *h, float norm)
{
    return separableGreyFilter<4>(m, n, s, st, h, norm);
}

float **separable7x7FIRGreyImage(int m, int n, float **source, float **dest, const int *filter,
                                 float norm)
{
    return separableGreyFilter<3>(m, n, source, dest, filter, norm);
}

float **separable9x9FIRBinaryImage(int m, int n, float **source, float **dest, const int *filter,
                                   float norm)
{
    if (m < 5 || n < 5)
        return nullptr;
    float **ws = allocateFloatMatrix(m, n);
    if (ws == nullptr)
        return nullptr;
    presenceRowPass(m, n, source, ws, filter);
    foldedColumnPass<4>(m, n, ws, dest, filter, norm);
    freeFloatMatrix(ws);
    return dest;
}
