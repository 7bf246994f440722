// The learned models: one file per halftone kind, written by
// dehalftone/train/train.py and read here with full checks.
//
// File layout, all numbers little-endian:
//   "DHTMODEL"                          magic, 8 bytes
//   u32 version (MODEL_VERSION), kind (1 error diffusion, 2 dispersed,
//       3 clustered), phases (1, or 64 for a screen), entries (table size)
//   u32 radius, i32 taps[2 radius + 1]  integer Gaussian, taps add up to 4096
//   f64 strength edges[2], coherence edges[2], level edges[3]
//   u32 classes (576), u32 taps per class (147)
//   u32 keys[entries]                   ascending, phase * 65536 + window code
//   u16 values[entries][16]             mean original grey * 256 by offset
//   f32 weights[classes][147]           stage-2 filters
//   u64 FNV-1a of every byte before it
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

constexpr char MODEL_MAGIC[8] = {'D', 'H', 'T', 'M', 'O', 'D', 'E', 'L'};
constexpr uint32_t MODEL_VERSION = 1;
constexpr int CLASS_COUNT = 576;   // 16 angles x 3 strengths x 3 coherences x 4 levels
constexpr int TAP_COUNT = 147;     // 11x11 halftone + 5x5 estimate + constant
constexpr int HALFTONE_TAPS = 121;
constexpr int ESTIMATE_TAPS = 25;
constexpr int CODES = 65536;       // 4x4 windows of bits
constexpr int FALLBACK_SUM = 4096;
// A wider blur than this is no longer a stand-in for a 4x4 window.
constexpr int MAX_FALLBACK_RADIUS = 16;
// Table values are grey * 256: 255 * 256 at most.
constexpr int MAX_TABLE_VALUE = 255 * 256;

// The longest header the layout allows (the widest fallback), and the
// largest file: that header, a table holding every key of 64 phases, the
// filter bank and the checksum, about 151 MB. A longer file is not a model
// and is not read (the shipped ones are 1 to 5.5 MB).
constexpr size_t MODEL_HEADER_MAX_BYTES =
    sizeof MODEL_MAGIC + 5 * 4 + (2 * MAX_FALLBACK_RADIUS + 1) * 4 + 7 * 8 + 2 * 4;
constexpr size_t MAX_MODEL_FILE_BYTES = MODEL_HEADER_MAX_BYTES + size_t{64} * CODES * (4 + 16 * 2) +
                                        size_t{CLASS_COUNT} * TAP_COUNT * 4 + 8;

// The memory of the model's lookup tables. Each row of 16 table values
// (32 bytes) lies within a cache line, so a window's values are one line,
// not two. A table of 2 MiB or more is laid on huge pages where the system
// gives them: the table of a screen's 64 phases (16 MiB) then takes a few
// page faults rather than thousands, and its lookups, which land anywhere
// in it, miss the address translation far less often. The memory comes
// zeroed: a large table is fresh pages that the system clears as they are
// first touched, so a sparse index made in it needs no clearing pass of its
// own, and an element a vector adds without a value is left as that zero.
// (Zero only when first allocated: a vector grown again within the room it
// kept would hand back what it held. The tables are made once, new.)
void *tableMemory(size_t bytes);  // throws std::bad_alloc
void freeTableMemory(void *p, size_t bytes);
template <typename T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U> &) {}
    T *allocate(size_t n) { return static_cast<T *>(tableMemory(n * sizeof(T))); }
    void deallocate(T *p, size_t n) { freeTableMemory(p, n * sizeof(T)); }
    template <typename U>
    void construct(U *) noexcept
    {
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U>
    bool operator==(const TableAllocator<U> &) const { return true; }
};
template <typename T>
using TableVector = std::vector<T, TableAllocator<T>>;

// 64 keys of the index: a bit for each one the table holds, and the
// position in the table of the first of them. A screen's 64 phases take
// 1 MiB of these, where a row number for every key would take 16 MiB, to
// be cleared when the model is read and to miss the cache when it is used.
struct KeyGroup {
    uint64_t present;
    uint32_t before;
    uint32_t unused;
};
constexpr int KEYS_A_GROUP = 64;

// The checksum of a model file's bytes, made on a thread of its own while
// the model is put to use. It is waited for (confirmModel) before anything
// made with the model leaves the program. Every number was checked already,
// so a damaged file restores nothing unsafe in the meantime.
struct ModelCheck {
    std::mutex lock;
    std::thread worker;
    std::string why;  // the file's fault, once the worker is joined
    ~ModelCheck();
};

struct Model {
    int kind = 0;
    int phases = 0;
    std::vector<int32_t> fallbackTaps;    // 2 radius + 1 taps
    int64_t fallbackSum = 0;              // as read, checked against FALLBACK_SUM
    double strengthEdges[2] = {};
    double coherenceEdges[2] = {};
    double levelEdges[3] = {};
    std::vector<uint32_t> keys;           // ascending
    TableVector<uint16_t> values;         // 16 per key, after a first row of zeros (no key)
    std::vector<float> weights;           // CLASS_COUNT x TAP_COUNT
    // Built on reading: the index from a key (phase * 65536 + code) to its
    // table row + 1, 0 when the window was not seen often enough in
    // training (see tableRow).
    TableVector<KeyGroup> rowIndex;
    // The checksum still being made (readModelFileUnchecked), or null.
    std::shared_ptr<ModelCheck> check;
};

// Value k (0 to 15) of a table row, as the file holds it; 0 in row 0.
inline int32_t tableValue(const Model &m, uint32_t row, int k)
{
    return m.values[static_cast<size_t>(row) * 16 + static_cast<size_t>(k)];
}

// The table row + 1 of a key below phases * 65536, 0 when the table lacks it:
// the keys the group holds below this one counted after those before it.
// Without a branch: whether a window is in the table follows the picture,
// and a branch on it would be mispredicted often.
inline uint32_t tableRow(const Model &m, uint32_t key)
{
    const KeyGroup &g = m.rowIndex[key / KEYS_A_GROUP];
    uint32_t bit = key % KEYS_A_GROUP;
    uint64_t below = g.present & ((uint64_t{1} << bit) - 1);
    uint32_t found = static_cast<uint32_t>(g.present >> bit) & 1;
    return (g.before + static_cast<uint32_t>(std::popcount(below)) + 1) & (0u - found);
}

// Parses a model from bytes. Returns an empty string and fills *model, or a
// one-line reason ("bad checksum", "truncated", ...) and leaves *model in an
// unspecified state. Never reads outside data.
std::string parseModel(const unsigned char *data, size_t size, Model *model);

// Reads and parses a model file. Returns an empty string, or a message naming
// the file and what is wrong with it. Only a regular file of at most
// MAX_MODEL_FILE_BYTES is read, and its header first: a device that never
// ends (/dev/zero), a FIFO (not waited on) and a file whose size is not the
// one its header gives are refused before the rest is read.
std::string readModelFile(const std::string &path, Model *model);

// The same, but a file whose numbers are all in range is handed over while
// its checksum is still being made, on a thread of its own; confirmModel
// then gives the message readModelFile would have given. A file with any
// other fault is refused here with that message, checksum first.
std::string readModelFileUnchecked(const std::string &path, Model *model);

// Waits for the checksum of a model read by readModelFileUnchecked, if it
// is still being made. Returns an empty string, or the message naming the
// file and its damage. Safe to call from many threads and many times.
std::string confirmModel(const Model &model);

// 64-bit FNV-1a, the model files' checksum.
uint64_t modelChecksum(const unsigned char *data, size_t size);
