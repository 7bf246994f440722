// descreen's byte images: a raw or P5 file that holds every pixel is mapped
// instead of read, and must give exactly the bytes the read path gives,
// starting where the header ends; every other input is read as before.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "byte_image.h"
#include "image_io.h"
#include "test_support.h"

namespace {

std::string pattern(size_t length, unsigned seed)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; i++)
        s[i] = static_cast<char>((i * 7 + seed * 13 + i / 251) & 0xFF);
    return s;
}

struct Read {
    int form;
    int rows, columns;
    std::string pixels;
    bool mapped;
};

// Reads name through readInputByteImage, or through today's read path
// (readInputImage into heap memory) with readPath.
Read readImage(const std::string &name, int rows, int columns, bool readPath)
{
    ImageInput *in = openImageInput(name.c_str());
    if (in == nullptr)
        throw std::runtime_error("cannot open " + name);
    Read r{0, rows, columns, "", false};
    ByteImage image{};
    ImageFailure failure;
    if (readPath) {
        unsigned char *buffer = nullptr;
        r.form = readInputImage(in, &buffer, &r.rows, &r.columns, &failure);
        image = heapByteImage(buffer);
    } else {
        r.form = readInputByteImage(in, &image, &r.rows, &r.columns, &failure);
    }
    EXPECT_EQ(failure.status, 0) << failure.message;
    closeImageInput(in);  // a mapping outlives the input
    r.mapped = image.memory == IMAGE_FILE_MAPPING;
    if (image.pixels != nullptr)
        r.pixels.assign(reinterpret_cast<const char *>(image.pixels), static_cast<size_t>(r.rows) * r.columns);
    releaseByteImage(&image);
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_EQ(image.start, nullptr);
    return r;
}

struct MapCase {
    const char *name;
    std::string fileBytes;
    int rows, columns;  // the raw size asked for
    std::string pixels;  // what both paths must give
    bool mapped;
};

void PrintTo(const MapCase &c, std::ostream *os) { *os << c.name; }

// A header longer than stdio's buffer (and than a page), so that the pixels
// start at an offset that is neither in the first buffer nor page-aligned.
const std::string longComment = "# " + std::string(9000, 'c') + "\n";

const std::string p5Pixels = pattern(61 * 37, 1);
const std::string rawPixels = pattern(64 * 48, 2);

class MappedInput : public testing::TestWithParam<MapCase> {};

TEST_P(MappedInput, GivesTheBytesOfTheReadPath)
{
    const MapCase &c = GetParam();
    TempDir tmp;
    std::string name = tmp.path("in");
    writeFile(name, c.fileBytes);
    Read fast = readImage(name, c.rows, c.columns, false);
    Read plain = readImage(name, c.rows, c.columns, true);
    EXPECT_EQ(fast.mapped, c.mapped);
    EXPECT_EQ(fast.form, plain.form);
    EXPECT_EQ(fast.rows, plain.rows);
    EXPECT_EQ(fast.columns, plain.columns);
    EXPECT_TRUE(fast.pixels == plain.pixels) << "the two paths differ";
    EXPECT_TRUE(fast.pixels == c.pixels) << "not the expected pixels";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MappedInput,
    testing::Values(
        MapCase{"Raw", rawPixels, 48, 64, rawPixels, true},
        MapCase{"RawLongerThanThePicture", rawPixels + "tail", 48, 64, rawPixels, true},
        MapCase{"RawOneByteShortIsZeroFilled", rawPixels.substr(1), 48, 64,
                rawPixels.substr(1) + std::string(1, '\0'), false},
        // The probe has converted the 7 and read past it into the pixels.
        MapCase{"RawStartingLikeAHeader", "P5 7 xx " + rawPixels, 4, 512,
                ("P5 7 xx " + rawPixels).substr(0, 28), true},
        MapCase{"P5", pgmFile(61, 37, p5Pixels), 512, 512, p5Pixels, true},
        // Shorter than the bytes the probe takes for the signature: the
        // first pixels are still in the probe's hands, not in the stream.
        MapCase{"P5HeaderShorterThanTheSignature", "P5 9 6 1\n" + pattern(54, 3), 512, 512, pattern(54, 3), true},
        // Exactly one whitespace byte ends the header: the LF is a pixel.
        MapCase{"P5HeaderEndingInCrLf", "P5\n61 37\n255\r\n" + p5Pixels.substr(1), 512, 512,
                "\n" + p5Pixels.substr(1), true},
        MapCase{"P5HeaderPastTheFirstBuffer", "P5\n" + longComment + "61 37\n255\n" + p5Pixels, 512, 512,
                p5Pixels, true},
        MapCase{"P5ShortIsZeroFilled", pgmFile(61, 37, p5Pixels.substr(0, 1000)), 512, 512,
                p5Pixels.substr(0, 1000) + std::string(61 * 37 - 1000, '\0'), false}),
    [](const testing::TestParamInfo<MapCase> &p) { return std::string(p.param.name); });

// A stream that cannot be mapped (here a pipe) is read, with the same bytes.
TEST(MappedInputOrNot, PipeIsRead)
{
    std::string bytes = pgmFile(61, 37, p5Pixels);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(ends[1]);
    Read r = readImage("/dev/fd/" + std::to_string(ends[0]), 512, 512, false);
    close(ends[0]);
    EXPECT_FALSE(r.mapped);
    EXPECT_EQ(r.form, GREY_IMAGE);
    EXPECT_TRUE(r.pixels == p5Pixels);
}

// Failures keep the read path's messages and status: a header that the
// check refuses is never mapped, even when the file holds all its pixels.
TEST(MappedInputOrNot, RefusedHeaderKeepsItsMessage)
{
    TempDir tmp;
    std::string name = tmp.path("in.pgm");
    writeFile(name, pgmFile(61, 37, p5Pixels, 256));
    ByteImage image{};
    int rows = 512, columns = 512;
    ImageFailure failure;
    testing::internal::CaptureStderr();
    ImageInput *in = openImageInput(name.c_str());
    EXPECT_EQ(readInputByteImage(in, &image, &rows, &columns, &failure), IMAGE_REFUSED);
    EXPECT_EQ(testing::internal::GetCapturedStderr() + failure.message,
              "PPM image file '" + name + "' has bad maximum intensity value 256.\n");
    EXPECT_EQ(failure.status, 1);
    EXPECT_EQ(image.pixels, nullptr);
}

// A mapped file cut shorter by another program while the run reads it
// ends the run as a failed read does, not by the bus error of the lost pages.
TEST(MappedInputOrNot, FileCutShorterEndsAsAFailedRead)
{
    TempDir tmp;
    std::string name = tmp.path("in.pgm");
    const std::string pixels = pattern(4096 * 8, 4);
    writeFile(name, pgmFile(4096, 8, pixels));
    EXPECT_EXIT(
        {
            ImageInput *in = openImageInput(name.c_str());
            ByteImage image{};
            int rows = 512;
            int columns = 512;
            ImageFailure failure;
            readInputByteImage(in, &image, &rows, &columns, &failure);
            if (image.memory != IMAGE_FILE_MAPPING || truncate(name.c_str(), 0) != 0)
                exit(3);
            volatile unsigned char last = image.pixels[pixels.size() - 1];
            (void)last;
            exit(4);
        },
        testing::ExitedWithCode(1), exactly("Error reading file '" + name + "'.\n"));
}

// Every byte of the image is there, placed within its cache line as the
// file offset is, and released with the record (the sanitizer build checks
// the bounds and the release).
TEST(FilledImage, PlacedLikeTheFileOffset)
{
    for (size_t bytes : {size_t{1}, size_t{4096}, (size_t{2} << 20) - 17, size_t{16} << 20})
        for (size_t offset : {size_t{0}, size_t{17}, size_t{64}, size_t{100}}) {
            ByteImage image{};
            ASSERT_TRUE(allocateFilledImage(bytes, offset, &image)) << bytes;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(image.pixels) % 64, offset % 64);
            EXPECT_EQ(image.memory, IMAGE_HEAP);
            image.pixels[0] = 1;
            image.pixels[bytes - 1] = 2;
            releaseByteImage(&image);
        }
}

}  // namespace
