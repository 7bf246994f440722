// eddescreen's pixel filter: every fast form this CPU runs (whole rows,
// several pixels at a time) against the plain one computed straight from
// the masks, on a row window of any width, row spacing and content held in
// a buffer of exactly the bytes the filter may read; the single-pixel
// filter_pixel too; and the vector shape steps against the scalar ones on
// any pairs of masked sums.
#include <cstring>
#include <memory>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"
#include "fuzz_support.h"

namespace {

void checkRows(FuzzReader &fuzz)
{
    const int xsize = static_cast<int>(fuzz.below(100)) + 1;
    const int xpadsize = xsize + 6 + static_cast<int>(fuzz.below(9));
    // Rows 0 to 5 whole, row 6 up to position xsize + 5: all that is read.
    const std::size_t bytes = 6 * static_cast<std::size_t>(xpadsize) + xsize + 6;
    std::unique_ptr<pixel[]> window(new pixel[bytes]);
    for (std::size_t k = 0; k < bytes; k++)
        window[k] = fuzz.byte();

    std::vector<pixel> plain(static_cast<std::size_t>(xsize));
    filter_row_plain(window.get(), xpadsize, xsize, plain.data());
    for (int c = 0; c < xsize; c++)
        FUZZ_CHECK(filter_pixel(window.get(), xpadsize, c) == plain[c]);
    for (int64_t target : filter_row_targets()) {
        use_filter_target(target);
        std::vector<pixel> fast(static_cast<std::size_t>(xsize), 0x5a);
        filter_row(window.get(), xpadsize, xsize, fast.data());
        FUZZ_CHECK(fast == plain);
    }
    use_filter_target(0);
}

void checkShapes(FuzzReader &fuzz)
{
    const int n = static_cast<int>(fuzz.below(40)) + 1;
    std::vector<fout> t2(static_cast<std::size_t>(n)), t3(static_cast<std::size_t>(n));
    for (int k = 0; k < n; k++) {
        t2[k] = static_cast<fout>(fuzz.byte() | fuzz.byte() << 8);
        t3[k] = static_cast<fout>(fuzz.byte() | fuzz.byte() << 8);
    }
    for (int64_t target : filter_row_targets()) {
        use_filter_target(target);
        std::vector<float> c1(static_cast<std::size_t>(n)), c2(static_cast<std::size_t>(n));
        std::unique_ptr<int32_t[][3]> taps(new int32_t[n][3]);
        filter_shapes(t2.data(), t3.data(), n, c1.data(), c2.data(), taps.get());
        for (int k = 0; k < n; k++) {
            const float p1 = filter_parameter(gradient_measure(t2[k], t3[k]));
            const float p2 = second_parameter(p1);
            int32_t p[7];
            filter_taps(p1, p2, p);
            FUZZ_CHECK(std::memcmp(&c1[k], &p1, sizeof p1) == 0);
            FUZZ_CHECK(std::memcmp(&c2[k], &p2, sizeof p2) == 0);
            FUZZ_CHECK(taps[k][0] == p[0] && taps[k][1] == p[1] && taps[k][2] == p[2]);
        }
    }
    use_filter_target(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzReader fuzz{data, size};
    if (fuzz.byte() & 1)
        checkShapes(fuzz);
    else
        checkRows(fuzz);
    return 0;
}
