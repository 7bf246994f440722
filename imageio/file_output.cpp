#include "file_output.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

// ---- The temporary files not yet committed, removed at exit and on a
// fatal signal ----

// An output open at a time for each thread a program may run (up to 256,
// the most DESCREEN_THREADS allows): dehalftone --output-dir gives each
// file thread a file and its output of its own. An output beyond them is
// not opened. The slots the program never uses stay untouched zero pages.
constexpr int PENDING_SLOTS = 256;

// A slot is free, claimed by a thread writing its path in, or listed;
// only a listed slot's path is whole, and only its owner frees it.
enum PendingState { SLOT_FREE = 0, SLOT_CLAIMED, SLOT_LISTED };

struct PendingFile {
    std::atomic<int> state;
    pid_t owner;  // a forked child exiting must not remove its parent's file
};

// The slots' states are scanned by every commit and at exit; their paths,
// a page each, beside them, so that a scan touches a few pages rather than
// a mebibyte (a small run spent a tenth of its page faults so).
PendingFile pending[PENDING_SLOTS];
char pendingPath[PENDING_SLOTS][PATH_MAX];

// Async-signal-safe: unlink and getpid only.
void removePendingFiles()
{
    pid_t self = getpid();
    for (int i = 0; i < PENDING_SLOTS; i++)
        if (pending[i].state.load() == SLOT_LISTED && pending[i].owner == self) {
            unlink(pendingPath[i]);
            pending[i].state.store(SLOT_FREE);
        }
}

const int removalSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction previousAction[NSIG];

// A temporary file's creation and its registration, and a commit's rename
// and release, each run as one step that the removal handler waits for, on
// whichever thread it strikes: it could otherwise see a file made but not
// yet listed (and leave it behind) or list a file already renamed. Each
// step holds the removal signals back on its own thread, so the handler
// never waits on the thread it interrupted; once the handler has begun
// (dying), no new step starts.
std::atomic<int> stepsUnderWay{0};
std::atomic<bool> dying{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the removal handler may only touch lock-free atomics");

void removeAndDie(int signal)
{
    dying.store(true);
    while (stepsUnderWay.load() != 0) {
        // another thread is between two system calls of one step
    }
    removePendingFiles();
    // The disposition the program had (the default: death by the signal);
    // the signal is blocked in here and strikes once the handler returns.
    sigaction(signal, &previousAction[signal], nullptr);
    raise(signal);
}

// Once a process: the removal at exit, and the handlers for the signals
// that are not ignored (a run under nohup keeps ignoring SIGHUP).
void armRemoval()
{
    static bool armed = false;
    if (armed)
        return;
    armed = true;
    atexit(removePendingFiles);
    for (int s : removalSignals) {
        sigaction(s, nullptr, &previousAction[s]);
        if (previousAction[s].sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = removeAndDie;
        sigemptyset(&action.sa_mask);
        sigaction(s, &action, nullptr);
    }
}

int takePendingSlot(const char *path)
{
    for (int i = 0; i < PENDING_SLOTS; i++) {
        int expected = SLOT_FREE;
        if (pending[i].state.compare_exchange_strong(expected, SLOT_CLAIMED)) {
            strcpy(pendingPath[i], path);
            pending[i].owner = getpid();
            pending[i].state.store(SLOT_LISTED);
            return i;
        }
    }
    return -1;
}

void releasePendingSlot(const char *path)
{
    for (int i = 0; i < PENDING_SLOTS; i++)
        if (pending[i].state.load() == SLOT_LISTED && strcmp(pendingPath[i], path) == 0)
            pending[i].state.store(SLOT_FREE);
}

// One step that the removal handler must see whole (see stepsUnderWay):
// the removal signals are held back on this thread for its length, and a
// signal that arrives meanwhile strikes right after it. `started` is false
// once the handler has begun: the step must then not be taken.
class RemovalStep {
public:
    RemovalStep()
    {
        sigset_t held;
        sigemptyset(&held);
        for (int s : removalSignals)
            sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &before);
        stepsUnderWay.fetch_add(1);
        started = !dying.load();
    }
    ~RemovalStep()
    {
        stepsUnderWay.fetch_sub(1);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    RemovalStep(const RemovalStep &) = delete;
    RemovalStep &operator=(const RemovalStep &) = delete;

    bool started;

private:
    sigset_t before;
};

// ---- Naming the temporary file ----

// Tries at distinct random names before giving up: a clash is already
// unlikely at the first (62^6 names).
constexpr int TEMPORARY_NAME_TRIES = 100;
constexpr int RANDOM_LETTERS = 6;
constexpr const char TEMPORARY_SUFFIX[] = ".tmp";

char *copyOf(const char *text)
{
    size_t length = strlen(text) + 1;
    char *copy = static_cast<char *>(malloc(length));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

// The file a name stands for: a symbolic link is followed to the file it
// names, so that the link stays and its target is replaced. Null for a
// link that leads to no path (one that dangles, or a /proc/self/fd name
// of a memory file).
char *targetOf(const char *name)
{
    struct stat link;
    if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode))
        return realpath(name, nullptr);
    return copyOf(name);
}

void randomLetters(char *letters)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[RANDOM_LETTERS];
    if (getentropy(bytes, sizeof bytes) != 0) {
        // Without entropy, names that still differ between processes and tries.
        static std::atomic<unsigned> counter{0};
        unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u + counter.fetch_add(1) * 40503u;
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(seed >> 24);
            seed = seed * 1103515245u + 12345u;
        }
    }
    for (int i = 0; i < RANDOM_LETTERS; i++)
        letters[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
}

// ".NAME.XXXXXX.tmp" beside target, NAME cut so that the whole fits a
// file name. Null when it does not fit a path.
char *temporaryNameBeside(const char *target)
{
    const char *slash = strrchr(target, '/');
    size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - target) + 1;
    const char *base = target + folderLength;
    size_t extra = 2 + RANDOM_LETTERS + sizeof TEMPORARY_SUFFIX - 1;  // the two dots, letters, suffix
    size_t baseLength = strlen(base);
    if (baseLength > NAME_MAX - extra)
        baseLength = NAME_MAX - extra;
    size_t length = folderLength + baseLength + extra;
    if (length >= PATH_MAX)
        return nullptr;
    char *name = static_cast<char *>(malloc(length + 1));
    if (name == nullptr)
        return nullptr;
    char *p = name;
    memcpy(p, target, folderLength);
    p += folderLength;
    *p++ = '.';
    memcpy(p, base, baseLength);
    p += baseLength;
    *p++ = '.';
    randomLetters(p);
    p += RANDOM_LETTERS;
    memcpy(p, TEMPORARY_SUFFIX, sizeof TEMPORARY_SUFFIX);
    return name;
}

// Creates the temporary file (mode 0666 less the umask, like any new
// file), open for reading and writing. Returns the descriptor and sets
// *path, or -1.
int createTemporaryBeside(const char *target, char **path)
{
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; attempt++) {
        char *name = temporaryNameBeside(target);
        if (name == nullptr)
            return -1;
        int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *path = name;
            return fd;
        }
        free(name);
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// ---- Opening ----

void clear(OutputFile *out)
{
    *out = OutputFile{nullptr, -1, false, nullptr, nullptr};
}

int openDirectly(const char *name, OutputFile *out)
{
    out->stream = fopen(name, "wb");
    if (out->stream == nullptr)
        return OUTPUT_NOT_OPENED;
    out->fd = fileno(out->stream);
    return OUTPUT_DONE;
}

// Whether an existing file may be written, asked as fopen would ask: by
// opening it for writing (nothing is cut or changed).
bool mayWrite(const char *name)
{
    int probe = open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (probe < 0)
        return false;
    close(probe);
    return true;
}

void takeOldOwnerAndMode(int fd, const struct stat &old)
{
    // Changing the owner may clear the set-id bits, so the mode comes last.
    // Either may be refused (another user's file): the defaults then stay.
    if (fchown(fd, old.st_uid, old.st_gid) != 0) {
        // only the process's own user and groups can be given
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) {
        // the file then has the mode of a new one
    }
}

// Whether the path a link resolved to leads to a regular file: a
// /proc/self/fd name of a deleted file resolves to a path that is no
// longer there. The file need not be the one first seen: another writer
// may have just replaced it, and it is replaced again rather than written
// over in place. (A plain name is always replaced, for the same reason.)
bool leadsToRegularFile(const char *path)
{
    struct stat now;
    return stat(path, &now) == 0 && S_ISREG(now.st_mode);
}

int openReplacing(const char *name, const struct stat *old, OutputFile *out)
{
    if (old != nullptr && !mayWrite(name))
        return OUTPUT_NOT_OPENED;
    // A file that no path leads to cannot be replaced, only written over
    // (or, through a dangling link, created) as before.
    out->targetPath = targetOf(name);
    const bool throughLink = out->targetPath != nullptr && strcmp(out->targetPath, name) != 0;
    if (out->targetPath == nullptr || (old != nullptr && throughLink && !leadsToRegularFile(out->targetPath))) {
        free(out->targetPath);
        out->targetPath = nullptr;
        return openDirectly(name, out);
    }
    armRemoval();
    int fd;
    {
        RemovalStep step;
        if (!step.started)
            return OUTPUT_NOT_OPENED;
        fd = createTemporaryBeside(out->targetPath, &out->temporaryPath);
        if (fd < 0)
            return OUTPUT_NOT_OPENED;
        if (takePendingSlot(out->temporaryPath) < 0) {
            close(fd);
            unlink(out->temporaryPath);
            return OUTPUT_NOT_OPENED;
        }
    }
    out->replacing = true;
    out->fd = fd;
    if (old != nullptr)
        takeOldOwnerAndMode(fd, *old);
    out->stream = fdopen(fd, "wb");
    return out->stream != nullptr ? OUTPUT_DONE : OUTPUT_NOT_OPENED;
}

void removeTemporary(OutputFile *out)
{
    if (!out->replacing)
        return;
    unlink(out->temporaryPath);
    releasePendingSlot(out->temporaryPath);
}

void releaseNames(OutputFile *out)
{
    free(out->targetPath);
    free(out->temporaryPath);
    clear(out);
}

// Closes the stream, or the descriptor when no stream was made. Standard
// output is flushed and stays open. Returns whether every byte got out.
bool closeStream(OutputFile *out)
{
    if (out->stream == stdout)
        return fflush(stdout) == 0 && ferror(stdout) == 0;
    if (out->stream == nullptr)
        return out->fd < 0 || close(out->fd) == 0;
    bool flushed = fflush(out->stream) == 0 && ferror(out->stream) == 0;
    return fclose(out->stream) == 0 && flushed;
}

// Writes both parts, going on after short writes and interruptions.
// Returns whether every byte was written.
bool writeBothParts(int fd, const void *header, size_t headerLength, const void *pixels, size_t pixelLength)
{
    iovec parts[2] = {{const_cast<void *>(header), headerLength}, {const_cast<void *>(pixels), pixelLength}};
    iovec *next = parts;
    int left = 2;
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
            return false;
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
    return true;
}

}  // namespace

int openOutputFile(const char *name, OutputFile *out)
{
    clear(out);
    signal(SIGXFSZ, SIG_IGN);
    if (strcmp(name, "-") == 0) {
        out->stream = stdout;
        out->fd = fileno(stdout);
        return OUTPUT_DONE;
    }
    struct stat old;
    int result = OUTPUT_NOT_OPENED;
    if (stat(name, &old) != 0)
        result = errno == ENOENT ? openReplacing(name, nullptr, out) : OUTPUT_NOT_OPENED;
    else if (S_ISREG(old.st_mode))
        result = openReplacing(name, &old, out);
    else if (!S_ISDIR(old.st_mode))
        result = openDirectly(name, out);
    if (result != OUTPUT_DONE)
        discardOutputFile(out);
    return result;
}

int commitOutputFile(OutputFile *out)
{
    bool written = closeStream(out);
    if (!out->replacing) {
        releaseNames(out);
        return written ? OUTPUT_DONE : OUTPUT_NOT_WRITTEN;
    }
    if (written) {
        RemovalStep step;
        written = step.started && rename(out->temporaryPath, out->targetPath) == 0;
        if (written)
            releasePendingSlot(out->temporaryPath);
    }
    if (!written)
        removeTemporary(out);
    releaseNames(out);
    return written ? OUTPUT_DONE : OUTPUT_NOT_WRITTEN;
}

void discardOutputFile(OutputFile *out)
{
    if (out->stream != nullptr || out->fd >= 0)
        closeStream(out);
    removeTemporary(out);
    releaseNames(out);
}

void reserveOutputBytes(OutputFile *out, size_t bytes)
{
    // fallocate, not posix_fallocate: where the file system cannot set the
    // room aside, the C library's stand-in would write the whole file once
    // more. Any failure (a file-size limit, a full disk) is left for the
    // write to meet and report.
    if (out->replacing && bytes > 0 && bytes <= static_cast<size_t>(INT64_MAX) &&
        fallocate(out->fd, 0, 0, static_cast<off_t>(bytes)) != 0) {
        // the write goes ahead without the room set aside
    }
}

bool writeOutputAt(const OutputFile *out, const void *bytes, size_t length, size_t offset)
{
    const char *next = static_cast<const char *>(bytes);
    while (length > 0) {
        if (offset > static_cast<size_t>(INT64_MAX))
            return false;
        ssize_t put = pwrite(out->fd, next, length, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        next += put;
        length -= static_cast<size_t>(put);
        offset += static_cast<size_t>(put);
    }
    return true;
}

int writeWholeFile(const char *name, const void *header, size_t headerLength, const void *pixels,
                   size_t pixelLength)
{
    OutputFile out;
    if (openOutputFile(name, &out) != OUTPUT_DONE)
        return OUTPUT_NOT_OPENED;
    reserveOutputBytes(&out, headerLength + pixelLength);
    // Nothing has gone through the stream, so its descriptor may be
    // written directly, in one call for both parts.
    if (!writeBothParts(out.fd, header, headerLength, pixels, pixelLength)) {
        discardOutputFile(&out);
        return OUTPUT_NOT_WRITTEN;
    }
    return commitOutputFile(&out);
}
