// The model reader on damaged files. Half the inputs are taken as a whole
// file; the other half edit a small valid model (a few bytes set anywhere,
// a cut, and the checksum then made right again, so that the checks behind
// the checksum are reached too). A file the reader accepts must hold what
// a model promises: a known kind and its phase count, keys ascending
// within the key space, values up to 255 * 256, finite weights, and a
// lookup index that finds every key.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "model.h"

namespace {

void put(std::string &s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

std::string validModel()
{
    std::string s(MODEL_MAGIC, sizeof MODEL_MAGIC);
    for (uint32_t v : {MODEL_VERSION, 3u, 64u, 3u, 1u})
        put(s, v, 4);
    for (uint32_t t : {1000u, 2096u, 1000u})
        put(s, t, 4);
    for (double e : {10.0, 20.0, 0.1, 0.5, 1000.0, 2000.0, 3000.0}) {
        uint64_t bits;
        std::memcpy(&bits, &e, 8);
        put(s, bits, 8);
    }
    put(s, CLASS_COUNT, 4);
    put(s, TAP_COUNT, 4);
    for (uint32_t k : {7u, 65536u, 4000000u})
        put(s, k, 4);
    for (int i = 0; i < 3 * 16; ++i)
        put(s, static_cast<uint64_t>(i * 1000), 2);
    for (int i = 0; i < CLASS_COUNT * TAP_COUNT; ++i)
        put(s, 0x3e800000u, 4);  // 0.25f
    return s;
}

void withChecksum(std::string &s)
{
    if (s.size() < 8)
        return;
    uint64_t h = modelChecksum(reinterpret_cast<const unsigned char *>(s.data()), s.size() - 8);
    for (int i = 0; i < 8; ++i)
        s[s.size() - 8 + static_cast<size_t>(i)] = static_cast<char>((h >> (8 * i)) & 0xff);
}

std::string edited(FuzzReader &fuzz)
{
    static const std::string base = [] {
        std::string s = validModel();
        put(s, 0, 8);
        withChecksum(s);
        return s;
    }();
    std::string s = base;
    unsigned edits = fuzz.below(6);
    for (unsigned i = 0; i < edits; ++i) {
        // Most edits land in the header and the table, where the checks are.
        size_t at = fuzz.below(4) == 0 ? fuzz.below(static_cast<unsigned>(s.size())) : fuzz.below(256);
        s[at % s.size()] = static_cast<char>(fuzz.byte());
    }
    if (fuzz.below(4) == 0)
        s.resize(fuzz.below(static_cast<unsigned>(s.size()) + 1));
    if (fuzz.below(4) != 0)
        withChecksum(s);
    return s;
}

void checkAccepted(const Model &m)
{
    FUZZ_CHECK(m.kind >= 1 && m.kind <= 3);
    FUZZ_CHECK(m.phases == (m.kind == 1 ? 1 : 64));
    FUZZ_CHECK(m.fallbackTaps.size() % 2 == 1 && m.fallbackTaps.size() <= 2 * MAX_FALLBACK_RADIUS + 1);
    FUZZ_CHECK(m.values.size() == (m.keys.size() + 1) * 16);
    FUZZ_CHECK(m.weights.size() == static_cast<size_t>(CLASS_COUNT) * TAP_COUNT);
    for (size_t i = 0; i < m.keys.size(); ++i) {
        FUZZ_CHECK(m.keys[i] < static_cast<uint32_t>(m.phases) * CODES);
        FUZZ_CHECK(i == 0 || m.keys[i] > m.keys[i - 1]);
        FUZZ_CHECK(tableRow(m, m.keys[i]) == i + 1);
        if (m.keys[i] > 0 && (i == 0 || m.keys[i - 1] != m.keys[i] - 1))
            FUZZ_CHECK(tableRow(m, m.keys[i] - 1) == 0);
    }
    for (uint32_t row = 0; row <= m.keys.size(); ++row)
        for (int k = 0; k < 16; ++k) {
            int32_t v = tableValue(m, row, k);
            FUZZ_CHECK(v >= 0 && v <= MAX_TABLE_VALUE);
            FUZZ_CHECK(row > 0 || v == 0);
        }
    for (float w : m.weights)
        FUZZ_CHECK(std::isfinite(w));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzReader fuzz{data, size};
    std::string file = fuzz.below(2) == 0 ? fuzz.rest() : edited(fuzz);
    Model m;
    std::string why = parseModel(reinterpret_cast<const unsigned char *>(file.data()), file.size(), &m);
    if (why.empty())
        checkAccepted(m);
    else
        FUZZ_CHECK(why.find('\n') == std::string::npos);
    return 0;
}
