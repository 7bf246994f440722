// PNG through the input layer and libpng: any bytes (the seeds are small
// valid files). A picture read whole is written again as an 8-bit grey PNG
// by the layer's writer and must read back the same.
#include <string>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("png-in");
    static MemoryFile out("png-out");
    in.set(std::string(reinterpret_cast<const char *>(data), size));
    LayerRead r = readThroughLayer(in);
    if (r.form != FORM_PNG)
        return 0;
    FUZZ_CHECK(!r.complete || r.pages.size() == 1);
    checkWriterRoundTrip(r, FORM_PNG, out);
    return 0;
}
