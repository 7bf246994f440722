// The built program: its command line, files, messages and exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "eddescreen.h"
#include "form_fixtures.h"
#include "stream_helpers.h"
#include "test_support.h"

namespace {

const std::string program = EDDESCREEN_BIN;

std::string usageText()
{
    return "Usage: " + program +
           " infile outfile [xsize] [ysize]\n"
           "This is a fast inverse halftoning algorithm for error diffused\n"
           "halftones. The infile can be either a raw image or a portable\n"
           "graymap (PGM) file. For raw images, xsize and ysize default to 512.\n"
           "See eddescreen(1) and " INSTALLED_ALGORITHMS_PAGE "\n"
           "for an explanation of the algorithm.\n";
}

std::string randomBytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution on(0.4);
    std::string s(n, '\0');
    for (char &ch : s)
        ch = on(rng) ? '\xff' : '\0';
    return s;
}

// Every case runs in a fresh folder holding a raw input "in.raw" (16x16)
// with a hard link "hard" and a symbolic link "soft" to it. In arguments
// and expected messages "@" stands for the folder.
class EddescreenRun : public testing::Test {
protected:
    TempDir dir;
    std::string inRaw;

    void SetUp() override
    {
        inRaw = randomBytes(16 * 16, 5);
        writeFile(dir.path("in.raw"), inRaw);
        std::filesystem::create_hard_link(dir.path("in.raw"), dir.path("hard"));
        std::filesystem::create_symlink(dir.path("in.raw"), dir.path("soft"));
    }

    std::string expand(const std::string &text) const { return dir.expand(text); }
    RunResult run(const std::vector<std::string> &args) const { return dir.run(program, args); }
};

TEST_F(EddescreenRun, HelpAndVersionAsTheOnlyArgument)
{
    RunResult help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: eddescreen infile outfile [xsize] [ysize]\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("eddescreen(1)"), std::string::npos) << "names the manual page";
    EXPECT_NE(help.out.find(INSTALLED_ALGORITHMS_PAGE), std::string::npos);
    EXPECT_EQ(run({"-h"}).out, help.out);

    RunResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "eddescreen " PROJECT_VERSION_TEXT "\n");

    ASSERT_TRUE(fileExists("/dev/full"));
    for (const char *request : {"--help", "--version"}) {
        RunResult r = runProgram({program, request}, "/dev/full");
        EXPECT_EQ(r.status, 255) << request;
        EXPECT_EQ(r.err, "Error writing to standard output.\n");
    }
}

// ---- Failures: one message on standard error, status 255 ----

enum class Output { NotCreated, Empty };

struct FailureCase {
    const char *name;
    std::string input;  // written to "@/in" unless empty
    std::vector<std::string> args;
    std::string err;
    Output output;  // state of "@/out" afterwards
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class Failure : public EddescreenRun, public testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, PrintsItsMessageAndExitsWith255)
{
    const FailureCase &fc = GetParam();
    if (!fc.input.empty())
        writeFile(dir.path("in"), fc.input);
    // "USAGE" at the start stands for the usage text.
    std::string err = fc.err.starts_with("USAGE") ? usageText() + fc.err.substr(5) : expand(fc.err);

    RunResult r = run(fc.args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    if (fc.output == Output::NotCreated) {
        EXPECT_FALSE(fileExists(dir.path("out")));
    } else {
        EXPECT_EQ(readFile(dir.path("out")), "");
    }
    // Whatever failed, the input is never touched.
    EXPECT_EQ(readFile(dir.path("in.raw")), inRaw);
}

const std::string tooFewColumns =
    "Image width 3 is out of range: eddescreen takes 4 to 32761 columns.\n";
const std::string tooFewRows = "Image height 3 is out of range: eddescreen takes 4 to 32767 rows.\n";

std::string widthMessage(const std::string &n)
{
    return "Image width " + n + " is out of range: eddescreen takes 4 to 32761 columns.\n";
}

std::string heightMessage(const std::string &n)
{
    return "Image height " + n + " is out of range: eddescreen takes 4 to 32767 rows.\n";
}

const std::string body(64, '\xff');

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Failure,
    testing::Values(
        FailureCase{"NoArguments", "", {},
                    "USAGEYou passed 0 arguments and 2-4 arguments are required.\n", Output::NotCreated},
        FailureCase{"OneArgument", "", {"@/in.raw"},
                    "USAGEYou passed 1 arguments and 2-4 arguments are required.\n", Output::NotCreated},
        FailureCase{"FiveArguments", "", {"@/in.raw", "@/out", "8", "8", "8"},
                    "USAGEYou passed 5 arguments and 2-4 arguments are required.\n", Output::NotCreated},
        // --help, -h and --version answer only as the one argument.
        FailureCase{"HelpBesideAnotherArgument", "", {"--help", "@/out"},
                    "Can't open file --help\n for reading", Output::NotCreated},
        FailureCase{"LoneUnknownOption", "", {"-V"},
                    "USAGEYou passed 1 arguments and 2-4 arguments are required.\n", Output::NotCreated},
        FailureCase{"MissingInput", "", {"@/missing", "@/out"}, "Can't open file @/missing\n for reading",
                    Output::NotCreated},
        FailureCase{"OutputInMissingFolder", "", {"@/in.raw", "@/nowhere/out"},
                    "Can't open file @/nowhere/out\n for writing", Output::NotCreated},
        FailureCase{"OutputIsAFolder", "", {"@/in.raw", "@"}, "Can't open file @\n for writing",
                    Output::NotCreated},
        FailureCase{"XsizeZero", "", {"@/in.raw", "@/out", "0"}, "Invalid xsize\n", Output::Empty},
        FailureCase{"Xsize65536", "", {"@/in.raw", "@/out", "65536"}, "Invalid xsize\n", Output::Empty},
        FailureCase{"XsizeLetters", "", {"@/in.raw", "@/out", "abc"}, "Invalid xsize\n", Output::Empty},
        FailureCase{"YsizeZero", "", {"@/in.raw", "@/out", "16", "0"}, "Invalid ysize\n", Output::Empty},
        FailureCase{"Ysize65536", "", {"@/in.raw", "@/out", "16", "65536"}, "Invalid ysize\n",
                    Output::Empty}),
    [](const testing::TestParamInfo<FailureCase> &tpi) { return std::string(tpi.param.name); });

// Sizes the row window cannot take are refused before anything is
// streamed; a PGM header's numbers are judged before they are cut to 16
// bits, and no output header is written for them.
INSTANTIATE_TEST_SUITE_P(
    SizeRange, Failure,
    testing::Values(
        FailureCase{"ThreeColumns", "", {"@/in.raw", "@/out", "3", "16"}, tooFewColumns, Output::Empty},
        FailureCase{"ThreeRows", "", {"@/in.raw", "@/out", "16", "3"}, tooFewRows, Output::Empty},
        FailureCase{"ColumnsPastPaddedRow", "", {"@/in.raw", "@/out", "32762", "16"},
                    widthMessage("32762"), Output::Empty},
        FailureCase{"NegativeColumns", "", {"@/in.raw", "@/out", "-5"}, widthMessage("-5"), Output::Empty},
        FailureCase{"ColumnsWrappedNegative", "", {"@/in.raw", "@/out", "40000"}, widthMessage("-25536"),
                    Output::Empty},
        FailureCase{"RowsWrappedNegative", "", {"@/in.raw", "@/out", "16", "32768"},
                    heightMessage("-32768"), Output::Empty},
        FailureCase{"HeaderWidth3", pgmFile(3, 8, body), {"@/in", "@/out"}, tooFewColumns, Output::Empty},
        FailureCase{"HeaderHeight3", pgmFile(8, 3, body), {"@/in", "@/out"}, tooFewRows, Output::Empty},
        FailureCase{"HeaderWidthZero", pgmFile(0, 8, body), {"@/in", "@/out"}, widthMessage("0"),
                    Output::Empty},
        FailureCase{"HeaderHeightNegative", pgmFile(8, -4, body), {"@/in", "@/out"}, heightMessage("-4"),
                    Output::Empty},
        FailureCase{"HeaderWidthPastPaddedRow", pgmFile(32762, 8, body), {"@/in", "@/out"},
                    widthMessage("32762"), Output::Empty},
        FailureCase{"HeaderHeightPast16Bits", pgmFile(8, 32768, body), {"@/in", "@/out"},
                    heightMessage("32768"), Output::Empty},
        // 70000 would wrap to 4464, an acceptable width.
        FailureCase{"HeaderWidthWrapsTo16Bits", pgmFile(70000, 8, body), {"@/in", "@/out"},
                    widthMessage("70000"), Output::Empty},
        FailureCase{"HeaderWidthBeyondInt", "P5\n99999999999 8\n255\n" + body, {"@/in", "@/out"},
                    widthMessage("2147483647"), Output::Empty},
        // Colour ends the run before any size is judged.
        FailureCase{"ColourHeaderSizesNotUsed", "P6\n8 8\n255\n" + body, {"@/in", "@/out", "3", "8"},
                    "File '@/in' is a color image, but color images are currently not supported.\n",
                    Output::Empty}),
    [](const testing::TestParamInfo<FailureCase> &tpi) { return std::string(tpi.param.name); });

// Input that cannot be processed ends the run with status 255 after its
// message, before any byte is written: colour is never streamed as grey,
// and two-byte samples are never taken for two pixels.
INSTANTIATE_TEST_SUITE_P(
    Unprocessable, Failure,
    testing::Values(
        FailureCase{"Colour", "P6\n4 4\n255\n" + body, {"@/in", "@/out", "8", "6"},
                    "File '@/in' is a color image, but color images are currently not supported.\n",
                    Output::Empty},
        FailureCase{"GreyMaximum256", pgmFile(4, 4, std::string(32, '\1'), 256), {"@/in", "@/out"},
                    "PPM image file '@/in' has bad maximum intensity value 256.\n", Output::Empty},
        FailureCase{"GreyMaximum65535", pgmFile(8, 8, std::string(128, '\1'), 65535), {"@/in", "@/out"},
                    "PPM image file '@/in' has bad maximum intensity value 65535.\n", Output::Empty}),
    [](const testing::TestParamInfo<FailureCase> &tpi) { return std::string(tpi.param.name); });

// A folder opens for reading but every read fails: that is an error, not
// an empty input, and it is found before anything is written.
INSTANTIATE_TEST_SUITE_P(
    ReadError, Failure,
    testing::Values(FailureCase{"InputIsAFolder", "", {"@", "@/out", "8", "8"}, "Error reading file @\n",
                                Output::Empty}),
    [](const testing::TestParamInfo<FailureCase> &tpi) { return std::string(tpi.param.name); });

// Opening the output truncates it, so an output naming the input by any
// path is refused before it is opened.
INSTANTIATE_TEST_SUITE_P(
    OutputOverInput, Failure,
    testing::Values(
        FailureCase{"SamePath", "", {"@/in.raw", "@/in.raw", "16", "16"},
                    "Output file @/in.raw is the same file as input file @/in.raw\n", Output::NotCreated},
        FailureCase{"OtherSpelling", "", {"@/in.raw", "@/./in.raw", "16", "16"},
                    "Output file @/./in.raw is the same file as input file @/in.raw\n", Output::NotCreated},
        FailureCase{"HardLink", "", {"@/in.raw", "@/hard", "16", "16"},
                    "Output file @/hard is the same file as input file @/in.raw\n", Output::NotCreated},
        FailureCase{"SymbolicLink", "", {"@/soft", "@/in.raw", "16", "16"},
                    "Output file @/in.raw is the same file as input file @/soft\n", Output::NotCreated}),
    [](const testing::TestParamInfo<FailureCase> &tpi) { return std::string(tpi.param.name); });

TEST_F(EddescreenRun, FullDiskIsAnError)
{
    RunResult r = run({"@/in.raw", "/dev/full", "16", "16"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Error writing file /dev/full\n");
}

// ---- Runs that complete: status 0, the streamed result ----

struct SuccessCase {
    const char *name;
    std::string inputHeader;  // "@/in" holds inputHeader, then pixels
    std::string pixels;
    std::vector<std::string> args;
    std::string err;
    std::string header;  // expected at the start of the output
    int xsize, ysize;
};

void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

class Success : public EddescreenRun, public testing::WithParamInterface<SuccessCase> {};

TEST_P(Success, WritesTheStreamedResult)
{
    const SuccessCase &sc = GetParam();
    writeFile(dir.path("in"), sc.inputHeader + sc.pixels);
    std::vector<std::string> args{"@/in", "@/out"};
    args.insert(args.end(), sc.args.begin(), sc.args.end());

    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expand(sc.err));
    EXPECT_EQ(r.out, "");
    std::string expected =
        sc.header + streamBytes(sc.pixels, sc.xsize, sc.ysize).output;
    std::string out = readFile(dir.path("out"));
    ASSERT_EQ(out.size(), expected.size());
    EXPECT_EQ(out, expected);
}

const std::string pgmPixels = randomBytes(9 * 6, 11);

INSTANTIATE_TEST_SUITE_P(
    Inputs, Success,
    testing::Values(
        SuccessCase{"RawWithBothSizes", "", randomBytes(16 * 8, 1), {"16", "8"}, "", "", 16, 8},
        SuccessCase{"RawWithXsizeOnly", "", randomBytes(16 * 512, 2), {"16"}, "", "", 16, 512},
        SuccessCase{"RawDefaultSize", "", randomBytes(512 * 512, 3), {}, "", "", 512, 512},
        SuccessCase{"EmptyFileIsRawDefaultSize", "", "", {}, "", "", 512, 512},
        SuccessCase{"SizeWrapsModulo65536", "", randomBytes(512 * 4, 4), {"66048", "4"}, "", "", 512, 4},
        SuccessCase{"SizeStopsAtLetter", "", randomBytes(12 * 5, 5), {"12abc", " +5"}, "", "", 12, 5},
        SuccessCase{"SmallestSize", "", randomBytes(4 * 4, 6), {"4", "4"}, "", "", 4, 4},
        SuccessCase{"WidestRows", "", randomBytes(32761 * 4, 7), {"32761", "4"}, "", "", 32761, 4},
        SuccessCase{"LongerInputIgnoresTheRest", "", randomBytes(8 * 8, 8), {"8", "5"}, "", "", 8, 5},
        SuccessCase{"ShortInputStillFullSize", "", randomBytes(8 * 5, 9), {"8", "8"}, "", "", 8, 8},
        SuccessCase{"TruncatedHeaderIsRaw", "", "P5\n8 8", {"4", "4"}, "", "", 4, 4},
        // The maximum value written is 255 whatever the input declared;
        // size arguments are ignored for a PGM.
        SuccessCase{"GreyMaxvalOne", "P5\n9 6\n1\n", pgmPixels, {}, "", "P5\n9 6\n255\n", 9, 6},
        SuccessCase{"GreyIgnoresSizeArguments", "P5\n9 6\n255\n", pgmPixels, {"3", "3"}, "",
                    "P5\n9 6\n255\n", 9, 6},
        SuccessCase{"GreyWithComment", "P5\n# made by hand\n9 6\n255\n", pgmPixels, {}, "",
                    "P5\n9 6\n255\n", 9, 6}),
    [](const testing::TestParamInfo<SuccessCase> &tpi) { return std::string(tpi.param.name); });

// An endless input without whitespace has no header: the probe stops
// within its first token, and the run streams the requested size.
TEST_F(EddescreenRun, EndlessInputWithoutWhitespaceIsRaw)
{
    RunResult r = run({"/dev/zero", "@/out", "16", "16"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir.path("out")).size(), 256u);
}


// A regular file named on the command line is read in large pieces;
// standard input and a FIFO are read as before. Every way in gives the
// same bytes, for a page larger than any read and for one that ends
// within a row, on any number of threads.
TEST_F(EddescreenRun, FileStandardInputAndFifoGiveTheSameBytes)
{
    const int xsize = 1000;
    const int ysize = 700;
    std::string pixels = randomBytes(static_cast<size_t>(xsize) * ysize, 21);
    const std::string header = "P5\n1000 700\n255\n";
    ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
    for (size_t length : {pixels.size(), size_t(300 * xsize + 37)}) {
        std::string page = pixels.substr(0, length);
        writeFile(dir.path("in"), header + page);
        std::string expected = header + streamBytes(page, xsize, ysize).output;
        for (const char *threads : {"1", "3", "7"}) {
            SCOPED_TRACE("length " + std::to_string(length) + " threads " + threads);
            setenv("DESCREEN_THREADS", threads, 1);
            RunResult fromFile = run({"@/in", "@/out"});
            std::string fileOut = readFile(dir.path("out"));
            RunResult fromStdin = runProgram({program, "-", dir.path("out")}, "", dir.path("in"));
            std::string stdinOut = readFile(dir.path("out"));
            std::thread feeder([&] {
                int fd = open(dir.path("fifo").c_str(), O_WRONLY);
                if (fd >= 0) {
                    std::string bytes = header + page;
                    for (size_t sent = 0; sent < bytes.size();) {
                        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
                        if (n <= 0)
                            break;
                        sent += static_cast<size_t>(n);
                    }
                    close(fd);
                }
            });
            RunResult fromFifo = run({"@/fifo", "@/out"});
            feeder.join();
            std::string fifoOut = readFile(dir.path("out"));
            unsetenv("DESCREEN_THREADS");
            for (const RunResult *r : {&fromFile, &fromStdin, &fromFifo}) {
                EXPECT_EQ(r->status, 0) << r->err;
                EXPECT_EQ(r->err, "");
            }
            EXPECT_TRUE(fileOut == expected) << "named file";
            EXPECT_TRUE(stdinOut == expected) << "standard input";
            EXPECT_TRUE(fifoOut == expected) << "FIFO";
        }
    }
}

// A raw or P5 page going to a regular file is written a block at a time at
// its offsets into the file set at its full length: over a longer old
// file, on any number of threads, it gives exactly the bytes written to
// standard output. The page spans several blocks.
TEST_F(EddescreenRun, PagePlacedInTheFileMatchesStandardOutput)
{
    const int xsize = 1000;
    const int ysize = 700;
    std::string pixels = randomBytes(static_cast<size_t>(xsize) * ysize, 23);
    writeFile(dir.path("in.pgm"), "P5\n1000 700\n255\n" + pixels);
    writeFile(dir.path("in.raw"), pixels);
    struct {
        const char *input;
        std::vector<std::string> sizes;
    } forms[] = {{"@/in.pgm", {}}, {"@/in.raw", {"1000", "700"}}};
    for (const auto &form : forms)
        for (const char *threads : {"1", "3", "7"}) {
            SCOPED_TRACE(std::string(form.input) + " on " + threads + " threads");
            setenv("DESCREEN_THREADS", threads, 1);
            std::vector<std::string> args{form.input, "-"};
            args.insert(args.end(), form.sizes.begin(), form.sizes.end());
            RunResult streamed = run(args);
            writeFile(dir.path("out"), std::string(3 * pixels.size(), 'x'));
            args[1] = "@/out";
            RunResult placed = run(args);
            unsetenv("DESCREEN_THREADS");
            ASSERT_EQ(streamed.status, 0) << streamed.err;
            ASSERT_EQ(placed.status, 0) << placed.err;
            EXPECT_EQ(placed.out, "");
            EXPECT_TRUE(readFile(dir.path("out")) == streamed.out);
        }
}

// The shipped halftone gives the figure below (the same as from the corpus
// copy) whatever number of threads the run uses.
TEST_F(EddescreenRun, SampleHalftoneGivesTheSameBytesOnEveryThreadCount)
{
    for (const char *threads : {"1", "2", "3", "7"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        setenv("DESCREEN_THREADS", threads, 1);
        RunResult r = run({samplePath("camera_fs.pgm"), "@/out"});
        unsetenv("DESCREEN_THREADS");
        ASSERT_EQ(r.status, 0);
        std::string out = readFile(dir.path("out"));
        EXPECT_EQ(fnv1a64(out.data(), out.size()), 0xec7e98d805960bafull);
    }
}

// A TIFF of many pages of several sizes, most of them smaller than the
// filtering one thread takes at a time: every page is its own stream's
// bytes, and the file is the same, on any number of threads. The helper
// threads are started once and kept from page to page.
TEST_F(EddescreenRun, ManyPagesGiveEachPagesBytesOnEveryThreadCount)
{
    const int sizes[][2] = {{8, 8}, {300, 200}, {4, 5}, {64, 64}, {1000, 90}, {17, 300}};
    std::vector<Picture> pages;
    for (int k = 0; k < 60; k++)
        pages.push_back(testPicture(sizes[k % 6][0], sizes[k % 6][1], static_cast<unsigned>(k)));
    writeFile(dir.path("in.tif"), asTiff(pages, std::vector<TiffPage>(pages.size())));
    std::string first;
    for (const char *threads : {"1", "2", "7", "15"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        setenv("DESCREEN_THREADS", threads, 1);
        RunResult r = run({"@/in.tif", "@/out.tif"});
        unsetenv("DESCREEN_THREADS");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = readFile(dir.path("out.tif"));
        if (first.empty()) {
            first = out;
            Decoded d = decodeTiff(out);
            ASSERT_EQ(d.error, "");
            ASSERT_EQ(d.pages.size(), pages.size());
            for (size_t k = 0; k < pages.size(); k++) {
                const Picture &p = pages[k];
                std::string expected = streamBytes(std::string(p.samples.begin(), p.samples.end()), p.width,
                                                   p.height).output;
                EXPECT_TRUE(std::string(d.pages[k].samples.begin(), d.pages[k].samples.end()) == expected)
                    << "page " << k;
            }
        }
        EXPECT_TRUE(out == first);
    }
}

// The figure comes from tests/eddescreen/reference_eddescreen.py, a separate
// implementation written from the arithmetic alone, run on the shipped
// sample (a missing sample fails the test).
TEST_F(EddescreenRun, CameraHalftoneMatchesIndependentReference)
{
    std::string halftone = samplePath("camera_fs.pgm");
    ASSERT_TRUE(fileExists(halftone)) << "missing sample " << halftone;
    RunResult r = run({halftone, "@/out"});
    ASSERT_EQ(r.status, 0);
    std::string out = readFile(dir.path("out"));
    EXPECT_EQ(fnv1a64(out.data(), out.size()), 0xec7e98d805960bafull);
}

}  // namespace
