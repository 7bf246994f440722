// The header codec: what it accepts, where it leaves the stream, and what
// it stores even when it reports no header.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "readWritePPM.h"
#include "test_support.h"

namespace {

// An in-memory stream over a copy of the bytes, closed with the object.
struct MemoryStream {
    explicit MemoryStream(const std::string &bytes) : data(bytes)
    {
        // fmemopen refuses a zero-length buffer on some systems; an empty
        // stream is made from one spare byte that is never reached.
        data.push_back('\0');
        chan = fmemopen(data.data(), bytes.size() == 0 ? 1 : bytes.size(), "rb");
        if (bytes.empty())
            getc(chan);
    }
    ~MemoryStream() { fclose(chan); }
    std::string data;
    FILE *chan;
};

struct HeaderCase {
    const char *name;
    std::string bytes;
    int type;
    int width, height, maxIntensity;  // expected outputs (-99 = untouched)
    int nextByte;                     // next byte on the stream, EOF at its end
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

constexpr int untouched = -99;

class HeaderParse : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderParse, TypeOutputsAndStreamPosition)
{
    const HeaderCase &hc = GetParam();
    MemoryStream s(hc.bytes);
    int width = untouched, height = untouched, maxIntensity = untouched;
    int type = ReadPPMFileHeader(s.chan, &width, &height, &maxIntensity);
    EXPECT_EQ(type, hc.type);
    EXPECT_EQ(width, hc.width);
    EXPECT_EQ(height, hc.height);
    EXPECT_EQ(maxIntensity, hc.maxIntensity);
    EXPECT_EQ(getc(s.chan), hc.nextByte);
}

const std::string digits2000(2000, '7');

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderParse,
    testing::Values(
        HeaderCase{"CommentThenPixels", "P5\n# made by hand\n3 2\n255\n\x01\x02\x03\x04\x05\x06", 1, 3,
                   2, 255, 0x01},
        HeaderCase{"CommentAndBlankLinesBeforeMagic", "# first\n\n\n  P5 3 2 255\nA", 1, 3, 2, 255, 'A'},
        HeaderCase{"EndsRightAfterMaximum", "P5 3 2 255", 1, 3, 2, 255, EOF},
        HeaderCase{"CarriageReturnEndsHeader", "P5 3 2 255\r\nX", 1, 3, 2, 255, '\n'},
        // The height ended by the end of the stream still converts and is stored.
        HeaderCase{"OnlyTwoNumbers", "P5 3 2", 0, 3, 2, untouched, EOF},
        HeaderCase{"EndsInWhitespaceAfterHeight", "P5 3 2 ", 0, untouched, untouched, untouched, EOF},
        HeaderCase{"Empty", "", 0, untouched, untouched, untouched, EOF},
        HeaderCase{"TextGraymap", "P2 3 2 255\n", 0, untouched, untouched, untouched, EOF},
        HeaderCase{"LongMagic", "P55 3 2 255\n", 0, untouched, untouched, untouched, EOF},
        HeaderCase{"HashInsideMagic", "P5#x 3 2 255\n", 0, untouched, untouched, untouched, EOF},
        HeaderCase{"Colour", "P6 4 4 255\nR", 2, 4, 4, 255, 'R'},
        HeaderCase{"NumbersNotValidated", "P5 -3 2 300\n", 1, -3, 2, 300, EOF},
        HeaderCase{"WidthFollowedByHash", "P5 3#a 2 255\n", 0, 3, untouched, untouched, EOF},
        HeaderCase{"MaximumWithTrailingLetter", "P5 3 2 255x\nQ", 1, 3, 2, 255, 'Q'},
        HeaderCase{"EndsInComment", "P5 3 # no end", 0, untouched, untouched, untouched, EOF},
        // A carriage return does not end a comment: "2 255" is part of it.
        HeaderCase{"CommentOnlyEndsAtLineFeed", "P5 3\r# c\r2 255\n4 255\nZ", 1, 3, 4, 255, 'Z'},
        HeaderCase{"HugeNumbersSaturate", "P5 99999999999 -99999999999 255\n", 1, 2147483647,
                   -2147483647 - 1, 255, EOF},
        // 998 characters fill the buffer; the height and maximum are read
        // past but not kept, so the header is refused, the stream at the pixel.
        HeaderCase{"WidthOf2000Digits", "P5 " + digits2000 + " 2 255\nP", 0, 2147483647, untouched,
                   untouched, 'P'},
        // A first token past the buffer can be no magic: reading stops at
        // its 999th byte instead of running on to the end of the input.
        HeaderCase{"FirstTokenLongerThanTheBuffer", std::string(998, '\xff') + "AB" + digits2000, 0,
                   untouched, untouched, untouched, 'B'},
        // One that fits is an ordinary token, the fourth ends the header.
        HeaderCase{"FirstTokenFillingTheBuffer", std::string(998, '\xff') + " P5 3 2 255\nA", 0,
                   untouched, untouched, untouched, '2'}),
    [](const testing::TestParamInfo<HeaderCase> &p) { return std::string(p.param.name); });

TEST(FileWritePPMHeader, WritesMagicSizeAndMaximum255)
{
    for (int type : {GREY_IMAGE, COLOUR_IMAGE}) {
        char text[64] = {0};
        FILE *chan = fmemopen(text, sizeof text - 1, "wb");
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, nullptr, type, 640, 480);
        EXPECT_EQ(FileWritePPMHeader(chan, &block), 0);
        fclose(chan);
        EXPECT_STREQ(text, type == GREY_IMAGE ? "P5\n640 480\n255\n" : "P6\n640 480\n255\n");
    }
}

TEST(InitImageInfo, GreyForEveryTypeButColour)
{
    unsigned char pixels[4];
    for (int type : {0, 1, 7}) {
        Tk_PhotoImageBlock block;
        ASSERT_EQ(InitImageInfo(&block, pixels, type, 5, 2), 0);
        EXPECT_EQ(block.pixelPtr, pixels);
        EXPECT_EQ(block.pixelSize, 1);
        EXPECT_EQ(block.pitch, 5);
        EXPECT_EQ(block.width, 5);
        EXPECT_EQ(block.height, 2);
        EXPECT_EQ(block.offset[0] | block.offset[1] | block.offset[2], 0);
    }
    Tk_PhotoImageBlock colour;
    ASSERT_EQ(InitImageInfo(&colour, nullptr, COLOUR_IMAGE, 5, 2), 0);
    EXPECT_EQ(colour.pixelSize, 3);
    EXPECT_EQ(colour.pitch, 15);
    EXPECT_EQ(colour.offset[0], 0);
    EXPECT_EQ(colour.offset[1], 1);
    EXPECT_EQ(colour.offset[2], 2);
    EXPECT_EQ(InitImageInfo(nullptr, pixels, 1, 5, 2), 1);
}

// A header may declare any int width; a colour row of more than INT_MAX
// bytes has no pitch, and the block is refused untouched.
TEST(InitImageInfo, ColourPitchMustFitAnInt)
{
    Tk_PhotoImageBlock block;
    ASSERT_EQ(InitImageInfo(&block, nullptr, COLOUR_IMAGE, 715827882, 1), 0);
    EXPECT_EQ(block.pitch, 2147483646);
    for (int width : {715827883, -715827883, 2147483647}) {
        Tk_PhotoImageBlock refused{};
        refused.pitch = 77;
        EXPECT_EQ(InitImageInfo(&refused, nullptr, COLOUR_IMAGE, width, 1), 1) << width;
        EXPECT_EQ(refused.pitch, 77);
        EXPECT_EQ(refused.width, 0);
    }
    // A grey row of any int width has its pitch.
    ASSERT_EQ(InitImageInfo(&block, nullptr, GREY_IMAGE, 2147483647, 1), 0);
    EXPECT_EQ(block.pitch, 2147483647);
}

TEST(FileMatchPPM, ProbesFilesWithoutPrinting)
{
    TempDir tmp;
    writeFile(tmp.path("grey.pgm"), pgmFile(3, 2, "abcdef"));
    writeFile(tmp.path("raw.bin"), std::string(100, '\0'));
    writeFile(tmp.path("colour.ppm"), "P6\n4 3\n255\n" + std::string(36, 'x'));
    int width = 0, height = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileMatchPPM(tmp.path("grey.pgm").c_str(), &width, &height), GREY_IMAGE);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(FileMatchPPM(tmp.path("colour.ppm").c_str(), &width, &height), COLOUR_IMAGE);
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 3);
    EXPECT_EQ(FileMatchPPM(tmp.path("raw.bin").c_str(), &width, &height), RAW_IMAGE);
    EXPECT_EQ(FileMatchPPM(tmp.path("missing").c_str(), &width, &height), RAW_IMAGE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
