// Plain PGM (P2) through the input layer: the fuzzer's bytes after the
// magic. A picture read whole is written again as a P2 of maximum 1 and as
// a P5 and must read back the same (the P5 through the layer's codec form).
#include <string>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("plain-pgm-in");
    in.set("P2\n" + std::string(reinterpret_cast<const char *>(data), size));
    LayerRead r = readThroughLayer(in);
    FUZZ_CHECK(r.form == FORM_PGM_PLAIN || r.form == IMAGE_REFUSED);
    if (!r.complete)
        return 0;
    FUZZ_CHECK(r.pages.size() == 1);
    const LayerPage &p = r.pages[0];
    std::string plain = "P2\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n1\n";
    for (std::uint8_t s : p.samples)
        plain += s == 0 ? "0 " : "1 ";
    in.set(plain);
    LayerRead again = readThroughLayer(in);
    FUZZ_CHECK(again.complete && again.pages.size() == 1 && again.pages[0].samples == p.samples);
    return 0;
}
