#include "inverse_halftone.h"

#include "edge_reflection.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace {

// Copies the (2R+1)^2 window around (i, j), reflected at the edges, into
// data[1..] in raster order for selectElement.
template <int R>
void gatherWindow(int m, int n, float **x, int i, int j, float *data)
{
    int entry = 1;
    for (int di = -R; di <= R; di++) {
        int r = di < 0 ? reflectLow(i + di) : reflectHigh(i + di, m - 1);
        const float *row = x[r];
        for (int dj = -R; dj <= R; dj++) {
            int c = dj < 0 ? reflectLow(j + dj) : reflectHigh(j + dj, n - 1);
            data[entry++] = row[c];
        }
    }
}

// One output sample by gathering and selection; valid anywhere, and the
// only form used where the window is reflected at the left or right edge.
template <int R>
float plainMedianSample(int m, int n, float **x, int i, int j)
{
    constexpr std::uint32_t count = (2 * R + 1) * (2 * R + 1);
    float data[count + 1];
    gatherWindow<R>(m, n, x, i, j, data);
    return selectElement(count / 2 + 1, count, data);
}

template <int R>
float **plainMedianGreyImage(int m, int n, float **x, float **x1)
{
    if (m <= R || n <= R)
        return nullptr;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            x1[i][j] = plainMedianSample<R>(m, n, x, i, j);
    return x1;
}

// The fast grey median runs a fixed min/max network on W neighbouring
// windows side by side: the same exchange on W lanes at a time is what the
// compiler turns into vector min and max.
//
// A network yields the middle value of the window's multiset, as selection
// does, so the two agree bit for bit as long as no two values compare equal
// without having the same bits: that needs the source to hold no NaN and no
// -0.0. The pipeline feeds the medians whole numbers rounded through int32,
// which are never either.
constexpr int MEDIAN_LANES = 8;

template <int W>
inline void exchangeLanes(float *low, float *high)
{
    for (int l = 0; l < W; l++) {
        float a = low[l];
        float b = high[l];
        low[l] = std::min(a, b);
        high[l] = std::max(a, b);
    }
}

// The whole network spelled out at compile time, so that every entry index
// is a constant and the W x entries array can live in registers.
template <int W, std::size_t Entries, std::size_t Length, const Exchange (&Network)[Length],
          std::size_t... E>
inline void runNetwork(float (&v)[Entries][W], std::index_sequence<E...>)
{
    (exchangeLanes<W>(v[Network[E].low], v[Network[E].high]), ...);
}

template <int R, int W, std::size_t Entries>
inline void runMedianNetwork(float (&v)[Entries][W])
{
    if constexpr (R == 1)
        runNetwork<W, Entries, 19, median9Network>(v, std::make_index_sequence<19>());
    else
        runNetwork<W, Entries, 99, median25Network>(v, std::make_index_sequence<99>());
}

// Medians of the windows centred on columns j .. j + W - 1 of the output
// row whose 2R + 1 (already reflected) source rows are given. The windows
// must not cross the left or right edge.
template <int R, int W>
void networkMedians(const float *const *rows, int j, float *out)
{
    constexpr int side = 2 * R + 1;
    float v[side * side][W];
    for (int r = 0; r < side; r++)
        for (int c = 0; c < side; c++)
            for (int l = 0; l < W; l++)
                v[r * side + c][l] = rows[r][j + l + c - R];
    runMedianNetwork<R, W>(v);
    for (int l = 0; l < W; l++)
        out[j + l] = v[side * side / 2][l];
}

template <int R>
void fastMedianGreyRow(int m, int n, float **x, int i, float *out)
{
    const float *rows[2 * R + 1];
    for (int di = -R; di <= R; di++)
        rows[di + R] = x[di < 0 ? reflectLow(i + di) : reflectHigh(i + di, m - 1)];

    // Columns [left, right) have windows inside the row. In a row narrower
    // than 2R + 1 there are none, and right is held at left so that every
    // column is still written exactly once.
    const int left = R;
    const int right = n - R > R ? n - R : R;
    for (int j = 0; j < left; j++)
        out[j] = plainMedianSample<R>(m, n, x, i, j);
    int j = left;
    for (; j + MEDIAN_LANES <= right; j += MEDIAN_LANES)
        networkMedians<R, MEDIAN_LANES>(rows, j, out);
    for (; j < right; j++)
        networkMedians<R, 1>(rows, j, out);
    for (j = right; j < n; j++)
        out[j] = plainMedianSample<R>(m, n, x, i, j);
}

template <int R>
float **fastMedianGreyImage(int m, int n, float **x, float **x1)
{
    if (m <= R || n <= R)
        return nullptr;
    for (int i = 0; i < m; i++)
        fastMedianGreyRow<R>(m, n, x, i, x1[i]);
    return x1;
}

inline void swapEntries(float *data, std::uint32_t a, std::uint32_t b)
{
    float temp = data[a];
    data[a] = data[b];
    data[b] = temp;
}

} // namespace

float selectElement(std::uint32_t k, std::uint32_t arrayLen, float *data)
{
    std::uint32_t l = 1;
    std::uint32_t ir = arrayLen;
    for (;;) {
        if (ir <= l + 1) {
            if (ir == l + 1 && data[ir] < data[l])
                swapEntries(data, l, ir);
            return data[k];
        }
        std::uint32_t mid = (l + ir) / 2;
        swapEntries(data, mid, l + 1);
        // Median of three as pivot; the ordering also bounds both scans.
        if (data[l] > data[ir])
            swapEntries(data, l, ir);
        if (data[l + 1] > data[ir])
            swapEntries(data, l + 1, ir);
        if (data[l] > data[l + 1])
            swapEntries(data, l, l + 1);
        std::uint32_t i = l + 1;
        std::uint32_t j = ir;
        float a = data[l + 1];
        for (;;) {
            do
                i++;
            while (data[i] < a);
            do
                j--;
            while (data[j] > a);
            if (j < i)
                break;
            swapEntries(data, i, j);
        }
        data[l + 1] = data[j];
        data[j] = a;
        if (j >= k)
            ir = j - 1;
        if (j <= k)
            l = i;
    }
}

float **median3x3GreyImage(int m, int n, float **x, float **x1)
{
    return fastMedianGreyImage<1>(m, n, x, x1);
}

float **median5x5GreyImage(int m, int n, float **x, float **x1)
{
    return fastMedianGreyImage<2>(m, n, x, x1);
}

float **median3x3GreyImagePlain(int m, int n, float **x, float **x1)
{
    return plainMedianGreyImage<1>(m, n, x, x1);
}

float **median5x5GreyImagePlain(int m, int n, float **x, float **x1)
{
    return plainMedianGreyImage<2>(m, n, x, x1);
}

// The binary median counts in integers, which is exact in any order, so
// each output row sums per-column counts of its (up to) five source rows
// and then runs a five-wide sum along them. Two zero counts at each end of
// the buffer stand for the columns outside the image, which are skipped.
float **median5x5BinaryImage(int m, int n, float **x)
{
    if (m < 1 || n < 1)
        return nullptr;
    float **t = allocateFloatMatrix(m, n);
    if (t == nullptr)
        return nullptr;
    std::vector<int> counts(static_cast<std::size_t>(n) + 4, 0);
    int *columnCount = counts.data() + 2;
    for (int i = 0; i < m; i++) {
        std::fill(columnCount, columnCount + n, 0);
        const int firstRow = std::max(i - 2, 0);
        const int lastRow = std::min(i + 2, m - 1);
        for (int r = firstRow; r <= lastRow; r++) {
            const float *row = x[r];
            for (int c = 0; c < n; c++)
                columnCount[c] += row[c] != 0.0f ? 1 : 0;
        }
        float *out = t[i];
        for (int j = 0; j < n; j++) {
            int count = columnCount[j - 2] + columnCount[j - 1] + columnCount[j] +
                        columnCount[j + 1] + columnCount[j + 2];
            out[j] = count >= BINARY_MEDIAN_MAJORITY ? 1.0f : 0.0f;
        }
    }
    return t;
}

float **median5x5BinaryImagePlain(int m, int n, float **x)
{
    if (m < 1 || n < 1)
        return nullptr;
    float **t = allocateFloatMatrix(m, n);
    if (t == nullptr)
        return nullptr;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            // Positions outside the image are skipped, so the majority is
            // out of reach at a corner (9 positions) and hard near the edges.
            int count = 0;
            for (int r = i - 2; r <= i + 2 && count < BINARY_MEDIAN_MAJORITY; r++) {
                if (r < 0 || r >= m)
                    continue;
                for (int c = j - 2; c <= j + 2; c++)
                    if (c >= 0 && c < n && x[r][c] != 0.0f)
                        count++;
            }
            t[i][j] = count >= BINARY_MEDIAN_MAJORITY ? 1.0f : 0.0f;
        }
    return t;
}
