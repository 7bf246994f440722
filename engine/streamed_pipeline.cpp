#include "streamed_pipeline.h"

#include "fast/stream_kernels.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"
#include "parallel.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Bands shorter than this would spend more on recomputing the rows above
// and below them (about 20 rows over all stages) than on their own rows.
constexpr int MIN_BAND_ROWS = 48;

// Columns past each side of a strip that its output still depends on: 4
// for the opening low-pass, up to 2 for the median, up to 4 and 4 for the
// two grey low-passes and 2 for the binary median of the edges.
constexpr int STRIP_HALO = 16;

// The rows of one stage that are still needed, in a ring: slot r % capacity
// holds row r when held[slot] == r. A row asked for again while it is held
// is not recomputed. Each row has ROW_MARGIN samples on both sides, zero
// until a stage writes them.
struct RowRing {
    float **block = nullptr;  // capacity rows of the row stride, as floats
    int capacity = 0;
    std::vector<int> held;
};

// The tables of one chain, as floats (the plain filters convert each tap
// to float before every product, which gives the same values).
struct Chain {
    float opening[9];   // the binary low-pass, all nine taps
    int medianRadius;   // 1 (3x3) or 2 (5x5)
    int lowPassRadius;  // 3 (7x7) or 4 (9x9), stages 3 and 4
    float smooth[5];    // stage 3, taps 0..lowPassRadius
    float detail[5];    // stage 4
};

Chain chainOf(int halftoningType)
{
    Chain c{};
    const bool diffused = halftoningType == ERROR_DIFFUSION;
    const int *opening = diffused ? h1 : halftoningType == DISPERSED_DITHER ? hd : hc;
    c.medianRadius = diffused ? 1 : 2;
    c.lowPassRadius = diffused ? 3 : 4;
    const int *smooth = diffused ? h2 : hD2;
    const int *detail = diffused ? h3 : hD3;
    for (int k = 0; k < 9; k++)
        c.opening[k] = static_cast<float>(opening[k]);
    for (int k = 0; k <= c.lowPassRadius; k++) {
        c.smooth[k] = static_cast<float>(smooth[k]);
        c.detail[k] = static_cast<float>(detail[k]);
    }
    return c;
}

// Samples a row computes: the width rounded up to whole vectors.
int paddedCount(int columns)
{
    return (columns + ROW_ALIGNMENT - 1) / ROW_ALIGNMENT * ROW_ALIGNMENT;
}

// Floats a float row takes, margins included.
int rowStrideFloats(int columns)
{
    return paddedCount(columns) + 2 * ROW_MARGIN;
}

// The same for a byte row, in floats: a whole number, as the padded count
// and the margins are multiples of four.
int byteRowStrideFloats(int columns)
{
    static_assert(ROW_ALIGNMENT % 4 == 0 && (2 * ROW_MARGIN) % 4 == 0, "byte rows are whole floats");
    return rowStrideFloats(columns) / 4;
}

// Ring capacities: the window of each stage's consumer, plus the lag
// between the newest row a stage computes and the oldest row still read
// (the tail reads y1, y2 and z of row i after the edge rows up to i + 2
// have pulled the stages ahead). One more slot keeps a row that is read
// twice from being recomputed.
struct Capacities {
    int ws0, y0, y1, ws1, y2, ws2, z, edge, scratch;
};

Capacities capacitiesOf(int medianRadius, int lowPassRadius)
{
    Capacities c{};
    c.ws0 = 9 + 1;
    c.y0 = 2 * medianRadius + 1 + 1;
    c.y1 = 2 + 2 * lowPassRadius + 1 + 1;
    c.ws1 = 2 * lowPassRadius + 1 + 1;
    c.y2 = 2 + lowPassRadius + 1 + 1;
    c.ws2 = 2 * lowPassRadius + 1 + 1;
    c.z = 3 + 1;
    c.edge = 5 + 1;
    c.scratch = 5;  // input bytes, y1 as floats, edge counts, output, a zero row
    return c;
}

// Rows that hold floats: the float rings and the y1 row widened to floats.
int floatRows(const Capacities &c)
{
    return c.ws0 + c.ws1 + c.y2 + c.ws2 + c.z + 1;
}

// Rows that hold bytes: they take a quarter of a float row, so that the
// pages a band clears, and so obtains fresh, are only those it uses.
int byteRows(const Capacities &c)
{
    return c.y0 + c.y1 + c.edge + c.scratch - 1;
}

// The band's matrix is made of byte rows, four to a float row: its height.
int matrixRows(const Capacities &c)
{
    return 4 * floatRows(c) + byteRows(c);
}

// A band walks its rows once per strip of output columns [c0, c1). Its
// rows then hold the image columns [first, first + width): the strip and
// STRIP_HALO more on each side, cut at the image's edges. Only at those
// edges are the rows reflected; elsewhere the outermost computed columns
// read past the range and are wrong, but no output column depends on them.
struct Band {
    const StreamJob *job;
    Chain chain;
    int first;          // image column of local column 0
    int width;          // image columns held
    bool atLeft;        // the strip reaches column 0
    bool atRight;       // the strip reaches the last column
    int count;          // samples computed per row: width in whole vectors
    float **block;      // every ring's rows and the scratch rows, one matrix
                        // whose row pointers are laid out by obtainBand
    std::size_t blockFloats;  // its size, cleared by the band's own thread
    RowRing ws0, y0, y1, ws1, y2, ws2, z, edge;
    unsigned char *inputRow;
    float *y1Floats;
    unsigned char *counts;
    unsigned char *outputRow;
    unsigned char *zeroRow;  // the indicator outside the image
    float **finishedBlock;   // with job.finished: the rows not yet taken
    int finishedRows;        // rows it holds
};

float *floatRow(float **block, int row)
{
    return block[row] + ROW_MARGIN;
}

unsigned char *byteRow(float **block, int row)
{
    return reinterpret_cast<unsigned char *>(block[row]) + ROW_MARGIN;
}

void carveRing(RowRing &ring, float **block, int *next, int capacity)
{
    ring.block = block + *next;
    ring.capacity = capacity;
    ring.held.assign(static_cast<std::size_t>(capacity), -1);
    *next += capacity;
}

int stripCount(int columns, int stripColumns)
{
    return static_cast<int>((static_cast<long long>(columns) + stripColumns - 1) / stripColumns);
}

// The widest range of columns a band holds: the widest of the equal
// strips (which may be well under stripColumns, as when a page is a little
// wider than one strip) and STRIP_HALO on each side. The rows are sized to
// it, not to stripColumns, since every page of a row is cleared and so
// obtained fresh from the system.
int heldColumns(int columns, int stripColumns)
{
    const int strips = stripCount(columns, stripColumns);
    const long long widest = (static_cast<long long>(columns) + strips - 1) / strips + 2 * STRIP_HALO;
    return widest < columns ? static_cast<int>(widest) : columns;
}

// All of a band's rows come from one float matrix, zeroed (clearBand) so
// that margins and the columns past the image hold defined values. It is
// obtained before any thread starts; false, with the failure, when it
// cannot be had.
bool obtainBand(Band &b, const StreamJob &job, int stripColumns, const MatrixFailure **failure)
{
    b.job = &job;
    b.chain = chainOf(job.halftoningType);
    Capacities c = capacitiesOf(b.chain.medianRadius, b.chain.lowPassRadius);
    const int held = heldColumns(job.columns, stripColumns);
    const int byteStride = byteRowStrideFloats(held);
    const int rows = matrixRows(c);
    b.block = allocateFloatMatrix(rows, byteStride, failure);
    if (b.block == nullptr)
        return false;
    b.blockFloats = static_cast<std::size_t>(rows) * byteStride;
    // The float rows first, each four byte rows long, then the byte rows;
    // the pointers past them are not used.
    const int floats = floatRows(c);
    const std::size_t floatStride = static_cast<std::size_t>(rowStrideFloats(held));
    for (int k = 1; k < floats; k++)
        b.block[k] = b.block[0] + k * floatStride;
    for (int k = 0; k < byteRows(c); k++)
        b.block[floats + k] = b.block[0] + floats * floatStride + static_cast<std::size_t>(k) * byteStride;
    int next = 0;
    carveRing(b.ws0, b.block, &next, c.ws0);
    carveRing(b.ws1, b.block, &next, c.ws1);
    carveRing(b.y2, b.block, &next, c.y2);
    carveRing(b.ws2, b.block, &next, c.ws2);
    carveRing(b.z, b.block, &next, c.z);
    b.y1Floats = floatRow(b.block, next++);
    carveRing(b.y0, b.block, &next, c.y0);
    carveRing(b.y1, b.block, &next, c.y1);
    carveRing(b.edge, b.block, &next, c.edge);
    b.inputRow = byteRow(b.block, next);
    b.counts = byteRow(b.block, next + 1);
    b.outputRow = byteRow(b.block, next + 2);
    b.zeroRow = byteRow(b.block, next + 3);  // never written
    b.finishedBlock = nullptr;
    b.finishedRows = 0;
    return true;
}

// Clearing touches every page of the band's block for the first time: done
// by the thread that works the band, the bands' page faults run in
// parallel instead of one after another before the threads start.
void clearBand(Band &b)
{
    std::memset(b.block[0], 0, sizeof(float) * b.blockFloats);
}

// Slot of row r: its row in the block, and whether it already holds r.
bool claimSlot(RowRing &ring, int r, int *slot)
{
    *slot = r % ring.capacity;
    if (ring.held[static_cast<std::size_t>(*slot)] == r)
        return true;
    ring.held[static_cast<std::size_t>(*slot)] = r;
    return false;
}

// The data of row r in a ring of floats or one of bytes, whose margins
// are counted in samples of their own kind.
bool lookUp(RowRing &ring, int r, float **slot)
{
    int s;
    const bool held = claimSlot(ring, r, &s);
    *slot = floatRow(ring.block, s);
    return held;
}

bool lookUp(RowRing &ring, int r, unsigned char **slot)
{
    int s;
    const bool held = claimSlot(ring, r, &s);
    *slot = byteRow(ring.block, s);
    return held;
}

// Row index under edge reflection about the first and last rows.
int reflectRow(int r, int rows)
{
    if (r < 0)
        return -r;
    if (r > rows - 1)
        return 2 * (rows - 1) - r;
    return r;
}

// Starts the strip of output columns [c0, c1): no row of the last strip
// is of use any more.
void beginStrip(Band &b, int c0, int c1)
{
    const int n = b.job->columns;
    b.first = c0 - STRIP_HALO > 0 ? c0 - STRIP_HALO : 0;
    // In 64 bits: a strip can end within STRIP_HALO of INT_MAX.
    const int end = static_cast<long long>(c1) + STRIP_HALO < n ? c1 + STRIP_HALO : n;
    b.width = end - b.first;
    b.atLeft = b.first == 0;
    b.atRight = end == n;
    b.count = paddedCount(b.width);
    RowRing *rings[] = {&b.ws0, &b.y0, &b.y1, &b.ws1, &b.y2, &b.ws2, &b.z, &b.edge};
    for (RowRing *ring : rings)
        ring->held.assign(ring->held.size(), -1);
}

// Writes the reflected samples beyond the image's edges, where the strip
// reaches them: -d reads d and last + d reads last - d, up to radius.
template <typename T>
void reflectMargins(const Band &b, T *row, int radius)
{
    const int last = b.width - 1;
    for (int d = 1; d <= radius; d++) {
        if (b.atLeft)
            row[-d] = row[d];
        if (b.atRight)
            row[last + d] = row[last - d];
    }
}

const float *ws0Row(Band &b, int r)
{
    float *slot;
    if (lookUp(b.ws0, r, &slot))
        return slot;
    const unsigned char *source = b.job->input + static_cast<std::size_t>(r) * b.job->columns + b.first;
    std::memcpy(b.inputRow, source, static_cast<std::size_t>(b.width));
    reflectMargins(b, b.inputRow, 4);
    presenceRowFast(b.inputRow, b.count, b.chain.opening, slot);
    return slot;
}

const unsigned char *y0Row(Band &b, int r)
{
    unsigned char *out;
    if (lookUp(b.y0, r, &out))
        return out;
    const float *window[9];
    for (int k = 0; k < 9; k++)
        window[k] = ws0Row(b, reflectRow(r - 4 + k, b.job->rows));
    foldedColumnBytesFast(4, window, b.count, b.chain.opening, LOW_PASS_NORM, out);
    reflectMargins(b, out, b.chain.medianRadius);
    return out;
}

const unsigned char *y1Row(Band &b, int r)
{
    unsigned char *out;
    if (lookUp(b.y1, r, &out))
        return out;
    const int radius = b.chain.medianRadius;
    const unsigned char *window[5];
    for (int k = 0; k <= 2 * radius; k++)
        window[k] = y0Row(b, reflectRow(r - radius + k, b.job->rows));
    medianBytesFast(radius, window, b.count, out);
    return out;
}

const float *ws1Row(Band &b, int r)
{
    float *slot;
    if (lookUp(b.ws1, r, &slot))
        return slot;
    const unsigned char *y1 = y1Row(b, r);
    widenBytesFast(y1, b.count, b.y1Floats);
    reflectMargins(b, b.y1Floats, b.chain.lowPassRadius);
    foldedRowFast(b.chain.lowPassRadius, b.y1Floats, b.count, b.chain.smooth, slot);
    return slot;
}

// The column pass of stage 3 or 4 over the row-pass ring `source`.
template <const float *(*Source)(Band &, int)>
void columnPass(Band &b, int r, const float *taps, float *out)
{
    const int radius = b.chain.lowPassRadius;
    const float *window[9];
    for (int k = 0; k <= 2 * radius; k++)
        window[k] = Source(b, reflectRow(r - radius + k, b.job->rows));
    foldedColumnFast(radius, window, b.count, taps, LOW_PASS_NORM, out);
}

const float *y2Row(Band &b, int r)
{
    float *slot;
    if (lookUp(b.y2, r, &slot))
        return slot;
    columnPass<ws1Row>(b, r, b.chain.smooth, slot);
    reflectMargins(b, slot, b.chain.lowPassRadius);
    return slot;
}

const float *ws2Row(Band &b, int r)
{
    float *slot;
    if (lookUp(b.ws2, r, &slot))
        return slot;
    foldedRowFast(b.chain.lowPassRadius, y2Row(b, r), b.count, b.chain.detail, slot);
    return slot;
}

const float *zRow(Band &b, int r)
{
    float *slot;
    if (lookUp(b.z, r, &slot))
        return slot;
    columnPass<ws2Row>(b, r, b.chain.detail, slot);
    return slot;
}

// The edge indicator of row r, zero outside the image (the binary median
// skips those positions). Past the last column it is cleared as far as the
// tail reads: a row slot keeps what an earlier, wider strip wrote there,
// and where the padding is under two columns the window at the last column
// would count those stale indicators, which depend on how the rows were
// split into bands. Before column 0 the slot is never written, so zero.
const unsigned char *edgeRow(Band &b, int r)
{
    if (r < 0 || r >= b.job->rows)
        return b.zeroRow;
    unsigned char *out;
    if (lookUp(b.edge, r, &out))
        return out;
    const float *z = zRow(b, r);
    const float *y2 = y2Row(b, r);
    edgeIndicatorFast(y2, z, b.count, b.job->threshold, out);
    std::memset(out + b.width, 0, static_cast<std::size_t>(b.count + EDGE_ROW_REACH - b.width));
    return out;
}

// Output row i's columns [c0, c1) into target, the row's first column.
void outputRow(Band &b, int i, int c0, int c1, unsigned char *target)
{
    // The deepest pull first: the edge rows bring every stage up to i + 2,
    // after which the rows of i are still held.
    const unsigned char *edges[5];
    for (int k = 0; k < 5; k++)
        edges[k] = edgeRow(b, i - 2 + k);
    const float *z = zRow(b, i);
    const float *y2 = y2Row(b, i);
    const unsigned char *y1 = y1Row(b, i);
    gainedOutputFast(edges, y2, z, y1, b.count, b.job->gain, b.counts,
                     b.outputRow);
    std::memcpy(target + c0, b.outputRow + (c0 - b.first), static_cast<std::size_t>(c1 - c0));
}

} // namespace

int streamBandCount(int rows, int threadCount)
{
    int most = rows / MIN_BAND_ROWS;
    if (most < 1)
        most = 1;
    return threadCount < most ? threadCount : most;
}

std::size_t streamWorkingBytes(int columns, int bands, int stripColumns)
{
    // The largest chain (9x9 low-passes, 5x5 median) needs the most rows.
    const std::size_t rowsPerBand = static_cast<std::size_t>(matrixRows(capacitiesOf(2, 4)));
    const std::size_t rowBytes =
        sizeof(float) * static_cast<std::size_t>(byteRowStrideFloats(heldColumns(columns, stripColumns))) +
        sizeof(float *);
    std::size_t perBand = 0;
    std::size_t total = 0;
    if (__builtin_mul_overflow(rowsPerBand, rowBytes, &perBand) ||
        __builtin_add_overflow(perBand, sizeof(Band), &perBand) ||
        __builtin_mul_overflow(perBand, static_cast<std::size_t>(bands), &total))
        return SIZE_MAX;
    return total;
}

namespace {

// Whole rows in about `bytes` of output rows, at least one.
int rowsIn(std::size_t bytes, int columns)
{
    const std::size_t rows = bytes / static_cast<std::size_t>(columns);
    return rows < 1 ? 1 : rows > INT32_MAX ? INT32_MAX : static_cast<int>(rows);
}

// Output rows a band finishes before it offers them to job.finished.
int rowsPerOffer(int columns)
{
    return rowsIn(FINISHED_ROWS_BYTES, columns);
}

// The band's buffer for job.finished: FINISHED_CHUNK_BYTES of rows (at
// least one, at most the band's), from the same allocator as its rings.
bool obtainFinishedBuffer(Band &b, int bandRows, const MatrixFailure **failure)
{
    const int chunk = rowsIn(FINISHED_CHUNK_BYTES, b.job->columns);
    b.finishedRows = chunk < bandRows || bandRows < 1 ? chunk : bandRows;
    const std::size_t bytes = static_cast<std::size_t>(b.finishedRows) * static_cast<std::size_t>(b.job->columns);
    b.finishedBlock = allocateFloatMatrix(1, static_cast<int>((bytes + sizeof(float) - 1) / sizeof(float)), failure);
    return b.finishedBlock != nullptr;
}

// Strip s of count over the columns: [columns * s / count, ...), so that
// the strips differ by one column at most. Evenly split, the last strip
// (the one that finishes rows) is as long as the others.
int stripStart(int columns, int s, int count)
{
    return static_cast<int>(static_cast<long long>(columns) * s / count);
}

// Rows [first, end) of one band, strip by strip, into the output image.
void runBandIntoImage(Band &b, int first, int end, int stripColumns)
{
    const StreamJob &job = *b.job;
    const int strips = stripCount(job.columns, stripColumns);
    const std::size_t columns = static_cast<std::size_t>(job.columns);
    for (int s = 0; s < strips; s++) {
        const int c0 = stripStart(job.columns, s, strips);
        const int c1 = stripStart(job.columns, s + 1, strips);
        beginStrip(b, c0, c1);
        for (int i = first; i < end; i++)
            outputRow(b, i, c0, c1, job.output + static_cast<std::size_t>(i) * columns);
    }
}

// Rows [first, end) of one band for job.finished, a chunk of
// b.finishedRows rows at a time: every strip of the chunk into the band's
// buffer, its rows offered as the last strip finishes them and the rest
// handed over at the chunk's end, so that the buffer can be used again.
// One strip goes on from chunk to chunk; with several, each chunk starts
// them afresh, recomputing the rows above it.
void runBandForTaker(Band &b, int first, int end, int stripColumns)
{
    const StreamJob &job = *b.job;
    const FinishedRows &taker = *job.finished;
    const int strips = stripCount(job.columns, stripColumns);
    const std::size_t columns = static_cast<std::size_t>(job.columns);
    const int step = rowsPerOffer(job.columns);
    unsigned char *buffer = reinterpret_cast<unsigned char *>(b.finishedBlock[0]);
    for (int chunk = first; chunk < end; chunk += b.finishedRows) {
        const int chunkEnd = end - chunk > b.finishedRows ? chunk + b.finishedRows : end;
        int offered = chunk;  // the first row of the chunk not yet taken
        for (int s = 0; s < strips; s++) {
            const int c0 = stripStart(job.columns, s, strips);
            const int c1 = stripStart(job.columns, s + 1, strips);
            if (strips > 1 || chunk == first)
                beginStrip(b, c0, c1);
            const bool last = s == strips - 1;
            for (int i = chunk; i < chunkEnd; i++) {
                outputRow(b, i, c0, c1, buffer + static_cast<std::size_t>(i - chunk) * columns);
                if (last && i + 1 - offered >= step &&
                    taker.take(taker.context, offered, i + 1,
                               buffer + static_cast<std::size_t>(offered - chunk) * columns, false))
                    offered = i + 1;
            }
        }
        if (offered < chunkEnd)
            taker.take(taker.context, offered, chunkEnd,
                       buffer + static_cast<std::size_t>(offered - chunk) * columns, true);
    }
}

}  // namespace

const MatrixFailure *streamInverseHalftone(const StreamJob &job, int bandCount, int threadCount, int stripColumns)
{
    // Row bounds by 64-bit arithmetic: rows * k cannot overflow there.
    auto bandStart = [&](int k) { return static_cast<int>(static_cast<long long>(job.rows) * k / bandCount); };
    std::vector<Band> bands(static_cast<std::size_t>(bandCount));
    const MatrixFailure *failure = nullptr;
    for (std::size_t k = 0; k < bands.size(); k++) {
        const int bandRows = bandStart(static_cast<int>(k) + 1) - bandStart(static_cast<int>(k));
        if (!obtainBand(bands[k], job, stripColumns, &failure) ||
            (job.finished != nullptr && !obtainFinishedBuffer(bands[k], bandRows, &failure))) {
            // Bands not reached hold null blocks, which freeFloatMatrix takes.
            for (Band &obtained : bands) {
                freeFloatMatrix(obtained.block);
                freeFloatMatrix(obtained.finishedBlock);
            }
            return failure;
        }
    }
    runBands(bandCount, threadCount, [&](int k) {
        Band &b = bands[static_cast<std::size_t>(k)];
        clearBand(b);
        if (job.finished != nullptr)
            runBandForTaker(b, bandStart(k), bandStart(k + 1), stripColumns);
        else
            runBandIntoImage(b, bandStart(k), bandStart(k + 1), stripColumns);
    });
    for (Band &b : bands) {
        freeFloatMatrix(b.block);
        freeFloatMatrix(b.finishedBlock);
    }
    return nullptr;
}
