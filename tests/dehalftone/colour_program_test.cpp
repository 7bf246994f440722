// dehalftone on colour scans: every colour form read, the result written in
// the input's form (JPEG as PNG) or the one the output's name asks for,
// with the resolution kept, and damaged colour files refused without
// touching the output. Fixtures in PNG, TIFF and JPEG are made from a
// simulated scan by ImageMagick (installed by scripts/bootstrap.sh test).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "colour_input.h"
#include "print_scan.h"
#include "scan.h"
#include "test_support.h"

namespace {

const std::string program = DEHALFTONE_BIN;
constexpr int SIZE = 192;

// A colour picture from the camera sample's central crop: each channel a
// different mix of it, so the inks overlap as a photograph's do.
std::vector<uint8_t> colourOriginal()
{
    std::string bytes = readFile(samplePath("camera.pgm"));
    std::string samples = bytes.substr(bytes.size() - 512 * 512);
    std::vector<uint8_t> rgb;
    for (int y = 0; y < SIZE; ++y)
        for (int x = 0; x < SIZE; ++x) {
            uint8_t v = static_cast<uint8_t>(samples[static_cast<size_t>(y + 160) * 512 + x + 160]);
            rgb.insert(rgb.end(), {v, static_cast<uint8_t>(255 - v / 2), static_cast<uint8_t>(v / 2 + 64)});
        }
    return rgb;
}

std::string ppmFile(const std::vector<uint8_t> &rgb)
{
    return "P6\n" + std::to_string(SIZE) + " " + std::to_string(SIZE) + "\n255\n" + std::string(rgb.begin(), rgb.end());
}

// A picture the colour unit reads, with its form, or a message.
struct Read {
    std::string why;
    ColourPicture picture;
};

Read readColour(const std::string &path, int page = 0, bool greyAlpha = false)
{
    Read r;
    ImageInput *in = openImageInput(path.c_str());
    if (in == nullptr)
        return Read{"cannot open " + path, {}};
    r.picture.page = page;
    if (probeColourInput(in, &r.picture, greyAlpha) == FORM_RAW)
        r.why = "not a colour picture";
    else
        r.why = readColourPicture(in, size_t{1} << 30, &r.picture);
    closeImageInput(in);
    return r;
}

struct Fixture {
    TempDir dir;
    std::vector<uint8_t> original = colourOriginal(), scan;

    Fixture()
    {
        PrintScanParams p;
        p.period = 5;
        scan = simulateColourPrintScan(original.data(), SIZE, SIZE, p);
        writeFile(dir.path("scan.ppm"), ppmFile(scan));
    }

    // The scan converted by ImageMagick into name, with its arguments.
    void convert(const std::string &name, const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv = {IMAGEMAGICK_CONVERT, dir.path("scan.ppm")};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(dir.path(name));
        RunResult r = runProgram(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

const std::vector<std::string> DPI_300 = {"-density", "300", "-units", "PixelsPerInch"};

struct FormCase {
    const char *input;
    std::vector<std::string> convertArgs;  // empty: the scan's P6 itself
    const char *output;
    int form;      // of the result
    int channels;
    bool resolution;  // 300 pixels per inch kept
};

// Each colour form in, the right form out, with its resolution and (but
// for JPEG's own losses) the screen taken out of every channel.
TEST(DehalftoneColour, EveryFormInGivesItsFormOutWithItsResolution)
{
    Fixture f;
    std::vector<std::string> dpiAlpha = DPI_300;
    dpiAlpha.insert(dpiAlpha.end(), {"-alpha", "set"});
    const FormCase cases[] = {
        {"scan.ppm", {}, "out", FORM_PPM, 3, false},
        {"scan.png", DPI_300, "out", FORM_PNG, 3, true},
        {"scan.tif", DPI_300, "out", FORM_TIFF, 3, true},
        {"scan.pam", {}, "out", FORM_PAM, 3, false},
        {"alpha.png", dpiAlpha, "out", FORM_PNG, 4, true},
        {"alpha.pam", {"-alpha", "set"}, "out", FORM_PAM, 4, false},
        {"scan.jpg", {"-density", "300", "-units", "PixelsPerInch", "-quality", "98"}, "out", FORM_PNG, 3, true},
        // The output's name chooses the form.
        {"scan.png", DPI_300, "out.tif", FORM_TIFF, 3, true},
        {"scan.tif", DPI_300, "out.PPM", FORM_PPM, 3, false},
        {"scan.jpg", {"-quality", "98"}, "out.pam", FORM_PAM, 3, false},
        {"alpha.png", dpiAlpha, "out.ppm", FORM_PPM, 3, false},  // P6 holds no alpha
    };
    for (const FormCase &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        if (!c.convertArgs.empty() || std::string(c.input) != "scan.ppm")
            f.convert(c.input, c.convertArgs);
        RunResult r = f.dir.run(program, {"-v", "@/" + std::string(c.input), "@/" + std::string(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("dehalftone: kind: colour scan"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("dehalftone: red: screen: period 5.0"), std::string::npos) << r.err;
        Read out = readColour(f.dir.path(c.output));
        ASSERT_EQ(out.why, "");
        EXPECT_EQ(out.picture.form, c.form);
        ASSERT_EQ(out.picture.channels, c.channels);
        ASSERT_EQ(out.picture.width, SIZE);
        ASSERT_EQ(out.picture.height, SIZE);
        EXPECT_EQ(out.picture.resolution.present, c.resolution);
        if (c.resolution) {
            double ppi = out.picture.resolution.x * (out.picture.resolution.unit == RESOLUTION_PER_METRE ? 0.0254
                                                     : out.picture.resolution.unit == RESOLUTION_PER_CM  ? 2.54
                                                                                                         : 1.0);
            EXPECT_NEAR(ppi, 300, 0.5);
        }
        std::vector<uint8_t> rgb;
        for (size_t i = 0; i < out.picture.samples.size(); i += c.channels)
            rgb.insert(rgb.end(), out.picture.samples.begin() + static_cast<long>(i),
                       out.picture.samples.begin() + static_cast<long>(i) + 3);
        EXPECT_GT(psnr(f.original.data(), rgb.data(), rgb.size()),
                  psnr(f.original.data(), f.scan.data(), f.scan.size()) + 3);
        if (c.channels == 4) {
            for (size_t i = 3; i < out.picture.samples.size(); i += 4)
                ASSERT_EQ(out.picture.samples[i], 255) << "alpha at " << i / 4;
        }
    }
}


// The plain P3 form of a picture, a few samples a line as writers give it.
std::string plainPpm(const std::vector<uint8_t> &rgb, int width, int height, int maxval)
{
    std::string text = "P3\n# plain\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                       std::to_string(maxval) + "\n";
    for (size_t i = 0; i < rgb.size(); ++i)
        text += std::to_string(rgb[i] * maxval / 255) + (i % 12 == 11 ? "\n" : " ");
    return text;
}

struct KindCase {
    const char *input;
    std::vector<std::string> convertArgs;  // empty: written by the test
    const char *writer;                    // ImageMagick's form before the name, or ""
    int channels;
    double minimumPsnr;  // against the scan; 0: its samples exactly
    const char *kind;    // the form -v names
};

// The kinds of colour file people have, each read as the scan it holds:
// palettes (with transparency as alpha), plain P3, 16-bit samples, palette
// and CMYK TIFF, and CMYK JPEG (Adobe's inverted inks) turned into RGB.
TEST(DehalftoneColour, EveryKindOfColourFileIsReadAsItsPicture)
{
    Fixture f;
    writeFile(f.dir.path("plain.ppm"), plainPpm(f.scan, SIZE, SIZE, 255));
    const KindCase cases[] = {
        {"plain.ppm", {}, "", 3, 0, "(PPM (P3))"},
        {"scan.ppm", {}, "", 3, 0, "(PPM (P6))"},
        {"palette.png", {"-type", "Palette"}, "png8:", 3, 30, "(PNG)"},
        {"palette_alpha.png", {"-alpha", "set", "-channel", "A", "-fx", "i<5?0:1", "+channel"}, "png8:", 4, 22, "(PNG)"},
        {"deep.png", {"-depth", "16"}, "png48:", 3, 0, "(PNG)"},
        {"deep.tif", {"-depth", "16"}, "", 3, 0, "(TIFF)"},
        {"palette.tif", {"-type", "Palette"}, "", 3, 30, "(TIFF)"},
        {"cmyk.tif", {"-colorspace", "cmyk"}, "", 3, 40, "(TIFF)"},
        {"cmyk.jpg", {"-colorspace", "cmyk", "-quality", "98"}, "", 3, 33, "(CMYK JPEG"},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.input);
        std::string name = c.input;
        if (!c.convertArgs.empty()) {
            std::vector<std::string> argv = {IMAGEMAGICK_CONVERT, f.dir.path("scan.ppm")};
            argv.insert(argv.end(), c.convertArgs.begin(), c.convertArgs.end());
            argv.push_back(c.writer + f.dir.path(name));
            RunResult made = runProgram(argv);
            ASSERT_EQ(made.status, 0) << made.err;
        }
        Read in = readColour(f.dir.path(name));
        ASSERT_EQ(in.why, "");
        ASSERT_EQ(in.picture.channels, c.channels);
        ASSERT_EQ(in.picture.width, SIZE);
        ASSERT_EQ(in.picture.height, SIZE);
        // A transparent pixel's colour is the palette's transparent entry:
        // it is taken as the scan's.
        std::vector<uint8_t> rgb;
        for (size_t i = 0, at = 0; i < in.picture.samples.size(); i += c.channels, at += 3) {
            bool clear = c.channels == 4 && in.picture.samples[i + 3] == 0;
            const uint8_t *from = clear ? &f.scan[at] : &in.picture.samples[i];
            rgb.insert(rgb.end(), from, from + 3);
        }
        if (c.minimumPsnr == 0)
            EXPECT_TRUE(rgb == f.scan);
        else
            EXPECT_GT(psnr(f.scan.data(), rgb.data(), rgb.size()), c.minimumPsnr);
        if (c.channels == 4) {
            size_t clear = 0;
            for (size_t i = 3; i < in.picture.samples.size(); i += 4)
                clear += in.picture.samples[i] == 0;
            EXPECT_EQ(clear, 5u * SIZE) << "the first five columns are transparent";
        }
        // The program restores it.
        RunResult r = f.dir.run(program, {"-v", "@/" + name, "@/out.ppm"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("dehalftone: red: screen: period 5.0"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("dehalftone: kind: colour scan ") + c.kind), std::string::npos) << r.err;
    }
}

// A picture read a few rows at a time, bands of uneven height: its samples,
// or why it stopped.
Read readInBands(const std::string &path, int band, size_t limit = size_t{1} << 30)
{
    Read r;
    ImageInput *in = openImageInput(path.c_str());
    if (in == nullptr)
        return Read{"cannot open " + path, {}};
    ColourRowReader *rows = nullptr;
    if (probeColourInput(in, &r.picture, true) == FORM_RAW)
        r.why = "not a colour picture";
    else
        r.why = openColourRows(in, limit, &r.picture, &rows);
    size_t rowLength = static_cast<size_t>(r.picture.width) * r.picture.channels;
    for (int y = 0; r.why.empty() && y < r.picture.height; y += band) {
        int count = std::min(band, r.picture.height - y);
        r.picture.samples.resize(rowLength * (y + count));
        r.why = readColourRows(rows, count, r.picture.samples.data() + rowLength * y);
    }
    if (r.why.empty())
        r.why = readColourRows(rows, 1, nullptr).empty() ? "a row past the last was given" : "";
    closeColourRows(rows);
    closeImageInput(in);
    return r;
}

struct BandCase {
    const char *input;
    std::vector<std::string> convertArgs;  // empty: the scan's P6 itself
    bool exact;    // the scan's samples; else those of the picture read whole
    bool flipped;  // stored bottom to top (its orientation says so)
};

// Read in bands of rows, every form and every layout its decoder takes
// in its own units (strips, tiles, interlaced passes, progressive scans)
// gives the picture's samples.
TEST(DehalftoneColour, ColourRowsInBandsGiveThePicture)
{
    Fixture f;
    writeFile(f.dir.path("plain.ppm"), plainPpm(f.scan, SIZE, SIZE, 255));
    const BandCase cases[] = {
        {"scan.ppm", {}, true, false},
        {"plain.ppm", {}, true, false},
        {"scan.pam", {"-define", "pam:"}, true, false},
        {"scan.png", {"-define", "png:color-type=2"}, true, false},
        {"interlaced.png", {"-interlace", "PNG"}, true, false},
        {"strips.tif", {"-define", "tiff:rows-per-strip=7", "-compress", "zip"}, true, false},
        {"tiles.tif", {"-define", "tiff:tile-geometry=64x48"}, true, false},
        {"flipped.tif", {"-orient", "bottom-left"}, true, true},
        {"scan.jpg", {"-quality", "90"}, false, false},
        {"progressive.jpg", {"-interlace", "JPEG", "-quality", "90"}, false, false},
        {"cmyk.jpg", {"-colorspace", "cmyk", "-quality", "90"}, false, false},
    };
    for (const BandCase &c : cases) {
        SCOPED_TRACE(c.input);
        if (std::string(c.input) != "scan.ppm" && std::string(c.input) != "plain.ppm")
            f.convert(c.input, c.convertArgs);
        std::vector<uint8_t> expected = f.scan;
        if (c.flipped)
            for (int y = 0; y < SIZE; ++y)
                std::copy_n(f.scan.begin() + static_cast<long>(SIZE - 1 - y) * SIZE * 3, SIZE * 3,
                            expected.begin() + static_cast<long>(y) * SIZE * 3);
        if (!c.exact)
            expected = readColour(f.dir.path(c.input)).picture.samples;
        for (int band : {1, 5, 64, SIZE}) {
            SCOPED_TRACE(testing::Message() << "bands of " << band);
            Read r = readInBands(f.dir.path(c.input), band);
            ASSERT_EQ(r.why, "");
            ASSERT_EQ(r.picture.channels, 3);
            EXPECT_TRUE(r.picture.samples == expected);
        }
    }
}

// What a decoder holds is checked against the memory limit before it is
// taken: a row for most files, the whole picture where the form needs it;
// a file that ends part way fails at the row it ends in, and one of no
// rows is refused.
TEST(DehalftoneColour, ColourRowsAreCheckedAgainstMemoryFirst)
{
    Fixture f;
    f.convert("interlaced.png", {"-interlace", "PNG"});
    f.convert("scan.png", {});
    f.convert("progressive.jpg", {"-interlace", "JPEG"});
    f.convert("scan.jpg", {});
    writeFile(f.dir.path("huge.ppm"), "P6\n100000 100000\n255\n" + std::string(1000, 'x'));
    const size_t rowBudget = SIZE * 4 * 8;  // a few rows, far from a picture
    struct LimitCase {
        const char *input;
        bool fits;
    } cases[] = {{"scan.ppm", true}, {"scan.png", true}, {"scan.jpg", true},
                 {"interlaced.png", false}, {"progressive.jpg", false}};
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.input);
        Read r = readInBands(f.dir.path(c.input), 16, rowBudget);
        if (c.fits)
            EXPECT_EQ(r.why, "");
        else
            EXPECT_NE(r.why.find("needs more memory than the machine has"), std::string::npos) << r.why;
    }
    // Read in bands, a header of ten thousand million pixels takes a row;
    // read whole, it is refused before its samples are taken.
    EXPECT_EQ(readInBands(f.dir.path("huge.ppm"), 16, size_t{1} << 30).why, "ends before its last pixel");
    EXPECT_NE(readColour(f.dir.path("huge.ppm")).why.find("needs more memory"), std::string::npos);
    std::string bytes = readFile(f.dir.path("scan.ppm"));
    writeFile(f.dir.path("short.ppm"), bytes.substr(0, bytes.size() - SIZE * 3 * 10));
    EXPECT_EQ(readInBands(f.dir.path("short.ppm"), 16).why, "ends before its last pixel");
    writeFile(f.dir.path("empty.ppm"), "P6\n5 0\n255\n");
    EXPECT_EQ(readInBands(f.dir.path("empty.ppm"), 16).why, "has a width or height of 0 or less");
}

// 16-bit samples come to 8 bits rounded (v / 257, half up), not cut to
// their high byte; P3 and P6 of a deep maximum agree.
TEST(DehalftoneColour, DeepSamplesAreRoundedToEightBits)
{
    TempDir dir;
    // Each value's rounded level differs from its high byte.
    const unsigned values[] = {129, 65280, 257 * 100 + 129};
    const uint8_t expected[] = {1, 254, 101};
    std::string p6 = "P6\n3 1\n65535\n", p3 = "P3\n3 1\n65535\n";
    for (unsigned v : values)
        for (int c = 0; c < 3; ++c) {
            unsigned sample = c == 1 ? 65535 - v : v;  // not grey, so it stays colour
            p6 += {static_cast<char>(sample >> 8), static_cast<char>(sample & 0xFF)};
            p3 += std::to_string(sample) + " ";
        }
    writeFile(dir.path("deep.ppm"), p6);
    writeFile(dir.path("deep_plain.ppm"), p3);
    RunResult made = runProgram({IMAGEMAGICK_CONVERT, dir.path("deep.ppm"), "-depth", "16", "png48:" + dir.path("deep.png")});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char *name : {"deep.ppm", "deep_plain.ppm", "deep.png"}) {
        SCOPED_TRACE(name);
        Read in = readColour(dir.path(name));
        ASSERT_EQ(in.why, "");
        ASSERT_EQ(in.picture.samples.size(), 9u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(in.picture.samples[3 * i], expected[i]);
            EXPECT_EQ(in.picture.samples[3 * i + 1], 255 - expected[i]);
        }
    }
}

// A palette of greys is a grey picture, left to the grey reader, which
// tells a scan from a bilevel halftone.
TEST(DehalftoneColour, AGreyPaletteIsLeftToTheGreyReader)
{
    Fixture f;
    RunResult made = runProgram({IMAGEMAGICK_CONVERT, f.dir.path("scan.ppm"), "-colorspace", "gray", "-colors", "64",
                                 "-type", "Palette", "png8:" + f.dir.path("grey.png")});
    ASSERT_EQ(made.status, 0) << made.err;
    ASSERT_EQ(readFile(f.dir.path("grey.png"))[25], 3) << "a palette PNG";
    EXPECT_EQ(readColour(f.dir.path("grey.png")).why, "not a colour picture");
    RunResult r = f.dir.run(program, {"-v", "@/grey.png", "@/out.png"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kind: grey scan"), std::string::npos) << r.err;
}

struct GreyAlphaCase {
    const char *input;
    bool halftone;  // made from the bilevel sample, else from a grey scan
    std::vector<std::string> convertArgs;
    const char *output;
    int form, channels;  // of the result
};

// A grey picture with alpha, of every form that holds one, keeps its
// alpha: its grey is restored as the same picture without alpha is (a
// scan as a scan, a bilevel halftone as a halftone), and its alpha comes
// back as it was, unless the result's form holds none. The grey reader,
// which the other programs and the library use, still takes such files.
TEST(DehalftoneColour, AGreyPictureWithAlphaKeepsItsAlpha)
{
    Fixture f;
    RunResult made = runProgram({IMAGEMAGICK_CONVERT, f.dir.path("scan.ppm"), "-colorspace", "gray", f.dir.path("grey.pgm")});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> alpha = {"-alpha", "set", "-channel", "A", "-fx", "i<5?0:1", "+channel"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = alpha;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    const GreyAlphaCase cases[] = {
        {"ga.png", false, with({"-type", "GrayscaleAlpha"}), "out", FORM_PNG, 2},
        {"palette.png", false, with({"-colors", "64", "-type", "PaletteAlpha", "-define", "png:format=png8"}),
         "out", FORM_PNG, 2},
        {"trns.png", false, {"-transparent", "gray(0)", "-define", "png:color-type=0"}, "out", FORM_PNG, 2},
        {"ga.tif", false, with({"-type", "GrayscaleAlpha"}), "out", FORM_TIFF, 2},
        {"ga.pam", false, with({"-type", "GrayscaleAlpha"}), "out", FORM_PAM, 2},
        {"ga.png", false, with({"-type", "GrayscaleAlpha"}), "out.tif", FORM_TIFF, 2},
        {"ga.png", false, with({"-type", "GrayscaleAlpha"}), "out.pgm", FORM_PGM, 1},
        {"halftone.png", true, with({"-type", "GrayscaleAlpha", "-depth", "8"}), "out", FORM_PNG, 2},
        {"halftone.pam", true, with({"-type", "GrayscaleAlpha", "-depth", "8"}), "out.ppm", FORM_PGM, 1},
    };
    for (const GreyAlphaCase &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        std::string from = c.halftone ? samplePath("camera_fs.pbm") : f.dir.path("grey.pgm");
        std::vector<std::string> argv = {IMAGEMAGICK_CONVERT, from};
        argv.insert(argv.end(), c.convertArgs.begin(), c.convertArgs.end());
        argv.push_back(f.dir.path(c.input));
        made = runProgram(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(readColour(f.dir.path(c.input)).why, "not a colour picture") << "left to the grey reader";
        Read in = readColour(f.dir.path(c.input), 0, true);
        ASSERT_EQ(in.why, "");
        ASSERT_EQ(in.picture.channels, 2);
        // The same grey without alpha, restored: the yardstick.
        std::vector<uint8_t> grey, alphaIn;
        for (size_t i = 0; i < in.picture.samples.size(); i += 2) {
            grey.push_back(in.picture.samples[i]);
            alphaIn.push_back(in.picture.samples[i + 1]);
        }
        writeFile(f.dir.path("alone.pgm"),
                  pgmFile(in.picture.width, in.picture.height, std::string(grey.begin(), grey.end())));
        RunResult alone = f.dir.run(program, {"@/alone.pgm", "@/alone_out.pgm"});
        ASSERT_EQ(alone.status, 0) << alone.err;
        std::string expected = readFile(f.dir.path("alone_out.pgm"));
        expected = expected.substr(expected.size() - grey.size());

        RunResult r = f.dir.run(program, {"-v", "@/" + std::string(c.input), "@/" + std::string(c.output)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.channels == 2 ? "kept as it is" : "alpha: not kept (PGM holds none)"),
                  std::string::npos) << r.err;
        std::string outPath = f.dir.path(c.output);
        if (c.form == FORM_PGM) {
            std::string bytes = readFile(outPath);
            ASSERT_EQ(bytes.substr(0, 3), "P5\n");
            EXPECT_TRUE(bytes.substr(bytes.size() - grey.size()) == expected);
            continue;
        }
        Read out = readColour(outPath, 0, true);
        ASSERT_EQ(out.why, "");
        EXPECT_EQ(out.picture.form, c.form);
        ASSERT_EQ(out.picture.channels, 2);
        std::string greyOut;
        std::vector<uint8_t> alphaOut;
        for (size_t i = 0; i < out.picture.samples.size(); i += 2) {
            greyOut.push_back(static_cast<char>(out.picture.samples[i]));
            alphaOut.push_back(out.picture.samples[i + 1]);
        }
        EXPECT_TRUE(greyOut == expected) << "the grey restored as without alpha";
        EXPECT_TRUE(alphaOut == alphaIn) << "the alpha unchanged";
        EXPECT_NE(std::count(alphaIn.begin(), alphaIn.end(), 0), 0) << "the fixture has transparent pixels";
    }
}

// Every page of a colour TIFF is restored into a page of its own, as a
// run on that page alone restores it; -v names the pages. A PNG holds one
// page, so a second one fails there and the old output is kept.
TEST(DehalftoneColour, EveryPageOfAColourTiffIsRestored)
{
    Fixture f;
    f.convert("one.tif", DPI_300);
    f.convert("two.tif", {"-rotate", "90", "-alpha", "set"});
    RunResult made = runProgram({IMAGEMAGICK_CONVERT, f.dir.path("one.tif"), f.dir.path("two.tif"), f.dir.path("both.tif")});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult r = f.dir.run(program, {"-v", "@/both.tif", "@/out.tif"});
    ASSERT_EQ(r.status, 0) << r.err;
    size_t first = r.err.find("dehalftone: page 1\ndehalftone: kind: colour scan (TIFF)");
    size_t second = r.err.find("dehalftone: page 2\ndehalftone: kind: colour scan (TIFF), restored channel by "
                               "channel; alpha kept as it is");
    EXPECT_TRUE(first != std::string::npos && second != std::string::npos && first < second) << r.err;
    const char *alone[] = {"one.tif", "two.tif"};
    for (int page = 0; page < 2; ++page) {
        SCOPED_TRACE(page);
        ASSERT_EQ(f.dir.run(program, {"@/" + std::string(alone[page]), "@/alone.tif"}).status, 0);
        Read got = readColour(f.dir.path("out.tif"), page), expected = readColour(f.dir.path("alone.tif"));
        ASSERT_EQ(got.why, "");
        EXPECT_EQ(got.picture.channels, page == 0 ? 3 : 4);
        EXPECT_EQ(got.picture.resolution.present, page == 0);
        EXPECT_EQ(got.picture.morePages, page == 0);
        EXPECT_TRUE(got.picture.samples == expected.picture.samples);
    }
    // Into netpbm the pages follow each other.
    ASSERT_EQ(f.dir.run(program, {"@/both.tif", "@/out.pam"}).status, 0);
    std::string pam = readFile(f.dir.path("out.pam"));
    EXPECT_NE(pam.find("TUPLTYPE RGB_ALPHA", pam.find("TUPLTYPE RGB\n") + 1), std::string::npos);
    writeFile(f.dir.path("out.png"), "kept");
    r = f.dir.run(program, {"@/both.tif", "@/out.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("A PNG file holds one image."), std::string::npos) << r.err;
    EXPECT_EQ(readFile(f.dir.path("out.png")), "kept");
    // A damaged later page fails the run, after the first was restored,
    // and leaves the old output.
    std::string both = readFile(f.dir.path("both.tif"));
    writeFile(f.dir.path("damaged.tif"), both.substr(0, both.size() * 3 / 4));
    writeFile(f.dir.path("out.tif"), "kept");
    r = f.dir.run(program, {"@/damaged.tif", "@/out.tif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("' is a damaged TIFF"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(f.dir.path("out.tif")), "kept");
}

// A grey JPEG has no other reader: it is a grey scan, written as a grey
// PNG with its density kept (a P5 for a .ppm name).
TEST(DehalftoneColour, AGreyJpegIsAGreyScanWrittenAsAGreyPng)
{
    Fixture f;
    f.convert("grey.jpg", {"-colorspace", "gray", "-density", "300", "-units", "PixelsPerInch", "-quality", "98"});
    RunResult r = f.dir.run(program, {"-v", "@/grey.jpg", "@/out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kind: grey scan (JPEG)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lines per inch at 300 pixels per inch"), std::string::npos) << r.err;
    std::string out = readFile(f.dir.path("out"));
    ASSERT_GT(out.size(), 26u);
    EXPECT_EQ(out.substr(1, 3), "PNG");
    EXPECT_EQ(out[25], 0) << "colour type: grey";
    // A netpbm colour name gives the grey netpbm form.
    ASSERT_EQ(f.dir.run(program, {"@/grey.jpg", "@/out.ppm"}).status, 0);
    EXPECT_EQ(readFile(f.dir.path("out.ppm")).substr(0, 3), "P5\n");
}

// A name that asks for a form a colour result cannot take is refused
// before anything is read or written.
TEST(DehalftoneColour, AGreyOrJpegNameIsRefusedForAColourResult)
{
    Fixture f;
    for (const char *name : {"out.pgm", "out.JPG", "out.jpeg"}) {
        RunResult r = f.dir.run(program, {"@/scan.ppm", "@/" + std::string(name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("names a form a colour result is not written in"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(f.dir.path(name)));
    }
}

struct DamageCase {
    const char *input;
    std::vector<std::string> convertArgs;
    size_t keep;          // bytes of the file kept; 0: damage the middle instead
    const char *message;  // after the file's name
};

// Damaged colour files are refused with a message and status 1, and an
// output that was there stays as it was.
TEST(DehalftoneColour, DamagedColourFilesAreRefusedAndTheOutputKept)
{
    Fixture f;
    const DamageCase cases[] = {
        {"scan.ppm", {}, 5000, "ends before its last pixel"},
        {"scan.pam", {}, 5000, "ends before its last pixel"},
        {"scan.png", {}, 5000, "is a damaged PNG"},
        {"scan.png", {}, 0, "is a damaged PNG"},
        {"scan.jpg", {}, 3000, "is a damaged JPEG"},
        {"plain.ppm", {}, 5000, "ends before its last pixel"},
        {"plain.ppm", {}, 0, "has a P3 sample that is not a number"},
        {"cmyk.jpg", {"-colorspace", "cmyk"}, 3000, "is a damaged JPEG"},
        {"scan.tif", {"-compress", "zip"}, 0, "is a damaged TIFF"},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.keep));
        if (std::string(c.input) == "plain.ppm")
            writeFile(f.dir.path(c.input), plainPpm(f.scan, SIZE, SIZE, 255));
        else if (std::string(c.input) != "scan.ppm")
            f.convert(c.input, c.convertArgs);
        std::string bytes = readFile(f.dir.path(c.input));
        if (c.keep > 0) {
            bytes.resize(c.keep);
        } else {
            for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        }
        writeFile(f.dir.path("damaged"), bytes);
        writeFile(f.dir.path("out"), "kept");
        RunResult r = f.dir.run(program, {"@/damaged", "@/out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind("dehalftone: '" + f.dir.path("damaged") + "' " + c.message, 0), 0u) << r.err;
        EXPECT_TRUE(readFile(f.dir.path("out")) == "kept");
    }
}

}  // namespace
