// Whole-file PGM/PPM reading and writing: the checks in their order, short
// files, and the three ways of writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readWritePPM.h"
#include "test_support.h"

namespace {

std::string bytesOf(const std::vector<unsigned char> &v)
{
    return std::string(v.begin(), v.end());
}

struct ReadSuccess {
    const char *name;
    std::string fileBytes;
    int width, height;
    std::string before;  // the buffer's bytes before the read
    std::string after;   // and after it: only what the file holds is stored
};

void PrintTo(const ReadSuccess &c, std::ostream *os) { *os << c.name; }

class FileReadPPMSuccess : public testing::TestWithParam<ReadSuccess> {};

TEST_P(FileReadPPMSuccess, StoresTheFilesSamplesAsTheyAre)
{
    const ReadSuccess &rs = GetParam();
    TempDir tmp;
    std::string name = tmp.path("in");
    writeFile(name, rs.fileBytes);
    std::vector<unsigned char> buffer(rs.before.begin(), rs.before.end());
    ASSERT_EQ(FileReadPPM(name.c_str(), buffer.data(), rs.width, rs.height), 0);
    EXPECT_EQ(bytesOf(buffer), rs.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReadPPMSuccess,
    testing::Values(
        ReadSuccess{"GreyPixelsInFileOrder", pgmFile(3, 2, "\x01\x02\x03\x04\x05\x06"), 3, 2,
                    std::string(6, '\xEE'), "\x01\x02\x03\x04\x05\x06"},
        ReadSuccess{"MaximumOneUnscaled", pgmFile(2, 2, std::string("\0\1\1\0", 4), 1), 2, 2,
                    std::string(4, '\x09'), std::string("\0\1\1\0", 4)},
        ReadSuccess{"TwelveBytesOfColour", "P6\n2 2\n255\nabcdefghijklEXTRA", 2, 2, std::string(13, '.'),
                    "abcdefghijkl."},
        ReadSuccess{"ShortFileHoldingAtLeastOneByteARow", pgmFile(3, 2, "\x07\x08\x09"), 3, 2,
                    std::string(6, '\xEE'), "\x07\x08\x09\xEE\xEE\xEE"},
        // A colour row wider than a block's pitch can hold is read all the
        // same. (The sanitizer build is what catches an overflowing pitch
        // product here.)
        ReadSuccess{"ColourRowBeyondIntPitch", "P6 715827883 1 255\nabc", 715827883, 1,
                    std::string(16, '.'), "abc" + std::string(13, '.')}),
    [](const testing::TestParamInfo<ReadSuccess> &p) { return std::string(p.param.name); });

struct ReadFailure {
    const char *name;
    std::string fileBytes;  // null-free; "" with missing=true for no file
    bool missing;
    int width, height;
    std::string message;  // with %s for the file name
};

void PrintTo(const ReadFailure &c, std::ostream *os) { *os << c.name; }

class FileReadPPMFailure : public testing::TestWithParam<ReadFailure> {};

TEST_P(FileReadPPMFailure, PrintsItsMessageAndReturnsOne)
{
    const ReadFailure &rf = GetParam();
    TempDir tmp;
    std::string name = tmp.path("in.pgm");
    if (!rf.missing)
        writeFile(name, rf.fileBytes);
    std::vector<unsigned char> buffer(16, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileReadPPM(name.c_str(), buffer.data(), rf.width, rf.height), 1);
    std::string expected = rf.message;
    expected.replace(expected.find("%s"), 2, name);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReadPPMFailure,
    testing::Values(
        ReadFailure{"Missing", "", true, 3, 2, "File '%s' could not be opened for reading.\n"},
        ReadFailure{"NoHeader", "hello world", false, 3, 2,
                    "Couldn't read raw PPM header from file '%s'.\n"},
        ReadFailure{"ZeroWidthBeforeBadMaximum", "P5 0 2 0\nxx", false, 3, 2,
                    "PPM image file '%s' has dimension(s) <= 0.\n"},
        ReadFailure{"NegativeHeight", "P5 3 -2 255\nxx", false, 3, 2,
                    "PPM image file '%s' has dimension(s) <= 0.\n"},
        ReadFailure{"MaximumZero", "P5 3 2 0\nabcdef", false, 3, 2,
                    "PPM image file '%s' has bad maximum intensity value 0.\n"},
        ReadFailure{"Maximum256", "P5 3 2 256\nabcdef", false, 3, 2,
                    "PPM image file '%s' has bad maximum intensity value 256.\n"},
        ReadFailure{"SizeMismatch", "P5 256 256 255\nabcdef", false, 512, 512,
                    "The width and height requested do not match the image read from '%s'.\n"},
        ReadFailure{"FewerPixelBytesThanRows", "P5 3 2 255\nx", false, 3, 2,
                    "Error reading file '%s'.\n"},
        ReadFailure{"NoPixelBytes", "P5 3 2 255\n", false, 3, 2, "Error reading file '%s'.\n"}),
    [](const testing::TestParamInfo<ReadFailure> &p) { return std::string(p.param.name); });

TEST(FileWritePPM, WritesGreyHeaderAndSamples)
{
    TempDir tmp;
    std::string name = tmp.path("out.pgm");
    unsigned char samples[] = {1, 2, 3, 4, 5, 6};
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, samples, GREY_IMAGE, 3, 2);
    ASSERT_EQ(FileWritePPM(name.c_str(), &block), 0);
    EXPECT_EQ(readFile(name), "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06");
}

TEST(FileWritePPM, WritesColourInRedGreenBlueOrder)
{
    TempDir tmp;
    unsigned char samples[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, samples, COLOUR_IMAGE, 2, 1);
    ASSERT_EQ(FileWritePPM(tmp.path("plain.ppm").c_str(), &block), 0);
    EXPECT_EQ(readFile(tmp.path("plain.ppm")), "P6\n2 1\n255\nabcdef");

    // Memory holds blue, green, red: the file still receives red first.
    block.pixelPtr = samples;
    block.offset[0] = 2;
    block.offset[1] = 1;
    block.offset[2] = 0;
    ASSERT_EQ(FileWritePPM(tmp.path("swapped.ppm").c_str(), &block), 0);
    EXPECT_EQ(readFile(tmp.path("swapped.ppm")), "P6\n2 1\n255\ncbafed");
}

// A block laid out by hand may declare a colour width whose row length
// is beyond int; the writer compares it with the pitch without overflow
// (the sanitizer build is the check) and writes the header of an empty
// picture.
TEST(FileWritePPM, ColourWidthBeyondIntPitch)
{
    TempDir tmp;
    unsigned char sample = 0;
    Tk_PhotoImageBlock block{&sample, 715827883, 0, 0, 3, {0, 1, 2}};
    ASSERT_EQ(FileWritePPM(tmp.path("wide.ppm").c_str(), &block), 0);
    EXPECT_EQ(readFile(tmp.path("wide.ppm")), "P6\n715827883 0\n255\n");
}

TEST(FileWritePPM, MissingDirectoryFailsSilently)
{
    TempDir tmp;
    std::string name = tmp.path("no/such/dir/out.pgm");
    unsigned char samples[6] = {0};
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, samples, GREY_IMAGE, 3, 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileWritePPM(name.c_str(), &block), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fileExists(name));
}

// A full device accepts the open and refuses the bytes: a small picture
// fails only when the close flushes it, a large one already in the write.
TEST(FileWritePPM, FullDeviceIsAWriteError)
{
    // A missing full device fails the test rather than hiding it.
    ASSERT_TRUE(fileExists("/dev/full"));
    for (int side : {2, 1024}) {
        std::vector<unsigned char> samples(static_cast<size_t>(side) * side, 7);
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, samples.data(), GREY_IMAGE, side, side);
        testing::internal::CaptureStderr();
        EXPECT_EQ(FileWritePPM("/dev/full", &block), 1) << side;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing '/dev/full'.\n") << side;
    }
}

}  // namespace
