// The whole-file writer: the file it leaves must be the one that
// fopen(name, "wb") and fwrite leave, whatever was there before, also
// when the write fails part way.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "file_output.h"
#include "test_support.h"

namespace {

const std::string header = "P5\n40 30\n255\n";
const std::string pixels(40 * 30, 'p');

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
    EXPECT_EQ(writeOut(name), WHOLE_FILE_WRITTEN);
    EXPECT_TRUE(readFile(name) == header + pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeFileOver,
                         testing::Values(Before{"NoFile", ""}, Before{"LongerFile", std::string(5000, 'o')},
                                         Before{"ShorterFile", "old"},
                                         Before{"SameLength", std::string(header.size() + pixels.size(), 'o')}),
                         [](const testing::TestParamInfo<Before> &p) { return std::string(p.param.name); });

TEST(WholeFile, NewFileHasTheModeFopenGives)
{
    TempDir tmp;
    ASSERT_EQ(writeOut(tmp.path("out")), WHOLE_FILE_WRITTEN);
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
    EXPECT_EQ(writeOut(tmp.path("no/such/out")), WHOLE_FILE_NOT_OPENED);
    EXPECT_EQ(writeOut(tmp.dir.string()), WHOLE_FILE_NOT_OPENED);  // a folder
    EXPECT_EQ(writeOut("/dev/full"), WHOLE_FILE_NOT_WRITTEN);
    EXPECT_EQ(writeOut("/dev/null"), WHOLE_FILE_WRITTEN);
}

// Runs write in a child whose files may grow to no more than limit bytes
// (writes beyond fail with EFBIG), and returns its exit status.
template <typename Write>
int underFileSizeLimit(rlim_t limit, Write write)
{
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit cap{limit, limit};
        setrlimit(RLIMIT_FSIZE, &cap);
        _exit(write());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A write cut short leaves what a truncated file written by stdio holds:
// the bytes written so far and nothing of what was there before.
TEST(WholeFile, WriteCutShortLeavesWhatStdioLeaves)
{
    const rlim_t limit = 700;
    TempDir tmp;
    std::string ours = tmp.path("ours");
    std::string theirs = tmp.path("theirs");
    writeFile(ours, std::string(5000, 'o'));
    writeFile(theirs, std::string(5000, 'o'));
    int status = underFileSizeLimit(limit, [&] { return writeOut(ours); });
    EXPECT_EQ(status, WHOLE_FILE_NOT_WRITTEN);
    underFileSizeLimit(limit, [&] {
        FILE *f = fopen(theirs.c_str(), "wb");
        fputs(header.c_str(), f);
        fwrite(pixels.data(), 1, pixels.size(), f);
        return fclose(f) == 0 ? 0 : 1;
    });
    EXPECT_EQ(readFile(theirs).size(), limit);
    EXPECT_TRUE(readFile(ours) == readFile(theirs));
}

}  // namespace
