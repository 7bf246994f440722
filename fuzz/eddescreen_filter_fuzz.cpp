// eddescreen's pixel filter: the fast (vector) filter_pixel against the
// plain one computed straight from the masks, at every position of a row
// window of any width and content.
#include <vector>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzReader fuzz{data, size};
    const int xsize = static_cast<int>(fuzz.below(40)) + 1;
    const int xpadsize = xsize + 6;
    std::vector<pixel> window(7 * static_cast<std::size_t>(xpadsize));
    // The window's bytes in row order; past the end of the input they are 0.
    for (pixel &p : window)
        p = fuzz.byte();
    for (int c = 0; c < xsize; c++)
        FUZZ_CHECK(filter_pixel(window.data(), xpadsize, c) == filter_pixel_plain(window.data(), xpadsize, c));
    return 0;
}
