// Colour pictures through the colour input unit (P6, P3, PAM, PNG with
// and without a palette, TIFF, and JPEG, CMYK ones too, and grey pictures
// with alpha when asked for): any bytes (the seeds are small valid files
// of each form). A picture read whole has the samples its header promised,
// in 1 to 4 channels, and read in bands of rows it has the same samples;
// an input the unit leaves alone is still probed by the input layer as
// before. The memory limit bounds the work an input may ask for.
#include <algorithm>
#include <string>
#include <vector>

#include "colour_input.h"
#include "fuzz_support.h"

namespace {

// Enough for any seed and small enough that the slowest legal input stays
// far below the fuzzer's hang limit.
constexpr size_t FUZZ_MEMORY_LIMIT = size_t{64} << 20;
// Pages of a TIFF read: enough to reach the page after a damaged one.
constexpr int FUZZ_PAGES = 4;
// Rows a band: uneven, so that bands cross strips and tiles.
constexpr int FUZZ_BAND_ROWS = 3;

// Page `page` read again in bands of rows: the same samples as whole, or
// a failure where the whole read failed too.
void checkRows(const std::string &path, bool greyAlpha, int page, const std::string &wholeWhy,
               const ColourPicture &whole)
{
    ImageInput *input = openImageInput(path.c_str());
    FUZZ_CHECK(input != nullptr);
    ColourPicture picture;
    picture.page = page;
    FUZZ_CHECK(probeColourInput(input, &picture, greyAlpha) != FORM_RAW);
    ColourRowReader *rows = nullptr;
    std::string why = openColourRows(input, FUZZ_MEMORY_LIMIT, &picture, &rows);
    std::vector<uint8_t> samples;
    size_t rowLength = static_cast<size_t>(picture.width) * static_cast<size_t>(picture.channels);
    for (int y = 0; why.empty() && y < picture.height; y += FUZZ_BAND_ROWS) {
        int count = std::min(FUZZ_BAND_ROWS, picture.height - y);
        if (rowLength * (static_cast<size_t>(y) + count) > FUZZ_MEMORY_LIMIT)
            break;  // the whole read refused it
        samples.resize(rowLength * (static_cast<size_t>(y) + count));
        why = readColourRows(rows, count, samples.data() + rowLength * static_cast<size_t>(y));
    }
    closeColourRows(rows);
    closeImageInput(input);
    if (!why.empty())
        FUZZ_CHECK(!wholeWhy.empty());
    else if (wholeWhy.empty())
        FUZZ_CHECK(samples == whole.samples);
}

void readPages(const std::string &path, bool greyAlpha)
{
    ImageInput *input = openImageInput(path.c_str());
    FUZZ_CHECK(input != nullptr);
    ColourPicture picture;
    int form = probeColourInput(input, &picture, greyAlpha);
    if (form == FORM_RAW) {
        // The bytes looked at are all served again to the layer's probe,
        // which takes the input as it would have without the look.
        int width = 0, height = 0;
        if (probeImageInput(input, &width, &height) != IMAGE_REFUSED && imageInputForm(input) != FORM_RAW &&
            imageInputForm(input) != FORM_PGM)
            FUZZ_CHECK(width == imageInputWidth(input) && height == imageInputHeight(input));
        closeImageInput(input);
        return;
    }
    // A TIFF's later pages too, a few of them.
    bool more = true;
    for (int page = 0; more && page < FUZZ_PAGES; ++page) {
        picture.page = page;
        std::string why = readColourPicture(input, FUZZ_MEMORY_LIMIT, &picture);
        more = why.empty() && picture.morePages;
        if (why.empty()) {
            FUZZ_CHECK(picture.channels >= 1 && picture.channels <= 4);
            FUZZ_CHECK(picture.channels != 2 || picture.greyAlpha);
            FUZZ_CHECK(picture.width > 0 && picture.height > 0);
            FUZZ_CHECK(picture.samples.size() ==
                       static_cast<size_t>(picture.width) * picture.height * picture.channels);
        }
        checkRows(path, greyAlpha, page, why, picture);
    }
    closeImageInput(input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("colour-in");
    in.set(std::string(reinterpret_cast<const char *>(data), size));
    for (bool greyAlpha : {false, true})
        readPages(in.path, greyAlpha);
    return 0;
}
