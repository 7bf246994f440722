// PBM through the input layer: the fuzzer's bytes after a P4 or P1 magic.
// Beyond the layer's own checks, a picture that was read whole is written
// again in both PBM forms and must read back the same.
#include <string>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "image_input.h"

namespace {

std::string asPbm(const LayerPage &p, bool packed)
{
    std::string s = std::string(packed ? "P4" : "P1") + "\n" + std::to_string(p.width) + " " +
                    std::to_string(p.height) + "\n";
    for (int y = 0; y < p.height; y++) {
        unsigned char byte = 0;
        for (int x = 0; x < p.width; x++) {
            bool black = p.samples[static_cast<std::size_t>(y) * p.width + x] == 0;
            if (!packed) {
                s += black ? '1' : '0';
                continue;
            }
            if (black)
                byte |= static_cast<unsigned char>(0x80 >> (x % 8));
            if (x % 8 == 7 || x + 1 == p.width) {
                s += static_cast<char>(byte);
                byte = 0;
            }
        }
        if (!packed)
            s += '\n';
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("pbm-in");
    FuzzReader fuzz{data, size};
    const bool packed = fuzz.below(2) == 0;
    in.set(std::string(packed ? "P4\n" : "P1\n") + fuzz.rest());
    LayerRead r = readThroughLayer(in);
    FUZZ_CHECK(r.form == (packed ? FORM_PBM : FORM_PBM_PLAIN) || r.form == IMAGE_REFUSED);
    if (!r.complete)
        return 0;
    FUZZ_CHECK(r.pages.size() == 1);
    for (bool form : {true, false}) {
        in.set(asPbm(r.pages[0], form));
        LayerRead again = readThroughLayer(in);
        FUZZ_CHECK(again.complete && again.pages.size() == 1);
        FUZZ_CHECK(again.pages[0].samples == r.pages[0].samples);
    }
    return 0;
}
