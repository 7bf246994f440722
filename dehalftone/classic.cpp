/*
 * Restores a halftone with one of two fixed filters, chosen by its kind. Error diffusion goes
 * through a row-streaming filter, which pulls rows from the input vector and pushes results to the
 * output vector through two callbacks sharing one pair of cursors. The other kinds are handed
 * whole to the inverse halftoning engine, with a gain and type per screen. The memory estimate
 * branches on the kind in the same way.
 */
#include "classic.h"

#include <cstring>
#include <new>

#include "detect.h"
#include "edfilter.h"
#include "inverse_halftone.h"

namespace {

// The picture in memory is the filter's row source, and the result its sink.
struct MemoryRows {
    // Reading and writing have a cursor each, so the filter can read rows ahead of those it
    // writes.
    const uint8_t *next;
    uint8_t *out;
};

// The cursor has no end mark: the requests together must not exceed the size of the input.
size_t readRow(void *context, pixel *row, size_t bytes)
{
    MemoryRows *m = static_cast<MemoryRows *>(context);
    std::memcpy(row, m->next, bytes);
    m->next += bytes;
    return bytes;
}

void writeRows(void *context, const pixel *rows, size_t bytes)
{
    MemoryRows *m = static_cast<MemoryRows *>(context);
    std::memcpy(m->out, rows, bytes);
    m->out += bytes;
}

std::string errorDiffusion(const std::vector<uint8_t> &h, int width, int height, int threads,
                           std::vector<uint8_t> &out)
{
    // The resize must come before out.data() is taken, as it may move the storage.
    out.resize(h.size());
    MemoryRows rows{h.data(), out.data()};
    EdFault fault = restore_error_diffusion({readRow, &rows}, {writeRows, &rows}, width, height, threads);
    if (fault == EdFault::memory)
        throw std::bad_alloc();  // reported as every other shortage of memory is
    if (fault != EdFault::none)
        return "the classic error-diffusion filter takes " + std::to_string(MIN_SIZE) + " to " +
               std::to_string(MAX_XSIZE) + " columns and " + std::to_string(MIN_SIZE) + " to " +
               std::to_string(MAX_YSIZE) + " rows";
    return "";
}

}  // namespace

size_t classicWorkingBytes(int kind, int width, int height, int threads)
{
    if (kind != KIND_ERROR_DIFFUSION)
        return inverseHalftoneWorkingBytesOnThreads(height, width, threads);
    // The size is checked before it is narrowed to int16_t below.
    if (ed_size_fault(width, height) != EdFault::none)
        return 0;
    return stream_window_bytes(static_cast<int16_t>(width), static_cast<int16_t>(height), threads);
}

// A shortage of memory can surface in two ways: as std::bad_alloc from error diffusion and the
// resize, or as returned text when the engine reports failure.
std::string restoreClassic(int kind, const std::vector<uint8_t> &h, int width, int height, int threads,
                           std::vector<uint8_t> &out)
{
    if (kind == KIND_ERROR_DIFFUSION)
        return errorDiffusion(h, width, height, threads, out);
    // Any kind that is neither error diffusion nor dispersed is treated as clustered.
    int type = kind == KIND_DISPERSED ? DISPERSED_DITHER : CLUSTERED_DITHER;
    int gain = kind == KIND_DISPERSED ? CLASSIC_GAIN_DISPERSED : CLASSIC_GAIN_CLUSTERED;
    if (width < MIN_IMAGE_SIZE || height < MIN_IMAGE_SIZE)
        return "the classic filters take pictures of at least " + std::to_string(MIN_IMAGE_SIZE) + " x " +
               std::to_string(MIN_IMAGE_SIZE);
    out.resize(h.size());
    // The engine takes height before width, the reverse of this function's order; a negative
    // result means failure.
    double r = inverseHalftoneOnThreads(h.data(), out.data(), height, width, gain, CLASSIC_THRESHOLD, 0, type,
                                        threads);
    if (r < 0.0)
        return "the classic filter could not get its working memory";
    return "";
}
