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
#include <new>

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

std::string readBody(Reader &in, Model *m, uint32_t entries)
{
    m->keys.resize(entries);
    for (uint32_t i = 0; i < entries; ++i) {
        m->keys[i] = in.u32();
        if (m->keys[i] >= static_cast<uint32_t>(m->phases) * CODES || (i > 0 && m->keys[i] <= m->keys[i - 1]))
            return "table keys are not ascending within the key space";
    }
    // Row 0 stands for windows the table lacks: all zero, so that lookups
    // need no test.
    m->values.assign(static_cast<size_t>(entries + 1) * 16, 0);
    for (size_t i = 16; i < m->values.size(); ++i) {
        m->values[i] = static_cast<uint16_t>(in.unsignedNumber(2));
        if (m->values[i] > MAX_TABLE_VALUE)
            return "table value above 255";
    }
    m->weights.resize(static_cast<size_t>(CLASS_COUNT) * TAP_COUNT);
    for (float &w : m->weights) {
        w = in.f32();
        if (!std::isfinite(w))
            return "filter weight is not a finite number";
    }
    m->taggedValues.assign(m->values.size(), 0);
    for (size_t i = 16; i < m->values.size(); ++i)
        m->taggedValues[i] = m->values[i] + TAG_ONE;
    m->rowOf.assign(static_cast<size_t>(m->phases) * CODES, 0);
    for (uint32_t i = 0; i < entries; ++i)
        m->rowOf[m->keys[i]] = i + 1;
    return "";
}

}  // namespace

void *tableMemory(size_t bytes)
{
    // Huge pages are 2 MiB on x86-64 and most other systems; where they are
    // larger or absent the advice is ignored.
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    constexpr size_t LINE = 64;
    size_t align = bytes >= HUGE_PAGE ? HUGE_PAGE : LINE;
    size_t rounded = (std::max<size_t>(bytes, 1) + align - 1) / align * align;
    void *p = std::aligned_alloc(align, rounded);
    if (p == nullptr)
        throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (align == HUGE_PAGE)
        madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void freeTableMemory(void *p)
{
    std::free(p);
}

uint64_t modelChecksum(const unsigned char *data, size_t size)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string parseModel(const unsigned char *data, size_t size, Model *model)
{
    Reader in{data, size};
    uint32_t entries = 0;
    std::string why = readHeader(in, model, &entries);
    if (why.empty())
        why = checkLength(in, entries);
    if (!why.empty())
        return why;
    // The length is right, so the last 8 bytes are the checksum. Damage
    // anywhere is reported as such before any number is trusted further.
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i)
        stored = (stored << 8) | data[size - 8 + static_cast<size_t>(i)];
    if (stored != modelChecksum(data, size - 8))
        return "bad checksum (the file is damaged)";
    why = checkHeader(model);
    if (why.empty())
        why = readBody(in, model, entries);
    return why;
}

namespace {

// Reads exactly size bytes; false on an error or an early end.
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

std::string readModelFrom(int fd, const std::string &path, Model *model)
{
    const std::string named = "model file '" + path + "'";
    struct stat file;
    if (fstat(fd, &file) != 0)
        return "cannot read " + named;
    if (!S_ISREG(file.st_mode))
        return named + " is not a regular file";
    size_t size = static_cast<size_t>(file.st_size);
    if (size > MAX_MODEL_FILE_BYTES)
        return named + " is " + std::to_string(size) + " bytes, more than a model can hold (" +
               std::to_string(MAX_MODEL_FILE_BYTES) + ")";
    // The header tells the file's length, which is checked against its
    // size before the rest is read.
    std::vector<unsigned char> bytes(std::min(size, MODEL_HEADER_MAX_BYTES));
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
    why = parseModel(bytes.data(), bytes.size(), model);
    return why.empty() ? why : named + ": " + why;
}

}  // namespace

std::string readModelFile(const std::string &path, Model *model)
{
    // Opened without waiting: a FIFO with no writer is refused, not waited on.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot open model file '" + path + "'";
    std::string why = readModelFrom(fd, path, model);
    close(fd);
    return why;
}
