// Byte-image files: raw or PGM by probing, zero filling of short files, and
// the messages and exit statuses of every failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "image_io.h"
#include "readWritePPM.h"
#include "test_support.h"

namespace {


// What one readByteImage call left behind. The pixels are copied into a string, so tests can
// compare them directly and own no raw buffer.
struct Loaded {
    int type;
    int rows, columns;
    std::string pixels;  // empty when no buffer was made
    ImageFailure failure;
};

// The given rows and columns are the size to assume when the file supplies none. The reader gets
// pointers to the copies in the result, so whatever it stores there is what the caller sees.
Loaded load(const std::string &name, int rows, int columns)
{
    // Starting from null lets the check after the call tell whether a buffer was handed back.
    unsigned char *buffer = nullptr;
    Loaded l{};
    l.rows = rows;
    l.columns = columns;
    l.type = readByteImage(name.c_str(), &buffer, &l.rows, &l.columns, &l.failure);
    if (buffer != nullptr) {
        // The length uses the sizes as they stand after the call, not the ones passed in. The cast
        // makes the multiplication run in size_t rather than int.
        l.pixels.assign(reinterpret_cast<char *>(buffer), static_cast<size_t>(l.rows) * l.columns);
        free(buffer);
    }
    return l;
}

// Bytes run 3, 10, 17 and so on, reaching 255 at index 36 and wrapping to 6 at index 37. Since 7
// is odd, all 256 values occur before the sequence repeats, so lost or shifted bytes show up in a
// comparison. The first byte is 3, so a file holding only this pattern does not begin with a
// header's P.
std::string pattern(size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; i++)
        s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

TEST(ReadByteImage, RawFileOfFullSize)
{
    TempDir tmp;
    std::string bytes = pattern(512 * 512);
    writeFile(tmp.path("in.raw"), bytes);
    Loaded l = load(tmp.path("in.raw"), 512, 512);
    EXPECT_EQ(l.type, RAW_IMAGE);
    EXPECT_EQ(l.pixels, bytes);
}

TEST(ReadByteImage, ShortRawFileIsZeroFilled)
{
    TempDir tmp;
    // 1000 bytes cover one row of 512 and part of the next; the other 261144 bytes must come back
    // as zero. The failure table below has the contrasting case, where 100 bytes are a read error.
    std::string bytes = pattern(1000);
    writeFile(tmp.path("in.raw"), bytes);
    Loaded l = load(tmp.path("in.raw"), 512, 512);
    EXPECT_EQ(l.type, RAW_IMAGE);
    EXPECT_EQ(l.pixels, bytes + std::string(512 * 512 - 1000, '\0'));
}

TEST(ReadByteImage, PgmHeaderGivesTheSize)
{
    TempDir tmp;
    std::string bytes = pattern(300 * 200);
    // Width and height differ from each other and from the 512 passed in, so swapped sizes or an
    // ignored header would fail the checks.
    writeFile(tmp.path("in.pgm"), pgmFile(300, 200, bytes));
    Loaded l = load(tmp.path("in.pgm"), 512, 512);
    EXPECT_EQ(l.type, GREY_IMAGE);
    EXPECT_EQ(l.columns, 300);
    EXPECT_EQ(l.rows, 200);
    EXPECT_EQ(l.pixels, bytes);
}

TEST(ReadByteImage, ColourFileIsRefusedWithoutBuffer)
{
    TempDir tmp;
    std::string name = tmp.path("in.ppm");
    // The 36 bytes are 4 x 3 pixels of three colour bytes each, so the file is complete and only
    // its type leads to the refusal.
    writeFile(name, "P6\n4 3\n255\n" + pattern(36));
    unsigned char sentinel = 0;
    // A non-null start value shows that the reader leaves the pointer alone, which a null one
    // could not distinguish from being reset. It points to a local variable and must not be freed.
    unsigned char *buffer = &sentinel;
    int rows = 512, columns = 512;
    ImageFailure failure;
    testing::internal::CaptureStderr();
    EXPECT_EQ(readByteImage(name.c_str(), &buffer, &rows, &columns, &failure), COLOUR_IMAGE);
    // A colour file is reported through the return type and stderr, while the failure status stays
    // 0.
    EXPECT_EQ(failure.status, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "File '" + name + "' is a color image, but color images are currently not supported.\n");
    EXPECT_EQ(buffer, &sentinel);
    // The header's size is stored even though the image is refused.
    EXPECT_EQ(columns, 4);
    EXPECT_EQ(rows, 3);
}

// A raw file that merely starts like a header: the probe has already stored
// the number it could convert, and the file is read raw with that size.
TEST(ReadByteImage, RawFileStartingLikeAHeaderTakesTheProbedWidth)
{
    TempDir tmp;
    // The width 7 converts, but xx stops the height, so rows keeps the 4 passed in. That gives 4 x
    // 7 = 28 pixels, read from the very start of the file: the 8 header-like characters and then
    // 20 pattern bytes.
    std::string bytes = "P5 7 xx " + pattern(100);
    writeFile(tmp.path("in.raw"), bytes);
    Loaded l = load(tmp.path("in.raw"), 4, 512);
    EXPECT_EQ(l.type, RAW_IMAGE);
    EXPECT_EQ(l.columns, 7);
    EXPECT_EQ(l.pixels, bytes.substr(0, 28));
}

struct ReadDeath {
    const char *name;
    std::string fileBytes;
    bool missing;
    int rows, columns;
    std::string message;  // %s is the file name
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the struct. It
// makes reports show the case name instead of a dump of the object.
void PrintTo(const ReadDeath &c, std::ostream *os) { *os << c.name; }

class ReadByteImageFailure : public testing::TestWithParam<ReadDeath> {};

// The failure comes back with status 1; what the program shows is what
// the layers printed at the fault followed by the failure's message.
TEST_P(ReadByteImageFailure, ReturnsStatusOneAndTheMessage)
{
    const ReadDeath &rd = GetParam();
    TempDir tmp;
    std::string name = tmp.path("in");
    if (!rd.missing)
        writeFile(name, rd.fileBytes);
    std::string message = rd.message;
    // Only the first placeholder is replaced, and there must be one: without it find returns npos
    // and replace throws.
    message.replace(message.find("%s"), 2, name);
    testing::internal::CaptureStderr();
    Loaded l = load(name, rd.rows, rd.columns);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(l.type, IMAGE_REFUSED);
    EXPECT_EQ(l.failure.status, 1);
    // Joining both parts checks the full text and its order without fixing which layer supplies
    // it.
    EXPECT_EQ(printed + l.failure.message, message);
    EXPECT_EQ(l.pixels, "");
}

// Case names become test name suffixes, so they must be unique and use only letters, digits and
// underscores. In ProbedWidthNegative the -7 converts and xx stops the height, so the message
// pairs the passed 512 rows with the probed width.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadByteImageFailure,
    testing::Values(
        ReadDeath{"Missing", "", true, 512, 512, "Error opening file '%s' for reading.\n"},
        ReadDeath{"Empty", "", false, 512, 512, "Error reading file '%s'.\n"},
        ReadDeath{"FewerBytesThanRows", std::string(100, 'x'), false, 512, 512,
                  "Error reading file '%s'.\n"},
        ReadDeath{"PgmMaximumZero", "P5 3 2 0\nabcdef", false, 512, 512,
                  "PPM image file '%s' has bad maximum intensity value 0.\n"},
        ReadDeath{"PgmZeroWidth", "P5 0 2 255\nabcdef", false, 512, 512,
                  "PPM image file '%s' has dimension(s) <= 0.\n"},
        ReadDeath{"PgmWithoutPixels", "P5 3 2 255\n", false, 512, 512, "Error reading file '%s'.\n"},
        ReadDeath{"ProbedWidthNegative", "P5 -7 xx yy", false, 512, 512,
                  "Cannot allocate a 512 x -7 image for file '%s'.\n"}),
    [](const testing::TestParamInfo<ReadDeath> &p) { return std::string(p.param.name); });

// None of the values is zero, because the expected text is a plain literal and a null byte would
// end it early.
const unsigned char twoByThree[] = {1, 2, 3, 4, 5, 6};

TEST(WriteByteImage, PgmAndRawOutput)
{
    TempDir tmp;
    int rows = 2, columns = 3;
    ImageFailure failure;
    EXPECT_EQ(writeByteImage(tmp.path("out.pgm").c_str(), twoByThree, &rows, &columns, GREY_IMAGE, &failure), 0);
    // The header puts columns before rows, hence 3 2 for two rows of three.
    EXPECT_EQ(readFile(tmp.path("out.pgm")), "P5\n3 2\n255\n\x01\x02\x03\x04\x05\x06");
    EXPECT_EQ(writeByteImage(tmp.path("out.raw").c_str(), twoByThree, &rows, &columns, RAW_IMAGE, &failure), 0);
    EXPECT_EQ(readFile(tmp.path("out.raw")), "\x01\x02\x03\x04\x05\x06");
}

TEST(WriteByteImage, ColourAndUnknownTypesWriteNothing)
{
    TempDir tmp;
    int rows = 2, columns = 3;
    std::string name = tmp.path("out");
    ImageFailure failure;
    testing::internal::CaptureStderr();
    // An unsupported type returns 0 like a successful write; only the stderr text tells them
    // apart.
    EXPECT_EQ(writeByteImage(name.c_str(), twoByThree, &rows, &columns, COLOUR_IMAGE, &failure), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Request to write '" + name +
                  "' as a color image was not fulfilled because color images are currently not "
                  "supported.\n");
    // GoogleTest allows one stderr capture at a time, so the first must have been collected before
    // this one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeByteImage(name.c_str(), twoByThree, &rows, &columns, 5, &failure), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unrecognized image type 5.\n");
    EXPECT_FALSE(fileExists(name));
}

TEST(WriteByteImage, PgmRoundTripKeepsTheSize)
{
    TempDir tmp;
    std::string bytes = pattern(40 * 30);
    writeFile(tmp.path("in.pgm"), pgmFile(40, 30, bytes, 1));
    Loaded l = load(tmp.path("in.pgm"), 512, 512);
    ImageFailure failure;
    // The writer gets a bare pointer without a length, so the sizes must match the pixels; load
    // guarantees that by copying exactly rows times columns bytes.
    EXPECT_EQ(writeByteImage(tmp.path("out.pgm").c_str(), reinterpret_cast<const unsigned char *>(l.pixels.data()),
                             &l.rows, &l.columns, l.type, &failure),
              0);
    EXPECT_EQ(readFile(tmp.path("out.pgm")), pgmFile(40, 30, bytes));
}

struct WriteDeath {
    const char *name;
    bool fullDevice;  // else a folder that does not exist
    int type;
    int side;
    std::string message;  // %s is the file name
};

void PrintTo(const WriteDeath &c, std::ostream *os) { *os << c.name; }

class WriteByteImageFailure : public testing::TestWithParam<WriteDeath> {};

// The failure comes back with status 1; what the program shows is what
// the codec printed at the fault followed by the failure's message.
TEST_P(WriteByteImageFailure, ReturnsStatusOneAndTheMessage)
{
    const WriteDeath &wd = GetParam();
    // A missing full device fails the test rather than hiding it.
    if (wd.fullDevice) {
        // ASSERT leaves the test at once, before anything is written to the device path.
        ASSERT_TRUE(fileExists("/dev/full"));
    }
    TempDir tmp;
    // The missing subfolder is never created, so the output file cannot be opened.
    std::string name = wd.fullDevice ? "/dev/full" : tmp.path("missing/out");
    std::string message = wd.message;
    // PgmMissingFolder expects no text at all, only status 1, so the placeholder is optional here.
    if (message.find("%s") != std::string::npos)
        message.replace(message.find("%s"), 2, name);
    // A side of 4 gives 16 bytes, which can sit in a stdio buffer until the close; 1024 gives
    // 1048576 bytes, too many to wait there.
    std::string pixels(static_cast<size_t>(wd.side) * wd.side, 'p');
    int rows = wd.side, columns = wd.side;
    ImageFailure failure;
    testing::internal::CaptureStderr();
    EXPECT_EQ(writeByteImage(name.c_str(), reinterpret_cast<const unsigned char *>(pixels.data()), &rows, &columns,
                             wd.type, &failure),
              1);
    EXPECT_EQ(testing::internal::GetCapturedStderr() + failure.message, message);
    EXPECT_EQ(failure.status, 1);
}

// A raw output that only partly reaches the disk is a failure: the small
// image fails at the close, the large one already in the write.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteByteImageFailure,
    testing::Values(
        WriteDeath{"RawMissingFolder", false, RAW_IMAGE, 4, "Error opening file '%s' for writing.\n"},
        WriteDeath{"PgmMissingFolder", false, GREY_IMAGE, 4, ""},
        WriteDeath{"RawFullDeviceAtClose", true, RAW_IMAGE, 4, "Error writing file '%s'.\n"},
        WriteDeath{"RawFullDeviceInWrite", true, RAW_IMAGE, 1024, "Error writing file '%s'.\n"},
        WriteDeath{"PgmFullDevice", true, GREY_IMAGE, 1024, "Error writing '%s'.\n"}),
    [](const testing::TestParamInfo<WriteDeath> &p) { return std::string(p.param.name); });

}  // namespace
