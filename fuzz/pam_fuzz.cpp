// PAM (P7) through the input layer: the fuzzer's bytes after the magic
// line. A picture read whole is written again as a BLACKANDWHITE PAM and
// as a two-byte GRAYSCALE_ALPHA PAM and must read back the same.
#include <string>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "image_input.h"

namespace {

std::string asPam(const LayerPage &p, bool wide)
{
    std::string s = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                    (wide ? "\nDEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\n"
                          : "\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n") +
                    "ENDHDR\n";
    for (std::uint8_t sample : p.samples) {
        // A white of 256 has a low byte of 0: it must still read as white.
        if (wide)
            s += sample == 0 ? std::string(2, '\0') + "\xff\xff" : std::string("\x01\x00\xff\xff", 4);
        else
            s += sample == 0 ? '\0' : '\1';
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("pam-in");
    in.set("P7\n" + std::string(reinterpret_cast<const char *>(data), size));
    LayerRead r = readThroughLayer(in);
    FUZZ_CHECK(r.form == FORM_PAM || r.form == IMAGE_REFUSED);
    if (!r.complete)
        return 0;
    FUZZ_CHECK(r.pages.size() == 1);
    for (bool wide : {false, true}) {
        in.set(asPam(r.pages[0], wide));
        LayerRead again = readThroughLayer(in);
        FUZZ_CHECK(again.complete && again.pages.size() == 1);
        FUZZ_CHECK(again.pages[0].samples == r.pages[0].samples);
    }
    return 0;
}
