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
// The pixels decoded for one input, over all its pages: a few hundred
// bytes of Group 4 or deflate data may declare a legal page of 10^8 pixels
// and more, which under the sanitizers takes seconds to decode (65311 x
// 2560 took 11 s). Within this bound an input costs a small fraction of a
// second, so a timeout can only be a hang.
constexpr long long maxDecodedPixels = 1 << 20;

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
    FUZZ_CHECK(width == imageInputWidth(in) && height == imageInputHeight(in));
    long long decodeBudget = maxDecodedPixels;
    for (int page = 0; page < maxPages; page++) {
        FUZZ_CHECK(imageInputWidth(in) > 0 && imageInputHeight(in) > 0);
        const bool keep = static_cast<long long>(imageInputWidth(in)) * imageInputHeight(in) <= maxPagePixels;
        if (!keep && imageInputWidth(in) > maxRowWidth) {
            r.complete = false;
            break;
        }
        LayerPage p{imageInputWidth(in), imageInputHeight(in), {}};
        std::vector<std::uint8_t> row(static_cast<std::size_t>(imageInputWidth(in)));
        const long long rowsInBudget = decodeBudget / imageInputWidth(in);
        if (rowsInBudget == 0) {
            r.complete = false;
            break;
        }
        const int rows = static_cast<int>(std::min<long long>(keep ? imageInputHeight(in) : std::min(imageInputHeight(in), maxRowsRead),
                                                              rowsInBudget));
        decodeBudget -= static_cast<long long>(rows) * imageInputWidth(in);
        for (int y = 0; y < rows && !r.failed; y++) {
            // A guard byte past the row: the reader writes width bytes only.
            row.push_back(0x5A);
            long got = readImageRow(in, row.data());
            FUZZ_CHECK(row.back() == 0x5A);
            row.pop_back();
            FUZZ_CHECK(got == imageInputWidth(in) || got == -1);
            if (got < 0) {
                r.failed = true;
                break;
            }
            for (std::uint8_t s : row)
                FUZZ_CHECK(s == 0 || s == 255);
            if (keep)
                p.samples.insert(p.samples.end(), row.begin(), row.end());
        }
        if (r.failed || !keep || rows < imageInputHeight(in)) {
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

bool declaresAtMost(const MemoryFile &file, long long maxPixels, int maxPages)
{
    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    int width = 0, height = 0;
    const int form = probeImageInput(in, &width, &height);
    long long pixels = 0;
    int pages = 0;
    bool within = true;
    if (form == FORM_PGM) {
        within = static_cast<long long>(width) * height <= maxPixels;
    } else if (form != IMAGE_REFUSED && form > FORM_PPM) {
        do {
            pixels += static_cast<long long>(imageInputWidth(in)) * imageInputHeight(in);
            within = ++pages <= maxPages && pixels <= maxPixels;
        } while (within && nextImagePage(in) == 1);
    }
    closeImageInput(in);
    return within;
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
