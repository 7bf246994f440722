#include "file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// Writes both parts, going on after short writes and interruptions.
// Returns the number of bytes written: less than the whole on a failure.
size_t writeBothParts(int fd, const void *header, size_t headerLength, const void *pixels, size_t pixelLength)
{
    iovec parts[2] = {{const_cast<void *>(header), headerLength}, {const_cast<void *>(pixels), pixelLength}};
    iovec *next = parts;
    int left = 2;
    size_t written = 0;
    while (left > 0) {
        if (next->iov_len == 0) {
            next++;
            left--;
            continue;
        }
        ssize_t put = writev(fd, next, left);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<size_t>(put);
        for (size_t taken = static_cast<size_t>(put); taken > 0;) {
            size_t step = taken < next->iov_len ? taken : next->iov_len;
            next->iov_base = static_cast<char *>(next->iov_base) + step;
            next->iov_len -= step;
            taken -= step;
            if (next->iov_len == 0) {
                next++;
                left--;
            }
        }
    }
    return written;
}

}  // namespace

int writeWholeFile(const char *name, const void *header, size_t headerLength, const void *pixels,
                   size_t pixelLength)
{
    // No O_TRUNC: a regular file is cut to its new length below, after it
    // has been written over; anything else is not cut by O_TRUNC either.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return WHOLE_FILE_NOT_OPENED;
    struct stat file;
    bool regular = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
    size_t written = writeBothParts(fd, header, headerLength, pixels, pixelLength);
    bool complete = written == headerLength + pixelLength;
    // What was there before and lies past the new end goes.
    bool cut = !regular || static_cast<uintmax_t>(file.st_size) <= written ||
               ftruncate(fd, static_cast<off_t>(written)) == 0;
    bool closed = close(fd) == 0;
    return complete && cut && closed ? WHOLE_FILE_WRITTEN : WHOLE_FILE_NOT_WRITTEN;
}
