// The row window and the streaming loop, checked against filtering each
// pixel's 7x7 neighbourhood taken straight from the mirrored image.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "stream_helpers.h"

namespace {

struct Image {
    int xsize;
    int ysize;
    std::vector<pixel> px;
    pixel at(int r, int c) const { return px[static_cast<size_t>(r) * xsize + c]; }
    std::string bytes() const { return std::string(px.begin(), px.end()); }
};

// Reflection about the edge sample without repeating it.
int reflect(int q, int n)
{
    if (q < 0)
        return -q;
    if (q > n - 1)
        return 2 * n - 2 - q;
    return q;
}

std::string referenceOutput(const Image &im)
{
    std::string out;
    for (int r = 0; r < im.ysize; r++)
        for (int c = 0; c < im.xsize; c++) {
            pixel block[49];
            for (int i = 0; i < 7; i++)
                for (int j = 0; j < 7; j++)
                    block[i * 7 + j] = im.at(reflect(r - 3 + i, im.ysize), reflect(c - 3 + j, im.xsize));
            out += static_cast<char>(filter_pixel_plain(block, 7, 0));
        }
    return out;
}

Image randomImage(int xsize, int ysize, double density, unsigned seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(density);
    Image im{xsize, ysize, std::vector<pixel>(static_cast<size_t>(xsize) * ysize)};
    for (pixel &p : im.px)
        p = on(rng) ? 255 : 0;
    return im;
}

TEST(WindowRow, MirrorsThreeColumnsOnEachSide)
{
    MemFile in("\1\2\3\4\5");  // a, b, c, d, e
    std::vector<pixel> window = clearedWindow(5);
    read_window_row(in.f, window.data(), 5, 2);
    std::vector<pixel> row(window.begin() + 2 * 11, window.begin() + 3 * 11);
    EXPECT_EQ(row, (std::vector<pixel>{4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2}));  // d c b a b c d e d c b
}

// Window row k holds image row k - 3, reflected, with reflected columns,
// once the first seven rows are filled and each later row brought in; the
// input is read only as far as the last image row brought in.
TEST(Window, HoldsTheMirroredImageRowByRow)
{
    for (int ysize : {4, 5, 6, 9}) {
        for (int xsize : {4, 5, 8}) {
            SCOPED_TRACE("xsize " + std::to_string(xsize) + " ysize " + std::to_string(ysize));
            Image im{xsize, ysize, {}};
            for (int r = 0; r < ysize; r++)
                for (int c = 0; c < xsize; c++)
                    im.px.push_back(static_cast<pixel>(1 + r * 16 + c));
            MemFile in(im.bytes() + "trailing bytes");
            // Room for every row down to ysize + 2, the last one the
            // bottom row's neighbourhood needs.
            std::vector<pixel> window = clearedWindow(xsize, ysize);
            int xpadsize = xsize + 6;
            auto holds = [&](int k) {
                for (int p = 0; p < xpadsize; p++)
                    ASSERT_EQ(window[k * xpadsize + p],
                              im.at(reflect(k - 3, ysize), reflect(p - 3, xsize)))
                        << "window row " << k << " position " << p;
            };

            start_window(in.f, window.data(), static_cast<int16_t>(xsize));
            EXPECT_EQ(ftell(in.f), 4 * xsize);
            for (int k = 0; k < 7; k++)
                holds(k);
            for (int q = 4; q < ysize + 3; q++) {
                bring_in_row(in.f, window.data(), static_cast<int16_t>(xsize),
                             static_cast<int16_t>(ysize), q, q + 3);
                EXPECT_EQ(ftell(in.f), std::min(q + 1, ysize) * xsize) << "row " << q;
                holds(q + 3);
            }
        }
    }
}

// The whole loop on random images, on every instruction set the fast
// filter has for this CPU.
class StreamOnEveryTarget : public testing::TestWithParam<int64_t> {
protected:
    void SetUp() override
    {
        use_filter_target(GetParam());
        ASSERT_EQ(filter_target_in_use(), GetParam());
    }
    void TearDown() override { use_filter_target(0); }
};

TEST_P(StreamOnEveryTarget, EqualsFilteringTheMirroredImage)
{
    struct Size {
        int xsize, ysize;
    };
    unsigned seed = 1;
    for (Size s : {Size{4, 4}, Size{5, 5}, Size{4, 9}, Size{9, 4}, Size{17, 13}, Size{64, 40},
                   Size{300, 9}, Size{531, 6}}) {
        for (double density : {0.1, 0.5, 0.8}) {
            SCOPED_TRACE(std::to_string(s.xsize) + "x" + std::to_string(s.ysize) + " density " +
                         std::to_string(density));
            Image im = randomImage(s.xsize, s.ysize, density, seed++);
            // Bytes after the image are neither read nor reflected in the output.
            StreamRun run = streamBytes(im.bytes() + "XYZ", s.xsize, s.ysize);
            EXPECT_EQ(run.output, referenceOutput(im));
            EXPECT_EQ(run.inputPosition, s.xsize * s.ysize);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, StreamOnEveryTarget, testing::ValuesIn(filter_row_targets()),
                         [](const testing::TestParamInfo<int64_t> &tpi) {
                             return std::string(filter_target_name(tpi.param));
                         });

// Blocks of rows filtered over threads: the same bytes for every block size
// and thread count, on sizes that neither divides.
TEST(Stream, SameBytesForEveryBlockSizeAndThreadCount)
{
    struct Size {
        int xsize, ysize;
    };
    unsigned seed = 50;
    for (Size s : {Size{37, 23}, Size{101, 67}, Size{263, 31}}) {
        Image im = randomImage(s.xsize, s.ysize, 0.4, seed++);
        std::string expected = referenceOutput(im);
        for (int blockRows : {1, 2, 3, 7, 64}) {
            for (int threads : {1, 2, 3, 7}) {
                SCOPED_TRACE(std::to_string(s.xsize) + "x" + std::to_string(s.ysize) + " block " +
                             std::to_string(blockRows) + " threads " + std::to_string(threads));
                StreamRun run = streamBytes(im.bytes() + "XYZ", s.xsize, s.ysize, blockRows, threads);
                EXPECT_EQ(run.output, expected);
                EXPECT_EQ(run.inputPosition, s.xsize * s.ysize);
            }
        }
    }
}

// A short input: the missing bytes of one of the first four rows stay as
// the cleared window had them (0); later the missing part of a row repeats
// the row before it.
Image withMissingBytesFilled(const Image &full, size_t delivered)
{
    Image im = full;
    for (size_t n = delivered; n < im.px.size(); n++) {
        size_t r = n / im.xsize;
        im.px[n] = r < 4 ? 0 : im.px[n - im.xsize];
    }
    return im;
}

TEST(Stream, ShortInputRepeatsTheRowBefore)
{
    const int xsize = 10;
    const int ysize = 12;
    Image full = randomImage(xsize, ysize, 0.5, 99);
    for (size_t delivered : {size_t(0), size_t(7), size_t(3 * xsize + 4), size_t(4 * xsize),
                             size_t(5 * xsize + 3), size_t(9 * xsize), size_t(ysize * xsize - 1)}) {
        std::string expected = referenceOutput(withMissingBytesFilled(full, delivered));
        // Blocks of one row, of a few rows, and the whole image.
        for (int blockRows : {1, 5, 0}) {
            SCOPED_TRACE("delivered " + std::to_string(delivered) + " block " +
                         std::to_string(blockRows));
            StreamRun run = streamBytes(full.bytes().substr(0, delivered), xsize, ysize, blockRows, 3);
            ASSERT_EQ(run.output.size(), static_cast<size_t>(xsize * ysize));
            EXPECT_EQ(run.output, expected);
        }
    }
}

}  // namespace
