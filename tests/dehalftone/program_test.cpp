// The dehalftone program: command line, files, messages, exit status, the
// classic method against the older programs, golden hashes of the learned
// method's output on the shipped samples, and the plain forms of all three
// programs against their vector forms.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "cascade.h"
#include "detect.h"
#include "fallback.h"
#include "form_fixtures.h"
#include "model.h"
#include "screens.h"
#include "test_support.h"

namespace {

const std::string program = DEHALFTONE_BIN;
const std::string models = DEHALFTONE_MODELS_DIR;
const std::string helpHint = "dehalftone: 'dehalftone --help' lists the options\n";

class DehalftoneRun : public testing::Test {
protected:
    TempDir dir;

    // "@" in an argument or message stands for the test's folder.
    std::string expand(const std::string &text) const { return dir.expand(text); }
    RunResult run(const std::vector<std::string> &args) const { return dir.run(program, args); }
    // A run through the shell, for standard input and output.
    RunResult shell(const std::string &command) const
    {
        return runProgram({"/bin/sh", "-c", expand(command)});
    }
};

TEST_F(DehalftoneRun, HelpAndVersion)
{
    RunResult h = run({"--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind("Usage: dehalftone [options] [input [output]]\n", 0), 0u);
    EXPECT_EQ(h.err, "");
    RunResult v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "dehalftone " PROJECT_VERSION_TEXT " (model format 1)\n");
    RunResult full = shell(program + " --help > /dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "dehalftone: error writing to standard output\n");
}

struct BadCase {
    std::vector<std::string> args;
    std::string message;  // the first line; the hint to --help follows
};

TEST_F(DehalftoneRun, BadArgumentsAreNamed)
{
    const BadCase cases[] = {
        {{"--kind", "halftone"}, "unknown kind 'halftone' (auto, error-diffusion, dispersed or clustered)"},
        {{"--kind=dots"}, "unknown kind 'dots' (auto, error-diffusion, dispersed or clustered)"},
        {{"--method", "best"}, "unknown method 'best' (learned or classic)"},
        {{"--threads", "0"}, "--threads takes a whole number from 1 to 256, not '0'"},
        {{"--threads", "257"}, "--threads takes a whole number from 1 to 256, not '257'"},
        {{"--threads", "2x"}, "--threads takes a whole number from 1 to 256, not '2x'"},
        {{"--threads", "-3"}, "--threads takes a whole number from 1 to 256, not '-3'"},
        {{"--kind"}, "option '--kind' needs a value"},
        {{"--colour"}, "unknown option '--colour'"},
        {{"-x", "in"}, "unknown option '-x'"},
        {{"a", "b", "c"}, "too many file names (an input and an output at most)"},
    };
    for (const BadCase &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, "dehalftone: " + c.message + "\n" + helpHint);
        EXPECT_EQ(r.out, "");
    }
}

struct InputCase {
    std::string bytes;
    std::string message;
};

TEST_F(DehalftoneRun, UnreadableInputsAreNamedAndWriteNothing)
{
    const InputCase cases[] = {
        {"", "'@/in' is not a picture this program reads (PBM, PGM, PPM, PAM, PNG, TIFF or JPEG)"},
        {"just some bytes", "'@/in' is not a picture this program reads (PBM, PGM, PPM, PAM, PNG, TIFF or JPEG)"},
        {"P6\n2 1\n255\nabc", "'@/in' ends before its last pixel"},
        {"P6\n1 1\n0\nabc", "'@/in' has maximum value 0 (1 to 65535 are read)"},
        {"P6\n2 1\n1000\n\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "'@/in' has a sample above its maximum value"},
        {std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j'), "'@/in' is a damaged JPEG (the file ends early)"},
        {"P5\n0 3\n255\n", "'@/in' has a width or height of 0 or less"},
        {"P5\n2 2\n0\nabcd", "'@/in' has maximum value 0 (1 to 255 are read)"},
        {"P5\n4 4\n255\nabc", "'@/in' ends before its last pixel"},
    };
    for (const InputCase &c : cases) {
        writeFile(dir.path("in"), c.bytes);
        RunResult r = run({"@/in", "@/out"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expand("dehalftone: " + c.message + "\n"));
        EXPECT_FALSE(fileExists(dir.path("out")));
    }
    // A form the input layer refuses is named by the layer itself.
    writeFile(dir.path("in"), "GIF89a" + std::string(100, 'g'));
    RunResult gif = run({"@/in", "@/out"});
    EXPECT_EQ(gif.status, 1);
    EXPECT_EQ(gif.err, expand("File '@/in' is a GIF file; the formats read are PGM, PBM, PPM, PAM, PNG, TIFF and JPEG.\n"));
    EXPECT_FALSE(fileExists(dir.path("out")));
    RunResult missing = run({"@/none", "@/out"});
    EXPECT_EQ(missing.err, expand("dehalftone: cannot open '@/none' for reading\n"));
    EXPECT_EQ(missing.status, 1);
}

// An input that reports an error when read is a read error, not a picture
// of an unknown form.
TEST_F(DehalftoneRun, ReadErrorsAreNamedAsSuch)
{
    std::filesystem::create_directory(dir.path("folder"));
    RunResult folder = run({"@/folder", "@/out"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.err, expand("dehalftone: cannot read '@/folder' (Is a directory)\n"));
    RunResult closed = shell(program + " - @/out <&-");
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "dehalftone: cannot read standard input (Bad file descriptor)\n");
    RunResult folderIn = shell(program + " - @/out < @/folder");
    EXPECT_EQ(folderIn.err, "dehalftone: cannot read standard input (Is a directory)\n");
    EXPECT_FALSE(fileExists(dir.path("out")));
}

// A 2,000,000,000 x 2,000,000,000 page needs terabytes however it is
// restored: the header alone is refused, in every form, before the pixels
// are read or any memory is taken for them. A page as tall but narrow
// streams in a few rows and is read (here it ends early), whatever its
// height.
TEST_F(DehalftoneRun, HeaderLargerThanMemoryIsRefusedBeforeReading)
{
    const std::string pixels(1000, '\0');
    const std::string huge = "2000000000";
    auto tiff = [&](uint32_t width, uint32_t height) {
        std::string entries = ifdEntry(256, 4, 1, width) + ifdEntry(257, 4, 1, height) + ifdEntry(258, 3, 1, 1) +
                              ifdEntry(259, 3, 1, 1) + ifdEntry(262, 3, 1, 0) + ifdEntry(273, 4, 1, 8) +
                              ifdEntry(278, 4, 1, height) + ifdEntry(279, 4, 1, 1000);
        return tiffBytes(8 + 1000, pixels + le16(8) + entries + le32(0));
    };
    const InputCase refused[] = {
        {"P5\n" + huge + " " + huge + "\n255\n" + pixels, "P5"},
        {"P4\n" + huge + " " + huge + "\n" + pixels, "P4"},
        {"P1\n" + huge + " " + huge + "\n" + pixels, "P1"},
        {"P2\n" + huge + " " + huge + "\n1\n" + pixels, "P2"},
        {"P7\nWIDTH " + huge + "\nHEIGHT " + huge + "\nDEPTH 1\nMAXVAL 1\nENDHDR\n" + pixels, "PAM"},
        {tiff(2000000000u, 2000000000u), "TIFF"},
    };
    const std::string said = expand("dehalftone: '@/in' is " + huge + " x " + huge + " pixels: restoring it takes ");
    for (const InputCase &c : refused) {
        writeFile(dir.path("in"), c.bytes);
        RunResult r = run({"@/in", "@/out"});
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err.rfind(said, 0), 0u) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(" MiB of memory this machine has\n"), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(dir.path("out")));
    }
    writeFile(dir.path("in"), "P5\n64 " + huge + "\n255\n" + pixels);
    RunResult tall = run({"@/in", "@/out"});
    EXPECT_EQ(tall.err, expand("dehalftone: '@/in' ends before its last pixel\n"));
    writeFile(dir.path("in"), tiff(64, 2000000000u));
    tall = run({"@/in", "@/out"});
    EXPECT_EQ(tall.status, 1);
    EXPECT_EQ(tall.err.rfind(expand("Error reading file '@/in'."), 0), 0u) << tall.err;
}

// Every netpbm form gives the P5 result of the same picture; PNG and TIFF
// inputs give their own form back.
TEST_F(DehalftoneRun, EveryInputFormAndTheOutputFormItGives)
{
    Picture p = testPicture(40, 24, 9);
    writeFile(dir.path("in.pgm"), asP5(p));
    ASSERT_EQ(run({"@/in.pgm", "@/ref"}).status, 0);
    std::string ref = readFile(dir.path("ref"));
    ASSERT_EQ(ref.rfind("P5\n40 24\n255\n", 0), 0u);
    struct Case {
        std::string bytes, outputStart;
    };
    const Case cases[] = {
        {asP4(p), "P5"},
        {asP1(p), "P5"},
        {asP2(p, 255, 255), "P5"},
        {asPam(p, 1, 255, 255, "GRAYSCALE"), "P5"},
        {asPng(p, PngKind::Grey1), "\x89PNG"},
        {asTiff({p}, {TiffPage{}}), "II*"},
    };
    for (const Case &c : cases) {
        writeFile(dir.path("in"), c.bytes);
        RunResult r = run({"@/in", "@/out"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = readFile(dir.path("out"));
        EXPECT_EQ(out.rfind(c.outputStart, 0), 0u) << c.outputStart;
        if (c.outputStart == "P5") {
            EXPECT_EQ(out, ref);
        }
    }
}

// The output's name chooses its form, whatever the input's; a name that
// names no form leaves the form of the input. The resolution of a PNG or
// TIFF input goes on to a PNG or TIFF output in that form's units.
TEST_F(DehalftoneRun, OutputNameChoosesTheFormAndTheResolutionGoesOn)
{
    Picture p = testPicture(40, 24, 9);
    writeFile(dir.path("in.pgm"), asP5(p));
    ASSERT_EQ(run({"@/in.pgm", "@/ref"}).status, 0);
    std::string ref = readFile(dir.path("ref"));
    std::string pixels = ref.substr(std::string("P5\n40 24\n255\n").size());
    PngPhys dpi300{11811, 11811, true};
    TiffPage tiff300;
    tiff300.xResolution = tiff300.yResolution = 300;
    writeFile(dir.path("in.png"), asPng(p, PngKind::Grey1, false, &dpi300));
    writeFile(dir.path("in.tif"), asTiff({p}, {tiff300}));
    writeFile(dir.path("in.pbm"), asP4(p));
    enum Form { PGM, PNG, TIFF };
    const struct {
        const char *input, *output;
        Form form;
        float resolution;  // 0: none; else per metre (PNG) or per inch (TIFF)
    } cases[] = {
        {"in.pgm", "out.png", PNG, 0},     {"in.pgm", "out.TIF", TIFF, 0},  {"in.pbm", "out.tiff", TIFF, 0},
        {"in.png", "out.tif", TIFF, 300},  {"in.tif", "out.Png", PNG, 11811}, {"in.png", "out.png", PNG, 11811},
        {"in.tif", "out.tif", TIFF, 300},  {"in.tif", "out.PGM", PGM, 0},   {"in.png", "out.pnm", PGM, 0},
        {"in.tif", "out.dat", TIFF, 300},  {"in.png", "out", PNG, 11811},   {"in.pbm", "out.pbm", PGM, 0},
    };
    for (const auto &c : cases) {
        std::string label = std::string(c.input) + " to " + c.output;
        RunResult r = run({"@/" + std::string(c.input), "@/" + std::string(c.output)});
        ASSERT_EQ(r.status, 0) << label << ": " << r.err;
        std::string out = readFile(dir.path(c.output));
        if (c.form == PGM) {
            EXPECT_EQ(out, ref) << label;
            continue;
        }
        Decoded d = c.form == PNG ? decodePng(out) : decodeTiff(out);
        ASSERT_EQ(d.error, "") << label;
        EXPECT_EQ(std::string(d.pages[0].samples.begin(), d.pages[0].samples.end()), pixels) << label;
        EXPECT_EQ(d.hasResolution, c.resolution > 0) << label;
        if (c.resolution > 0) {
            EXPECT_EQ(d.xResolution, c.resolution) << label;
            EXPECT_EQ(d.yResolution, c.resolution) << label;
        }
    }
}

TEST_F(DehalftoneRun, OutputThatCannotBeWrittenFails)
{
    RunResult r = run({samplePath("camera_fs.pgm"), "@/no/out.pgm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expand("dehalftone: cannot open '@/no/out.pgm' for writing\n"));
    RunResult full = run({samplePath("camera_fs.pgm"), "/dev/full"});
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "dehalftone: error writing '/dev/full'\n");
}

TEST_F(DehalftoneRun, StandardInputAndOutputAsNamesOrDash)
{
    ASSERT_EQ(run({samplePath("camera_bayer8.pgm"), "@/ref"}).status, 0);
    std::string want = readFile(dir.path("ref"));
    for (const char *cmd : {"%s < %i > @/o", "%s - - < %i > @/o", "%s %i - > @/o", "%s - @/o < %i"}) {
        std::string c = cmd;
        c.replace(c.find("%s"), 2, program);
        c.replace(c.find("%i"), 2, samplePath("camera_bayer8.pgm"));
        RunResult r = shell(c);
        EXPECT_EQ(r.status, 0) << c << r.err;
        EXPECT_EQ(readFile(dir.path("o")), want) << c;
    }
}

TEST_F(DehalftoneRun, VerboseTellsKindPhaseMethodAndTime)
{
    RunResult r = run({"-v", samplePath("camera_cluster8.pgm"), "@/o"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("dehalftone: kind: clustered (screen correlation:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dehalftone: phase: 0 0 (rows, columns)\n"), std::string::npos);
    EXPECT_NE(r.err.find("dehalftone: method: learned\n"), std::string::npos);
    EXPECT_NE(r.err.find("dehalftone: time: "), std::string::npos);
    RunResult asked = run({"-v", "--kind", "error-diffusion", "--method", "classic", samplePath("camera_fs.pgm"), "@/o"});
    EXPECT_NE(asked.err.find("dehalftone: kind: error-diffusion (as asked)"), std::string::npos) << asked.err;
    EXPECT_NE(asked.err.find("dehalftone: method: classic\n"), std::string::npos);
    RunResult quiet = run({samplePath("camera_fs.pgm"), "@/o"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
}

// The classic method is the older programs' filter with their recommended
// settings, byte for byte.
TEST_F(DehalftoneRun, ClassicMethodIsTheOlderPrograms)
{
    struct Case {
        const char *sample;
        std::vector<std::string> older;
    };
    const Case cases[] = {
        {"camera_fs.pgm", {EDDESCREEN_BIN, samplePath("camera_fs.pgm"), "@/older"}},
        {"camera_bayer8.pgm", {DESCREEN_BIN, samplePath("camera_bayer8.pgm"), "@/older", "0", "10", "2"}},
        {"camera_cluster8.pgm", {DESCREEN_BIN, samplePath("camera_cluster8.pgm"), "@/older", "0", "15", "3"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> older;
        for (const std::string &a : c.older)
            older.push_back(expand(a));
        ASSERT_EQ(runProgram(older).status, 0) << c.sample;
        RunResult r = run({"--method", "classic", samplePath(c.sample), "@/new"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path("new")), readFile(dir.path("older"))) << c.sample;
    }
}

// The learned method's whole output with the shipped models. A change to a
// model, to the arithmetic or to its order shows here first; retraining
// the models changes these figures on purpose.
TEST_F(DehalftoneRun, GoldenOutputsOfTheShippedModels)
{
    struct Case {
        const char *sample;
        uint64_t hash;
    };
    const Case cases[] = {
        {"camera_fs.pgm", 0x3063e830f62ef015ull},
        {"camera_bayer8.pgm", 0x4750d335cc79c9cdull},
        {"camera_cluster8.pgm", 0xf4420a93a26318f4ull},
    };
    for (const Case &c : cases)
        for (const char *threads : {"1", "4"}) {
            RunResult r = run({"--threads", threads, samplePath(c.sample), "@/o"});
            ASSERT_EQ(r.status, 0) << r.err;
            std::string out = readFile(dir.path("o"));
            EXPECT_EQ(fnv1a64(out.data(), out.size()), c.hash) << c.sample << " on " << threads << " threads";
        }
}

// A crop of a sample: width columns and height rows from (y0, x0).
std::string cropOfSample(const std::string &name, int y0, int x0, int width, int height)
{
    const std::string header = "P5\n512 512\n255\n";
    std::string file = readFile(samplePath(name));
    EXPECT_EQ(file.compare(0, header.size(), header), 0) << name;
    std::string samples;
    for (int y = y0; y < y0 + height; ++y)
        samples += file.substr(header.size() + static_cast<size_t>(y) * 512 + x0, static_cast<size_t>(width));
    return pgmFile(width, height, samples);
}

// All three programs with DESCREEN_SIMD=plain give the bytes they give on
// the best instruction set, on pictures whose width is no multiple of any
// vector's lanes, so that every kernel's tail runs, and away from the
// screens' phase 0.
TEST_F(DehalftoneRun, PlainFormsGiveTheVectorFormsBytesInEveryProgram)
{
    struct Case {
        const char *sample;
        std::vector<std::string> command;  // "@/in" the crop
    };
    const Case cases[] = {
        {"camera_fs.pgm", {program, "@/in", "@/out"}},
        {"camera_bayer8.pgm", {program, "@/in", "@/out"}},
        {"camera_cluster8.pgm", {program, "--threads", "3", "@/in", "@/out"}},
        {"camera_fs.pgm", {program, "--method", "classic", "@/in", "@/out"}},
        {"camera_bayer8.pgm", {DESCREEN_BIN, "@/in", "@/out", "0", "10", "2"}},
        {"camera_fs.pgm", {DESCREEN_BIN, "@/in", "@/out", "1", "6", "1"}},
        {"camera_fs.pgm", {EDDESCREEN_BIN, "@/in", "@/out"}},
    };
    for (const Case &c : cases) {
        writeFile(dir.path("in"), cropOfSample(c.sample, 5, 13, 203, 77));
        std::string outputs[2];
        for (int plain = 0; plain < 2; ++plain) {
            std::vector<std::string> argv = {"/usr/bin/env", plain ? "DESCREEN_SIMD=plain" : "DESCREEN_SIMD="};
            for (const std::string &a : c.command)
                argv.push_back(expand(a));
            RunResult r = runProgram(argv);
            ASSERT_EQ(r.status, 0) << c.command[0] << " " << c.sample << ": " << r.err;
            outputs[plain] = readFile(dir.path("out"));
        }
        EXPECT_FALSE(outputs[0].empty());
        EXPECT_EQ(outputs[1], outputs[0]) << c.command[0] << " " << c.command[1] << " on " << c.sample;
    }
}

TEST_F(DehalftoneRun, MissingOrDamagedModelsAreNamed)
{
    RunResult none = run({"--models", "@", samplePath("camera_fs.pgm"), "@/o"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, expand("dehalftone: no model for error-diffusion (looked for '@/error-diffusion.dhm')\n"));
    EXPECT_FALSE(fileExists(dir.path("o")));

    std::string damaged = readFile(models + "/dispersed.dhm");
    damaged[damaged.size() / 2] ^= 0x40;
    writeFile(dir.path("dispersed.dhm"), damaged);
    RunResult bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm': bad checksum (the file is damaged)\n"));
    writeFile(dir.path("dispersed.dhm"), damaged.substr(0, 1000));
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm': truncated\n"));

    writeFile(dir.path("dispersed.dhm"), readFile(models + "/clustered.dhm"));
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm' holds the clustered model, not the dispersed one\n"));
    EXPECT_EQ(bad.status, 1);
    // A kind damaged into another is damage, not the wrong file.
    damaged = readFile(models + "/dispersed.dhm");
    damaged[12] = 3;
    writeFile(dir.path("dispersed.dhm"), damaged);
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm': bad checksum (the file is damaged)\n"));

    // A page streamed (taller than the rows held at first) with a damaged
    // model leaves the previous output as it was, on every thread count.
    damaged = readFile(models + "/dispersed.dhm");
    damaged[damaged.size() - 20] ^= 0x01;
    writeFile(dir.path("dispersed.dhm"), damaged);
    const ScreenMatrix &bayer = screenMatrix(SCREEN_BAYER);
    std::string tall = "P5\n64 1100\n255\n";
    for (int y = 0; y < 1100; ++y)
        for (int x = 0; x < 64; ++x)
            tall += static_cast<char>(16 + (7 * x + y / 4) % 224 >= screenThreshold(bayer[y & 7][x & 7]) ? 255 : 0);
    writeFile(dir.path("tall.pgm"), tall);
    for (const char *threads : {"1", "3"}) {
        writeFile(dir.path("o"), "old");
        bad = run({"--threads", threads, "--models", "@", "@/tall.pgm", "@/o"});
        EXPECT_EQ(bad.status, 1);
        EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm': bad checksum (the file is damaged)\n"));
        EXPECT_EQ(readFile(dir.path("o")), "old");
    }
    std::filesystem::remove(dir.path("o"));

    // Only a regular file of a model's size is read, its header first: a
    // device that never ends and a FIFO that no one writes are refused at
    // once, a file longer than any model or than its header says unread.
    std::filesystem::remove(dir.path("dispersed.dhm"));
    std::filesystem::create_symlink("/dev/zero", dir.path("dispersed.dhm"));
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm' is not a regular file\n"));
    std::filesystem::remove(dir.path("dispersed.dhm"));
    ASSERT_EQ(mkfifo(dir.path("dispersed.dhm").c_str(), 0600), 0);
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm' is not a regular file\n"));
    EXPECT_EQ(bad.status, 1);
    std::filesystem::remove(dir.path("dispersed.dhm"));
    writeFile(dir.path("dispersed.dhm"), readFile(models + "/dispersed.dhm"));
    std::filesystem::resize_file(dir.path("dispersed.dhm"), MAX_MODEL_FILE_BYTES + 1);  // sparse
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm' is " + std::to_string(MAX_MODEL_FILE_BYTES + 1) +
                              " bytes, more than a model can hold (" + std::to_string(MAX_MODEL_FILE_BYTES) + ")\n"));
    writeFile(dir.path("dispersed.dhm"), readFile(models + "/dispersed.dhm") + "x");
    bad = run({"--models", "@", samplePath("camera_bayer8.pgm"), "@/o"});
    EXPECT_EQ(bad.err, expand("dehalftone: model file '@/dispersed.dhm': longer than its header says\n"));
    EXPECT_FALSE(fileExists(dir.path("o")));

    // The variable names the folder when no option does.
    setenv("DEHALFTONE_MODELS", dir.dir.c_str(), 1);
    RunResult env = run({samplePath("camera_fs.pgm"), "@/o"});
    unsetenv("DEHALFTONE_MODELS");
    EXPECT_EQ(env.err, expand("dehalftone: no model for error-diffusion (looked for '@/error-diffusion.dhm')\n"));
}

TEST_F(DehalftoneRun, ScreenNoModelKnowsIsRestoredWithoutAModel)
{
    // A 16x16 clustered-dot screen over a gentle ramp.
    int size = 128;
    std::string pix;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            int cy = y % 16, cx = x % 16;
            int d = (2 * cy - 15) * (2 * cy - 15) + (2 * cx - 15) * (2 * cx - 15);  // 2 .. 450
            pix += static_cast<char>(80 + 90 * (x + y) / (2 * size) > d * 255 / 451 ? 255 : 0);
        }
    writeFile(dir.path("in"), pgmFile(size, size, pix));
    RunResult r = run({"-v", "--models", "@", "@/in", "@/o"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kind: ordered screen"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("cell 16 x 16, thresholds estimated from the picture"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("method: the bounds the estimated thresholds set"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("then the consistency projection"), std::string::npos) << r.err;
    // The page's one tile, and what it took of the Gaussian held within the brackets.
    EXPECT_NE(r.err.find("dehalftone: regions: 0 of 1 tiles of 256 x 256 were smooth and took the Gaussian, sigma "
                         "7.0, held within each pixel's bracket, 1 mixed it with the brackets' middles"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readFile(dir.path("o")).size(), pgmFile(size, size, pix).size());
}

// A page taller than the block of rows the program holds for detection
// (1024) is restored as it is read. Its bytes must be those of the whole
// page's restoration with the same kind and phase, on any thread count.
TEST_F(DehalftoneRun, TallPageStreamedGivesTheWholePagesBytes)
{
    struct Case {
        int screen, kind, height;
        const char *model;
    };
    const Case cases[] = {
        {SCREEN_BAYER, KIND_DISPERSED, 1500, "dispersed.dhm"},
        {SCREEN_CLUSTER, KIND_CLUSTERED, 1025, "clustered.dhm"},
    };
    int w = 61;
    for (const Case &c : cases) {
        // A ramp screened at phase (3, 5): the kind is beyond doubt.
        const ScreenMatrix &sm = screenMatrix(c.screen);
        std::vector<uint8_t> bits(static_cast<size_t>(w) * c.height);
        std::string pix;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < w; ++x) {
                int grey = 16 + (7 * x + y / 4) % 224;
                bool set = grey >= screenThreshold(sm[(y + 3) & 7][(x + 5) & 7]);
                bits[static_cast<size_t>(y) * w + x] = set;
                pix += static_cast<char>(set ? 255 : 0);
            }
        Detection whole = detectHalftone(bits.data(), w, c.height);
        Detection leading = detectHalftone(bits.data(), w, 1024);
        ASSERT_EQ(whole.kind, c.kind);
        ASSERT_EQ(leading.kind, c.kind);
        ASSERT_EQ(whole.bestPhase[c.screen][0], leading.bestPhase[c.screen][0]);
        ASSERT_EQ(whole.bestPhase[c.screen][1], leading.bestPhase[c.screen][1]);
        Model m;
        ASSERT_EQ(readModelFile(models + "/" + c.model, &m), "");
        std::vector<uint8_t> expected(bits.size());
        ScreenPlacement found{c.screen, whole.bestPhase[c.screen][0], whole.bestPhase[c.screen][1]};
        restoreLearned(prepareCascade(m), found, bits.data(), w, c.height, 1, expected.data());
        writeFile(dir.path("in"), pgmFile(w, c.height, pix));
        std::string header = pgmFile(w, c.height, "");
        for (const char *threads : {"1", "2", "3", "7"}) {
            RunResult r = run({"--threads", threads, "--models", models, "@/in", "@/o"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readFile(dir.path("o")), header + std::string(expected.begin(), expected.end()))
                << c.model << " on " << threads << " threads";
        }
    }
    // Cut off past the leading block, the page fails as a short one does.
    std::string whole = readFile(dir.path("in"));
    writeFile(dir.path("in"), whole.substr(0, whole.size() - 100 * w));
    RunResult r = run({"--models", models, "@/in", "@/o"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expand("dehalftone: '@/in' ends before its last pixel\n"));
}

// A ramp screened with a screen the models know, at phase (3, 5).
Picture screenedRamp(int screen, int width, int height)
{
    const ScreenMatrix &sm = screenMatrix(screen);
    Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int grey = 16 + (7 * x + y / 4) % 224;
            p.samples[static_cast<size_t>(y) * width + x] = grey >= screenThreshold(sm[(y + 3) & 7][(x + 5) & 7]) ? 255 : 0;
        }
    return p;
}

// A P5 result going to a named file is written at its offsets, band by
// band while the next is restored: the file must hold the bytes standard
// output is given, whatever the thread count and however long the file it
// replaces. Two pages to one P5 file: the second page's header must follow
// the first page's placed rows, not the first page's header. The tall
// page streams in several bands; the short one is written in one go.
TEST_F(DehalftoneRun, PagePlacedInTheFileMatchesStandardOutput)
{
    const Picture pages[] = {screenedRamp(SCREEN_CLUSTER, 61, 1300), screenedRamp(SCREEN_BAYER, 40, 30)};
    writeFile(dir.path("in.tif"), asTiff({pages[0], pages[1]}, {TiffPage{}, TiffPage{}}));
    // Runs input into a named output over a longer old file, and gives
    // what the file then holds.
    auto placedResult = [&](const char *threads, const std::string &input, size_t oldLength) {
        writeFile(dir.path("o.pgm"), std::string(oldLength, 'x'));
        RunResult r = run({"--threads", threads, "--models", models, input, "@/o.pgm"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        return readFile(dir.path("o.pgm"));
    };
    for (const char *threads : {"1", "3", "7"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        std::string bothPages;
        for (const Picture &page : pages) {
            writeFile(dir.path("page.pgm"), asP5(page));
            RunResult streamed = run({"--threads", threads, "--models", models, "@/page.pgm", "-"});
            ASSERT_EQ(streamed.status, 0) << streamed.err;
            EXPECT_TRUE(placedResult(threads, "@/page.pgm", 3 * streamed.out.size()) == streamed.out)
                << page.width << "x" << page.height;
            bothPages += streamed.out;
        }
        EXPECT_TRUE(placedResult(threads, "@/in.tif", 3 * bothPages.size()) == bothPages);
    }
}

// The PGM samples of a 0/1 picture.
std::string greySamples(const std::vector<uint8_t> &bits)
{
    std::string pix;
    for (uint8_t b : bits)
        pix += static_cast<char>(b ? 255 : 0);
    return pix;
}

// The restoration of a tall error-diffusion page (bits: 0/1), learned and
// guarded as a whole, as the command must give it streamed; and the guard
// that made it.
std::vector<uint8_t> wholePageGuarded(const std::string &folder, const std::vector<uint8_t> &bits, int w,
                                      int height, ErrorDiffusionGuard &guard)
{
    Analysis a = analyseHalftone(bits.data(), w, 1024);
    EXPECT_EQ(a.kind, KIND_ERROR_DIFFUSION);
    Model m;
    EXPECT_EQ(readModelFile(folder + "/error-diffusion.dhm", &m), "");
    std::vector<uint8_t> expected(bits.size());
    restoreLearned(prepareCascade(m), ScreenPlacement{}, bits.data(), w, height, 1, expected.data());
    guard = guardFor(a);
    guardRows(guard, HalftoneRows{bits.data(), w, height, height}, 0, height, 1, expected.data());
    return expected;
}

// The error-diffusion guard decides tile by tile and blends across the
// seams between tiles of a streamed block and the block above: the bytes
// must still be those of the whole page guarded at once.
TEST_F(DehalftoneRun, TallErrorDiffusionPageStreamedKeepsTheGuardsBytes)
{
    int w = 300, height = 1300;
    // Random dither in the top rows and the left columns (where the model,
    // fitted on Floyd-Steinberg, strays and the guard falls back),
    // Floyd-Steinberg of a ramp elsewhere.
    std::vector<uint8_t> bits(static_cast<size_t>(w) * height);
    std::vector<double> err(static_cast<size_t>(w) * (height + 1), 0.0);
    uint32_t seed = 12345;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < w; ++x) {
            double grey = 40 + 170.0 * (x + y) / (w + height);
            size_t i = static_cast<size_t>(y) * w + x;
            bool set;
            if (y < 400 || x < 100) {
                seed = seed * 1103515245u + 12345u;
                set = grey > static_cast<double>((seed >> 16) & 255);
            } else {
                double v = grey + err[i];
                set = v >= 128.0;
                double e = v - (set ? 255.0 : 0.0);
                if (x + 1 < w)
                    err[i + 1] += e * 7 / 16;
                if (x > 0)
                    err[i + w - 1] += e * 3 / 16;
                err[i + w] += e * 5 / 16;
                if (x + 1 < w)
                    err[i + w + 1] += e * 1 / 16;
            }
            bits[i] = set;
        }
    std::string pix = greySamples(bits);
    ErrorDiffusionGuard guard;
    std::vector<uint8_t> expected = wholePageGuarded(models, bits, w, height, guard);
    ASSERT_FALSE(guard.curve);
    ASSERT_GT(guard.fellBack, 0);
    ASSERT_LT(guard.fellBack, guard.tiles);
    writeFile(dir.path("in"), pgmFile(w, height, pix));
    for (const char *threads : {"1", "3"}) {
        RunResult r = run({"--threads", threads, "--models", models, "@/in", "@/o"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path("o")), pgmFile(w, height, "") + std::string(expected.begin(), expected.end()))
            << threads << " threads";
    }
}

// Error diffusion along a space-filling curve is told by its noise and
// falls back on every tile, to Gaussians chosen tile by tile by the
// detail the tile holds and blended across the seams: streamed, the page
// keeps the bytes of the whole page guarded at once, and -v says so.
// The guard makes its Gaussians and mixes its fallback over the threads:
// the same bytes and tallies on every count, for the plain guard and the
// curve's, over tiles that keep the learned result and tiles that fall
// back, on a page of three tile rows (the last cut short) and a ragged
// right edge.
TEST(Guard, SameOnEveryThreadCount)
{
    const int w = 300, height = 600;
    std::mt19937 random(11);
    std::vector<uint8_t> bits(static_cast<size_t>(w) * height);
    for (size_t i = 0; i < bits.size(); ++i)
        bits[i] = static_cast<int>(random() % 5) < 2 + static_cast<int>(i % w) / 150;
    HalftoneRows rows{bits.data(), w, height, height};
    // A stand-in for the learned result: the guard's own Gaussian on the
    // right (kept), the halftone itself on the left (far from any blur).
    std::vector<uint8_t> learned(bits.size());
    gaussianRows(ErrorDiffusionGuard{}.gauss, rows, 0, height, learned.data());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 140; ++x)
            learned[static_cast<size_t>(y) * w + x] = bits[static_cast<size_t>(y) * w + x] ? 255 : 0;
    for (bool curve : {false, true}) {
        std::vector<uint8_t> first;
        ErrorDiffusionGuard one;
        for (int threads : {1, 2, 5}) {
            ErrorDiffusionGuard g;
            g.curve = curve;
            g.curveLearned = curve ? GUARD_ONE / 4 : 0;
            std::vector<uint8_t> out = learned;
            for (int y0 = 0; y0 < height; y0 += GUARD_TILE) {
                int y1 = std::min(height, y0 + GUARD_TILE);
                guardRows(g, rows, y0, y1, threads, out.data() + static_cast<size_t>(y0) * w);
            }
            if (threads == 1) {
                first = out;
                one = g;
                EXPECT_GT(g.fellBack + g.mixed, 0) << curve;
                EXPECT_NE(out, learned) << curve;
                continue;
            }
            EXPECT_EQ(out, first) << curve << ", " << threads;
            EXPECT_EQ(g.tiles, one.tiles);
            EXPECT_EQ(g.fellBack, one.fellBack);
            EXPECT_EQ(g.mixed, one.mixed);
            EXPECT_EQ(g.smooth, one.smooth);
        }
    }
}

// The guard makes its fallback and its flat tiles' Gaussian only in the
// columns their weights reach, each tile's own and its right neighbour's
// seam, within the seam rows with the tile row above too: the bytes of
// every column made, on a page whose tiles are flat (a checker), detailed
// (stripes), blank beside a step from white to black, or stray from the
// blur (the halftone itself as the learned result), with a ragged right
// edge and a last tile row cut short. With every column set, each tile's
// flat measure also takes all its rows: the same weights as the measure
// that stops once a tile cannot be flat.
TEST(Guard, ColumnsItsWeightsReachGiveTheBytesOfEveryColumn)
{
    const int w = 700, height = 600;
    std::vector<uint8_t> bits(static_cast<size_t>(w) * height);
    auto pattern = [](int y, int x) { return (y / GUARD_TILE * 3 + x / GUARD_TILE + y / 200) % 3; };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < w; ++x)
            bits[static_cast<size_t>(y) * w + x] = pattern(y, x) == 1 ? (x / 20 + y / 30) % 2 : (x + y) % 2;
    // On the left two tile columns, white above a black below: the tiles
    // across the edge between them are partly flat.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < 2 * GUARD_TILE; ++x)
            bits[static_cast<size_t>(y) * w + x] = y >= GUARD_TILE + GUARD_TILE / 2;
    HalftoneRows rows{bits.data(), w, height, height};
    std::vector<uint8_t> learned(bits.size());
    gaussianRows(ErrorDiffusionGuard{}.gauss, rows, 0, height, learned.data());
    for (int y = 0; y < height; ++y)
        for (int x = 2 * GUARD_TILE; x < w; ++x)
            if (pattern(y, x) == 2)
                learned[static_cast<size_t>(y) * w + x] = bits[static_cast<size_t>(y) * w + x] ? 255 : 0;
    for (bool curve : {false, true})
        for (int threads : {1, 3}) {
            std::vector<uint8_t> got[2];
            for (bool everyColumn : {false, true}) {
                ErrorDiffusionGuard g;
                g.curve = curve;
                g.curveLearned = curve ? GUARD_ONE / 4 : 0;
                g.everyColumn = everyColumn;
                std::vector<uint8_t> out = learned;
                for (int y0 = 0; y0 < height; y0 += GUARD_TILE)
                    guardRows(g, rows, y0, std::min(height, y0 + GUARD_TILE), threads,
                              out.data() + static_cast<size_t>(y0) * w);
                if (!curve) {
                    EXPECT_GT(g.flat, 0);
                    EXPECT_LT(g.flat, g.tiles);
                    EXPECT_GT(g.fellBack + g.mixed, 0);
                    EXPECT_LT(g.fellBack + g.mixed, g.tiles);
                }
                got[everyColumn] = std::move(out);
            }
            EXPECT_NE(got[0], learned);
            EXPECT_EQ(got[0], got[1]) << (curve ? "curve, " : "") << threads << " threads";
        }
}

// On a very smooth picture a curve's diffusion and a tiled mask want a far
// wider Gaussian than their mix: a flat tile of either takes the 4-pixel
// Gaussian wholly, whatever the learned result.
TEST(Guard, FlatTilesOfACurveOrAMaskTakeTheWideGaussian)
{
    const int w = 300, height = 300;
    // A gentle ramp under the 4 x 4 dispersed matrix: no detail beyond the
    // pattern, which the 3- and 4-pixel Gaussians smooth alike and the
    // curve's mix of narrower ones leaves.
    const int bayer[16] = {0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5};
    std::vector<uint8_t> bits(static_cast<size_t>(w) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < w; ++x)
            bits[static_cast<size_t>(y) * w + x] = 100 + 40 * x / w > 16 * bayer[(y % 4) * 4 + x % 4] + 8;
    HalftoneRows rows{bits.data(), w, height, height};
    std::vector<uint8_t> wide(bits.size()), mix(bits.size()), learned(bits.size(), 0);
    gaussianRows(gaussianTaps(CURVE_COARSE_SIGMA_TENTHS), rows, 0, height, wide.data());
    gaussianRows(gaussianTaps(CURVE_SMOOTH_SIGMA_TENTHS), rows, 0, height, mix.data());
    ASSERT_NE(mix, wide);
    Analysis curve, mask;
    curve.lowFrequencyNoise = CURVE_NOISE_LIMIT;
    curve.anisotropy = 0.0;  // a curve's noise is alike every way
    mask.maskRepeat = MASK_REPEAT_LIMIT;
    for (const Analysis *a : {&curve, &mask}) {
        ErrorDiffusionGuard g = guardFor(*a);
        std::vector<uint8_t> out = learned;
        guardRows(g, rows, 0, height, 1, out.data());
        EXPECT_EQ(g.flat, g.tiles) << (a == &curve ? "curve" : "mask");
        EXPECT_TRUE(out == wide) << (a == &curve ? "curve" : "mask");
    }
}

TEST_F(DehalftoneRun, CurveDiffusionPageFallsBackEverywhereAndStreamsTheSameBytes)
{
    int w = 300, height = 1300, n = 2048;
    // A ramp, and below row 700 a checker of steps, so that smooth and
    // detailed tiles meet; the error carried to the curve's next pixel.
    std::vector<uint8_t> bits(static_cast<size_t>(w) * height);
    double e = 0.0;
    for (int64_t d = 0; d < static_cast<int64_t>(n) * n; ++d) {
        auto [x, y] = hilbertPoint(n, static_cast<int>(d));
        if (x >= w || y >= height)
            continue;
        double grey = 40 + 170.0 * (x + y) / (w + height) + (y > 700 && (x / 23 + y / 29) % 2 ? 60.0 : 0.0);
        double v = grey + e;
        bool set = v >= 128.0;
        e = v - (set ? 255.0 : 0.0);
        bits[static_cast<size_t>(y) * w + x] = set;
    }
    std::string pix = greySamples(bits);
    ErrorDiffusionGuard guard;
    std::vector<uint8_t> expected = wholePageGuarded(models, bits, w, height, guard);
    ASSERT_TRUE(guard.curve);
    EXPECT_EQ(guard.fellBack, guard.tiles);
    EXPECT_GT(guard.smooth, 0);
    EXPECT_LT(guard.smooth, guard.tiles);
    writeFile(dir.path("in"), pgmFile(w, height, pix));
    for (const char *threads : {"1", "3"}) {
        RunResult r = run({"-v", "--threads", threads, "--models", models, "@/in", "@/o"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readFile(dir.path("o")), pgmFile(w, height, "") + std::string(expected.begin(), expected.end()))
            << threads << " threads";
        EXPECT_NE(r.err.find("as error diffusion along a space-filling curve leaves"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("12 of 12 tiles of 256 x 256 fell back"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// A page of three kinds: line art (strokes three pixels wide, laid at
// random: a pattern that repeats exactly is an ordered screen) above rows
// of the Bayer sample above rows of the error-diffused one. Each kind is
// restored as what it is, with the same bytes on the plain forms and on
// any thread count.
TEST_F(DehalftoneRun, PageOfSeveralKindsIsRestoredByRegionOnEveryForm)
{
    const std::string header = "P5\n512 512\n255\n";
    std::string bayer = readFile(samplePath("camera_bayer8.pgm")), fs = readFile(samplePath("camera_fs.pgm"));
    std::string pix(256 * 512, static_cast<char>(255));
    uint32_t seed = 99;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<int>((seed >> 16) % n);
    };
    for (int k = 0; k < 160; ++k) {
        bool across = next(2) == 0;
        int y0 = next(240), x0 = next(490), length = 10 + next(60);
        for (int d = 0; d < length; ++d)
            for (int t = 0; t < 3; ++t) {
                int y = across ? y0 + t : y0 + d, x = across ? x0 + d : x0 + t;
                if (y < 256 && x < 512)
                    pix[static_cast<size_t>(y) * 512 + x] = 0;
            }
    }
    pix += bayer.substr(header.size(), 256 * 512) + fs.substr(header.size() + 256 * 512, 256 * 512);
    writeFile(dir.path("in"), pgmFile(512, 768, pix));
    RunResult r = run({"-v", "@/in", "@/o"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("dehalftone: kinds by region: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kind: text or line art"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kind: dispersed"), std::string::npos) << r.err;
    std::string out = readFile(dir.path("o"));
    std::string art(out.begin() + static_cast<ptrdiff_t>(pgmFile(512, 768, "").size()),
                    out.begin() + static_cast<ptrdiff_t>(pgmFile(512, 768, "").size()) + 256 * 512);
    EXPECT_TRUE(art == pix.substr(0, 256 * 512)) << "the line art is kept as it is: " << r.err;
    for (const char *simd : {"DESCREEN_SIMD=plain", "DESCREEN_SIMD="})
        for (const char *threads : {"1", "4"}) {
            RunResult again = runProgram({"/usr/bin/env", simd, program, "--threads", threads, expand("@/in"),
                                          expand("@/again")});
            ASSERT_EQ(again.status, 0) << again.err;
            EXPECT_TRUE(readFile(dir.path("again")) == out) << simd << " on " << threads << " threads";
        }
}

}  // namespace
