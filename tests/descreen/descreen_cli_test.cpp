// The descreen program as a user runs it: arguments, messages, exit
// statuses, the time line and which files exist afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::string bin = DESCREEN_BIN;

const std::string usageText =
    "Usage: " + bin + " halfFile inverseFile threshold gain halfType [rows] [columns]\n"
    "This is a fast inverse halftoning algorithm, where halfType is 1 for\n"
    "error diffusion, 2 for dispersed dither, and 3 for clustered dither. The\n"
    "infile can be either a raw image or a portable graymap (PGM) file. For\n"
    "raw images, the number of rows and number of columns default to 512.\n"
    "See descreen(1) and " INSTALLED_ALGORITHMS_PAGE "\n"
    "for an explanation of the algorithm.\n";

RunResult descreen(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
}

bool isTimeLine(const std::string &out)
{
    return std::regex_match(out, std::regex("[0-9]+\\.000000 sec\n"));
}

// A deterministic two-level pattern of the given size, set samples holding `on`.
std::string halftone(int rows, int columns, char on)
{
    std::string s(static_cast<size_t>(rows) * columns, '\0');
    unsigned state = 12345;
    for (char &c : s) {
        state = state * 1103515245u + 12345u;
        c = ((state >> 16) & 3) == 0 ? on : '\0';
    }
    return s;
}

TEST(DescreenArguments, WrongCountPrintsUsage)
{
    for (int count : {0, 4, 8}) {
        std::vector<std::string> args(static_cast<size_t>(count), "1");
        RunResult r = descreen(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText + "You passed " + std::to_string(count) +
                             " arguments and 5-7 arguments are required.\n");
    }
}

// --help, -h and --version answer only as the one argument; with any other
// argument beside them the command line is an ordinary one.
TEST(DescreenArguments, HelpAndVersionAsTheOnlyArgument)
{
    RunResult help = descreen({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind("Usage: descreen halfFile inverseFile threshold gain halfType [rows] [columns]\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("descreen(1)"), std::string::npos) << "names the manual page";
    EXPECT_NE(help.out.find(INSTALLED_ALGORITHMS_PAGE), std::string::npos);

    RunResult shortHelp = descreen({"-h"});
    EXPECT_EQ(shortHelp.status, 0);
    EXPECT_EQ(shortHelp.out, help.out);

    RunResult version = descreen({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "descreen " PROJECT_VERSION_TEXT "\n");

    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help", "x"}, {"x", "--version"}, {"-help"}, {"--Help"}, {"-V"}}) {
        RunResult r = descreen(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, usageText + "You passed " + std::to_string(args.size()) +
                             " arguments and 5-7 arguments are required.\n");
    }
    // Five arguments starting with --help are a run whose threshold is bad.
    RunResult run = descreen({"--help", "out", "t", "6", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Threshold, t, is not an integer greater than or equal to 0.\n");
}

TEST(DescreenArguments, HelpThatCannotBeWrittenFails)
{
    ASSERT_TRUE(fileExists("/dev/full"));
    for (const char *request : {"--help", "--version"}) {
        RunResult r = runProgram({bin, request}, "/dev/full");
        EXPECT_EQ(r.status, 1) << request;
        EXPECT_EQ(r.err, "Error writing to standard output.\n");
    }
}

struct BadArgument {
    const char *name;
    std::vector<std::string> numbers;  // threshold gain type [rows] [columns]
    std::string message;
};

void PrintTo(const BadArgument &b, std::ostream *os) { *os << b.name; }

class DescreenBadArgument : public testing::TestWithParam<BadArgument> {};

// The first bad argument ends the run before any file is touched.
TEST_P(DescreenBadArgument, NamesTheFirstBadArgument)
{
    TempDir tmp;
    std::vector<std::string> args{tmp.path("missing-in"), tmp.path("out")};
    args.insert(args.end(), GetParam().numbers.begin(), GetParam().numbers.end());
    RunResult r = descreen(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, GetParam().message);
    EXPECT_FALSE(fileExists(tmp.path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescreenBadArgument,
    testing::Values(
        BadArgument{"ThresholdNotANumber", {"abc", "6", "1"},
                    "Threshold, abc, is not an integer greater than or equal to 0.\n"},
        BadArgument{"GainNegative", {"10", "-1", "1"},
                    "Gain, -1, is not an integer greater than or equal to 0.\n"},
        BadArgument{"TypeZero", {"10", "6", "0"},
                    "Type of halftoning, 0, is not an integer greater than or equal to 1.\n"},
        BadArgument{"OnlyThresholdReported", {"x", "-5", "1"},
                    "Threshold, x, is not an integer greater than or equal to 0.\n"},
        BadArgument{"RowsZero", {"10", "6", "1", "0"},
                    "Number of rows, 0, is not an integer greater than or equal to 1.\n"},
        BadArgument{"ColumnsEmpty", {"10", "6", "1", "8", ""},
                    "Number of columns, , is not an integer greater than or equal to 1.\n"},
        BadArgument{"SignWithoutDigits", {"-", "6", "1"},
                    "Threshold, -, is not an integer greater than or equal to 0.\n"}),
    [](const testing::TestParamInfo<BadArgument> &p) { return std::string(p.param.name); });

// Numbers are scanned as "%d" scans them: trailing text is ignored and
// leading blanks are skipped; the run then goes on to the (missing) input.
TEST(DescreenArguments, TrailingTextAndLeadingBlanksAreAccepted)
{
    TempDir tmp;
    RunResult r = descreen({tmp.path("missing"), tmp.path("out"), "12abc", "  6", "+1", "8x", " 9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error opening file '" + tmp.path("missing") + "' for reading.\n");
}

TEST(DescreenRun, PgmInGivesPgmOutOfTheSameSize)
{
    TempDir tmp;
    writeFile(tmp.path("in.pgm"), pgmFile(40, 30, halftone(30, 40, '\xff')));
    // Size arguments are read but do not shape a PGM input.
    RunResult r = descreen({tmp.path("in.pgm"), tmp.path("out.pgm"), "10", "6", "1", "7", "9"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isTimeLine(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
    std::string out = readFile(tmp.path("out.pgm"));
    ASSERT_EQ(out.size(), std::string("P5\n40 30\n255\n").size() + 1200);
    EXPECT_EQ(out.substr(0, 13), "P5\n40 30\n255\n");
}

TEST(DescreenRun, BadSizeArgumentStillEndsAPgmRun)
{
    TempDir tmp;
    writeFile(tmp.path("in.pgm"), pgmFile(40, 30, halftone(30, 40, '\xff')));
    RunResult r = descreen({tmp.path("in.pgm"), tmp.path("out.pgm"), "10", "6", "1", "-3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Number of rows, -3, is not an integer greater than or equal to 1.\n");
    EXPECT_FALSE(fileExists(tmp.path("out.pgm")));
}

TEST(DescreenRun, RowsArgumentAloneGivesASquareRawImage)
{
    TempDir tmp;
    writeFile(tmp.path("in.raw"), halftone(256, 256, '\x01'));
    RunResult r = descreen({tmp.path("in.raw"), tmp.path("out.raw"), "10", "6", "2", "256"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(tmp.path("out.raw")).size(), 256u * 256u);
}

// Only which samples are zero matters, so 0/1 and 0/255 halftones agree,
// and a raw file gives the same samples as the PGM of the same picture.
TEST(DescreenRun, OutputDependsOnlyOnWhichSamplesAreZero)
{
    TempDir tmp;
    for (const char *type : {"1", "2", "3"}) {
        writeFile(tmp.path("ones.raw"), halftone(64, 48, '\x01'));
        writeFile(tmp.path("full.pgm"), pgmFile(48, 64, halftone(64, 48, '\xff')));
        RunResult a = descreen({tmp.path("ones.raw"), tmp.path("a.raw"), "10", "6", type, "64", "48"});
        RunResult b = descreen({tmp.path("full.pgm"), tmp.path("b.pgm"), "10", "6", type});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ("P5\n48 64\n255\n" + readFile(tmp.path("a.raw")), readFile(tmp.path("b.pgm"))) << type;
    }
}

TEST(DescreenRun, UnknownMethodReadsInputThenFails)
{
    TempDir tmp;
    RunResult missing = descreen({tmp.path("missing"), tmp.path("out"), "10", "6", "4"});
    EXPECT_EQ(missing.err, "Error opening file '" + tmp.path("missing") + "' for reading.\n");

    writeFile(tmp.path("in.pgm"), pgmFile(8, 8, halftone(8, 8, '\xff')));
    RunResult r = descreen({tmp.path("in.pgm"), tmp.path("out"), "10", "6", "4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Invalid halftoning method 4 specified.\n");
    EXPECT_FALSE(fileExists(tmp.path("out")));
}

struct RefusedInput {
    const char *name;
    std::string fileBytes;
    std::vector<std::string> sizes;
    std::string message;  // %s is the input's name
};

void PrintTo(const RefusedInput &b, std::ostream *os) { *os << b.name; }

class DescreenRefusedInput : public testing::TestWithParam<RefusedInput> {};

TEST_P(DescreenRefusedInput, StatusOneNoTimeLineNoOutput)
{
    TempDir tmp;
    std::string in = tmp.path("in");
    writeFile(in, GetParam().fileBytes);
    std::vector<std::string> args{in, tmp.path("out"), "10", "6", "1"};
    args.insert(args.end(), GetParam().sizes.begin(), GetParam().sizes.end());
    RunResult r = descreen(args);
    std::string message = GetParam().message;
    if (message.find("%s") != std::string::npos)
        message.replace(message.find("%s"), 2, in);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
    EXPECT_FALSE(fileExists(tmp.path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescreenRefusedInput,
    testing::Values(
        RefusedInput{"Colour", "P6\n8 8\n255\n" + std::string(192, 'x'), {},
                     "File '%s' is a color image, but color images are currently not supported.\n"},
        RefusedInput{"RawTooSmall", std::string(16, '\1'), {"4"},
                     "Image of 4 rows and 4 columns is too small: at least 5 of each are needed.\n"},
        RefusedInput{"PgmTooNarrow", pgmFile(4, 9, std::string(36, '\1')), {},
                     "Image of 9 rows and 4 columns is too small: at least 5 of each are needed.\n"},
        RefusedInput{"OnePixel", "\1", {"1"},
                     "Image of 1 rows and 1 columns is too small: at least 5 of each are needed.\n"},
        RefusedInput{"HugeHeader", "P5 2147483647 2147483647 255\nxyz", {},
                     "Cannot allocate a 2147483647 x 2147483647 image for file '%s'.\n"},
        RefusedInput{"HugeRowsArgument", "abc", {"99999999999"},
                     "Cannot allocate a 2147483647 x 2147483647 image for file '%s'.\n"},
        RefusedInput{"TruncatedPgm", "P5 8 8 255\n1234567", {}, "Error reading file '%s'.\n"},
        RefusedInput{"EmptyFile", "", {}, "Error reading file '%s'.\n"}),
    [](const testing::TestParamInfo<RefusedInput> &p) { return std::string(p.param.name); });

// The output is written only after the input has been read whole, so an
// output naming the input by any path is refused before anything is read.
struct SameFile {
    const char *name;
    std::string output;  // relative to the folder, which holds "in.raw"
};

void PrintTo(const SameFile &c, std::ostream *os) { *os << c.name; }

class DescreenSameFile : public testing::TestWithParam<SameFile> {};

TEST_P(DescreenSameFile, RefusedWithTheInputUntouched)
{
    TempDir tmp;
    std::string in = tmp.path("in.raw");
    std::string bytes = halftone(16, 16, '\1');
    writeFile(in, bytes);
    std::filesystem::create_hard_link(in, tmp.path("hard"));
    std::filesystem::create_symlink(in, tmp.path("soft"));
    std::string out = tmp.path(GetParam().output);
    RunResult r = descreen({in, out, "1", "6", "1", "16"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Output file '" + out + "' is the same file as input file '" + in + "'.\n");
    EXPECT_EQ(readFile(in), bytes);
}

INSTANTIATE_TEST_SUITE_P(Cases, DescreenSameFile,
                         testing::Values(SameFile{"SamePath", "in.raw"}, SameFile{"OtherSpelling", "./in.raw"},
                                         SameFile{"HardLink", "hard"}, SameFile{"SymbolicLink", "soft"}),
                         [](const testing::TestParamInfo<SameFile> &p) { return std::string(p.param.name); });

// Devices are never "the same file": /dev/zero read and written runs, and
// /dev/null in and out fails only because it holds no byte. /dev/zero has
// no whitespace: the header probe stops within its first token.
TEST(DescreenRun, DevicesAsInputAndOutput)
{
    RunResult zero = descreen({"/dev/zero", "/dev/zero", "1", "6", "1", "16", "16"});
    EXPECT_FALSE(zero.timedOut);
    EXPECT_EQ(zero.status, 0) << zero.err;
    EXPECT_TRUE(isTimeLine(zero.out)) << zero.out;

    RunResult null = descreen({"/dev/null", "/dev/null", "1", "6", "1", "16", "16"});
    EXPECT_EQ(null.status, 1);
    EXPECT_EQ(null.err, "Error reading file '/dev/null'.\n");

    TempDir tmp;
    RunResult toFile = descreen({"/dev/zero", tmp.path("out"), "1", "6", "1", "16", "16"});
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(readFile(tmp.path("out")).size(), 256u);
}

// A header may declare any size, and a few bytes of file can declare more
// than the machine holds. Such a run must end with a message and status 1,
// not be killed once the kernel's overcommit runs out. Here the two byte
// images alone need 1.2 times the physical memory, while the input buffer
// (of which the file fills one row's worth of bytes, the least a PGM read
// accepts) is small enough to be granted; a kernel that grants no more
// than it has refuses it with the reader's message.
TEST(DescreenRun, RunBeyondPhysicalMemoryIsRefused)
{
    double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    int side = static_cast<int>(std::sqrt(0.6 * physical));
    TempDir tmp;
    std::string in = tmp.path("in.pgm");
    writeFile(in, pgmFile(side, side, halftone(1, side, '\xff')));
    RunResult r = descreen({in, tmp.path("out"), "1", "6", "1"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string sizeText = std::to_string(side) + " x " + std::to_string(side);
    EXPECT_TRUE(r.err == "Could not allocate enough memory for images.\n" ||
                r.err == "Cannot allocate a " + sizeText + " image for file '" + in + "'.\n")
        << r.err;
    EXPECT_FALSE(fileExists(tmp.path("out")));
}

// The time line is printed before the output is written, so a write error
// follows it; a raw output that does not reach the disk is a failure.
TEST(DescreenRun, WriteErrorFollowsTheTimeLine)
{
    // A missing full device fails the test rather than hiding it.
    ASSERT_TRUE(fileExists("/dev/full"));
    TempDir tmp;
    writeFile(tmp.path("in.raw"), halftone(64, 64, '\1'));
    RunResult raw = descreen({tmp.path("in.raw"), "/dev/full", "10", "6", "1", "64"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_TRUE(isTimeLine(raw.out)) << raw.out;
    EXPECT_EQ(raw.err, "Error writing file '/dev/full'.\n");

    writeFile(tmp.path("in.pgm"), pgmFile(64, 64, halftone(64, 64, '\1')));
    RunResult pgm = descreen({tmp.path("in.pgm"), "/dev/full", "10", "6", "1"});
    EXPECT_EQ(pgm.status, 1);
    EXPECT_TRUE(isTimeLine(pgm.out)) << pgm.out;
    EXPECT_EQ(pgm.err, "Error writing '/dev/full'.\n");
}

TEST(DescreenRun, UnwritableOutputs)
{
    TempDir tmp;
    writeFile(tmp.path("in.raw"), halftone(16, 16, '\1'));
    std::string out = tmp.path("no/such/out");
    RunResult raw = descreen({tmp.path("in.raw"), out, "10", "6", "1", "16"});
    EXPECT_EQ(raw.status, 1);
    EXPECT_EQ(raw.err, "Error opening file '" + out + "' for writing.\n");

    writeFile(tmp.path("in.pgm"), pgmFile(16, 16, halftone(16, 16, '\1')));
    RunResult pgm = descreen({tmp.path("in.pgm"), out, "10", "6", "1"});
    EXPECT_EQ(pgm.status, 1);
    EXPECT_TRUE(isTimeLine(pgm.out));
    EXPECT_EQ(pgm.err, "");
}

// A page going to a regular file is written as its rows are finished, by
// the threads that finish them, at their offsets: over a longer old file,
// on any number of threads, it gives exactly the bytes written to standard
// output in one go after the run. The page is wide enough that each band
// writes its rows in several runs.
TEST(DescreenRun, PageWrittenWhileComputedMatchesTheOneWrittenAfter)
{
    TempDir tmp;
    const int rows = 400;
    const int columns = 3000;
    writeFile(tmp.path("in.pgm"), pgmFile(columns, rows, halftone(rows, columns, '\xff')));
    writeFile(tmp.path("in.raw"), halftone(rows, columns, '\1'));
    const std::string size[] = {std::to_string(rows), std::to_string(columns)};
    struct {
        const char *input;
        std::vector<std::string> sizes;
    } forms[] = {{"in.pgm", {}}, {"in.raw", {size[0], size[1]}}};
    for (const auto &form : forms)
        for (const char *threads : {"1", "3", "7"}) {
            std::vector<std::string> command{"/usr/bin/env", std::string("DESCREEN_THREADS=") + threads, bin,
                                             tmp.path(form.input), "-", "1", "6", "1"};
            command.insert(command.end(), form.sizes.begin(), form.sizes.end());
            RunResult streamed = runProgram(command, tmp.path("streamed"));
            ASSERT_EQ(streamed.status, 0) << streamed.err;
            writeFile(tmp.path("out"), std::string(3 * rows * columns, 'x'));
            command[4] = tmp.path("out");
            RunResult placed = runProgram(command);
            ASSERT_EQ(placed.status, 0) << placed.err;
            EXPECT_TRUE(isTimeLine(placed.out)) << placed.out;
            EXPECT_TRUE(readFile(tmp.path("out")) == readFile(tmp.path("streamed")))
                << form.input << " on " << threads << " threads";
        }
}

// The program end to end on the shipped samples at the suggested setting:
// the PGM header and the hash of the samples that
// tests/engine/reference_pipeline.py gives (a missing sample fails).
TEST(DescreenRun, ShippedSamplesMatchTheIndependentReference)
{
    TempDir tmp;
    struct {
        const char *file;
        const char *type;
        uint64_t hash;
    } samples[] = {{"camera_fs.pgm", "1", 0x5d449b4a221f43f4ull},
                   {"camera_bayer8.pgm", "2", 0x5941564edfb9f9f7ull},
                   {"camera_cluster8.pgm", "3", 0xfc8e425d57c95190ull}};
    const std::string header = "P5\n512 512\n255\n";
    for (const auto &s : samples) {
        RunResult r = descreen({samplePath(s.file), tmp.path("out.pgm"), "1", "6", s.type});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = readFile(tmp.path("out.pgm"));
        ASSERT_EQ(out.size(), header.size() + 512 * 512) << s.file;
        EXPECT_EQ(out.substr(0, header.size()), header) << s.file;
        EXPECT_EQ(fnv1a64(out.data() + header.size(), 512 * 512), s.hash) << s.file;
    }
}

}  // namespace
