#include "image_form_check.h"

#include <algorithm>
#include <cstdio>

#include "image_input.h"

namespace {

// Keeps every buffer and every run small: a header may declare any size.
constexpr long long maxPagePixels = 1 << 16;
constexpr int maxRowsRead = 1 << 12;
constexpr int maxRowWidth = 1 << 16;
constexpr int maxPages = 16;

}  // namespace

LayerRead readThroughLayer(const MemoryFile &file)
{
    LayerRead r{IMAGE_REFUSED, false, true, {}};
    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    int width = 0, height = 0;
    r.form = probeImageInput(in, &width, &height);
    if (r.form == IMAGE_REFUSED || r.form <= FORM_PPM) {
        r.complete = false;
        closeImageInput(in);
        return r;
    }
    FUZZ_CHECK(width == in->width && height == in->height);
    for (int page = 0; page < maxPages; page++) {
        FUZZ_CHECK(in->width > 0 && in->height > 0);
        const bool keep = static_cast<long long>(in->width) * in->height <= maxPagePixels;
        if (!keep && in->width > maxRowWidth) {
            r.complete = false;
            break;
        }
        LayerPage p{in->width, in->height, {}};
        std::vector<std::uint8_t> row(static_cast<std::size_t>(in->width));
        const int rows = keep ? in->height : std::min(in->height, maxRowsRead);
        for (int y = 0; y < rows && !r.failed; y++) {
            // A guard byte past the row: the reader writes width bytes only.
            row.push_back(0x5A);
            long got = readImageRow(in, row.data());
            FUZZ_CHECK(row.back() == 0x5A);
            row.pop_back();
            FUZZ_CHECK(got == in->width || got == -1);
            if (got < 0) {
                r.failed = true;
                break;
            }
            for (std::uint8_t s : row)
                FUZZ_CHECK(s == 0 || s == 255);
            if (keep)
                p.samples.insert(p.samples.end(), row.begin(), row.end());
        }
        if (r.failed || !keep) {
            r.complete = false;
            break;
        }
        // Every declared row has been handed out: one more is refused.
        FUZZ_CHECK(readImageRow(in, row.data()) == -1);
        r.pages.push_back(p);
        int next = nextImagePage(in);
        FUZZ_CHECK(next >= -1 && next <= 1);
        if (next < 0)
            r.failed = true;
        if (next != 1)
            break;
        if (page + 1 == maxPages)
            r.complete = false;
    }
    if (r.failed)
        r.complete = false;
    closeImageInput(in);
    return r;
}

void checkWriterRoundTrip(const LayerRead &read, int form, MemoryFile &out)
{
    if (!read.complete || read.pages.empty())
        return;
    out.set("");
    FILE *file = fopen(out.path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    ImageOutput *output = createImageOutput(file, out.path.c_str(), form);
    FUZZ_CHECK(output != nullptr);
    for (const LayerPage &p : read.pages) {
        FUZZ_CHECK(startOutputPage(output, p.width, p.height, nullptr) == 0);
        for (int y = 0; y < p.height; y++)
            FUZZ_CHECK(writeOutputRow(output, &p.samples[static_cast<std::size_t>(y) * p.width]) == 0);
    }
    FUZZ_CHECK(finishImageOutput(output) == 0);
    FUZZ_CHECK(fclose(file) == 0);

    LayerRead again = readThroughLayer(out);
    FUZZ_CHECK(again.form == form && again.complete);
    FUZZ_CHECK(again.pages.size() == read.pages.size());
    for (std::size_t i = 0; i < read.pages.size(); i++) {
        FUZZ_CHECK(again.pages[i].width == read.pages[i].width);
        FUZZ_CHECK(again.pages[i].samples == read.pages[i].samples);
    }
}
