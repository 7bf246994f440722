// The filter's entry for callers that hold no window of their own: the
// size check, the window, and C streams as rows.
#include <cstdlib>

#include "edfilter.h"

static size_t read_file(void *context, pixel *row, size_t bytes)
{
    return fread(row, 1, bytes, static_cast<FILE *>(context));
}

static void write_file(void *context, const pixel *rows, size_t bytes)
{
    size_t ignored = fwrite(rows, 1, bytes, static_cast<FILE *>(context));
    (void)ignored;  // a failed write shows in the stream's error flag
}

RowSource file_row_source(FILE *file)
{
    return {read_file, file};
}

RowSink file_row_sink(FILE *file)
{
    return {write_file, file};
}

EdFault ed_size_fault(int width, int height)
{
    if (width < MIN_SIZE || width > MAX_XSIZE)
        return EdFault::width;
    if (height < MIN_SIZE || height > MAX_YSIZE)
        return EdFault::height;
    return EdFault::none;
}

std::string ed_size_message(EdFault fault, int width, int height)
{
    const char *form = fault == EdFault::width
                           ? "Image width %d is out of range: eddescreen takes %d to %d columns."
                           : "Image height %d is out of range: eddescreen takes %d to %d rows.";
    char text[128];
    snprintf(text, sizeof text, form, fault == EdFault::width ? width : height, MIN_SIZE,
             fault == EdFault::width ? MAX_XSIZE : MAX_YSIZE);
    return text;
}

EdFault restore_error_diffusion(const RowSource &in, const RowSink &out, int width, int height,
                                int threads)
{
    EdFault fault = ed_size_fault(width, height);
    if (fault != EdFault::none)
        return fault;
    int16_t xsize = static_cast<int16_t>(width);
    int16_t ysize = static_cast<int16_t>(height);
    // Cleared: only an input shorter than four rows leaves window bytes
    // unread, and they must be zero rather than whatever the heap held.
    void *window = calloc(1, stream_window_bytes(xsize, ysize, threads));
    if (window == nullptr)
        return EdFault::memory;
    stream_inverse_halftone(in, out, xsize, ysize, static_cast<pixel *>(window), threads);
    free(window);
    return EdFault::none;
}
