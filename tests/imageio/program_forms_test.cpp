// Both programs on every input form: the same picture in any form gives
// exactly the output of its P5 form; pipes and standard streams; bad files
// in any form end the run with one message and the failure status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "form_fixtures.h"
#include "test_support.h"

namespace {

const std::string descreenBin = DESCREEN_BIN;
const std::string eddescreenBin = EDDESCREEN_BIN;
const std::string dataDir = DESCREEN_TEST_DATA_DIR;

struct Program {
    const char *name;
    std::string bin;
    std::vector<std::string> settings;  // after the two file names
    int failure;                        // the exit status of a refused run
};

const Program programs[] = {
    {"descreen", descreenBin, {"1", "6", "1"}, 1},
    {"eddescreen", eddescreenBin, {}, 255},
};

RunResult run(const Program &p, const std::string &in, const std::string &out, const std::string &stdinPath = "")
{
    std::vector<std::string> argv{p.bin, in, out};
    argv.insert(argv.end(), p.settings.begin(), p.settings.end());
    return runProgram(argv, "", stdinPath);
}

bool isTimeLine(const std::string &text)
{
    return std::regex_match(text, std::regex("([0-9]+\\.000000 sec\n)+"));
}

const std::string p5Header(const Picture &p)
{
    return "P5\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
}

// The output pixels of a P5 run on the picture: the yardstick.
std::string referencePixels(const Program &prog, const Picture &p)
{
    TempDir tmp;
    writeFile(tmp.path("in.pgm"), asP5(p));
    RunResult r = run(prog, tmp.path("in.pgm"), tmp.path("out.pgm"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = readFile(tmp.path("out.pgm"));
    EXPECT_TRUE(out.starts_with(p5Header(p)));
    return out.substr(p5Header(p).size());
}

enum class Output { Pgm, Png, Tiff };

struct FormCase {
    const char *name;
    std::string (*make)(const Picture &);
    Output output;
};

void PrintTo(const FormCase &c, std::ostream *os) { *os << c.name; }

TiffPage tiffKind(int bits, bool minIsWhite, int compression)
{
    TiffPage k;
    k.bits = bits;
    k.minIsWhite = minIsWhite;
    k.compression = compression;
    return k;
}

const FormCase formCases[] = {
    {"P4", asP4, Output::Pgm},
    {"P1", asP1, Output::Pgm},
    {"P2", [](const Picture &p) { return asP2(p, 65535, 1000); }, Output::Pgm},
    {"PamBlackAndWhite", [](const Picture &p) { return asPam(p, 1, 1, 1, "BLACKANDWHITE"); }, Output::Pgm},
    {"PamGreyAlpha16", [](const Picture &p) { return asPam(p, 2, 65535, 256, "GRAYSCALE_ALPHA"); }, Output::Pgm},
    {"PngGrey1", [](const Picture &p) { return asPng(p, PngKind::Grey1); }, Output::Png},
    {"PngGrey16", [](const Picture &p) { return asPng(p, PngKind::Grey16); }, Output::Png},
    {"PngPalette", [](const Picture &p) { return asPng(p, PngKind::Palette8); }, Output::Png},
    {"PngGreyAlphaInterlaced", [](const Picture &p) { return asPng(p, PngKind::GreyAlpha8, true); }, Output::Png},
    {"TiffG4", [](const Picture &p) { return asTiff({p}, {tiffKind(1, true, COMPRESSION_CCITTFAX4)}); }, Output::Tiff},
    {"TiffG3", [](const Picture &p) { return asTiff({p}, {tiffKind(1, true, COMPRESSION_CCITTFAX3)}); }, Output::Tiff},
    {"TiffPackBits", [](const Picture &p) { return asTiff({p}, {tiffKind(1, false, COMPRESSION_PACKBITS)}); }, Output::Tiff},
    {"TiffGrey8Lzw", [](const Picture &p) { return asTiff({p}, {tiffKind(8, false, COMPRESSION_LZW)}); }, Output::Tiff},
    {"TiffGrey16MinIsWhite", [](const Picture &p) { return asTiff({p}, {tiffKind(16, true, COMPRESSION_ADOBE_DEFLATE)}); }, Output::Tiff},
};

// The pixels of an output in the form the input gave it.
std::string outputPixels(const std::string &bytes, Output form, const Picture &p, int page = 0)
{
    if (form == Output::Pgm) {
        EXPECT_TRUE(bytes.starts_with(p5Header(p)));
        return bytes.substr(std::min(bytes.size(), p5Header(p).size()));
    }
    Decoded d = form == Output::Png ? decodePng(bytes) : decodeTiff(bytes);
    EXPECT_EQ(d.error, "");
    if (static_cast<int>(d.pages.size()) <= page)
        return "";
    const Picture &got = d.pages[static_cast<size_t>(page)];
    EXPECT_EQ(got.width, p.width);
    EXPECT_EQ(got.height, p.height);
    return std::string(got.samples.begin(), got.samples.end());
}

class EveryFormBothPrograms : public testing::TestWithParam<FormCase> {};

TEST_P(EveryFormBothPrograms, GivesTheOutputOfItsP5Form)
{
    const Picture picture = testPicture(29, 21, 5);
    for (const Program &prog : programs) {
        std::string expected = referencePixels(prog, picture);
        TempDir tmp;
        writeFile(tmp.path("in"), GetParam().make(picture));
        RunResult r = run(prog, tmp.path("in"), tmp.path("out"));
        EXPECT_EQ(r.status, 0) << prog.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << prog.name;
        EXPECT_EQ(outputPixels(readFile(tmp.path("out")), GetParam().output, picture), expected) << prog.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, EveryFormBothPrograms, testing::ValuesIn(formCases),
                         [](const testing::TestParamInfo<FormCase> &p) { return std::string(p.param.name); });

// Files written by another encoder than the libraries the readers use.
TEST(ProgramForms, ShippedFixturesGiveTheOutputOfTheirP5Form)
{
    const Picture crop{40, 24, {}};
    const struct {
        const char *file;
        Output output;
    } fixtures[] = {{"camera_crop.pbm", Output::Pgm}, {"camera_crop_1bit.png", Output::Png}, {"camera_crop_g4.tif", Output::Tiff}};
    for (const Program &prog : programs) {
        TempDir tmp;
        RunResult ref = run(prog, dataDir + "/camera_crop.pgm", tmp.path("ref.pgm"));
        ASSERT_EQ(ref.status, 0) << ref.err;
        std::string expected = outputPixels(readFile(tmp.path("ref.pgm")), Output::Pgm, crop);
        for (const auto &f : fixtures) {
            RunResult r = run(prog, dataDir + "/" + f.file, tmp.path("out"));
            EXPECT_EQ(r.status, 0) << prog.name << " " << f.file << ": " << r.err;
            EXPECT_EQ(outputPixels(readFile(tmp.path("out")), f.output, crop), expected) << prog.name << " " << f.file;
        }
        // The scan's resolution goes on to the result.
        Decoded tif = decodeTiff(readFile(tmp.path("out")));
        EXPECT_TRUE(tif.hasResolution) << prog.name;
        EXPECT_EQ(tif.xResolution, 300.0f);
    }
}

// A PNG's resolution goes on to the result as a TIFF's does. The output's
// name does not choose its form: it follows the input's.
TEST(ProgramForms, PngResolutionGoesOnAndTheNameKeepsTheForm)
{
    const Picture picture = testPicture(29, 21, 5);
    const PngPhys dpi300{11811, 11811, true};
    for (const Program &prog : programs) {
        TempDir tmp;
        writeFile(tmp.path("in.png"), asPng(picture, PngKind::Grey1, false, &dpi300));
        RunResult r = run(prog, tmp.path("in.png"), tmp.path("out.tif"));
        ASSERT_EQ(r.status, 0) << prog.name << ": " << r.err;
        Decoded png = decodePng(readFile(tmp.path("out.tif")));
        EXPECT_EQ(png.error, "") << prog.name;
        EXPECT_TRUE(png.hasResolution) << prog.name;
        EXPECT_EQ(png.xResolution, 11811.0f) << prog.name;
        EXPECT_EQ(png.resolutionUnit, 1) << prog.name;
    }
}

// The PBM sample of the demo: the whole camera halftone, as its P5 gives it.
TEST(ProgramForms, ShippedPbmSampleGivesTheOutputOfItsP5)
{
    for (const Program &prog : programs) {
        TempDir tmp;
        RunResult pgm = run(prog, samplePath("camera_fs.pgm"), tmp.path("pgm.out"));
        RunResult pbm = run(prog, samplePath("camera_fs.pbm"), tmp.path("pbm.out"));
        ASSERT_EQ(pgm.status, 0) << pgm.err;
        ASSERT_EQ(pbm.status, 0) << pbm.err;
        EXPECT_EQ(readFile(tmp.path("pbm.out")), readFile(tmp.path("pgm.out"))) << prog.name;
    }
}

// Every page of a multi-page TIFF, each as its own P5 would come out.
TEST(ProgramForms, MultiPageTiffGivesAsManyPages)
{
    const Picture first = testPicture(29, 21, 5), second = testPicture(17, 33, 8);
    TiffPage g4 = tiffKind(1, true, COMPRESSION_CCITTFAX4);
    g4.xResolution = 200;
    g4.yResolution = 200;
    for (const Program &prog : programs) {
        TempDir tmp;
        writeFile(tmp.path("in.tif"), asTiff({first, second}, {g4, tiffKind(8, false, COMPRESSION_NONE)}));
        RunResult r = run(prog, tmp.path("in.tif"), tmp.path("out.tif"));
        ASSERT_EQ(r.status, 0) << prog.name << ": " << r.err;
        if (prog.failure == 1) {
            EXPECT_TRUE(isTimeLine(r.out)) << r.out;
        }
        std::string out = readFile(tmp.path("out.tif"));
        EXPECT_EQ(decodeTiff(out).pages.size(), 2u);
        EXPECT_EQ(outputPixels(out, Output::Tiff, first, 0), referencePixels(prog, first)) << prog.name;
        EXPECT_EQ(outputPixels(out, Output::Tiff, second, 1), referencePixels(prog, second)) << prog.name;
        EXPECT_TRUE(decodeTiff(out).hasResolution);
    }
}

// ---- Pipes and standard streams ----

// Writes bytes into a FIFO from another thread while the program reads it.
struct FifoFeeder {
    std::string path;
    std::thread writer;
    FifoFeeder(const TempDir &dir, const std::string &bytes) : path(dir.path("fifo"))
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("no FIFO");
        writer = std::thread([this, bytes] {
            FILE *f = fopen(path.c_str(), "wb");
            if (f == nullptr)
                return;
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        });
    }
    ~FifoFeeder() { writer.join(); }
};

// A FIFO can be read only once: the input must be read as a stream. The
// raw case starts like a header, so the probe reads into the pixels.
TEST(ProgramPipes, FifoInputGivesWhatAFileGives)
{
    std::string rawLikeHeader = "P5 7 xx " + std::string(1016, '\x01');
    const Picture picture = testPicture(64, 40, 2);
    struct Input {
        std::string bytes;
        std::vector<std::string> sizes;
    } inputs[] = {{asP5(picture), {}}, {rawLikeHeader, {"32", "32"}}, {asPng(picture, PngKind::Grey1), {}},
                  {asTiff({picture}, {tiffKind(1, true, COMPRESSION_CCITTFAX4)}), {}}};
    for (Program prog : programs) {
        for (const Input &input : inputs) {
            Program sized = prog;
            sized.settings.insert(sized.settings.end(), input.sizes.begin(), input.sizes.end());
            TempDir tmp;
            writeFile(tmp.path("in"), input.bytes);
            RunResult fromFile = run(sized, tmp.path("in"), tmp.path("file.out"));
            ASSERT_EQ(fromFile.status, 0) << fromFile.err;
            RunResult fromFifo;
            {
                FifoFeeder feeder(tmp, input.bytes);
                fromFifo = run(sized, feeder.path, tmp.path("fifo.out"));
            }
            EXPECT_EQ(fromFifo.status, 0) << prog.name << ": " << fromFifo.err;
            EXPECT_EQ(readFile(tmp.path("fifo.out")), readFile(tmp.path("file.out"))) << prog.name;
        }
    }
}

// descreen maps a raw or P5 file that holds every pixel and reads every
// other input: a file, the same bytes through a FIFO and a file as standard
// input must give the same output, written over an older, longer output.
// The P5 header is longer than a stdio buffer, so the pixels start past it;
// the file has bytes past the picture (never read), so that a mapping at
// the wrong offset would still hold a whole picture.
TEST(ProgramPipes, MappedFileGivesWhatAFifoGives)
{
    const Program &prog = programs[0];
    const Picture picture = testPicture(300, 211, 7);
    std::string p5 = "P5\n# " + std::string(5000, 'c') + "\n300 211\n255\n" + asP5(picture).substr(p5Header(picture).size());
    struct Input {
        std::string bytes;
        std::vector<std::string> sizes;
    } inputs[] = {{p5, {}}, {asP5(picture).substr(p5Header(picture).size()), {"211", "300"}}};
    for (const Input &input : inputs) {
        Program sized = prog;
        sized.settings.insert(sized.settings.end(), input.sizes.begin(), input.sizes.end());
        TempDir tmp;
        writeFile(tmp.path("in"), input.bytes + "past the picture");
        RunResult fromFifo;
        {
            FifoFeeder feeder(tmp, input.bytes);
            fromFifo = run(sized, feeder.path, tmp.path("fifo.out"));
        }
        ASSERT_EQ(fromFifo.status, 0) << fromFifo.err;
        std::string expected = readFile(tmp.path("fifo.out"));
        for (const char *source : {"file", "stdin"}) {
            std::string out = tmp.path(std::string(source) + ".out");
            writeFile(out, std::string(2 * expected.size(), 'o'));
            RunResult r = std::string(source) == "file" ? run(sized, tmp.path("in"), out)
                                                        : run(sized, "-", out, tmp.path("in"));
            EXPECT_EQ(r.status, 0) << source << ": " << r.err;
            EXPECT_TRUE(readFile(out) == expected) << source;
        }
    }
}

// "-" is standard input and standard output; /dev/stdin works as a name.
// descreen's time line then goes to standard error, away from the image.
TEST(ProgramPipes, DashIsTheStandardStreams)
{
    const Picture picture = testPicture(29, 21, 5);
    for (const Program &prog : programs) {
        TempDir tmp;
        writeFile(tmp.path("in.pgm"), asP5(picture));
        writeFile(tmp.path("in.png"), asPng(picture, PngKind::Grey1));
        std::string expected = p5Header(picture) + referencePixels(prog, picture);

        RunResult dash = run(prog, "-", "-", tmp.path("in.pgm"));
        EXPECT_EQ(dash.status, 0) << dash.err;
        EXPECT_EQ(dash.out, expected) << prog.name;
        EXPECT_TRUE(prog.failure == 255 ? dash.err.empty() : isTimeLine(dash.err)) << dash.err;

        RunResult devStdin = run(prog, "/dev/stdin", tmp.path("out.pgm"), tmp.path("in.pgm"));
        EXPECT_EQ(devStdin.status, 0) << devStdin.err;
        EXPECT_EQ(readFile(tmp.path("out.pgm")), expected) << prog.name;

        RunResult png = run(prog, "-", "-", tmp.path("in.png"));
        EXPECT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(outputPixels(png.out, Output::Png, picture), referencePixels(prog, picture)) << prog.name;
    }
}

// ---- Bad input in any form ----

struct BadCase {
    const char *name;
    std::string bytes;
    std::string descreenMessage;    // "%s" the file; "..." at the end: any reason
    std::string eddescreenMessage;  // empty: the same as descreen's
    bool foundInHeader = true;      // else eddescreen has streamed rows before the fault
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadInput : public testing::TestWithParam<BadCase> {};

void expectMessage(const std::string &err, std::string message, const std::string &name, const char *program)
{
    if (message.find("%s") != std::string::npos)
        message.replace(message.find("%s"), 2, name);
    if (message.ends_with("...")) {
        message.resize(message.size() - 3);
        EXPECT_TRUE(err.starts_with(message)) << program << ": " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << program << ": " << err;
    } else {
        EXPECT_EQ(err, message) << program;
    }
}

// descreen writes no output; eddescreen's output, created before the input
// is looked at, stays empty when the header shows the fault. A fault in
// the data shows only once eddescreen has streamed the rows before it.
TEST_P(BadInput, OneMessageFailureStatusNoOutput)
{
    const BadCase &bc = GetParam();
    for (const Program &prog : programs) {
        TempDir tmp;
        std::string in = tmp.path("in");
        writeFile(in, bc.bytes);
        RunResult r = run(prog, in, tmp.path("out"));
        EXPECT_EQ(r.status, prog.failure) << prog.name;
        EXPECT_EQ(r.out, "") << prog.name;
        bool ed = prog.failure == 255;
        expectMessage(r.err, ed && !bc.eddescreenMessage.empty() ? bc.eddescreenMessage : bc.descreenMessage, in, prog.name);
        if (!ed) {
            EXPECT_FALSE(fileExists(tmp.path("out")));
        } else if (bc.foundInHeader) {
            EXPECT_EQ(readFile(tmp.path("out")), "");
        }
    }
}

std::string truncatedPng()
{
    std::string png = asPng(testPicture(29, 21, 5), PngKind::Grey8);
    return png.substr(0, png.size() - 40);
}

const std::string readError = "Error reading file '%s'. ...";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInput,
    testing::Values(
        BadCase{"Jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF" + std::string(100, '\0'),
                "File '%s' is a JPEG file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n", ""},
        BadCase{"Pdf", "%PDF-1.4\n%" + std::string(100, 'x'),
                "File '%s' is a PDF file; the formats read are raw, PGM, PBM, PAM, PNG and TIFF.\n", ""},
        BadCase{"PngTruncated", truncatedPng(), readError, "", false},
        BadCase{"PngColour", asPng(testPicture(8, 8, 1), PngKind::Rgb8),
                "File '%s' is a color image, but color images are currently not supported.\n", ""},
        BadCase{"TiffWithoutPages", tiffBytes(0, std::string(8, '\0')), readError, ""},
        BadCase{"PamWithoutEndhdr", "P7\nWIDTH 8\nHEIGHT 8\nDEPTH 1\nMAXVAL 1\n" + std::string(64, '\1'), readError, ""},
        BadCase{"PbmTruncated", "P4\n16 16\n" + std::string(20, '\x55'), readError, "", false},
        BadCase{"PlainColour", "P3\n2 2\n255\n1 2 3 4 5 6 7 8 9 10 11 12\n",
                "File '%s' is a color image, but color images are currently not supported.\n", ""},
        // The header promises more than can be held: refused before any
        // pixel is read, in each program's own terms.
        BadCase{"PbmAbsurdSize", "P4\n99999999999 99999999999\n\xff",
                "Cannot allocate a 2147483647 x 2147483647 image for file '%s'.\n",
                "Image width 2147483647 is out of range: eddescreen takes 4 to 32761 columns.\n"}),
    [](const testing::TestParamInfo<BadCase> &p) { return std::string(p.param.name); });

}  // namespace
