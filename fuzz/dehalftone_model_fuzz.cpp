// dehalftone's model reader on any bytes. Its checksum would stop nearly
// every input at once, so the first byte chooses: bit 0 appends a zero
// filter bank of the size every model has, bit 1 then sets the closing
// checksum right. Whatever parses must keep every promise of the format
// (kinds, phases, ascending keys inside the key space, the fallback taps'
// sum, values and weights in range, a lookup row for every key).
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "model.h"

namespace {

void checkModel(const Model &m)
{
    FUZZ_CHECK(m.kind >= 1 && m.kind <= 3);
    FUZZ_CHECK(m.phases == 1 || m.phases == 64);
    const std::size_t taps = m.fallbackTaps.size();
    FUZZ_CHECK(taps % 2 == 1 && taps <= 2 * MAX_FALLBACK_RADIUS + 1);
    long long sum = 0;
    for (int32_t t : m.fallbackTaps)
        sum += t;
    FUZZ_CHECK(sum == FALLBACK_SUM && m.fallbackSum == FALLBACK_SUM);
    for (const double *edges : {m.strengthEdges, m.coherenceEdges})
        FUZZ_CHECK(std::isfinite(edges[0]) && std::isfinite(edges[1]) && edges[0] < edges[1]);
    FUZZ_CHECK(std::isfinite(m.levelEdges[0]) && m.levelEdges[0] < m.levelEdges[1] &&
               m.levelEdges[1] < m.levelEdges[2] && std::isfinite(m.levelEdges[2]));
    const std::size_t keySpace = static_cast<std::size_t>(m.phases) * CODES;
    for (std::size_t i = 0; i < m.keys.size(); i++) {
        FUZZ_CHECK(m.keys[i] < keySpace);
        FUZZ_CHECK(i == 0 || m.keys[i - 1] < m.keys[i]);
    }
    FUZZ_CHECK(m.values.size() == 16 * (m.keys.size() + 1));
    for (std::size_t k = 0; k < m.values.size(); k++)
        FUZZ_CHECK(m.values[k] <= MAX_TABLE_VALUE && (k >= 16 || m.values[k] == 0));
    FUZZ_CHECK(m.weights.size() == static_cast<std::size_t>(CLASS_COUNT) * TAP_COUNT);
    for (float w : m.weights)
        FUZZ_CHECK(std::isfinite(w));
    FUZZ_CHECK(m.rowOf.size() == keySpace);
    std::size_t rows = 0;
    for (std::size_t k = 0; k < keySpace; k++) {
        const uint32_t row = m.rowOf[k];
        FUZZ_CHECK(row <= m.keys.size());
        if (row != 0) {
            FUZZ_CHECK(m.keys[row - 1] == k);
            rows++;
        }
    }
    FUZZ_CHECK(rows == m.keys.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzReader fuzz{data, size};
    const unsigned mode = fuzz.byte();
    std::string bytes = fuzz.rest();
    if (mode & 1)
        bytes.append(sizeof(float) * CLASS_COUNT * TAP_COUNT + 8, '\0');
    if ((mode & 2) && bytes.size() >= 8) {
        const uint64_t sum =
            modelChecksum(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size() - 8);
        for (int k = 0; k < 8; k++)
            bytes[bytes.size() - 8 + k] = static_cast<char>(sum >> (8 * k) & 0xff);
    }
    // An exact-size copy, so that the sanitizer sees any read past the end.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    Model model;
    const std::string reason = parseModel(exact.get(), bytes.size(), &model);
    FUZZ_CHECK(reason.find('\n') == std::string::npos);
    if (reason.empty())
        checkModel(model);
    return 0;
}
