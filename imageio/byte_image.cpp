#include "byte_image.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "parallel.h"

namespace {

// The huge page of x86-64 and arm64 (with 4 KiB pages). Memory aligned to
// it and advised as huge-page memory is faulted in 2 MiB at a time instead
// of 4 KiB, so a 16 MiB image takes 8 faults instead of 4096.
constexpr size_t HUGE_PAGE_BYTES = size_t{2} << 20;

// The cache line of the x86-64 processors the programs run on; where a
// buffer starts within one is what the kernel's copies are sensitive to.
constexpr size_t CACHE_LINE_BYTES = 64;

// Half the physical memory; SIZE_MAX when it cannot be told. The read path
// asks for a buffer of the image's size and refuses the run with its own
// message when that is not granted; a mapping of an image up to this size
// stands for a buffer the system would have granted, so beyond it the read
// path is left to give its answer.
size_t mappableBytes()
{
    size_t bytes = physicalMemoryBytes();
    return bytes == SIZE_MAX ? SIZE_MAX : bytes / 2;
}

// The message a failed read of the mapped input gives, made while the
// mapping is set up, since the signal handler may only write it out.
char mappedReadMessage[512];
size_t mappedReadMessageLength = 0;

// A page of the mapping that cannot be read (the file was cut shorter by
// another program, or the disk failed) raises SIGBUS at the first access:
// the run ends as a failed read ends it, with the read path's message and
// status, instead of being killed by the signal.
void endMappedRead(int)
{
    ssize_t written = write(STDERR_FILENO, mappedReadMessage, mappedReadMessageLength);
    (void)written;
    _exit(1);
}

void reportMappedReadFailures(const char *name)
{
    int length = snprintf(mappedReadMessage, sizeof mappedReadMessage, "Error reading file '%s'.\n", name);
    if (length < 0)
        length = 0;
    mappedReadMessageLength = static_cast<size_t>(length) < sizeof mappedReadMessage
                                  ? static_cast<size_t>(length)
                                  : sizeof mappedReadMessage - 1;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = endMappedRead;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

ByteImage heapByteImage(unsigned char *pixels)
{
    return ByteImage{pixels, IMAGE_HEAP, pixels, 0};
}

void releaseByteImage(ByteImage *image)
{
    if (image->memory == IMAGE_HEAP)
        free(image->start);
    else
        munmap(image->start, image->mappingLength);
    *image = ByteImage{};
}

bool mapStoredPixels(ImageInput *in, int rows, int columns, ByteImage *image)
{
    struct stat file;
    size_t bytes = 0;
    int fd = -1;
    off_t offset = 0;
    // The pixels are the first bytes not yet handed out.
    if (rows <= 0 || columns <= 0 || !imageInputUnreadOffset(in, &fd, &offset) ||
        __builtin_mul_overflow(static_cast<size_t>(rows), static_cast<size_t>(columns), &bytes) ||
        bytes > mappableBytes())
        return false;
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode))
        return false;
    if (offset < 0 || static_cast<uintmax_t>(file.st_size) < static_cast<uintmax_t>(offset) ||
        static_cast<uintmax_t>(file.st_size - offset) < bytes)
        return false;

    // A mapping starts on a page boundary: the pixels lie `lead` bytes in.
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0)
        return false;
    off_t start = offset - offset % pageSize;
    size_t lead = static_cast<size_t>(offset - start);
    size_t length = lead + bytes;
    // MAP_POPULATE maps every page now, in one pass, instead of one fault
    // at a time while the engine reads.
    void *mapping = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
    if (mapping == MAP_FAILED)
        return false;
    reportMappedReadFailures(imageInputName(in));
    *image = ByteImage{static_cast<unsigned char *>(mapping) + lead, IMAGE_FILE_MAPPING, mapping, length};
    return true;
}

bool allocateZeroedImage(size_t bytes, ByteImage *image)
{
    *image = ByteImage{};
    if (bytes == 0)
        return false;
    void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    // Only advice; huge pages need 2 MiB-aligned stretches of the mapping,
    // which a large one has.
    if (bytes >= HUGE_PAGE_BYTES)
        madvise(mapping, bytes, MADV_HUGEPAGE);
    *image = ByteImage{static_cast<unsigned char *>(mapping), IMAGE_ZEROED_MAPPING, mapping, bytes};
    return true;
}

bool allocateFilledImage(size_t bytes, size_t fileOffset, ByteImage *image)
{
    *image = ByteImage{};
    size_t lead = fileOffset % CACHE_LINE_BYTES;
    size_t needed = 0;
    if (__builtin_add_overflow(bytes, lead, &needed))
        return false;
    // aligned_alloc takes whole multiples of the alignment.
    size_t alignment = needed < HUGE_PAGE_BYTES ? CACHE_LINE_BYTES : HUGE_PAGE_BYTES;
    size_t rounded = 0;
    if (__builtin_add_overflow(needed, alignment - 1, &rounded))
        return false;
    rounded -= rounded % alignment;
    void *block = aligned_alloc(alignment, rounded);
    // Only advice: without huge pages the memory is ordinary memory.
    if (block != nullptr && alignment == HUGE_PAGE_BYTES)
        madvise(block, rounded, MADV_HUGEPAGE);
    if (block == nullptr)
        return false;
    *image = ByteImage{static_cast<unsigned char *>(block) + lead, IMAGE_HEAP, block, 0};
    return true;
}
