// How the three programs replace a named output: killed at any point,
// under a file-size limit, several at once on one path, or failing on a
// later page, they leave the previous output or the whole new one, and
// only SIGKILL may leave a temporary file beside it. Standard output,
// FIFOs and /dev/null are written directly. eddescreen's refusals empty
// its output, the others' leave it as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "form_fixtures.h"
#include "test_support.h"

namespace {

struct Program {
    const char *name;
    std::string bin;
    std::vector<std::string> settings;  // after the two file names
    int failure;                        // the exit status of a failed run
    std::string writeError;             // its message for a PGM output "@" that cannot be written
};

void PrintTo(const Program &p, std::ostream *os) { *os << p.name; }

const Program programs[] = {
    {"descreen", DESCREEN_BIN, {"1", "6", "1"}, 1, "Error writing '@'.\n"},
    {"eddescreen", EDDESCREEN_BIN, {}, 255, "Error writing file @\n"},
    {"dehalftone", DEHALFTONE_BIN, {}, 1, "dehalftone: error writing '@'\n"},
};

std::vector<std::string> commandLine(const Program &p, const std::string &in, const std::string &out)
{
    std::vector<std::string> argv{p.bin, in, out};
    argv.insert(argv.end(), p.settings.begin(), p.settings.end());
    return argv;
}

// Starts argv with standard input and output on /dev/null and standard
// error into errPath, its files limited to fileLimit bytes.
pid_t start(const std::vector<std::string> &argv, const std::string &errPath = "/dev/null",
            rlim_t fileLimit = RLIM_INFINITY)
{
    pid_t child = fork();
    if (child == 0) {
        rlimit cap{fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &cap);
        int null = open("/dev/null", O_RDWR);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char *> args = argvPointers(argv);
        execv(args[0], args.data());
        _exit(127);
    }
    return child;
}

int waitFor(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

std::vector<std::string> folderEntries(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool isStrayTemporary(const std::string &name)
{
    return std::regex_match(name, std::regex("\\.out\\.[A-Za-z0-9]{6}\\.tmp"));
}

// A program's output folder: the input lies elsewhere, so that whatever
// a run leaves beside its output can be seen.
struct OutputFolder {
    TempDir tmp;
    std::string in = tmp.path("in");
    std::string out;
    OutputFolder()
    {
        std::filesystem::create_directory(tmp.dir / "o");
        out = tmp.path("o/out");
    }
    std::vector<std::string> entries() const { return folderEntries(tmp.dir / "o"); }
};

// What the program makes of the input, run once without interruption.
std::string resultOf(const Program &p, const std::string &input)
{
    OutputFolder r;
    writeFile(r.in, input);
    RunResult done = runProgram(commandLine(p, r.in, r.out));
    EXPECT_EQ(done.status, 0) << p.name << ": " << done.err;
    return readFile(r.out);
}

class ProgramOutput : public testing::TestWithParam<Program> {};

// A kill lands at a random moment of the run: before, during or after the
// write. Whichever it is, the target holds the old or the new file byte
// for byte, and only SIGKILL can leave a temporary file.
TEST_P(ProgramOutput, KilledAtRandomPointsLeavesTheOldOrTheNewFile)
{
    const Program &p = GetParam();
    const int side = 1024;
    const std::string input = asP5(testPicture(side, side, 1));
    const std::string fresh = resultOf(p, input);
    // A previous output of the same size and header: a mixture of the two
    // would pass any check of the length or the header.
    const std::string old = asP5(testPicture(side, side, 2));
    ASSERT_EQ(old.size(), fresh.size());
    OutputFolder r;
    writeFile(r.in, input);
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(runProgram(commandLine(p, r.in, r.out)).status, 0);
    auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
    // Delays over the whole run and a little beyond; the seed fixes them,
    // not where they land.
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(0, runTime.count() * 3 / 2);
    const int signals[] = {SIGINT, SIGTERM, SIGKILL};
    int finished = 0;
    for (int i = 0; i < 30; i++) {
        int sig = signals[i % 3];
        writeFile(r.out, old);
        pid_t child = start(commandLine(p, r.in, r.out));
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        kill(child, sig);
        int status = waitFor(child);
        bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        finished += completed ? 1 : 0;
        EXPECT_TRUE(completed || (WIFSIGNALED(status) && WTERMSIG(status) == sig)) << "run " << i << ": " << status;
        std::string left = readFile(r.out);
        EXPECT_TRUE(left == old || left == fresh) << "run " << i << " signal " << sig << ": " << left.size() << " bytes";
        std::vector<std::string> entries = r.entries();
        for (const std::string &e : entries) {
            if (e == "out")
                continue;
            EXPECT_TRUE(sig == SIGKILL && isStrayTemporary(e)) << "run " << i << " left " << e;
            std::filesystem::remove(r.tmp.dir / "o" / e);
        }
    }
    RecordProperty("runs_finished_before_the_kill", finished);
}

// Under a file-size limit the write fails with the program's message and
// status, SIGXFSZ does not kill it, and the previous output stays. The
// tall page is written a band at a time while the next is made, so its
// failure is met away from the thread that reports it.
TEST_P(ProgramOutput, FileSizeLimitIsAWriteError)
{
    const Program &p = GetParam();
    for (const Picture &picture : {testPicture(512, 512, 3), testPicture(300, 2000, 3)}) {
        SCOPED_TRACE(std::to_string(picture.width) + "x" + std::to_string(picture.height));
        OutputFolder r;
        writeFile(r.in, asP5(picture));
        const std::string old = "previous output";
        writeFile(r.out, old);
        std::string errPath = r.tmp.path("err");
        int status = waitFor(start(commandLine(p, r.in, r.out), errPath, 64 * 1024));
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), p.failure);
        std::string message = p.writeError;
        message.replace(message.find('@'), 1, r.out);
        EXPECT_EQ(readFile(errPath), message);
        EXPECT_EQ(readFile(r.out), old);
        EXPECT_EQ(r.entries(), std::vector<std::string>{"out"});
    }
}

// Runs writing the same path at once: every one succeeds and the file is
// the whole result of one of them.
TEST_P(ProgramOutput, ConcurrentWritersLeaveOneWholeResult)
{
    const Program &p = GetParam();
    constexpr int writers = 8;
    OutputFolder r;
    std::vector<std::string> inputs, results;
    for (int i = 0; i < writers; i++) {
        inputs.push_back(r.tmp.path("in" + std::to_string(i)));
        writeFile(inputs.back(), asP5(testPicture(512, 512, 10 + i)));
        results.push_back(resultOf(p, readFile(inputs.back())));
    }
    std::vector<pid_t> children;
    for (int i = 0; i < writers; i++)
        children.push_back(start(commandLine(p, inputs[i], r.out)));
    for (pid_t child : children) {
        int status = waitFor(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(std::count(results.begin(), results.end(), readFile(r.out)), 1);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"out"});
}

// A TIFF whose first page is sound and whose second cannot be read: the
// run fails on the second page and the previous output stays as it was,
// rather than becoming a TIFF with one page or none.
std::string tiffWithDamagedSecondPage()
{
    const uint32_t width = 64, height = 64, pixels = width * height;
    auto directory = [&](uint32_t stripOffset, uint32_t next) {
        const uint16_t SHORT = 3, LONG = 4;
        std::string d = le16(9);
        d += ifdEntry(256, LONG, 1, width);
        d += ifdEntry(257, LONG, 1, height);
        d += ifdEntry(258, SHORT, 1, 8);
        d += ifdEntry(259, SHORT, 1, 1);  // no compression
        d += ifdEntry(262, SHORT, 1, 1);  // black is zero
        d += ifdEntry(273, LONG, 1, stripOffset);
        d += ifdEntry(277, SHORT, 1, 1);
        d += ifdEntry(278, LONG, 1, height);
        d += ifdEntry(279, LONG, 1, pixels);
        return d + le32(next);
    };
    Picture page = testPicture(width, height, 4);
    std::string strip(page.samples.begin(), page.samples.end());
    const uint32_t first = 8 + pixels;
    const uint32_t second = first + 2 + 9 * 12 + 4;
    // The second page's strip lies far beyond the end of the file.
    return tiffBytes(first, strip + directory(8, second) + directory(0x40000000, 0));
}

TEST_P(ProgramOutput, DamagedSecondTiffPageLeavesThePreviousOutput)
{
    const Program &p = GetParam();
    OutputFolder r;
    writeFile(r.in, tiffWithDamagedSecondPage());
    const std::string old = "previous output";
    writeFile(r.out, old);
    RunResult done = runProgram(commandLine(p, r.in, r.out));
    EXPECT_EQ(done.status, p.failure) << done.err;
    EXPECT_NE(done.err, "");
    EXPECT_EQ(readFile(r.out), old);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"out"});
}

// Standard output, a FIFO and /dev/null take the bytes as they come; no
// temporary file is made beside a FIFO.
TEST_P(ProgramOutput, StreamsAndDevicesAreWrittenDirectly)
{
    const Program &p = GetParam();
    const std::string input = asP5(testPicture(256, 256, 5));
    const std::string fresh = resultOf(p, input);
    OutputFolder r;
    writeFile(r.in, input);

    RunResult toStdout = runProgram(commandLine(p, r.in, "-"));
    EXPECT_EQ(toStdout.status, 0) << toStdout.err;
    EXPECT_TRUE(toStdout.out == fresh);

    EXPECT_EQ(runProgram(commandLine(p, r.in, "/dev/null")).status, 0);

    std::string fifo = r.tmp.path("o/out");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = readFile(fifo); });
    RunResult toFifo = runProgram(commandLine(p, r.in, fifo));
    reader.join();
    EXPECT_EQ(toFifo.status, 0) << toFifo.err;
    EXPECT_TRUE(got == fresh);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"out"});
}

// The replaced file keeps its mode; a new one has 0666 less the umask.
TEST_P(ProgramOutput, KeepsTheModeOfTheOutputItReplaces)
{
    const Program &p = GetParam();
    OutputFolder r;
    writeFile(r.in, asP5(testPicture(64, 64, 6)));
    mode_t before = umask(027);
    RunResult created = runProgram(commandLine(p, r.in, r.out));
    umask(before);
    EXPECT_EQ(created.status, 0) << created.err;
    struct stat st;
    ASSERT_EQ(stat(r.out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    for (mode_t mode : {0600, 0604, 0755}) {
        ASSERT_EQ(chmod(r.out.c_str(), mode), 0);
        EXPECT_EQ(runProgram(commandLine(p, r.in, r.out)).status, 0);
        ASSERT_EQ(stat(r.out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramOutput, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<Program> &p) { return std::string(p.param.name); });

// A refused run: eddescreen empties its output (callers may test for an
// empty file), descreen and dehalftone leave it as it was.
struct Refusal {
    const char *name;
    int program;  // index into programs
    std::string input;
    std::vector<std::string> extra;  // after the two file names, in place of the settings
    bool empties;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class RefusedRun : public testing::TestWithParam<Refusal> {};

TEST_P(RefusedRun, LeavesTheDocumentedOutput)
{
    const Refusal &c = GetParam();
    const Program &p = programs[c.program];
    OutputFolder r;
    writeFile(r.in, c.input);
    writeFile(r.out, "previous output");
    ASSERT_EQ(chmod(r.out.c_str(), 0604), 0);
    std::vector<std::string> argv{p.bin, r.in, r.out};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    RunResult done = runProgram(argv);
    EXPECT_EQ(done.status, p.failure) << done.err;
    EXPECT_EQ(readFile(r.out), c.empties ? "" : "previous output");
    struct stat st;
    ASSERT_EQ(stat(r.out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(r.entries(), std::vector<std::string>{"out"});
}

const std::string colour = "P6\n8 8\n255\n" + std::string(8 * 8 * 3, '\x80');
const std::string tiny = pgmFile(4, 4, std::string(16, '\0'));
const std::string narrow = pgmFile(3, 8, std::string(24, '\0'));

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRun,
    testing::Values(Refusal{"EddescreenXsizeZero", 1, std::string(256, '\0'), {"0"}, true},
                    Refusal{"EddescreenYsizeLetters", 1, std::string(256, '\0'), {"16", "abc"}, true},
                    Refusal{"EddescreenColour", 1, colour, {}, true},
                    Refusal{"EddescreenThreeColumns", 1, narrow, {}, true},
                    Refusal{"EddescreenForeignFormat", 1, "GIF89a" + std::string(64, '\0'), {}, true},
                    Refusal{"DescreenTooSmall", 0, tiny, {"1", "6", "1"}, false},
                    Refusal{"DescreenColour", 0, colour, {"1", "6", "1"}, false},
                    Refusal{"DescreenBadType", 0, pgmFile(8, 8, std::string(64, '\0')), {"1", "6", "4"}, false},
                    Refusal{"DehalftoneShortColour", 2, colour.substr(0, colour.size() - 1), {}, false},
                    Refusal{"DehalftoneRawBytes", 2, std::string(256, '\x01'), {}, false}),
    [](const testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

}  // namespace
