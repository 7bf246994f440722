/*
 * Starts programs as child processes, captures what they write and turns their end into a single
 * status number, with file, folder and text helpers around that. A run goes from TempDir::run,
 * which fills in folder names, to runProgram, which spawns the child with its streams redirected
 * to files, waits under a time limit and reads the files back. The capture files live in a scratch
 * TempDir local to runProgram, so they must be read before it returns. Setup failures are thrown
 * as std::runtime_error, while a child that fails or hangs is reported in the RunResult.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace fs = std::filesystem;

namespace {

// In the sanitizer build an impossible allocation comes back as null, as
// in a normal build, but the sanitizer announces it on standard error
// first. Those lines are dropped so that the program's own messages can
// be compared whole in both builds.
std::string withoutSanitizerAllocationWarnings(const std::string &err)
{
    static const std::regex warning("==[0-9]+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n");
    return std::regex_replace(err, warning, "");
}

// Polls the child until it ends; past the time limit it is killed and
// reaped. Returns the wait status.
int waitWithTimeLimit(pid_t pid, bool *timedOut)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(runTimeLimitSeconds);
    for (;;) {
        int wstatus = 0;
        // Polling uses WNOHANG until the limit passes; after the kill the call blocks, so the
        // child is reaped and no zombie stays behind.
        pid_t done = waitpid(pid, &wstatus, *timedOut ? 0 : WNOHANG);
        if (done == pid)
            return wstatus;
        // An interrupted wait (EINTR) matches no branch and simply goes round the loop again.
        if (done < 0 && errno != EINTR)
            throw std::runtime_error("cannot wait for a test program");
        if (done == 0 && clock::now() >= deadline) {
            // The child has not been reaped yet, so its pid cannot have passed to another process.
            kill(pid, SIGKILL);
            *timedOut = true;
        } else if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

}  // namespace

std::vector<char *> argvPointers(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    // The pointers go stale once argv is changed or destroyed, so it must outlive the returned
    // vector.
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    return args;
}

RunResult runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath,
                     const std::string &stdinPath)
{
    // Captured streams go to files rather than pipes, so a child with much output cannot stall on
    // a full pipe while the parent only waits.
    TempDir scratch;
    std::string outPath = stdoutPath.empty() ? scratch.path("stdout") : stdoutPath;
    std::string errPath = scratch.path("stderr");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinPath.empty() ? "/dev/null" : stdinPath.c_str(),
                                     O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    std::vector<char *> args = argvPointers(argv);
    pid_t pid = 0;
    // posix_spawn does not search PATH and returns the error number instead of setting errno.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);

    RunResult result;
    int wstatus = waitWithTimeLimit(pid, &result.timedOut);
    // A child killed at the time limit ends by SIGKILL, signal 9, and so gets status 128 + 9 =
    // 137.
    if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    if (stdoutPath.empty())
        result.out = readFile(outPath);
    result.err = withoutSanitizerAllocationWarnings(readFile(errPath));
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "descreen-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    dir = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Gives the owner full access again, since a folder left read-only could not be emptied.
    // Errors are ignored because a destructor must not throw.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir, ignored);
}

std::string TempDir::expand(const std::string &text) const
{
    std::string out;
    for (char ch : text)
        out += ch == '@' ? dir.string() : std::string(1, ch);
    return out;
}

RunResult TempDir::run(const std::string &program, const std::vector<std::string> &args) const
{
    std::vector<std::string> argv{program};
    for (const std::string &a : args)
        argv.push_back(expand(a));
    return runProgram(argv);
}

std::string TempDir::path(const std::string &name) const
{
    return (dir / name).string();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // For an empty file this sets the fail bit on s, but s.str() still gives the empty string.
    s << f.rdbuf();
    return s.str();
}

bool fileExists(const std::string &path)
{
    std::error_code ignored;
    return fs::exists(path, ignored);
}

std::string pgmFile(int width, int height, const std::string &samples, int maxval)
{
    // The length of samples is not checked against width and height.
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
           std::to_string(maxval) + "\n" + samples;
}

std::string samplePath(const std::string &relative)
{
    return std::string(DESCREEN_SAMPLES_DIR) + "/" + relative;
}

std::string exactly(const std::string &text)
{
    std::string pattern = "^";
    for (char c : text) {
        // Special characters get a backslash first, so "a.b" becomes "^a\.b$" and the dot matches
        // only a dot.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

uint64_t fnv1a64(const void *data, size_t size)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; i++) {
        // The xor comes before the multiplication, which wraps modulo 2^64; with size 0 the
        // starting value is returned unchanged.
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}
