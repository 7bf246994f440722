// TIFF through the input layer and libtiff: any bytes (the seeds are small
// valid files, one of several pages). Every page read whole is written
// again as an 8-bit grey TIFF by the layer's writer, which must read back
// with the same pages.
#include <string>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "image_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("tiff-in");
    static MemoryFile out("tiff-out");
    in.set(std::string(reinterpret_cast<const char *>(data), size));
    LayerRead r = readThroughLayer(in);
    if (r.form != FORM_TIFF)
        return 0;
    checkWriterRoundTrip(r, FORM_TIFF, out);
    return 0;
}
