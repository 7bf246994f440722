// Reading model files: the shipped ones, and damaged ones made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model.h"
#include "test_support.h"

namespace {

// A small valid model: a few table entries, every weight set.
struct ModelSpec {
    uint32_t version = MODEL_VERSION;
    uint32_t kind = 2;
    uint32_t phases = 64;
    // Ascending and inside the key space of 64 * 65536 keys. They lie far apart, in groups 0, 1093
    // and 3125 of 64 keys each, so looking one up has to count across groups.
    std::vector<uint32_t> keys = {5, 70000, 200000};
    // An odd count of taps adding up to 4096. The header stores the radius, here 3 / 2 = 1.
    std::vector<int32_t> taps = {1000, 2096, 1000};
    double edges[7] = {10, 20, 0.1, 0.5, 1000, 2000, 3000};
    // Fields rather than constants, so that a test can write a bank of the wrong size.
    uint32_t classes = CLASS_COUNT, tapCount = TAP_COUNT;
    float weight = 0.25f;
};

// Appends the lowest byte first whatever the machine's own order: 0x0102 in 2 bytes becomes 02 01.
void put(std::string &s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
}

void putDouble(std::string &s, double d)
{
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    put(s, bits, 8);
}

void putChecksum(std::string &s)
{
    // The sum is worked out before put() appends anything, so it covers the bytes so far and not
    // itself. This must therefore be the last thing added to a file.
    put(s, modelChecksum(reinterpret_cast<const unsigned char *>(s.data()), s.size()), 8);
}

// Writes the fields in the order the reader takes them, without judging them. A faulty spec still
// gets a matching checksum, so the reader's complaint is about the field and not about damage.
std::string modelBytes(const ModelSpec &m, bool checksum = true)
{
    std::string s(MODEL_MAGIC, sizeof MODEL_MAGIC);
    for (uint32_t v : {m.version, m.kind, m.phases, static_cast<uint32_t>(m.keys.size()),
                       static_cast<uint32_t>(m.taps.size() / 2)})
        put(s, v, 4);
    for (int32_t t : m.taps)
        put(s, static_cast<uint32_t>(t), 4);
    for (double e : m.edges)
        putDouble(s, e);
    put(s, m.classes, 4);
    put(s, m.tapCount, 4);
    for (uint32_t k : m.keys)
        put(s, k, 4);
    // Sixteen values of 2 bytes for each key, in the order of the keys. Value i is i * 37, wrapped
    // to stay at or below 65280, so the first key's row starts 0, 37, 74 and the second's starts
    // at 592.
    for (size_t i = 0; i < m.keys.size() * 16; ++i)
        put(s, (i * 37) % 65281, 2);
    uint32_t wbits;
    std::memcpy(&wbits, &m.weight, 4);
    // Follows the spec's own counts, so a bank of 146 taps has the length its header says and is
    // refused for its shape, not as truncated.
    for (size_t i = 0; i < static_cast<size_t>(m.classes) * m.tapCount; ++i)
        put(s, wbits, 4);
    if (checksum)
        putChecksum(s);
    return s;
}

// Gives the reader's message, empty when the model is accepted. Callers that want only the message
// leave m out.
std::string parse(const std::string &bytes, Model *m = nullptr)
{
    Model local;
    return parseModel(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), m ? m : &local);
}

TEST(ModelFile, ShippedModelsReadAndMatchTheirKinds)
{
    struct Case {
        const char *file;
        int kind, phases;
    };
    for (Case c : {Case{"error-diffusion.dhm", 1, 1}, Case{"dispersed.dhm", 2, 64}, Case{"clustered.dhm", 3, 64}}) {
        Model m;
        ASSERT_EQ(readModelFile(std::string(DEHALFTONE_MODELS_DIR) + "/" + c.file, &m), "") << c.file;
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_EQ(m.phases, c.phases);
        EXPECT_GT(m.keys.size(), 1000u) << c.file;
        EXPECT_EQ(m.weights.size(), static_cast<size_t>(CLASS_COUNT) * TAP_COUNT);
    }
}

TEST(ModelFile, SmallModelReadsAndIndexesItsTable)
{
    Model m;
    ASSERT_EQ(parse(modelBytes(ModelSpec{}), &m), "");
    // Rows count from 1 in key order, which leaves 0 to mean that the key is absent.
    EXPECT_EQ(tableRow(m, 5), 1u);
    EXPECT_EQ(tableRow(m, 70000), 2u);
    EXPECT_EQ(tableRow(m, 200000), 3u);
    EXPECT_EQ(tableRow(m, 6), 0u);
    // Row 0 is the all-zero row of windows the table lacks.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(tableValue(m, 0, k), 0);
    EXPECT_EQ(tableValue(m, 1, 1), 37);
}

// The index counts the keys before a key within its group of 64 and the
// groups before: keys at a group's first and last places, several in one
// group, and the last key of the key space.
TEST(ModelFile, IndexFindsEveryKeyAndNoOther)
{
    ModelSpec keyed;
    keyed.keys = {0, 1, 5, 63, 64, 65, 127, 128, 4000, 4001, 4003, 64 * 65536 - 1};
    Model m;
    ASSERT_EQ(parse(modelBytes(keyed), &m), "");
    size_t next = 0;
    // Walks the whole key space with next at the first key not yet met. At key 5 two keys have
    // gone by, so next is 2 and the row must be 3.
    for (uint32_t key = 0; key < 64 * 65536; ++key) {
        bool held = next < keyed.keys.size() && keyed.keys[next] == key;
        ASSERT_EQ(tableRow(m, key), held ? next + 1 : 0u) << "key " << key;
        next += held ? 1 : 0;
    }
}

TEST(ModelFile, EveryTruncationIsRefused)
{
    std::string good = modelBytes(ModelSpec{});
    // Cuts at every length below 200, where the small fields lie, then in strides through the long
    // run of weights.
    for (size_t n = 0; n < good.size(); n += (n < 200 ? 1 : 4099)) {
        std::string why = parse(good.substr(0, n));
        EXPECT_NE(why, "") << "cut at " << n;
    }
    // The strides may step over the cut that loses just the last byte, so it is tried by itself.
    EXPECT_NE(parse(good.substr(0, good.size() - 1)), "");
    EXPECT_EQ(parse(good + "x"), "longer than its header says");
}

TEST(ModelFile, AnyFlippedByteIsRefused)
{
    std::string good = modelBytes(ModelSpec{});
    for (size_t pos = 0; pos < good.size(); pos += (pos < 300 ? 1 : 997)) {
        std::string bad = good;
        // Flips one bit, so the byte is sure to differ from what it was.
        bad[pos] = static_cast<char>(bad[pos] ^ 0x10);
        EXPECT_NE(parse(bad), "") << "byte " << pos;
    }
}

TEST(ModelFile, DamageIsNamed)
{
    std::string good = modelBytes(ModelSpec{});
    std::string weight = good;
    // The last 8 bytes are the checksum and the weights come before it, so this lands in the low
    // byte of a weight. The weight stays finite, and only the checksum can tell.
    weight[good.size() - 100] ^= 1;
    std::string magic = good;
    magic[0] = 'X';

    ModelSpec v2;
    v2.version = 2;
    ModelSpec kind;
    kind.kind = 7;
    ModelSpec phases;
    phases.kind = 1;  // error diffusion has one phase
    ModelSpec order;
    // A repeated key is refused too: the order must be strictly ascending.
    order.keys = {5, 5, 9};
    ModelSpec range;
    // The second key is the first one past the key space, whose last key is 64 * 65536 - 1.
    range.keys = {5, 64 * 65536};
    ModelSpec sum;
    sum.taps = {1000, 1000, 1000};
    ModelSpec negative;
    // These do add up to 4096 (-1 + 4098 - 1), so the sum alone would let them pass. A negative
    // tap is refused under the same message.
    negative.taps = {-1, 4098, -1};
    ModelSpec edges;
    edges.edges[1] = 5;  // below the first strength edge
    ModelSpec bank;
    bank.tapCount = 146;
    ModelSpec nan;
    nan.weight = std::numeric_limits<float>::quiet_NaN();
    // Two faults at once: a repeated key, and a weight changed after the checksum was made. The
    // damage must be the one reported.
    std::string orderDamaged = modelBytes(order);
    orderDamaged[orderDamaged.size() - 100] ^= 1;
    ModelSpec radius;
    // One step past the largest radius, with all the weight on the middle tap, so the sum is right
    // and only the radius is at fault.
    radius.taps.assign(2 * MAX_FALLBACK_RADIUS + 3, 0);
    radius.taps[MAX_FALLBACK_RADIUS + 1] = 4096;

    struct Case {
        std::string bytes, message;
    };
    const Case cases[] = {
        {weight, "bad checksum (the file is damaged)"},
        {magic, "not a dehalftone model (bad magic)"},
        {"", "not a dehalftone model (bad magic)"},
        {modelBytes(v2), "model version 2, this program reads version 1"},
        {modelBytes(kind), "unknown halftone kind 7"},
        {modelBytes(phases), "bad phase count 64"},
        {modelBytes(order), "table keys are not ascending within the key space"},
        {modelBytes(range), "table keys are not ascending within the key space"},
        {modelBytes(sum), "fallback taps do not add up to 4096"},
        {modelBytes(negative), "fallback taps do not add up to 4096"},
        {modelBytes(edges), "class edges are not ascending finite numbers"},
        {modelBytes(bank), "filter bank of 576 x 146, expected 576 x 147"},
        {modelBytes(nan), "filter weight is not a finite number"},
        {modelBytes(radius), "fallback radius 17 is out of range"},
        {modelBytes(ModelSpec{}, false), "truncated"},
        // A fault in a damaged file is named as the damage.
        {orderDamaged, "bad checksum (the file is damaged)"},
    };
    // The file read with its checksum made beside the decoding names the
    // same fault, at once or when the model is confirmed.
    TempDir dir;
    const std::string path = dir.path("m.dhm");
    for (const Case &c : cases) {
        EXPECT_EQ(parse(c.bytes), c.message);
        writeFile(path, c.bytes);
        // A new model for each case, so that no verdict is left over from the case before.
        Model m;
        std::string why = readModelFileUnchecked(path, &m);
        if (why.empty())
            why = confirmModel(m);
        EXPECT_EQ(why, "model file '" + path + "': " + c.message);
        // Confirming again repeats a checksum failure, but gives an empty message after any other
        // fault.
        EXPECT_EQ(confirmModel(m), why.find("checksum") != std::string::npos ? why : "");
    }
}

TEST(ModelFile, ReadWithItsChecksumBesideIsTheModelReadWhole)
{
    for (const char *file : {"error-diffusion.dhm", "dispersed.dhm"}) {
        const std::string path = std::string(DEHALFTONE_MODELS_DIR) + "/" + file;
        Model whole, beside;
        ASSERT_EQ(readModelFile(path, &whole), "");
        ASSERT_EQ(readModelFileUnchecked(path, &beside), "");
        EXPECT_EQ(confirmModel(beside), "");
        // Asked twice on purpose: a second confirmation must give the same answer.
        EXPECT_EQ(confirmModel(beside), "");
        EXPECT_EQ(beside.keys, whole.keys);
        EXPECT_TRUE(beside.values == whole.values);
        EXPECT_EQ(beside.weights, whole.weights);
        EXPECT_EQ(beside.fallbackTaps, whole.fallbackTaps);
        // Compares the index itself at the first and last keys, just below the last, and at 0.
        // Whether or not the table holds a key, both models must agree.
        for (uint32_t k : {whole.keys.front(), whole.keys.back(), whole.keys.back() - 1, 0u})
            EXPECT_EQ(tableRow(beside, k), tableRow(whole, k)) << file;
    }
}

TEST(ModelFile, HugeTableCountIsRefusedBeforeAnyAllocation)
{
    std::string s(MODEL_MAGIC, sizeof MODEL_MAGIC);
    // The header stops after its five numbers, the fourth being the table count. At 36 bytes an
    // entry the table would need over 150 GB, and getting this message rather than "truncated"
    // shows that the count is judged before the length.
    for (uint32_t v : {MODEL_VERSION, 2u, 64u, 0xffffffffu, 1u})
        put(s, v, 4);
    EXPECT_EQ(parse(s), "table of 4294967295 entries is larger than its key space");
}

TEST(ModelFile, FileErrorsNameTheFile)
{
    TempDir dir;
    Model m;
    EXPECT_EQ(readModelFile(dir.path("none.dhm"), &m), "cannot open model file '" + dir.path("none.dhm") + "'");
    writeFile(dir.path("short.dhm"), modelBytes(ModelSpec{}).substr(0, 50));
    EXPECT_EQ(readModelFile(dir.path("short.dhm"), &m),
              "model file '" + dir.path("short.dhm") + "': truncated");
    // A folder exists, so this is not the message for a file that cannot be opened.
    EXPECT_EQ(readModelFile(dir.dir.string(), &m), "model file '" + dir.dir.string() + "' is not a regular file");
}

}  // namespace
