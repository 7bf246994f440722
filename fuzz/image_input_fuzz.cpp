// The input layer on any file: the probe, then every row of every page
// (at most a few) of the forms it decodes (PBM, plain PGM, PAM, PNG,
// TIFF). Rows hold only 0 and 255 and come whole or not at all; a page
// that reads whole is written in its output form (P5, PNG or TIFF) and
// read back as the same rows. Raw and P5 rows are the stored bytes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_input.h"
#include "readWritePPM.h"

namespace {

// Keeps every page small: a header may declare any size.
constexpr long long maxPagePixels = 1 << 16;
constexpr int maxPages = 4;

using Page = std::vector<std::string>;  // rows

bool isDecodedForm(int form)
{
    return form != IMAGE_REFUSED && form != FORM_RAW && form != FORM_PGM && form != FORM_PPM;
}

// Reads the current page; false when a row could not be read.
bool readPage(ImageInput *in, Page *page)
{
    page->assign(static_cast<std::size_t>(imageInputHeight(in)), std::string(static_cast<std::size_t>(imageInputWidth(in)), '\0'));
    for (std::string &row : *page) {
        long got = readImageRow(in, reinterpret_cast<unsigned char *>(row.data()));
        if (got < 0)
            return false;
        FUZZ_CHECK(got == imageInputWidth(in));
        for (char c : row)
            FUZZ_CHECK(c == '\0' || c == '\xff');
    }
    return true;
}

// The page written in the form the programs give this input, as bytes.
std::string writtenPage(const MemoryFile &file, int form, const Page &page, int width, int height)
{
    const int outputForm = outputFormFor(form);
    FILE *chan = fopen(file.path.c_str(), "wb");
    FUZZ_CHECK(chan != nullptr);
    if (outputForm == FORM_PGM) {
        std::string samples;
        for (const std::string &row : page)
            samples += row;
        Tk_PhotoImageBlock block;
        FUZZ_CHECK(InitImageInfo(&block, reinterpret_cast<unsigned char *>(samples.data()), GREY_IMAGE, width,
                                 height) == 0);
        fclose(chan);
        FUZZ_CHECK(FileWritePPM(file.path.c_str(), &block) == 0);
        return file.contents();
    }
    FUZZ_CHECK(outputForm == FORM_PNG || outputForm == FORM_TIFF);
    ImageOutput *out = createImageOutput(chan, file.path.c_str(), outputForm);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(startOutputPage(out, width, height, nullptr) == 0);
    for (const std::string &row : page)
        FUZZ_CHECK(writeOutputRow(out, reinterpret_cast<const unsigned char *>(row.data())) == 0);
    FUZZ_CHECK(finishImageOutput(out) == 0);
    FUZZ_CHECK(fclose(chan) == 0);
    return file.contents();
}

void checkRoundTrip(const MemoryFile &file, int form, const Page &page, int width, int height)
{
    writtenPage(file, form, page, width, height);
    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    int w = 0, h = 0;
    const int back = probeImageInput(in, &w, &h);
    const int outputForm = outputFormFor(form);
    FUZZ_CHECK(back == outputForm);
    FUZZ_CHECK(w == width && h == height);
    setRawImageSize(in, height, width);
    Page again(static_cast<std::size_t>(height), std::string(static_cast<std::size_t>(width), '\0'));
    for (std::string &row : again)
        FUZZ_CHECK(readImageRow(in, reinterpret_cast<unsigned char *>(row.data())) == width);
    // A P5 gives the stored bytes, the others 0 and 255: the same here.
    FUZZ_CHECK(again == page);
    closeImageInput(in);
}

void checkCodecRows(ImageInput *in, const std::string &bytes, std::size_t pixelsAt, int rows, int columns)
{
    setRawImageSize(in, rows, columns);
    std::size_t at = pixelsAt;
    std::string row(static_cast<std::size_t>(columns), '\x5a');
    for (int r = 0; r < rows; r++) {
        std::string before = row;
        long got = readImageRow(in, reinterpret_cast<unsigned char *>(row.data()));
        const std::size_t left = bytes.size() - at;
        const std::size_t expected = std::min(left, static_cast<std::size_t>(columns));
        FUZZ_CHECK(got == static_cast<long>(expected));
        FUZZ_CHECK(row.compare(0, expected, bytes, at, expected) == 0);
        FUZZ_CHECK(row.compare(expected, std::string::npos, before, expected, std::string::npos) == 0);
        at += expected;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile file("input");
    static MemoryFile output("output");
    FuzzReader fuzz{data, size};
    const int rawRows = static_cast<int>(fuzz.below(16)) + 1;
    const int rawColumns = static_cast<int>(fuzz.below(16)) + 1;
    const std::string bytes = fuzz.rest();
    file.set(bytes);

    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    int width = rawColumns, height = rawRows;
    const int form = probeImageInput(in, &width, &height);
    if (form == FORM_RAW || form == FORM_PGM) {
        std::size_t pixelsAt = 0;
        if (form == FORM_PGM) {
            FILE *chan = fopen(file.path.c_str(), "rb");
            int ignored = 0;
            ReadPPMFileHeader(chan, &ignored, &ignored, &ignored);
            pixelsAt = static_cast<std::size_t>(ftell(chan));
            fclose(chan);
        }
        checkCodecRows(in, bytes, pixelsAt, rawRows, rawColumns);
    }
    if (!isDecodedForm(form)) {
        closeImageInput(in);
        return 0;
    }
    for (int page = 0; page < maxPages; page++) {
        FUZZ_CHECK(imageInputWidth(in) > 0 && imageInputHeight(in) > 0);
        if (page == 0)
            FUZZ_CHECK(width == imageInputWidth(in) && height == imageInputHeight(in));
        if (static_cast<long long>(imageInputWidth(in)) * imageInputHeight(in) > maxPagePixels)
            break;
        Page rows;
        if (!readPage(in, &rows))
            break;
        if (page == 0)
            checkRoundTrip(output, form, rows, imageInputWidth(in), imageInputHeight(in));
        if (nextImagePage(in) != 1)
            break;
    }
    closeImageInput(in);
    return 0;
}
