#include "inverse_halftone.h"

#include "inverse_halftone_internal.h"
#include "matrix_utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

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

// Edge reflection about the edge sample, which is not repeated: -1 reads 1
// and N reads N - 2. Applied once, so it needs the window radius to be below
// the image size. Offsets below the centre can only leave the image at the
// low edge and offsets above it only at the high edge.
inline int reflectLow(int q)
{
    return q < 0 ? -q : q;
}

inline int reflectHigh(int q, int last)
{
    return q > last ? 2 * last - q : q;
}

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
    foldedRowPass<R>(m, n, source, ws, taps);
    foldedColumnPass<R>(m, n, ws, dest, taps, norm);
    freeFloatMatrix(ws);
    return dest;
}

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
    presenceRowPass(m, n, source, ws, filter);
    foldedColumnPass<4>(m, n, ws, dest, filter, norm);
    freeFloatMatrix(ws);
    return dest;
}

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
            out[j] = count >= 13 ? 1.0f : 0.0f;
        }
    }
    return t;
}

float **median5x5BinaryImagePlain(int m, int n, float **x)
{
    if (m < 1 || n < 1)
        return nullptr;
    float **t = allocateFloatMatrix(m, n);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            // Positions outside the image are skipped, so the threshold of
            // 13 is out of reach at a corner (9 positions) and hard near
            // the edges.
            int count = 0;
            for (int r = i - 2; r <= i + 2 && count < 13; r++) {
                if (r < 0 || r >= m)
                    continue;
                for (int c = j - 2; c <= j + 2; c++)
                    if (c >= 0 && c < n && x[r][c] != 0.0f)
                        count++;
            }
            t[i][j] = count >= 13 ? 1.0f : 0.0f;
        }
    return t;
}

void extractEdgeDetail(int m, int n, float **x, float **z, int threshold, float **hie)
{
    const float upper = static_cast<float>(threshold);
    const float lower = static_cast<float>(-threshold);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            float pixel = x[i][j] - z[i][j];
            z[i][j] = (pixel > upper || pixel < lower) ? 1.0f : 0.0f;
            hie[i][j] = pixel;
        }

    // Keep the detail only where the sample is an edge and most of its
    // neighbourhood is too, which drops isolated screen noise.
    float **edgeMap = median5x5BinaryImage(m, n, z);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            hie[i][j] = hie[i][j] * (z[i][j] * edgeMap[i][j]);
    freeFloatMatrix(edgeMap);
}

void addGainedDetail(int nrow, int ncol, int gain, float **hie, float **y1,
                     unsigned char *outputByteImage)
{
    const float gainAsFloat = static_cast<float>(gain);
    unsigned char *out = outputByteImage;
    for (int i = 0; i < nrow; i++)
        for (int j = 0; j < ncol; j++) {
            float outputValue = (gainAsFloat * hie[i][j] + y1[i][j]) + 0.5f;
            double widened = static_cast<double>(outputValue);
            int pixelValue;
            if (widened < 0.0)
                pixelValue = 0;
            else if (widened > 255.0)
                pixelValue = 255;
            else
                pixelValue = static_cast<int>(outputValue);
            *out++ = static_cast<unsigned char>(pixelValue);
        }
}

namespace {

struct WorkingMatrices {
    float **inputImage = nullptr;
    float **z = nullptr;
    float **y0 = nullptr;
    float **y1 = nullptr;
    float **y2 = nullptr;
    float **hie = nullptr;
};

// Frees in the order obtained; missing matrices are skipped.
void releaseWorkingMatrices(WorkingMatrices &w)
{
    freeFloatMatrix(w.inputImage);
    freeFloatMatrix(w.z);
    freeFloatMatrix(w.y0);
    freeFloatMatrix(w.y1);
    freeFloatMatrix(w.y2);
    freeFloatMatrix(w.hie);
    w = WorkingMatrices{};
}

// Obtains the six matrices in a fixed order, stopping at the first one that
// is missing; the caller releases whatever was obtained either way.
bool obtainWorkingMatrices(int m, int n, WorkingMatrices &w)
{
    float ***slots[] = {&w.inputImage, &w.z, &w.y0, &w.y1, &w.y2, &w.hie};
    for (float ***slot : slots) {
        *slot = allocateFloatMatrix(m, n);
        if (*slot == nullptr)
            return false;
    }
    return true;
}

void convertHalftone(int m, int n, const unsigned char *inputByteImage, float **inputImage)
{
    const unsigned char *in = inputByteImage;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            inputImage[i][j] = static_cast<float>(*in++);
}

// The four stages of the chain for the given type, ending with the last two
// low-pass outputs in y2 and z. False for an unknown type, with nothing run.
bool runFilterChain(int halftoningType, int m, int n, WorkingMatrices &w)
{
    switch (halftoningType) {
    case ERROR_DIFFUSION:
        separable9x9FIRBinaryImage(m, n, w.inputImage, w.y0, h1, LOW_PASS_NORM);
        median3x3GreyImage(m, n, w.y0, w.y1);
        separable7x7FIRGreyImage(m, n, w.y1, w.y2, h2, LOW_PASS_NORM);
        separable7x7FIRGreyImage(m, n, w.y2, w.z, h3, LOW_PASS_NORM);
        return true;
    case DISPERSED_DITHER:
    case CLUSTERED_DITHER:
        separable9x9FIRBinaryImage(m, n, w.inputImage, w.y0,
                                   halftoningType == DISPERSED_DITHER ? hd : hc, LOW_PASS_NORM);
        median5x5GreyImage(m, n, w.y0, w.y1);
        separable9x9FIRGreyImage(m, n, w.y1, w.y2, hD2, LOW_PASS_NORM);
        separable9x9FIRGreyImage(m, n, w.y2, w.z, hD3, LOW_PASS_NORM);
        return true;
    default:
        return false;
    }
}

} // namespace

double inverseHalftone(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                       int numRows, int numColumns, int gain, int threshold, int timingFlag,
                       int halftoningType)
{
    // The opening 9x9 filter reflects only once, so smaller images would be
    // read outside their bounds: refuse them before obtaining anything.
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return -3.0;

    WorkingMatrices w;
    if (!obtainWorkingMatrices(numRows, numColumns, w)) {
        releaseWorkingMatrices(w);
        return -1.0;
    }

    convertHalftone(numRows, numColumns, inputByteImage, w.inputImage);

    std::time_t startTime = 0;
    if (timingFlag)
        startTime = std::time(nullptr);

    double computationTime = 0.0;
    if (runFilterChain(halftoningType, numRows, numColumns, w)) {
        extractEdgeDetail(numRows, numColumns, w.y2, w.z, threshold, w.hie);
        addGainedDetail(numRows, numColumns, gain, w.hie, w.y1, outputByteImage);
        if (timingFlag) {
            std::time_t finishTime = std::time(nullptr);
            computationTime = std::difftime(finishTime, startTime);
        }
    } else {
        computationTime = -2.0;
    }

    releaseWorkingMatrices(w);
    return computationTime;
}

std::size_t inverseHalftoneWorkingBytes(int numRows, int numColumns)
{
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return 0;
    constexpr std::size_t matricesAtPeak = 7;
    const std::size_t rows = static_cast<std::size_t>(numRows);
    std::size_t samples = 0;
    std::size_t matrixBytes = 0;
    std::size_t total = 0;
    if (__builtin_mul_overflow(rows, static_cast<std::size_t>(numColumns), &samples) ||
        __builtin_mul_overflow(samples, sizeof(float), &matrixBytes) ||
        __builtin_add_overflow(matrixBytes, rows * sizeof(float *), &matrixBytes) ||
        __builtin_mul_overflow(matrixBytes, matricesAtPeak, &total))
        return SIZE_MAX;
    return total;
}
