// The output layer: a named regular output is replaced whole or not at
// all, whatever was there before and however the writing process stops;
// anything else is written as fopen(name, "wb") would.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_output.h"
#include "test_support.h"

namespace {

const std::string header = "P5\n40 30\n255\n";
const std::string pixels(40 * 30, 'p');

// The names in the folder, sorted: what a write leaves beside its target.
std::vector<std::string> folderEntries(const TempDir &tmp)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(tmp.dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int writeOut(const std::string &name)
{
    return writeWholeFile(name.c_str(), header.data(), header.size(), pixels.data(), pixels.size());
}

// What a file already holds before the output is written over it.
struct Before {
    const char *name;
    std::string bytes;  // empty: there is no file
};

void PrintTo(const Before &b, std::ostream *os) { *os << b.name; }

class WholeFileOver : public testing::TestWithParam<Before> {};

TEST_P(WholeFileOver, LeavesExactlyTheNewBytes)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    if (!GetParam().bytes.empty())
        writeFile(name, GetParam().bytes);
    EXPECT_EQ(writeOut(name), OUTPUT_DONE);
    EXPECT_TRUE(readFile(name) == header + pixels);
    EXPECT_EQ(folderEntries(tmp), std::vector<std::string>{"out"});
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeFileOver,
                         testing::Values(Before{"NoFile", ""}, Before{"LongerFile", std::string(5000, 'o')},
                                         Before{"ShorterFile", "old"},
                                         Before{"SameLength", std::string(header.size() + pixels.size(), 'o')}),
                         [](const testing::TestParamInfo<Before> &p) { return std::string(p.param.name); });

TEST(WholeFile, NewFileHasTheModeFopenGives)
{
    TempDir tmp;
    ASSERT_EQ(writeOut(tmp.path("out")), OUTPUT_DONE);
    FILE *f = fopen(tmp.path("by-fopen").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat ours, theirs;
    ASSERT_EQ(stat(tmp.path("out").c_str(), &ours), 0);
    ASSERT_EQ(stat(tmp.path("by-fopen").c_str(), &theirs), 0);
    EXPECT_EQ(ours.st_mode, theirs.st_mode);
}

TEST(WholeFile, OutputsThatCannotTakeIt)
{
    ASSERT_TRUE(fileExists("/dev/full"));  // a missing device fails rather than hides the case
    TempDir tmp;
    EXPECT_EQ(writeOut(tmp.path("no/such/out")), OUTPUT_NOT_OPENED);
    EXPECT_EQ(writeOut(tmp.dir.string()), OUTPUT_NOT_OPENED);  // a folder
    EXPECT_EQ(writeOut("/dev/full"), OUTPUT_NOT_WRITTEN);
    EXPECT_EQ(writeOut("/dev/null"), OUTPUT_DONE);
}

// A file-size limit makes the write fail (SIGXFSZ is ignored by the
// layer itself, not by the child here), and the previous file stays whole.
TEST(WholeFile, WriteCutShortLeavesThePreviousFile)
{
    const rlim_t limit = 700;
    TempDir tmp;
    std::string name = tmp.path("out");
    const std::string old(5000, 'o');
    writeFile(name, old);
    pid_t child = fork();
    if (child == 0) {
        rlimit cap{limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
        _exit(writeOut(name));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), OUTPUT_NOT_WRITTEN);
    EXPECT_TRUE(readFile(name) == old);
    EXPECT_EQ(folderEntries(tmp), std::vector<std::string>{"out"});
}

TEST(WholeFile, KeepsTheModeOfTheFileItReplaces)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    for (mode_t mode : {0600, 0640, 0755, 0604}) {
        writeFile(name, "old");
        ASSERT_EQ(chmod(name.c_str(), mode), 0);
        ASSERT_EQ(writeOut(name), OUTPUT_DONE);
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_TRUE(readFile(name) == header + pixels);
    }
}

// A symbolic link stays a link; the file it names is replaced.
TEST(WholeFile, FollowsASymbolicLink)
{
    TempDir tmp;
    std::filesystem::create_directory(tmp.dir / "elsewhere");
    std::string target = tmp.path("elsewhere/real");
    writeFile(target, "old");
    std::filesystem::create_symlink(target, tmp.dir / "link");
    ASSERT_EQ(writeOut(tmp.path("link")), OUTPUT_DONE);
    EXPECT_TRUE(std::filesystem::is_symlink(tmp.dir / "link"));
    EXPECT_TRUE(readFile(target) == header + pixels);
    EXPECT_EQ(folderEntries(tmp), (std::vector<std::string>{"elsewhere", "link"}));
}

// A FIFO is written as it is, as fopen would: no temporary file beside it.
TEST(WholeFile, WritesAFifoDirectly)
{
    TempDir tmp;
    std::string fifo = tmp.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = readFile(fifo); });
    EXPECT_EQ(writeOut(fifo), OUTPUT_DONE);
    reader.join();
    EXPECT_TRUE(got == header + pixels);
    EXPECT_EQ(folderEntries(tmp), std::vector<std::string>{"fifo"});
}

// What becomes of the previous file and of the temporary one when a
// process stops before it commits its output, in each way it can stop.
struct Interruption {
    const char *name;
    void (*stop)();        // called in the child after part of the output is written
    bool killedBySignal;   // the child dies of the signal it raised
    bool strayTemporary;   // a temporary file may stay (SIGKILL only)
};

void PrintTo(const Interruption &c, std::ostream *os) { *os << c.name; }

class StoppedBeforeCommit : public testing::TestWithParam<Interruption> {};

// In a child: opens name (with SIGHUP ignored first when asked), writes
// "new" through the stream and hands the output to finish, whose result
// is the child's exit status. Returns the child's wait status.
template <typename Finish>
int writtenInChild(const std::string &name, bool ignoreHangup, Finish finish)
{
    pid_t child = fork();
    if (child == 0) {
        if (ignoreHangup)
            signal(SIGHUP, SIG_IGN);
        OutputFile out;
        if (openOutputFile(name.c_str(), &out) != OUTPUT_DONE)
            _exit(100);
        fputs("new", out.stream);
        fflush(out.stream);
        _exit(finish(&out));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

TEST_P(StoppedBeforeCommit, LeavesThePreviousFile)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    writeFile(name, "old bytes");
    int status = writtenInChild(name, false, [](OutputFile *) {
        GetParam().stop();
        return 101;
    });
    if (GetParam().killedBySignal)
        EXPECT_TRUE(WIFSIGNALED(status)) << status;
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(readFile(name), "old bytes");
    std::vector<std::string> entries = folderEntries(tmp);
    if (GetParam().strayTemporary) {
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(std::regex_match(entries[0], std::regex("\\.out\\.[A-Za-z0-9]{6}\\.tmp"))) << entries[0];
    } else {
        EXPECT_EQ(entries, std::vector<std::string>{"out"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedBeforeCommit,
    testing::Values(Interruption{"Exit", [] { exit(7); }, false, false},
                    Interruption{"Sigint", [] { raise(SIGINT); }, true, false},
                    Interruption{"Sigterm", [] { raise(SIGTERM); }, true, false},
                    Interruption{"Sighup", [] { raise(SIGHUP); }, true, false},
                    Interruption{"Sigkill", [] { raise(SIGKILL); }, true, true}),
    [](const testing::TestParamInfo<Interruption> &p) { return std::string(p.param.name); });

// A signal that was ignored when the output was opened stays ignored (a
// run under nohup): the output is finished and put in place.
TEST(OutputFile, AnIgnoredSignalStaysIgnored)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    writeFile(name, "old");
    int status = writtenInChild(name, true, [](OutputFile *out) {
        raise(SIGHUP);
        return commitOutputFile(out);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == OUTPUT_DONE) << status;
    EXPECT_EQ(readFile(name), "new");
}

TEST(OutputFile, DiscardLeavesThePreviousFile)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    writeFile(name, "old");
    OutputFile out;
    ASSERT_EQ(openOutputFile(name.c_str(), &out), OUTPUT_DONE);
    fputs("new", out.stream);
    discardOutputFile(&out);
    EXPECT_EQ(readFile(name), "old");
    EXPECT_EQ(folderEntries(tmp), std::vector<std::string>{"out"});
}

// As many outputs open at once as a program may run threads (256), each
// to a file of its own, as dehalftone --output-dir opens one a file
// thread: every one opens and is committed.
TEST(OutputFile, OneOpenOutputForEachThreadAProgramMayRun)
{
    TempDir tmp;
    constexpr int outputs = 256;
    std::vector<OutputFile> open(outputs);
    for (int i = 0; i < outputs; i++)
        ASSERT_EQ(openOutputFile(tmp.path("out" + std::to_string(i)).c_str(), &open[i]), OUTPUT_DONE) << i;
    for (int i = 0; i < outputs; i++) {
        fputs("new", open[i].stream);
        ASSERT_EQ(commitOutputFile(&open[i]), OUTPUT_DONE) << i;
    }
    for (int i = 0; i < outputs; i++)
        EXPECT_EQ(readFile(tmp.path("out" + std::to_string(i))), "new") << i;
}

// Whoever renames last wins, and what is left is one writer's whole file.
// Several rounds, so that a writer often finds the target replaced by
// another between its look at the file and its own temporary file (it must
// still replace it, not write over it in place) and several threads claim
// the list of pending files at once.
TEST(OutputFile, ConcurrentWritersLeaveOneWholeResult)
{
    TempDir tmp;
    std::string name = tmp.path("out");
    constexpr int writers = 8;
    constexpr int rounds = 10;
    std::vector<std::string> contents;
    for (int i = 0; i < writers; i++)
        contents.push_back(std::string(200000 + i * 1000, static_cast<char>('a' + i)));
    for (int round = 0; round < rounds; round++) {
        std::vector<std::thread> threads;
        std::vector<int> results(writers, -1);
        for (int i = 0; i < writers; i++)
            threads.emplace_back([&, i] {
                results[i] = writeWholeFile(name.c_str(), nullptr, 0, contents[i].data(), contents[i].size());
            });
        for (std::thread &t : threads)
            t.join();
        for (int r : results)
            EXPECT_EQ(r, OUTPUT_DONE) << "round " << round;
        std::string left = readFile(name);
        EXPECT_EQ(std::count(contents.begin(), contents.end(), left), 1) << "round " << round;
        EXPECT_EQ(folderEntries(tmp), std::vector<std::string>{"out"}) << "round " << round;
    }
}

// The temporary name is cut so that it fits a file name however long the
// target's is.
TEST(OutputFile, TargetWithTheLongestName)
{
    TempDir tmp;
    std::string name = tmp.path(std::string(NAME_MAX, 'n'));
    writeFile(name, "old");
    ASSERT_EQ(writeOut(name), OUTPUT_DONE);
    EXPECT_TRUE(readFile(name) == header + pixels);
}

}  // namespace
