/*
 * Hands out the fuzzer's bytes as choices, keeps files in memory behind a path, and turns an
 * exit() in the code under test into a return value. A reader's calls all advance one cursor, so
 * their order decides which byte feeds which choice. The trap rests on one shared pointer, which
 * runTrappingExit sets around the body and __wrap_exit jumps through.
 */
#include "fuzz_support.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

void fuzzCheckFailed(const char *condition, const char *file, int line)
{
    fprintf(stderr, "fuzz check failed: %s at %s:%d\n", condition, file, line);
    abort();
}

std::uint8_t FuzzReader::byte()
{
    if (size == 0)
        return 0;
    size--;
    return *data++;
}

unsigned FuzzReader::below(unsigned limit)
{
    unsigned value = byte();
    // The first byte becomes the high half: bytes 1 and 2 with limit 1000 give 258.
    if (limit > 256)
        value = value << 8 | byte();
    return value % limit;
}

std::string FuzzReader::bytes(std::size_t count)
{
    if (count > size)
        count = size;
    std::string s(reinterpret_cast<const char *>(data), count);
    data += count;
    size -= count;
    return s;
}

std::string FuzzReader::rest()
{
    return bytes(size);
}

MemoryFile::MemoryFile(const char *name) : fd(memfd_create(name, 0))
{
    if (fd < 0)
        throw std::runtime_error("memfd_create failed");
    path = "/proc/self/fd/" + std::to_string(fd);
}

void MemoryFile::set(const std::string &bytes)
{
    // Without the truncation, shorter contents would keep the tail of the longer ones before them.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot fill a memory file");
}

std::string MemoryFile::contents() const
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw std::runtime_error("cannot stat a memory file");
    std::string s(static_cast<std::size_t>(st.st_size), '\0');
    if (pread(fd, s.data(), s.size(), 0) != static_cast<ssize_t>(s.size()))
        throw std::runtime_error("cannot read a memory file");
    return s;
}

// ---- exit() trapped while a body runs ----

namespace {

// Null means no trap is set. There is one slot, so a nested run would leave the outer one without
// its trap.
std::jmp_buf *trapTarget = nullptr;
int trappedStatus = 0;

}  // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every call to exit() from the objects linked with -Wl,--wrap=exit lands
// here; outside runTrappingExit (libFuzzer's own exit at the end of a run,
// for example) it is the ordinary exit.
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (trapTarget == nullptr)
        __real_exit(status);
    // Kept beside the jump because longjmp turns a value of 0 into 1, which would hide exit(0).
    trappedStatus = status;
    std::longjmp(*trapTarget, 1);
}

bool runTrappingExit(const std::function<void()> &body, int *status)
{
    std::jmp_buf target;
    if (setjmp(target) != 0) {
        // The jump buffer dies with this frame, so a later exit() must not find it.
        trapTarget = nullptr;
        *status = trappedStatus;
        return true;
    }
    trapTarget = &target;
    body();
    trapTarget = nullptr;
    return false;
}
