// Colour pictures through the colour input unit (P6, P3, PAM, PNG with
// and without a palette, TIFF, and JPEG, CMYK ones too): any bytes (the
// seeds are small valid files of each form). A
// picture read whole has the samples its header promised, in 1, 3 or 4
// channels; an input the unit leaves alone is still probed by the input
// layer as before. The memory limit bounds the work an input may ask for.
#include <string>

#include "colour_input.h"
#include "fuzz_support.h"

namespace {

// Enough for any seed and small enough that the slowest legal input stays
// far below the fuzzer's hang limit.
constexpr size_t FUZZ_MEMORY_LIMIT = size_t{64} << 20;
// Pages of a TIFF read: enough to reach the page after a damaged one.
constexpr int FUZZ_PAGES = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("colour-in");
    in.set(std::string(reinterpret_cast<const char *>(data), size));
    ImageInput *input = openImageInput(in.path.c_str());
    FUZZ_CHECK(input != nullptr);
    ColourPicture picture;
    int form = probeColourInput(input, &picture);
    if (form == FORM_RAW) {
        // The bytes looked at are all served again to the layer's probe,
        // which takes the input as it would have without the look.
        int width = 0, height = 0;
        if (probeImageInput(input, &width, &height) != IMAGE_REFUSED && imageInputForm(input) != FORM_RAW &&
            imageInputForm(input) != FORM_PGM)
            FUZZ_CHECK(width == imageInputWidth(input) && height == imageInputHeight(input));
    } else {
        // A TIFF's later pages too, a few of them.
        for (bool more = true; more && picture.page < FUZZ_PAGES; ++picture.page) {
            std::string why = readColourPicture(input, FUZZ_MEMORY_LIMIT, &picture);
            more = why.empty() && picture.morePages;
            if (why.empty()) {
                FUZZ_CHECK(picture.channels == 1 || picture.channels == 3 || picture.channels == 4);
                FUZZ_CHECK(picture.width > 0 && picture.height > 0);
                FUZZ_CHECK(picture.samples.size() ==
                           static_cast<size_t>(picture.width) * picture.height * picture.channels);
            }
        }
    }
    closeImageInput(input);
    return 0;
}
