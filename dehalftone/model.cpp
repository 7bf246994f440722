#include "model.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <vector>

namespace {

// A cursor over the file's bytes that refuses to run past the end.
struct Reader {
    const unsigned char *p;
    size_t left;
    bool ok = true;

    const unsigned char *take(size_t n)
    {
        if (!ok || n > left) {
            ok = false;
            return nullptr;
        }
        const unsigned char *q = p;
        p += n;
        left -= n;
        return q;
    }
    uint64_t unsignedNumber(int bytes)
    {
        const unsigned char *q = take(static_cast<size_t>(bytes));
        uint64_t v = 0;
        for (int i = bytes - 1; q != nullptr && i >= 0; --i)
            v = (v << 8) | q[i];
        return v;
    }
    uint32_t u32() { return static_cast<uint32_t>(unsignedNumber(4)); }
    double f64()
    {
        uint64_t bits = unsignedNumber(8);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    float f32()
    {
        uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

bool ascendingFinite(const double *edges, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(edges[i]) || (i > 0 && edges[i] < edges[i - 1]))
            return false;
    return true;
}

std::string readHeader(Reader &in, Model *m, uint32_t *entries)
{
    const unsigned char *magic = in.take(sizeof MODEL_MAGIC);
    if (magic == nullptr || std::memcmp(magic, MODEL_MAGIC, sizeof MODEL_MAGIC) != 0)
        return "not a dehalftone model (bad magic)";
    uint32_t version = in.u32();
    if (in.ok && version != MODEL_VERSION)
        return "model version " + std::to_string(version) + ", this program reads version " +
               std::to_string(MODEL_VERSION);
    uint32_t kind = in.u32();
    uint32_t phases = in.u32();
    *entries = in.u32();
    uint32_t radius = in.u32();
    if (!in.ok)
        return "truncated";
    if (kind < 1 || kind > 3)
        return "unknown halftone kind " + std::to_string(kind);
    if (phases != (kind == 1 ? 1u : 64u))
        return "bad phase count " + std::to_string(phases);
    if (*entries > phases * static_cast<uint32_t>(CODES))
        return "table of " + std::to_string(*entries) + " entries is larger than its key space";
    if (radius > MAX_FALLBACK_RADIUS)
        return "fallback radius " + std::to_string(radius) + " is out of range";
    m->kind = static_cast<int>(kind);
    m->phases = static_cast<int>(phases);
    m->fallbackTaps.assign(2 * radius + 1, 0);
    int64_t sum = 0;
    for (int32_t &t : m->fallbackTaps) {
        t = static_cast<int32_t>(in.u32());
        // A negative tap counts against the sum, which then cannot be 4096
        // with taps that are all small enough.
        sum += t < 0 ? -static_cast<int64_t>(FALLBACK_SUM) - 1 : t;
    }
    for (double &e : m->strengthEdges)
        e = in.f64();
    for (double &e : m->coherenceEdges)
        e = in.f64();
    for (double &e : m->levelEdges)
        e = in.f64();
    uint32_t classes = in.u32();
    uint32_t taps = in.u32();
    if (!in.ok)
        return "truncated";
    if (classes != CLASS_COUNT || taps != TAP_COUNT)
        return "filter bank of " + std::to_string(classes) + " x " + std::to_string(taps) +
               ", expected " + std::to_string(CLASS_COUNT) + " x " + std::to_string(TAP_COUNT);
    m->fallbackSum = sum;
    return "";
}

// Checks of the header's numbers that only matter once the checksum has
// shown that the file is the one that was written.
std::string checkHeader(const Model *m)
{
    if (m->fallbackSum != FALLBACK_SUM)
        return "fallback taps do not add up to " + std::to_string(FALLBACK_SUM);
    if (!ascendingFinite(m->strengthEdges, 2) || !ascendingFinite(m->coherenceEdges, 2) ||
        !ascendingFinite(m->levelEdges, 3))
        return "class edges are not ascending finite numbers";
    return "";
}

// The bytes after the header: keys, values, weights and the checksum.
size_t bodyBytes(uint32_t entries)
{
    return static_cast<size_t>(entries) * (4 + 16 * 2) + static_cast<size_t>(CLASS_COUNT) * TAP_COUNT * 4 + 8;
}

// Every size is known once the header is read: the rest must fit exactly.
std::string checkLength(const Reader &in, uint32_t entries)
{
    size_t body = bodyBytes(entries);
    if (in.left < body)
        return "truncated";
    if (in.left > body)
        return "longer than its header says";
    return "";
}

constexpr uint64_t FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t FNV_PRIME = 0x100000001b3ull;

uint64_t fnvStep(uint64_t h, unsigned byte)
{
    return (h ^ byte) * FNV_PRIME;
}

// FNV-1a carried on over n bytes, fed from 8-byte loads in the bytes' own
// order: the same value as byte by byte, with an eighth of the loads.
uint64_t fnvOver(uint64_t h, const unsigned char *p, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        for (int b = 0; b < 8; ++b)
            h = fnvStep(h, static_cast<unsigned>((word >> (8 * b)) & 0xff));
    }
    for (; i < n; ++i)
        h = fnvStep(h, p[i]);
    return h;
}

uint32_t littleU32(const unsigned char *q)
{
    return uint32_t{q[0]} | uint32_t{q[1]} << 8 | uint32_t{q[2]} << 16 | uint32_t{q[3]} << 24;
}

// What the body's one pass found wrong, section by section. Each is
// reported only once the checksum has shown that the file is the one that
// was written, in the order of the sections.
struct BodyFaults {
    bool keys = false, values = false, weights = false;
};

// The body is read and checked in one pass; it is hashed apart (see
// parseModel and readModelFileUnchecked).
void readBody(const unsigned char *p, Model *m, uint32_t entries, BodyFaults *faults)
{
    const uint32_t keySpace = static_cast<uint32_t>(m->phases) * CODES;
    m->keys.resize(entries);
    bool bad = false;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < entries; ++i, p += 4) {
        uint32_t k = littleU32(p);
        bad |= k >= keySpace || (i > 0 && k <= previous);
        m->keys[i] = previous = k;
    }
    faults->keys = bad;
    // Row 0 stands for windows the table lacks: all zero, so that lookups
    // need no test.
    const size_t rows = static_cast<size_t>(entries) + 1;
    m->values.resize(rows * 16);
    std::fill_n(m->values.begin(), 16, uint16_t{0});
    bad = false;
    for (size_t i = 16; i < rows * 16; ++i, p += 2) {
        unsigned v = p[0] | unsigned{p[1]} << 8;
        bad |= v > MAX_TABLE_VALUE;
        m->values[i] = static_cast<uint16_t>(v);
    }
    faults->values = bad;
    m->weights.resize(static_cast<size_t>(CLASS_COUNT) * TAP_COUNT);
    bad = false;
    for (float &w : m->weights) {
        uint32_t bits = littleU32(p);
        p += 4;
        // All exponent bits set: an infinity or not a number.
        constexpr uint32_t EXPONENT = 0x7f800000u;
        bad |= (bits & EXPONENT) == EXPONENT;
        std::memcpy(&w, &bits, sizeof w);
    }
    faults->weights = bad;
}

std::string bodyFault(const BodyFaults &f)
{
    if (f.keys)
        return "table keys are not ascending within the key space";
    if (f.values)
        return "table value above 255";
    if (f.weights)
        return "filter weight is not a finite number";
    return "";
}

// The index from each phase's window code to its table row, made in one
// pass over the keys (which are ascending, so a group's first key is the
// first met). A new table is zero already (see tableMemory): the groups no
// key falls in are never touched here. Only keys that passed their checks
// are placed.
void buildRowIndex(Model *m)
{
    TableVector<KeyGroup> index;
    index.resize(static_cast<size_t>(m->phases) * CODES / KEYS_A_GROUP);
    for (size_t i = 0; i < m->keys.size(); ++i) {
        KeyGroup &g = index[m->keys[i] / KEYS_A_GROUP];
        if (g.present == 0)
            g.before = static_cast<uint32_t>(i);
        g.present |= uint64_t{1} << (m->keys[i] % KEYS_A_GROUP);
    }
    m->rowIndex.swap(index);
}

// Huge pages are 2 MiB on x86-64 and most other systems; where they are
// larger or absent the advice is ignored.
constexpr size_t HUGE_PAGE = size_t{2} << 20;
constexpr size_t LINE = 64;

size_t roundedUp(size_t bytes, size_t to)
{
    return (std::max<size_t>(bytes, 1) + to - 1) / to * to;
}

}  // namespace

void *tableMemory(size_t bytes)
{
    if (bytes < HUGE_PAGE) {
        size_t rounded = roundedUp(bytes, LINE);
        void *p = std::aligned_alloc(LINE, rounded);
        if (p == nullptr)
            throw std::bad_alloc();
        return std::memset(p, 0, rounded);
    }
    // Mapped fresh (and so zero), a huge page more than asked for so that
    // the table can start on a huge page's boundary; the rest is let go.
    size_t rounded = roundedUp(bytes, HUGE_PAGE);
    void *mapped = mmap(nullptr, rounded + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    uintptr_t at = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t start = (at + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    if (start > at)
        munmap(mapped, start - at);
    munmap(reinterpret_cast<void *>(start + rounded), at + HUGE_PAGE - start);
    void *p = reinterpret_cast<void *>(start);
#ifdef MADV_HUGEPAGE
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void freeTableMemory(void *p, size_t bytes)
{
    if (bytes < HUGE_PAGE)
        std::free(p);
    else
        munmap(p, roundedUp(bytes, HUGE_PAGE));
}

uint64_t modelChecksum(const unsigned char *data, size_t size)
{
    uint64_t h = FNV_OFFSET;
    for (size_t i = 0; i < size; ++i)
        h = fnvStep(h, data[i]);
    return h;
}

namespace {

uint64_t storedChecksum(const unsigned char *data, size_t size)
{
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i)
        stored = (stored << 8) | data[size - 8 + static_cast<size_t>(i)];
    return stored;
}

bool checksumHolds(const unsigned char *data, size_t size)
{
    return fnvOver(FNV_OFFSET, data, size - 8) == storedChecksum(data, size);
}

constexpr const char *DAMAGED = "bad checksum (the file is damaged)";

// The model from bytes whose length its header has shown right. Damage
// anywhere is reported as such before any number is trusted further: the
// body's faults are noted as it is decoded and named only once the
// checksum (told by holds, which may wait for it) has matched. Returns the
// fault, or an empty string with the model whole and indexed.
std::string decodeModel(const unsigned char *body, uint32_t entries, Model *model,
                        const std::function<bool()> &holds)
{
    BodyFaults faults;
    readBody(body, model, entries, &faults);
    std::string why = checkHeader(model);
    if (why.empty())
        why = bodyFault(faults);
    if (!why.empty())
        return holds() ? why : DAMAGED;
    buildRowIndex(model);
    return "";
}

// The header read and the length checked: the number of table entries,
// and the body's start in in.
std::string readFrame(Reader &in, Model *model, uint32_t *entries)
{
    std::string why = readHeader(in, model, entries);
    if (why.empty())
        why = checkLength(in, *entries);
    return why;
}

}  // namespace

ModelCheck::~ModelCheck()
{
    if (worker.joinable())
        worker.join();
}

std::string parseModel(const unsigned char *data, size_t size, Model *model)
{
    Reader in{data, size};
    uint32_t entries = 0;
    std::string why = readFrame(in, model, &entries);
    if (!why.empty())
        return why;
    // The length is right, so the last 8 bytes are the checksum.
    bool holds = checksumHolds(data, size);
    if (!holds)
        return DAMAGED;
    return decodeModel(in.p, entries, model, [] { return true; });
}

std::string confirmModel(const Model &model)
{
    if (!model.check)
        return "";
    std::lock_guard<std::mutex> hold(model.check->lock);
    if (model.check->worker.joinable())
        model.check->worker.join();
    return model.check->why;
}

namespace {

// The file is read into memory rather than mapped: a mapped file that
// another program cuts short while it is being parsed stops the process
// (SIGBUS), which a library inside someone else's program must not do. The
// copy costs well under a millisecond for the shipped models.
bool readExactly(int fd, unsigned char *data, size_t size)
{
    while (size > 0) {
        ssize_t got = read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// The length of the whole file as the header at the start of data says,
// or the reason the header is refused.
std::string fileLengthFromHeader(const unsigned char *data, size_t size, size_t *length)
{
    Reader in{data, size};
    Model scratch;
    uint32_t entries = 0;
    std::string why = readHeader(in, &scratch, &entries);
    *length = size - in.left + bodyBytes(entries);
    return why;
}

// The whole file, its length checked against its header before the rest
// is read. Returns an empty string or the message naming the file.
std::string readModelBytes(int fd, const std::string &named, std::vector<unsigned char> &bytes)
{
    struct stat file;
    if (fstat(fd, &file) != 0)
        return "cannot read " + named;
    if (!S_ISREG(file.st_mode))
        return named + " is not a regular file";
    size_t size = static_cast<size_t>(file.st_size);
    if (size > MAX_MODEL_FILE_BYTES)
        return named + " is " + std::to_string(size) + " bytes, more than a model can hold (" +
               std::to_string(MAX_MODEL_FILE_BYTES) + ")";
    bytes.resize(std::min(size, MODEL_HEADER_MAX_BYTES));
    if (!readExactly(fd, bytes.data(), bytes.size()))
        return "cannot read " + named;
    size_t length = 0;
    std::string why = fileLengthFromHeader(bytes.data(), bytes.size(), &length);
    if (why.empty() && length != size)
        why = length > size ? "truncated" : "longer than its header says";
    if (!why.empty())
        return named + ": " + why;
    size_t start = bytes.size();
    bytes.resize(size);
    unsigned char beyond;
    if (!readExactly(fd, bytes.data() + start, size - start) || read(fd, &beyond, 1) != 0)
        return "cannot read " + named;
    return "";
}

// Opens the file without waiting (a FIFO with no writer is refused, not
// waited on) and reads it whole.
std::string readModelFileBytes(const std::string &path, std::vector<unsigned char> &bytes)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot open model file '" + path + "'";
    std::string why = readModelBytes(fd, "model file '" + path + "'", bytes);
    close(fd);
    return why;
}

// The model from the file's bytes, its checksum made on another thread
// from the start; with no thread to be had it is made here.
std::string decodeChecking(std::shared_ptr<const std::vector<unsigned char>> bytes, const std::string &named,
                           Model *model)
{
    Reader in{bytes->data(), bytes->size()};
    uint32_t entries = 0;
    std::string why = readFrame(in, model, &entries);
    if (!why.empty())
        return named + ": " + why;
    auto check = std::make_shared<ModelCheck>();
    auto hash = [bytes, named, at = check.get()] {
        if (!checksumHolds(bytes->data(), bytes->size()))
            at->why = named + ": " + DAMAGED;
    };
    try {
        check->worker = std::thread(hash);
    } catch (const std::system_error &) {
        hash();
    }
    model->check = check;
    why = decodeModel(in.p, entries, model, [model] { return confirmModel(*model).empty(); });
    if (!why.empty())
        return why == DAMAGED ? confirmModel(*model) : named + ": " + why;
    return "";
}

}  // namespace

std::string readModelFile(const std::string &path, Model *model)
{
    std::vector<unsigned char> bytes;
    std::string why = readModelFileBytes(path, bytes);
    if (!why.empty())
        return why;
    why = parseModel(bytes.data(), bytes.size(), model);
    return why.empty() ? why : "model file '" + path + "': " + why;
}

std::string readModelFileUnchecked(const std::string &path, Model *model)
{
    auto bytes = std::make_shared<std::vector<unsigned char>>();
    std::string why = readModelFileBytes(path, *bytes);
    if (!why.empty())
        return why;
    model->check.reset();
    return decodeChecking(std::move(bytes), "model file '" + path + "'", model);
}
