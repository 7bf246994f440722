// What the fuzz targets share: checks that stop the run, a reader that
// turns the fuzzer's bytes into choices, files held in memory that the code
// under test opens by name, and a way to run code that may call exit().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Every target defines this, as libFuzzer calls it: one input, returns 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

// A failed check prints what failed and aborts, so that libFuzzer keeps the
// input as a crash and the replay test fails.
[[noreturn]] void fuzzCheckFailed(const char *condition, const char *file, int line);
#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : fuzzCheckFailed(#condition, __FILE__, __LINE__))

// Takes choices from the front of the input. Once the input is used up
// every choice is 0, so any input, even an empty one, is a valid run.
struct FuzzReader {
    const std::uint8_t *data;
    std::size_t size;

    std::uint8_t byte();
    // A value from 0 to limit - 1 (limit at least 1), from one or two bytes.
    unsigned below(unsigned limit);
    // The next count bytes (fewer when the input ends first).
    std::string bytes(std::size_t count);
    // Everything not taken yet.
    std::string rest();
};

// A file that lives in memory (memfd) and is reached by a path, so that
// code which opens files by name can be run without touching the disk.
// Made once per target and reused for every input; never removed.
struct MemoryFile {
    int fd;
    std::string path;  // "/proc/self/fd/N"

    explicit MemoryFile(const char *name);
    void set(const std::string &bytes);  // replaces the whole contents
    std::string contents() const;
};

// Runs body. Code under test that calls exit() (linked with
// -Wl,--wrap=exit, see fuzz/CMakeLists.txt) comes back here instead of
// ending the process: *status then holds the exit status and the result is
// true. The code is expected to have closed its files and released or
// handed over its memory before exit, as the programs do; nothing between
// the exit and body's caller is unwound.
bool runTrappingExit(const std::function<void()> &body, int *status);
