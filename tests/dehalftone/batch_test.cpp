// dehalftone --output-dir: many files in one run give each file the bytes
// of a run on it alone, under its own name; a failure is named and the
// others go on; the progress line shows on a terminal only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "form_fixtures.h"
#include "test_support.h"

namespace {

const std::string program = DEHALFTONE_BIN;
const std::string helpHint = "dehalftone: 'dehalftone --help' lists the options\n";

// The lines of text, sorted: files on several threads fail in any order.
std::vector<std::string> sortedLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// What the program writes on standard error when that is a terminal
// (standard input and output are /dev/null).
std::string standardErrorOnATerminal(const std::vector<std::string> &argv)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("cannot open a terminal");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(slave, 2);
        close(master);
        std::vector<char *> args = argvPointers(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    close(slave);
    std::string text;
    char buffer[4096];
    // Reading the terminal fails (EIO) once the program has closed it.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

class DehalftoneBatch : public testing::Test {
protected:
    TempDir dir;
    std::string expand(const std::string &text) const { return dir.expand(text); }
    RunResult run(const std::vector<std::string> &args) const { return dir.run(program, args); }

    void SetUp() override { std::filesystem::create_directories(dir.path("in")); }
};

// Inputs of every form, and what the batch names their results: the
// input's own name, .pbm and a grey .pam made .pgm (their result is a
// P5), .jpg made .png; a colour .pam, and a grey one with alpha, keep
// their name and form.
TEST_F(DehalftoneBatch, EveryFileGetsTheBytesOfItsOwnRunUnderItsName)
{
    Picture p = testPicture(40, 24, 9), q = testPicture(33, 17, 4);
    PngPhys dpi300{11811, 11811, true};
    TiffPage page;
    writeFile(dir.path("in/p.pbm"), asP4(p));
    writeFile(dir.path("in/Q.PAM"), asPam(q, 1, 255, 255, "GRAYSCALE"));
    writeFile(dir.path("in/alpha.pam"), asPam(q, 2, 255, 255, "GRAYSCALE_ALPHA"));
    writeFile(dir.path("in/scan.png"), asPng(q, PngKind::Grey1, false, &dpi300));
    writeFile(dir.path("in/Scan.TIF"), asTiff({p, q}, {page, page}));
    writeFile(dir.path("in/plain"), asP5(p));
    std::string colour = "P6\n8 6\n255\n";
    for (int i = 0; i < 8 * 6 * 3; ++i)
        colour += static_cast<char>(i * 37 % 256);
    writeFile(dir.path("in/colour.ppm"), colour);
    ASSERT_EQ(runProgram({IMAGEMAGICK_CONVERT, dir.path("in/colour.ppm"), dir.path("in/Photo.JPG")}).status, 0);
    ASSERT_EQ(runProgram({IMAGEMAGICK_CONVERT, dir.path("in/colour.ppm"), dir.path("in/Colour.PAM")}).status, 0);
    const struct {
        std::string input, output;
    } files[] = {
        {"@/in/p.pbm", "p.pgm"},
        {"@/in/Q.PAM", "Q.PGM"},
        {"@/in/alpha.pam", "alpha.pam"},
        {"@/in/scan.png", "scan.png"},
        {"@/in/Scan.TIF", "Scan.TIF"},
        {"@/in/plain", "plain"},
        {"@/in/colour.ppm", "colour.ppm"},
        {"@/in/Photo.JPG", "Photo.PNG"},
        {"@/in/Colour.PAM", "Colour.PAM"},
        {samplePath("camera_fs.pgm"), "camera_fs.pgm"},
        {samplePath("camera_cluster8.pgm"), "camera_cluster8.pgm"},
    };
    std::vector<std::string> inputs;
    for (const auto &f : files) {
        ASSERT_EQ(run({f.input, "@/" + f.output}).status, 0) << f.input;
        inputs.push_back(f.input);
    }
    for (const char *threads : {"1", "2", "5", "16"}) {
        std::string out = std::string("@/out") + threads + "/made";  // a folder that is not there yet
        std::vector<std::string> args{"--threads", threads, "--output-dir", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");  // no progress line off a terminal
        EXPECT_EQ(r.out, "");
        for (const auto &f : files)
            EXPECT_EQ(readFile(expand(out + "/" + f.output)), readFile(dir.path(f.output)))
                << f.input << " on " << threads << " threads";
    }
}

TEST_F(DehalftoneBatch, EachFailureIsNamedAndTheOtherFilesGoOn)
{
    std::string good = asP5(testPicture(40, 24, 9));
    writeFile(dir.path("in/good.pgm"), good);
    std::filesystem::create_directories(dir.path("in/sub"));
    writeFile(dir.path("in/sub/good.pgm"), good);
    writeFile(dir.path("in/second.pgm"), good);
    writeFile(dir.path("in/short.pgm"), "P5\n4 4\n255\nabc");
    writeFile(dir.path("in/junk.png"), "just some bytes");
    ASSERT_EQ(run({"@/in/good.pgm", "@/ref.pgm"}).status, 0);
    const std::vector<std::string> inputs{"@/in/good.pgm", "@/in/short.pgm", "@/in/missing.pgm", "@/in/junk.png",
                                          "@/in/sub/good.pgm", "@/in/.", "@/in/second.pgm"};
    const std::string expected =
        "dehalftone: '@/in/short.pgm' ends before its last pixel\n"
        "dehalftone: cannot open '@/in/missing.pgm' for reading\n"
        "dehalftone: '@/in/junk.png' is not a picture this program reads (PBM, PGM, PPM, PAM, PNG, TIFF or JPEG)\n"
        "dehalftone: '@/in/sub/good.pgm' and '@/in/good.pgm' would both be written to '@/out/good.pgm'\n"
        "dehalftone: '@/in/.' names no file\n"
        "dehalftone: 5 of 7 files failed\n";
    for (const char *threads : {"1", "3"}) {
        std::vector<std::string> args{"--threads", threads, "--output-dir", "@/out"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        if (std::string(threads) == "1") {
            EXPECT_EQ(r.err, expand(expected));  // one thread: in the order given
        } else {
            EXPECT_EQ(sortedLines(r.err), sortedLines(expand(expected)));
        }
        EXPECT_EQ(readFile(dir.path("out/good.pgm")), readFile(dir.path("ref.pgm")));
        EXPECT_EQ(readFile(dir.path("out/second.pgm")), readFile(dir.path("ref.pgm")));
    }

    // A result that would overwrite its input, a folder that is a file, a
    // missing model.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } whole[] = {
        {{"--output-dir", "@/in", "@/in/good.pgm"},
         "'@/in/good.pgm' would be written over by its own result (name another --output-dir)\n"
         "dehalftone: 1 of 1 files failed"},
        {{"--output-dir", "@/in/good.pgm", "@/in/second.pgm"}, "'@/in/good.pgm' is not a folder"},
        {{"--kind", "error-diffusion", "--models", "@/in", "--output-dir", "@/none", "@/in/good.pgm"},
         "'@/in/good.pgm': no model for error-diffusion (looked for '@/in/error-diffusion.dhm')\n"
         "dehalftone: 1 of 1 files failed"},
    };
    for (const auto &c : whole) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, expand("dehalftone: " + c.message + "\n"));
    }
    EXPECT_EQ(readFile(dir.path("in/good.pgm")), good);
    EXPECT_FALSE(fileExists(dir.path("none/good.pgm")));
}

TEST_F(DehalftoneBatch, BadCommandLinesAreNamed)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--output-dir"}, "option '--output-dir' needs a value"},
        {{"--output-dir="}, "--output-dir needs a folder name"},
        {{"--output-dir", "@/out"}, "--output-dir needs at least one input file"},
        {{"--output-dir=@/out", "@/in/a.pgm", "-"}, "--output-dir takes files, not standard input ('-')"},
    };
    for (const auto &c : cases) {
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(r.err, expand("dehalftone: " + c.message + "\n") + helpHint);
        EXPECT_FALSE(fileExists(dir.path("out")));
    }
}

// On a terminal the count, rate and time left are redrawn in place and
// the last line stays; -v names the file on each of its lines.
TEST_F(DehalftoneBatch, ProgressOnATerminalAndVerboseLinesNameTheirFile)
{
    std::string fs = samplePath("camera_fs.pgm"), bayer = samplePath("camera_bayer8.pgm");
    std::string shown = standardErrorOnATerminal({program, "--output-dir", dir.path("out"), fs, bayer});
    EXPECT_NE(shown.find("dehalftone: 2 of 2 files in "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" files/s"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;  // one line, redrawn after '\r'

    RunResult r = run({"-v", "--output-dir", "@/out", fs, bayer});
    EXPECT_EQ(r.status, 0);
    for (const std::string &line : sortedLines(r.err))
        EXPECT_TRUE(line.starts_with("dehalftone: '" + fs + "': ") || line.starts_with("dehalftone: '" + bayer + "': "))
            << line;
    EXPECT_NE(r.err.find("dehalftone: '" + bayer + "': kind: dispersed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dehalftone: '" + fs + "': time: "), std::string::npos) << r.err;
}

}  // namespace
