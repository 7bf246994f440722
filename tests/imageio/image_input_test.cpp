// The input layer in-process: every form gives the picture's rows, the
// probe keeps what it read, bad files are refused with one line and never
// read out of bounds, and the writers give back what they were given.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "form_fixtures.h"
#include "image_input.h"
#include "test_support.h"

namespace {

const Picture picture = testPicture(13, 9, 7);  // odd width: PBM rows end mid-byte

// What one run of the input layer gave. The form stays IMAGE_REFUSED if the file could not even be
// opened; width and height are those the probe reported, while each entry of pages has its own
// size.
struct Read {
    int form = IMAGE_REFUSED;
    int width = 0, height = 0;
    std::vector<Picture> pages;
    bool rowFailed = false;
    std::string err;
};

// Opens, probes and reads every row of every page, as a program does
// (with greyLevels, as dehalftone does).
Read readAll(const std::string &name, bool greyLevels = false)
{
    Read r;
    // Capturing starts before the file is opened, so that messages from opening count too.
    // googletest allows one stderr capture at a time, so a caller must not be capturing already,
    // and the capture has to be ended on each way out, as it is below.
    testing::internal::CaptureStderr();
    ImageInput *in = openImageInput(name.c_str());
    if (in != nullptr) {
        // Set before the probe, and so before any row is read.
        setImageInputGreyLevels(in, greyLevels);
        r.form = probeImageInput(in, &r.width, &r.height);
        // The comparison rests on the numbering of the form constants. For a form not above
        // FORM_PPM only the probe's result is returned, and pages stays empty.
        bool more = r.form != IMAGE_REFUSED && r.form > FORM_PPM;
        while (more) {
            // A damaged header may declare any size: rows beyond what the
            // tests hold are read into one row and dropped.
            Picture p;
            // Asked again for each page, because the pages of a TIFF can differ in size.
            p.width = imageInputWidth(in);
            p.height = imageInputHeight(in);
            const size_t pixels = static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
            // Pages of up to 4194304 pixels are kept whole.
            const bool keep = pixels <= (1u << 22);
            // One reusable row for a page that is not kept, at most 64 MiB long. If the declared
            // width is greater than that, the buffer is shorter than a row, and the loop condition
            // below then reads no row at all instead of writing past it.
            std::vector<uint8_t> row(keep ? 0 : std::min<size_t>(static_cast<size_t>(p.width), 1u << 26));
            // The fill value is neither 0 nor 255, so a row that the reader reports as read but
            // leaves unwritten fails the comparison with the picture.
            if (keep)
                p.samples.assign(pixels, 0x55);
            // Stops at the first failing row. The page is still stored below, with the fill value
            // left in the rows that were not reached.
            for (int y = 0; y < p.height && !r.rowFailed && (keep || row.size() == static_cast<size_t>(p.width)); y++)
                r.rowFailed = readImageRow(in, keep ? &p.samples[static_cast<size_t>(y) * p.width] : row.data()) < 0;
            if (keep)
                r.pages.push_back(p);
            // Moving on to the next page makes sense only after a page that was read without
            // failure.
            more = !r.rowFailed && nextImagePage(in) == 1;
        }
        closeImageInput(in);
    }
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Puts the bytes in a file of a temporary directory and reads them from there. The directory and
// the path string last until readAll has returned, and by then the input is closed.
Read readBytes(const std::string &bytes, bool greyLevels = false)
{
    TempDir tmp;
    writeFile(tmp.path("in"), bytes);
    return readAll(tmp.path("in"), greyLevels);
}

struct FormCase {
    const char *name;
    std::string bytes;
    int form;
};

// googletest prints a parameter through this function. Without it a failure would show the raw
// bytes of the struct in place of the name.
void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

class EveryForm : public testing::TestWithParam<FormCase> {};

// Each case holds the same picture in another form, so one expected set of samples serves them
// all. Polarity, bit order, padding and alpha have to be undone by the layer for the comparison to
// hold. The empty stderr also shows that a good file is read without a message.
TEST_P(EveryForm, GivesThePicturesRowsAsZeroAnd255)
{
    Read r = readBytes(GetParam().bytes);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.form, GetParam().form);
    EXPECT_EQ(r.width, picture.width);
    EXPECT_EQ(r.height, picture.height);
    // Must stop the test on failure, since the first page is indexed below.
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_FALSE(r.rowFailed);
    EXPECT_EQ(r.pages[0].samples, picture.samples);
}

// Read with its grey levels, every form gives zero exactly where it gave
// zero before, so a program that thresholds the levels reads the same
// picture; the white of each is its stored level scaled to 0..255.
TEST_P(EveryForm, GreyLevelsKeepZeroAgainstNonZero)
{
    Read r = readBytes(GetParam().bytes, true);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_FALSE(r.rowFailed);
    const std::string name = GetParam().name;
    // The forms whose white is stored below the maximum (see the table).
    const int white = name == "P2Maximum65535" || name == "PamGrey16" ? 1 : name == "PamGreyNoTupleType" ? 17 : 255;
    for (size_t i = 0; i < picture.samples.size(); ++i)
        ASSERT_EQ(r.pages[0].samples[i], picture.samples[i] == 0 ? 0 : white) << "pixel " << i;
}

// Level 1 of 65535 would round to 0, yet must give 1, or a faint pixel would turn black for a
// program that tests for zero. The middle value is exact: 65535 / 255 is 257, and 32896 / 257 is
// 128. At a maximum of 255 the value passes through unchanged.
TEST(ImageInput, GreyLevelsScaleDeeperSamplesHalfUp)
{
    EXPECT_EQ(greyLevelOf(0, 65535), 0);
    EXPECT_EQ(greyLevelOf(1, 65535), 1);  // non-zero stays non-zero
    EXPECT_EQ(greyLevelOf(32896, 65535), 128);
    EXPECT_EQ(greyLevelOf(65535, 65535), 255);
    EXPECT_EQ(greyLevelOf(1, 3), 85);
    EXPECT_EQ(greyLevelOf(200, 255), 200);
}

// A caller that asks for one row more gets a failure, not a row made up
// from whatever follows the page.
TEST_P(EveryForm, RefusesARowPastTheLast)
{
    TempDir tmp;
    const std::string name = tmp.path("in");  // the input keeps a pointer to it
    writeFile(name, GetParam().bytes);
    ImageInput *in = openImageInput(name.c_str());
    ASSERT_NE(in, nullptr);
    int width = 0, height = 0;
    ASSERT_EQ(probeImageInput(in, &width, &height), GetParam().form);
    std::vector<uint8_t> row(static_cast<size_t>(width));
    // A good row returns its width. Stopping at the first bad one makes sure that the call below
    // really asks for the row after the last.
    for (int y = 0; y < height; y++)
        ASSERT_EQ(readImageRow(in, row.data()), width) << "row " << y;
    // Only the extra call is captured, so the message compared is the one from that call alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(readImageRow(in, row.data()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error reading file '" + name + "'. A row past the last one was asked for.\n");
    closeImageInput(in);
}

// Keeps the TiffPage defaults of 1 bit and MinIsWhite. The fax compressions accept nothing but
// 1-bit samples, so they go through this helper.
TiffPage bilevel(int compression)
{
    TiffPage k;
    k.compression = compression;
    return k;
}

TiffPage grey(int bits, bool minIsWhite, int compression = COMPRESSION_NONE)
{
    TiffPage k;
    k.bits = bits;
    k.minIsWhite = minIsWhite;
    k.compression = compression;
    return k;
}

// The 13 by 9 picture covers only part of its 16 by 16 tile, so the reader has to cut off the
// padding at the right and at the bottom.
TiffPage tiledGrey()
{
    TiffPage k = grey(8, false, COMPRESSION_ADOBE_DEFLATE);
    k.tiled = true;
    return k;
}

// The second sample is an opaque 255 in each pixel. A reader that took the samples one after
// another as pixels would give wrong rows.
TiffPage greyAlpha()
{
    TiffPage k = grey(8, false);
    k.samplesPerPixel = 2;
    return k;
}

std::string tiff(const TiffPage &k)
{
    return asTiff({picture}, {k});
}

// The case name becomes the end of the test name, so it must be unique and consist of letters and
// digits. Two expectations depend on the table: the form the probe must report, and the white
// level that the grey level test looks up by name. Together the TIFF cases cover both polarities,
// four sample depths, strips and tiles.
INSTANTIATE_TEST_SUITE_P(
    Forms, EveryForm,
    testing::Values(
        FormCase{"P4", asP4(picture), FORM_PBM},
        FormCase{"P1", asP1(picture), FORM_PBM_PLAIN},
        FormCase{"P2Maximum1", asP2(picture, 1, 1), FORM_PGM_PLAIN},
        FormCase{"P2Maximum65535", asP2(picture, 65535, 300), FORM_PGM_PLAIN},
        FormCase{"PamBlackAndWhite", asPam(picture, 1, 1, 1, "BLACKANDWHITE"), FORM_PAM},
        FormCase{"PamGreyNoTupleType", asPam(picture, 1, 255, 17, ""), FORM_PAM},
        // 256 is stored as 0x01 0x00: a low byte of 0 must not read as black.
        FormCase{"PamGrey16", asPam(picture, 1, 65535, 256, "GRAYSCALE"), FORM_PAM},
        FormCase{"PamGreyAlpha", asPam(picture, 2, 255, 255, "GRAYSCALE_ALPHA"), FORM_PAM},
        FormCase{"PamBlackAndWhiteAlpha", asPam(picture, 2, 1, 1, "BLACKANDWHITE_ALPHA"), FORM_PAM},
        FormCase{"PngGrey1", asPng(picture, PngKind::Grey1), FORM_PNG},
        FormCase{"PngGrey2", asPng(picture, PngKind::Grey2), FORM_PNG},
        FormCase{"PngGrey4", asPng(picture, PngKind::Grey4), FORM_PNG},
        FormCase{"PngGrey8", asPng(picture, PngKind::Grey8), FORM_PNG},
        FormCase{"PngGrey16", asPng(picture, PngKind::Grey16), FORM_PNG},
        FormCase{"PngGreyAlpha8", asPng(picture, PngKind::GreyAlpha8), FORM_PNG},
        FormCase{"PngGreyAlpha16", asPng(picture, PngKind::GreyAlpha16), FORM_PNG},
        FormCase{"PngPalette1", asPng(picture, PngKind::Palette1), FORM_PNG},
        FormCase{"PngPalette8", asPng(picture, PngKind::Palette8), FORM_PNG},
        FormCase{"PngInterlaced", asPng(picture, PngKind::Grey1, true), FORM_PNG},
        FormCase{"TiffG4", tiff(bilevel(COMPRESSION_CCITTFAX4)), FORM_TIFF},
        FormCase{"TiffG3", tiff(bilevel(COMPRESSION_CCITTFAX3)), FORM_TIFF},
        FormCase{"TiffPackBits", tiff(bilevel(COMPRESSION_PACKBITS)), FORM_TIFF},
        FormCase{"TiffBilevelUncompressed", tiff(bilevel(COMPRESSION_NONE)), FORM_TIFF},
        FormCase{"TiffBilevelLzw", tiff(bilevel(COMPRESSION_LZW)), FORM_TIFF},
        FormCase{"TiffBilevelDeflate", tiff(bilevel(COMPRESSION_ADOBE_DEFLATE)), FORM_TIFF},
        FormCase{"TiffBilevelMinIsBlack", tiff(grey(1, false)), FORM_TIFF},
        FormCase{"TiffGrey4", tiff(grey(4, false)), FORM_TIFF},
        FormCase{"TiffGrey8MinIsBlack", tiff(grey(8, false, COMPRESSION_LZW)), FORM_TIFF},
        FormCase{"TiffGrey8MinIsWhite", tiff(grey(8, true)), FORM_TIFF},
        FormCase{"TiffGrey16", tiff(grey(16, false, COMPRESSION_ADOBE_DEFLATE)), FORM_TIFF},
        FormCase{"TiffGrey16MinIsWhite", tiff(grey(16, true)), FORM_TIFF},
        FormCase{"TiffTiled", tiff(tiledGrey()), FORM_TIFF},
        FormCase{"TiffGreyAlpha", tiff(greyAlpha()), FORM_TIFF}),
    [](const testing::TestParamInfo<FormCase> &p) { return std::string(p.param.name); });

// Every page in order, each with its own size; the resolution of the page
// being read is at hand for the writer.
TEST(ImageInput, MultiPageTiffGivesEveryPage)
{
    // Another width and height than the shared picture, so a reader that kept the first page's
    // size would fail on the second page.
    Picture second = testPicture(21, 6, 99);
    TiffPage withDpi = bilevel(COMPRESSION_CCITTFAX4);
    withDpi.xResolution = 300;
    withDpi.yResolution = 150;
    // The middle page also differs in depth, polarity and compression, so nothing about the format
    // may be carried over from the page before. The third page checks the way back to 1 bit.
    std::string bytes = asTiff({picture, second, picture}, {withDpi, grey(8, false), bilevel(COMPRESSION_LZW)});
    Read r = readBytes(bytes);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.pages.size(), 3u);
    EXPECT_EQ(r.pages[0].samples, picture.samples);
    EXPECT_EQ(r.pages[1].width, 21);
    EXPECT_EQ(r.pages[1].samples, second.samples);
    EXPECT_EQ(r.pages[2].samples, picture.samples);

    // Opened again because readAll closes its input. The probe leaves the first page as the
    // current one, and that is the page with the tags. The values 300 and 150 differ so that
    // swapped axes would show.
    TempDir tmp;
    std::string name = tmp.path("in.tif");
    writeFile(name, bytes);
    ImageInput *in = openImageInput(name.c_str());
    int w = 0, h = 0;
    ASSERT_EQ(probeImageInput(in, &w, &h), FORM_TIFF);
    EXPECT_TRUE(imageInputResolution(in).present);
    EXPECT_EQ(imageInputResolution(in).x, 300.0f);
    EXPECT_EQ(imageInputResolution(in).y, 150.0f);
    closeImageInput(in);
}

// A pipe cannot be rewound: whatever the probe read must come out again.
// The bytes go through a pipe named by /dev/fd, as a shell's process
// substitution names it.
Read readThroughPipe(const std::string &bytes)
{
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error("no pipe");
    // The writing needs a thread of its own. A pipe holds a limited amount, so a large write waits
    // until someone reads, and in a single thread the reading would never begin.
    std::thread writer([&] {
        size_t done = 0;
        // write may take only part of the data, so the rest is offered again from where it
        // stopped.
        while (done < bytes.size()) {
            ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The reader sees the end of its input only once the write end is closed.
        close(fds[1]);
    });
    Read r = readAll("/dev/fd/" + std::to_string(fds[0]));
    // The thread uses bytes and fds by reference, so it has to finish before the function returns.
    writer.join();
    close(fds[0]);
    return r;
}

// Takes one form of each family through the pipe. TIFF is the demanding one: its directory and
// strips are found by file offsets, and a pipe cannot seek.
TEST(ImageInput, PipeGivesTheSameRowsAsAFile)
{
    Picture big = testPicture(300, 200, 3);  // larger than a pipe's buffer
    for (const std::string &bytes : {asP4(big), asPng(big, PngKind::Grey1), asTiff({big}, {bilevel(COMPRESSION_CCITTFAX4)}),
                                     asPam(big, 1, 1, 1, "BLACKANDWHITE")}) {
        Read r = readThroughPipe(bytes);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_EQ(r.pages[0].samples, big.samples);
    }
}

// A raw file whose start looks like a header: the probe reads well into it
// before it knows, and every byte is still served, from a pipe as from a file.
TEST(ImageInput, RawInputKeepsWhatTheProbeRead)
{
    // These are 8 + 3000 + 17 + 500 = 3525 bytes. The start has the magic and a width but no
    // height, and the line with the hash must come out as data, although a header reader could
    // skip it as a comment.
    std::string bytes = "P5 7 xx " + std::string(3000, 'a') + "\n# not a comment\n" + std::string(500, '\x01');
    for (bool viaPipe : {false, true}) {
        int fds[2] = {-1, -1};
        TempDir tmp;
        std::string name = tmp.path("in.raw");
        std::thread writer;
        if (viaPipe) {
            ASSERT_EQ(pipe(fds), 0);
            name = "/dev/fd/" + std::to_string(fds[0]);
            writer = std::thread([&] {
                // One write is enough here, as 3525 bytes fit in a pipe.
                ssize_t ignored = write(fds[1], bytes.data(), bytes.size());
                (void)ignored;
                close(fds[1]);
            });
        } else {
            writeFile(name, bytes);
        }
        ImageInput *in = openImageInput(name.c_str());
        ASSERT_NE(in, nullptr);
        // Starting values the probe may overwrite: the width becomes 7 although the file turns out
        // to have no header.
        int width = 512, height = 512;
        EXPECT_EQ(probeImageInput(in, &width, &height), FORM_RAW);
        EXPECT_EQ(width, 7);  // stored by the header reader, as the probe always has
        // Declares a single row 10 bytes longer than the file, so one call has to bring back every
        // byte. The short row is reported as its count of 3525 and not as a failure.
        setRawImageSize(in, 1, static_cast<int>(bytes.size()) + 10);
        std::string row(bytes.size() + 10, '\0');
        long got = readImageRow(in, reinterpret_cast<unsigned char *>(row.data()));
        EXPECT_EQ(got, static_cast<long>(bytes.size()));
        EXPECT_EQ(row.substr(0, bytes.size()), bytes);
        closeImageInput(in);
        // Only the pipe run started a thread, and joining a thread object that was never started
        // would throw.
        if (writer.joinable())
            writer.join();
        if (viaPipe)
            close(fds[0]);
    }
}

// ---- Refusals: one line, the failure, no read out of bounds ----

struct RefusalCase {
    const char *name;
    std::string bytes;
    std::string message;  // "%s" is the file name; "..." at the end: any reason on one line
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

// A file may be refused by the probe or fail later at a row, depending on where the damage lies;
// both count. What matters is that the user gets one message that names the file.
TEST_P(Refusal, OneLineAndFailure)
{
    TempDir tmp;
    std::string name = tmp.path("in");
    writeFile(name, GetParam().bytes);
    Read r = readAll(name);
    EXPECT_TRUE(r.form == IMAGE_REFUSED || r.rowFailed) << r.form;
    std::string message = GetParam().message;
    // The table cannot know the temporary path, so the placeholder is filled in here. Each message
    // must contain it.
    message.replace(message.find("%s"), 2, name);
    // The reason may come from a library and vary, so only the start is compared. The text must be
    // longer than that start by more than one character, which means that something stands before
    // the line end, and the first line feed must be the last character, which means that there is
    // one line.
    if (message.ends_with("...")) {
        message.resize(message.size() - 3);
        EXPECT_TRUE(r.err.starts_with(message)) << r.err;
        EXPECT_GT(r.err.size(), message.size() + 1) << "no reason given";
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
        EXPECT_EQ(r.err, message);
    }
}

std::string colour(const std::string &) { return "File '%s' is a color image, but color images are currently not supported.\n"; }
const std::string readError = "Error reading file '%s'. ...";

// The count must not exceed the size. The subtraction would wrap to a huge number, and substr
// would then return the whole string undamaged.
std::string withoutTail(const std::string &bytes, size_t n) { return bytes.substr(0, bytes.size() - n); }

// A PNG whose first IDAT byte is changed: the chunk's CRC no longer holds.
std::string pngWithBadCrc()
{
    std::string bytes = asPng(picture, PngKind::Grey8);
    // The match is on the chunk type, whose four letters are followed by the data. An offset of 6
    // passes the letters and the two-byte zlib header, so the change hits the compressed data
    // itself. The XOR with a non-zero value is sure to alter the byte, while the stored CRC stays
    // as it was.
    size_t idat = bytes.find("IDAT");
    bytes[idat + 6] = static_cast<char>(bytes[idat + 6] ^ 0x5a);
    return bytes;
}

// Hand-built TIFF directories.
std::string tiffWithoutPages() { return tiffBytes(0, std::string(8, '\0')); }

// Describes an uncompressed 8-bit MinIsBlack page in a single strip, since the rows per strip
// equal the height. The stripBytes value is written as given and may promise more than data holds:
// a 4 by 4 page claims 16 bytes where the caller passes 3. The entries must stay in ascending tag
// order, and adding one moves the data 12 bytes further, so the strip offset has to follow.
std::string tiffDirectory(uint32_t width, uint32_t height, uint32_t stripBytes, const std::string &data)
{
    // header (8) + count (2) + 8 entries (96) + next offset (4) = data at 110
    std::string ifd = le16(8) + ifdEntry(256, 4, 1, width) + ifdEntry(257, 4, 1, height) +
                      ifdEntry(258, 3, 1, 8) + ifdEntry(259, 3, 1, 1) + ifdEntry(262, 3, 1, 1) +
                      ifdEntry(273, 4, 1, 110) + ifdEntry(278, 4, 1, height) + ifdEntry(279, 4, 1, stripBytes) +
                      le32(0);
    return tiffBytes(8, ifd + data);
}

// Three groups: formats that are recognised but not read, colour images, and damaged or lying
// headers. Literals with zero bytes inside are given a length, since they would otherwise end at
// the first zero. Sizes are chosen so that the file falls short: a P4 row 8 pixels wide takes one
// byte, so 10 bytes cover 10 of the 1000 rows declared. The PNG cut to 20 bytes ends after the
// signature, the chunk length and type, and the width.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(
        RefusalCase{"Jpeg", "\xFF\xD8\xFF\xE0" + std::string(20, '\0'),
                    "File '%s' is a JPEG file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"Gif", "GIF89a" + std::string(20, '\0'),
                    "File '%s' is a GIF file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"Bmp", "BM" + le32(70) + le32(0) + le32(54) + le32(40) + std::string(40, '\0'),
                    "File '%s' is a BMP file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"WebP", "RIFF" + le32(30) + "WEBPVP8 " + std::string(20, '\0'),
                    "File '%s' is a WebP file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"Jpeg2000", std::string("\0\0\0\x0cjP  \r\n\x87\n", 12) + std::string(20, '\0'),
                    "File '%s' is a JPEG 2000 file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"Pdf", "%PDF-1.7\n" + std::string(20, ' '),
                    "File '%s' is a PDF file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n"},
        RefusalCase{"PlainColour", "P3\n2 2\n255\n" + std::string(12, '1'), colour("")},
        RefusalCase{"PamColour", asPam(picture, 1, 255, 255, "").replace(asPam(picture, 1, 255, 255, "").find("DEPTH 1"), 7, "DEPTH 3"),
                    colour("")},
        RefusalCase{"PamDepth5", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 5\nMAXVAL 255\nENDHDR\n" + std::string(20, '\0'),
                    "File '%s' is a PAM image of depth 5 and tuple type '', which is not supported.\n"},
        RefusalCase{"PamWithoutEndhdr", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\n" + std::string(4, '\0'), readError},
        RefusalCase{"PamHeaderLineWithoutEnd", "P7\nWIDTH 2" + std::string(5000, ' '), readError},
        RefusalCase{"PamMaximumTooLarge", "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 65536\nENDHDR\n", readError},
        RefusalCase{"PamSampleAboveMaximum", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nENDHDR\n\x01\x02", readError},
        RefusalCase{"PamTruncated", withoutTail(asPam(picture, 1, 65535, 9, "GRAYSCALE"), 1), readError},
        RefusalCase{"P4Truncated", withoutTail(asP4(picture), 1), readError},
        RefusalCase{"P4NoHeight", "P4\n13\n", readError},
        RefusalCase{"P4ZeroWidth", "P4\n0 5\n", readError},
        // The header promises far more than the file holds.
        RefusalCase{"P4AbsurdSize", "P4\n100000 100000\n\xff\xff", readError},
        RefusalCase{"P4HeightLies", "P4 8 1000\n" + std::string(10, '\x0f'), readError},
        RefusalCase{"P1BadDigit", "P1\n2 2\n0 1\n2 0\n", readError},
        RefusalCase{"P1Truncated", "P1\n2 2\n0 1\n1", readError},
        RefusalCase{"P2SampleAboveMaximum", "P2\n2 1\n7\n3 8\n", readError},
        RefusalCase{"P2NotANumber", "P2\n2 1\n7\n3 x\n", readError},
        RefusalCase{"P2MaximumZero", "P2\n2 1\n0\n0 0\n", readError},
        RefusalCase{"PngColour", asPng(picture, PngKind::Rgb8), colour("")},
        RefusalCase{"PngColourPalette", asPng(picture, PngKind::ColourPalette), colour("")},
        RefusalCase{"PngTruncatedHeader", asPng(picture, PngKind::Grey8).substr(0, 20), readError},
        RefusalCase{"PngTruncatedData", withoutTail(asPng(picture, PngKind::Grey8), 30), readError},
        RefusalCase{"PngBadCrc", pngWithBadCrc(), readError},
        RefusalCase{"PngAbsurdWidth", std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\x7f\xff\xff\xff\0\0\0\x01\x08\0\0\0\0", 29) +
                                          std::string(8, '\0'),
                    readError},
        RefusalCase{"TiffWithoutPages", tiffWithoutPages(), readError},
        RefusalCase{"TiffTruncatedHeader", std::string("II*\0\x08\0", 6), readError},
        RefusalCase{"TiffStripMissing", tiffDirectory(4, 4, 16, std::string(3, '\0')), readError},
        RefusalCase{"TiffZeroWidth", tiffDirectory(0, 4, 0, ""), readError},
        RefusalCase{"TiffColour", asTiff({picture}, {[] { TiffPage k = grey(8, false); k.rgb = 1; return k; }()}), colour("")}),
    [](const testing::TestParamInfo<RefusalCase> &p) { return std::string(p.param.name); });

// Every prefix of every new form, and every file with one byte changed:
// the layer refuses or reads, never past its buffers (the sanitizer build
// checks that), and never hands out more rows than the header declares.
TEST(ImageInput, DamagedFilesAreReadSafely)
{
    Picture small = testPicture(10, 6, 11);
    std::vector<std::string> forms = {asP4(small), asP1(small), asP2(small, 255, 255), asPam(small, 2, 65535, 9, "GRAYSCALE_ALPHA"),
                                      asPng(small, PngKind::Grey1), asPng(small, PngKind::Palette8, true),
                                      asTiff({small, small}, {bilevel(COMPRESSION_CCITTFAX4), tiledGrey()})};
    TempDir tmp;
    std::string name = tmp.path("in");
    unsigned state = 1;
    for (const std::string &bytes : forms) {
        std::vector<std::string> damaged;
        // The step grows with the length. Below 16 bytes each length is tried, at 160 every
        // eleventh, which keeps the number of files small for the larger forms while the headers
        // are still cut closely.
        for (size_t n = 0; n < bytes.size(); n += 1 + n / 16)
            damaged.push_back(bytes.substr(0, n));
        for (int i = 0; i < 200; i++) {
            // The state carries on from one form to the next and starts from a fixed value, so
            // each run tries the same damage. Position and new value come from different bits of
            // it. The new value can equal the old one; the file is then intact, which the checks
            // below allow.
            state = state * 1103515245u + 12345u;
            std::string d = bytes;
            d[(state >> 8) % d.size()] = static_cast<char>(state >> 24);
            damaged.push_back(d);
        }
        for (const std::string &d : damaged) {
            // A new file each time: rewriting one in place would make the
            // file system flush it to disk on every close.
            std::filesystem::remove(name);
            writeFile(name, d);
            Read r = readAll(name);
            for (const Picture &p : r.pages)
                EXPECT_EQ(p.samples.size(), static_cast<size_t>(p.width) * p.height);
            // Damage may go unnoticed and still give rows, so success is accepted. A failure must
            // not be silent, though.
            if (r.form == IMAGE_REFUSED || r.rowFailed) {
                EXPECT_FALSE(r.err.empty());
            }
        }
    }
}

// A text chunk whose CRC does not hold: libpng drops it with a warning.
std::string pngWithDamagedTextChunk()
{
    // The text is 7 + 1 + 5 = 13 bytes, a keyword and its content with a zero byte between them.
    // The chunk length is four bytes with the highest first, written as three zeros and one byte,
    // which holds for texts under 256 bytes. The last four characters stand where the CRC belongs.
    std::string png = asPng(picture, PngKind::Grey1);
    std::string text = "Comment";
    text += '\0';
    text += "hello";
    std::string chunk = std::string("\0\0\0", 3) + static_cast<char>(text.size()) + "tEXt" + text + "BAD!";
    // 33 is the 8-byte signature plus the IHDR chunk of 25: length 4, type 4, data 13 and CRC 4.
    return png.insert(33, chunk);  // after the signature and IHDR
}

// Library warnings (a PNG chunk dropped, a tag libtiff does not know) do
// not reach the user.
TEST(ImageInput, LibraryWarningsAreSilent)
{
    // The picture must also come through whole, so dropping the chunk may not disturb the rows
    // after it.
    Read png = readBytes(pngWithDamagedTextChunk());
    EXPECT_EQ(png.err, "");
    ASSERT_EQ(png.pages.size(), 1u);
    EXPECT_EQ(png.pages[0].samples, picture.samples);

    std::string data(16, '\xff');
    // Nine entries put the data at 8 + 2 + 108 + 4 = 122, which is the strip offset given. The
    // entry with tag 65000 is the one libtiff does not know, and it comes last because tags must
    // ascend.
    std::string ifd = le16(9) + ifdEntry(256, 4, 1, 4) + ifdEntry(257, 4, 1, 4) + ifdEntry(258, 3, 1, 8) +
                      ifdEntry(259, 3, 1, 1) + ifdEntry(262, 3, 1, 1) + ifdEntry(273, 4, 1, 122) +
                      ifdEntry(278, 4, 1, 4) + ifdEntry(279, 4, 1, 16) + ifdEntry(65000, 4, 1, 7) + le32(0);
    Read r = readBytes(tiffBytes(8, ifd + data));
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].samples, std::vector<uint8_t>(16, 255));
}

// ---- The writers ----

TEST(ImageOutput, OutputFormFollowsTheInput)
{
    // The netpbm forms with one grey channel are all written as PGM. Colour has no output form, so
    // asking for one is refused.
    EXPECT_EQ(outputFormFor(FORM_RAW), FORM_RAW);
    for (int form : {FORM_PGM, FORM_PBM, FORM_PBM_PLAIN, FORM_PGM_PLAIN, FORM_PAM})
        EXPECT_EQ(outputFormFor(form), FORM_PGM) << form;
    EXPECT_EQ(outputFormFor(FORM_PNG), FORM_PNG);
    EXPECT_EQ(outputFormFor(FORM_TIFF), FORM_TIFF);
    EXPECT_EQ(outputFormFor(FORM_PPM), IMAGE_REFUSED);
}

// Writes the pages into an unnamed temporary file and returns its bytes. With throughStream the
// samples go one by one through a FILE from openOutputRowStream, otherwise row by row through
// writeOutputRow; both ways must give the same picture. The output object does not close the file,
// which stays with this function.
std::string writePages(int form, const std::vector<Picture> &pages, const ImageResolution *resolution,
                       bool throughStream)
{
    FILE *file = tmpfile();
    ImageOutput *out = createImageOutput(file, "out", form);
    EXPECT_NE(out, nullptr);
    for (const Picture &p : pages) {
        EXPECT_EQ(startOutputPage(out, p.width, p.height, resolution), 0);
        if (throughStream) {
            FILE *rows = openOutputRowStream(out);
            for (uint8_t s : p.samples)
                putc(s, rows);
            // The stream covers one page and is closed before the next page starts. Its result is
            // checked because buffered samples may be passed on only at the close.
            EXPECT_EQ(fclose(rows), 0);
        } else {
            for (int y = 0; y < p.height; y++)
                EXPECT_EQ(writeOutputRow(out, &p.samples[static_cast<size_t>(y) * p.width]), 0);
        }
    }
    EXPECT_EQ(finishImageOutput(out), 0);
    std::string bytes;
    // The file was being written, and C requires a repositioning call before it can be read.
    rewind(file);
    // c is an int so that a byte of 0xff is not taken for the end of the file.
    for (int c; (c = getc(file)) != EOF;)
        bytes += static_cast<char>(c);
    fclose(file);
    return bytes;
}

// The samples rise by 7 and wrap at 256, so sample 37 is 259 - 256 = 3. As 7 is odd, no value
// returns within 256 samples, and a shifted or swapped row cannot go unnoticed in the small
// pictures used here.
Picture greyRamp(int width, int height)
{
    Picture p;
    p.width = width;
    p.height = height;
    for (int i = 0; i < width * height; i++)
        p.samples.push_back(static_cast<uint8_t>(i * 7));
    return p;
}

TEST(ImageOutput, PngAndTiffGiveBackTheirRows)
{
    // The shapes differ in both directions, so the second TIFF page cannot pass with the size of
    // the first.
    Picture a = greyRamp(17, 5), b = greyRamp(4, 9);
    for (bool throughStream : {false, true}) {
        Decoded png = decodePng(writePages(FORM_PNG, {a}, nullptr, throughStream));
        EXPECT_EQ(png.error, "");
        ASSERT_EQ(png.pages.size(), 1u);
        EXPECT_EQ(png.pages[0].samples, a.samples);

        ImageResolution dpi{true, 600, 300, RESUNIT_INCH};
        Decoded tif = decodeTiff(writePages(FORM_TIFF, {a, b}, &dpi, throughStream));
        EXPECT_EQ(tif.error, "");
        ASSERT_EQ(tif.pages.size(), 2u);
        EXPECT_EQ(tif.pages[0].samples, a.samples);
        EXPECT_EQ(tif.pages[1].samples, b.samples);
        EXPECT_TRUE(tif.hasResolution);
        EXPECT_EQ(tif.xResolution, 600.0f);
        EXPECT_EQ(tif.yResolution, 300.0f);
    }
}

// A PNG's pHYs is read as it is stored, per metre or as a shape alone.
TEST(ImageInput, PngResolutionIsRead)
{
    // These are 300 and 150 dots per inch in metres: 300 / 0.0254 is 11811.02 and 150 / 0.0254 is
    // 5905.5, stored as whole numbers. The second chunk says only that there are twice as many
    // pixels per unit across as down.
    const PngPhys perMetre{11811, 5906, true}, shapeOnly{2, 1, false};
    const struct {
        const PngPhys *phys;
        ImageResolution expected;
    } cases[] = {
        {nullptr, {false, 0, 0, RESOLUTION_NO_UNIT}},
        {&perMetre, {true, 11811, 5906, RESOLUTION_PER_METRE}},
        {&shapeOnly, {true, 2, 1, RESOLUTION_NO_UNIT}},
    };
    TempDir tmp;
    for (const auto &c : cases) {
        writeFile(tmp.path("in.png"), asPng(picture, PngKind::Grey1, false, c.phys));
        ImageInput *in = openImageInput(tmp.path("in.png").c_str());
        int w = 0, h = 0;
        ASSERT_EQ(probeImageInput(in, &w, &h), FORM_PNG);
        EXPECT_EQ(imageInputResolution(in).present, c.expected.present);
        // Without a resolution the other fields carry no meaning and are not compared.
        if (c.expected.present) {
            EXPECT_EQ(imageInputResolution(in).x, c.expected.x);
            EXPECT_EQ(imageInputResolution(in).y, c.expected.y);
            EXPECT_EQ(imageInputResolution(in).unit, c.expected.unit);
        }
        closeImageInput(in);
    }
}

// Each writer stores a resolution in its form's units: a value goes back
// to its own form unchanged, and the usual ones survive the trip between
// PNG's metre and TIFF's inch.
TEST(ImageOutput, ResolutionIsWrittenInTheUnitsOfTheForm)
{
    // The results are compared exactly, so they show the rounding expected of the writer. 11811
    // per metre times 0.0254 is 299.9994 and must be stored as 300 per inch. 4000 per metre would
    // be 101.6 per inch, which is not whole, so centimetres are expected, with exactly 40. In the
    // other direction 300 per inch is 11811.02 per metre, and pHYs holds whole numbers only.
    const struct {
        ImageResolution given;
        int form;
        float x, y;
        int unit;  // as decoded: TIFF's ResolutionUnit, PNG's 1 metre or 0 none
    } cases[] = {
        {{true, 11811, 5906, RESOLUTION_PER_METRE}, FORM_PNG, 11811, 5906, 1},
        {{true, 11811, 5906, RESOLUTION_PER_METRE}, FORM_TIFF, 300, 150, RESUNIT_INCH},
        {{true, 4000, 4000, RESOLUTION_PER_METRE}, FORM_TIFF, 40, 40, RESUNIT_CENTIMETER},
        {{true, 2, 1, RESOLUTION_NO_UNIT}, FORM_PNG, 2, 1, 0},
        {{true, 2, 1, RESOLUTION_NO_UNIT}, FORM_TIFF, 2, 1, RESUNIT_NONE},
        {{true, 300, 150, RESOLUTION_PER_INCH}, FORM_PNG, 11811, 5906, 1},
        {{true, 40, 40, RESOLUTION_PER_CM}, FORM_PNG, 4000, 4000, 1},
        {{true, 40, 40, RESOLUTION_PER_CM}, FORM_TIFF, 40, 40, RESUNIT_CENTIMETER},
    };
    Picture p = greyRamp(6, 4);
    for (const auto &c : cases) {
        std::string bytes = writePages(c.form, {p}, &c.given, false);
        // Each form is decoded by its own library, so the check does not depend on the reader
        // under test.
        Decoded d = c.form == FORM_PNG ? decodePng(bytes) : decodeTiff(bytes);
        EXPECT_EQ(d.error, "");
        EXPECT_TRUE(d.hasResolution);
        EXPECT_EQ(d.xResolution, c.x) << c.given.x << " " << c.given.unit << " in form " << c.form;
        EXPECT_EQ(d.yResolution, c.y) << c.given.y << " " << c.given.unit << " in form " << c.form;
        EXPECT_EQ(d.resolutionUnit, c.unit) << c.given.x << " " << c.given.unit << " in form " << c.form;
    }
    // No resolution, or none that pHYs can hold, writes no pHYs.
    for (ImageResolution none : {ImageResolution{false, 300, 300, RESOLUTION_PER_INCH},
                                 ImageResolution{true, 0, 300, RESOLUTION_PER_INCH},
                                 ImageResolution{true, 1e12f, 1e12f, RESOLUTION_PER_CM}})
        EXPECT_FALSE(decodePng(writePages(FORM_PNG, {p}, &none, false)).hasResolution) << none.x;
}

// One row of the four announced is written, and that row succeeds. The gap can be noticed only at
// the end, so finishImageOutput has to return 1 and report it, using the name given to
// createImageOutput because the temporary file has none.
TEST(ImageOutput, AShortPageIsAFailure)
{
    testing::internal::CaptureStderr();
    FILE *file = tmpfile();
    ImageOutput *out = createImageOutput(file, "out.png", FORM_PNG);
    ASSERT_EQ(startOutputPage(out, 4, 4, nullptr), 0);
    unsigned char row[4] = {1, 2, 3, 4};
    EXPECT_EQ(writeOutputRow(out, row), 0);
    EXPECT_EQ(finishImageOutput(out), 1);
    fclose(file);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error writing file 'out.png'. The image is incomplete.\n");
}

}  // namespace
