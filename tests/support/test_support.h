// Small helpers shared by the tests: running a built program, temporary
// folders and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;        // exit status 0..255, or 128 + signal number when killed
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
    bool timedOut = false;  // killed after runTimeLimitSeconds
};

// A run still going after this long is taken to hang and is killed, so
// that a fault that makes a program loop fails its test instead of
// stopping the whole suite. Far above any run the tests make, even in the
// sanitizer build: it guards against hangs and measures nothing.
constexpr int runTimeLimitSeconds = 120;

// Runs argv[0] with the given arguments (no shell), standard input from
// /dev/null, and collects both output streams and the exit status. With
// stdoutPath, standard output goes to that file instead (out stays empty);
// with stdinPath, standard input comes from that file (or FIFO).
// Throws std::runtime_error when the program cannot be started or waited for.
RunResult runProgram(const std::vector<std::string> &argv, const std::string &stdoutPath = "",
                     const std::string &stdinPath = "");

// The arguments as exec and posix_spawn take them, ending in null; the
// strings stay owned by argv.
std::vector<char *> argvPointers(const std::vector<std::string> &argv);

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes out of scope.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const;
    // text with every "@" replaced by the folder, for arguments and
    // expected messages that name files in it.
    std::string expand(const std::string &text) const;
    // Runs program with args, each expanded as above.
    RunResult run(const std::string &program, const std::vector<std::string> &args) const;
    std::filesystem::path dir;
};

void writeFile(const std::string &path, const std::string &bytes);
std::string readFile(const std::string &path);
bool fileExists(const std::string &path);

// A binary PGM: "P5\n<w> <h>\n<maxval>\n" followed by the samples.
std::string pgmFile(int width, int height, const std::string &samples, int maxval = 255);

// Path of a file in samples/, the halftones shipped in the repository.
std::string samplePath(const std::string &relative);

// 64-bit FNV-1a of the bytes: a whole output compared with a figure that
// an independent implementation computed.
uint64_t fnv1a64(const void *data, size_t size);

// A regular expression (POSIX extended, as death tests use) that matches
// exactly the given text and nothing around it.
std::string exactly(const std::string &text);
