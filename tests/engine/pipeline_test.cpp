#include "engine_test_support.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct EdgeCase {
    int threshold;
    float detail;  // y2 - z at every sample
    bool edge;
};

const EdgeCase edgeCases[] = {
    {10, 10.0f, false}, {10, -10.0f, false},  // equal to the threshold: no edge
    {10, 10.5f, true},  {10, -10.5f, true},   {10, 11.0f, true}, {10, 9.0f, false},
    {0, 0.0f, false},   {0, 0.5f, true},      {0, -0.5f, true},
};

TEST(ExtractEdgeDetail, KeepsDetailBeyondThresholdWhereTheMedianAgrees)
{
    const int m = 7;
    const int n = 8;
    for (const EdgeCase &c : edgeCases) {
        SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << " detail " << c.detail);
        TestMatrix x(m, n, 100.0f + c.detail);
        TestMatrix z(m, n, 100.0f);
        TestMatrix hie(m, n);
        extractEdgeDetail(m, n, x.a, z.a, c.threshold, hie.a);
        for (int i = 0; i < m; i++)
            for (int j = 0; j < n; j++) {
                // z becomes the indicator itself, before the median.
                ASSERT_EQ(z[i][j], c.edge ? 1.0f : 0.0f) << i << "," << j;
                // The binary median of a full indicator drops the three
                // samples nearest each corner.
                int fromTop = std::min(i, m - 1 - i);
                int fromSide = std::min(j, n - 1 - j);
                bool kept = c.edge && fromTop + fromSide > 1;
                ASSERT_EQ(hie[i][j], kept ? c.detail : 0.0f) << i << "," << j;
            }
        EXPECT_EQ(x[3][3], 100.0f + c.detail) << "x is only read";
    }
}

TEST(ExtractEdgeDetail, DropsAnIsolatedEdge)
{
    const int m = 9;
    const int n = 9;
    TestMatrix x(m, n, 50.0f);
    x[4][4] = 90.0f;
    TestMatrix z(m, n, 50.0f);
    TestMatrix hie(m, n);
    extractEdgeDetail(m, n, x.a, z.a, 10, hie.a);
    EXPECT_EQ(z[4][4], 1.0f);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            EXPECT_EQ(hie[i][j], 0.0f) << i << "," << j;
}

struct OutputCase {
    int gain;
    float hie;
    float y1;
    unsigned char expected;
};

const OutputCase outputCases[] = {
    {0, 77.0f, 254.5f, 255},  // exactly 255.0
    {0, 77.0f, 255.2f, 255},  // 255.7
    {0, 77.0f, 255.5f, 255},  // 256.0 would wrap to 0 without the clamp
    {0, 77.0f, -0.1f, 0},     // 0.4
    {0, 77.0f, -3.5f, 0},     // -3.0
    {0, 77.0f, 100.4f, 100},  // truncated after the half
    {0, 77.0f, 99.5f, 100},   // halves go up
    {2, 10.0f, 20.0f, 40},    // 40.5
    {6, -5.0f, 40.0f, 10},    // 10.5
    {3, 0.25f, 7.0f, 8},      // 8.25
    {1, 300.0f, 0.0f, 255},   // clamped, not wrapped to 44
    {1, -300.0f, 0.0f, 0},
    // The half comes last: 9 + 0.5 gives 9, but y1 + 0.5 first would round
    // to 8388610 and give 10.
    {1, -8388600.0f, 8388609.0f, 9},
};

TEST(AddGainedDetail, RoundsHalfUpAndClampsToByteRange)
{
    for (const OutputCase &c : outputCases) {
        TestMatrix hie(1, 1, c.hie);
        TestMatrix y1(1, 1, c.y1);
        unsigned char out[2] = {0xAB, 0xCD};
        addGainedDetail(1, 1, c.gain, hie.a, y1.a, out);
        EXPECT_EQ(out[0], c.expected) << "gain " << c.gain << " hie " << c.hie << " y1 " << c.y1;
        EXPECT_EQ(out[1], 0xCD) << "one byte per sample";
    }
}

TEST(AddGainedDetail, WritesSamplesRowByRow)
{
    TestMatrix hie(2, 3, {1, 0, 0, 0, 0, -1});
    TestMatrix y1(2, 3, {10, 20, 30, 40, 50, 60});
    unsigned char out[7] = {0, 0, 0, 0, 0, 0, 0xEE};
    addGainedDetail(2, 3, 5, hie.a, y1.a, out);
    const unsigned char expected[7] = {15, 20, 30, 40, 50, 55, 0xEE};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(out[k], expected[k]) << "byte " << k;
}

const int allTypes[] = {ERROR_DIFFUSION, DISPERSED_DITHER, CLUSTERED_DITHER};

std::vector<unsigned char> runPipeline(const std::vector<unsigned char> &halftone, int m, int n,
                                       int gain, int threshold, int type, double *result = nullptr)
{
    std::vector<unsigned char> out(halftone.size(), 0x5A);
    double r = inverseHalftone(halftone.data(), out.data(), m, n, gain, threshold, 0, type);
    if (result != nullptr)
        *result = r;
    else
        EXPECT_EQ(r, 0.0);
    return out;
}

TEST(InverseHalftone, UniformHalftonesGiveUniformOutput)
{
    const int m = 21;
    const int n = 26;
    for (int type : allTypes)
        for (int gain : {0, 6, 50})
            for (int threshold : {0, 10}) {
                SCOPED_TRACE(testing::Message() << "type " << type << " gain " << gain
                                                << " threshold " << threshold);
                std::vector<unsigned char> clear(m * n, 0);
                std::vector<unsigned char> set(m * n, 1);
                EXPECT_EQ(runPipeline(clear, m, n, gain, threshold, type), clear);
                EXPECT_EQ(runPipeline(set, m, n, gain, threshold, type),
                          std::vector<unsigned char>(m * n, 255));
            }
}

TEST(InverseHalftone, OnlyTheZeroSamplesMatter)
{
    const int m = 33;
    const int n = 40;
    for (int type : allTypes)
        for (unsigned seed = 1; seed <= 3; seed++) {
            std::vector<unsigned char> ones = randomHalftone(m, n, seed, 1);
            std::vector<unsigned char> full = randomHalftone(m, n, seed, 255);
            std::vector<unsigned char> mixed = full;
            for (size_t k = 0; k < mixed.size(); k++)
                if (mixed[k] != 0)
                    mixed[k] = static_cast<unsigned char>(k % 255 + 1);
            std::vector<unsigned char> reference = runPipeline(full, m, n, 6, 0, type);
            EXPECT_EQ(runPipeline(ones, m, n, 6, 0, type), reference) << "type " << type;
            EXPECT_EQ(runPipeline(mixed, m, n, 6, 0, type), reference) << "type " << type;
        }
}

TEST(InverseHalftone, UnknownTypeIsRefusedAndOutputLeftAlone)
{
    const int m = 12;
    const int n = 10;
    std::vector<unsigned char> halftone = randomHalftone(m, n, 3, 255);
    for (int type : {0, 4, -1})
        for (int timing : {0, 1}) {
            std::vector<unsigned char> out(m * n, 0x77);
            EXPECT_EQ(inverseHalftone(halftone.data(), out.data(), m, n, 6, 10, timing, type), -2.0)
                << "type " << type;
            EXPECT_EQ(out, std::vector<unsigned char>(m * n, 0x77));
            // Refused before any memory is obtained or any sample read: null
            // images and a page far beyond memory give the same answer.
            EXPECT_EQ(inverseHalftone(nullptr, nullptr, m, n, 6, 10, timing, type), -2.0);
            EXPECT_EQ(inverseHalftone(nullptr, nullptr, 1 << 30, 1 << 30, 6, 10, timing, type), -2.0);
        }
}

TEST(InverseHalftone, TimingResultIsWholeSecondsOrExactlyZero)
{
    const int m = 16;
    const int n = 16;
    std::vector<unsigned char> halftone = randomHalftone(m, n, 4, 255);
    std::vector<unsigned char> out(m * n);
    for (int type : allTypes) {
        double untimed = inverseHalftone(halftone.data(), out.data(), m, n, 6, 10, 0, type);
        EXPECT_EQ(untimed, 0.0);
        EXPECT_FALSE(std::signbit(untimed));
        double timed = inverseHalftone(halftone.data(), out.data(), m, n, 6, 10, 1, type);
        EXPECT_GE(timed, 0.0);
        EXPECT_EQ(timed, std::floor(timed));
    }
}

TEST(InverseHalftone, ImagesBelowFiveRowsOrColumnsAreRefused)
{
    const int sizes[][2] = {{4, 5}, {5, 4}, {1, 1}, {4, 100}, {100, 4}, {0, 0}};
    for (const auto &size : sizes)
        for (int type : {int{ERROR_DIFFUSION}, int{CLUSTERED_DITHER}, 4}) {
            int m = size[0];
            int n = size[1];
            SCOPED_TRACE(testing::Message() << m << "x" << n << " type " << type);
            // Nothing is read or written: null images would crash otherwise.
            EXPECT_EQ(inverseHalftone(nullptr, nullptr, m, n, 6, 10, 1, type), -3.0);
            std::vector<unsigned char> halftone(m * n + 1, 255);
            std::vector<unsigned char> out(m * n + 1, 0x33);
            EXPECT_EQ(inverseHalftone(halftone.data(), out.data(), m, n, 6, 10, 0, type), -3.0);
            EXPECT_EQ(out, std::vector<unsigned char>(m * n + 1, 0x33));
        }

    // Five by five is the smallest image taken, by every chain.
    for (int type : allTypes) {
        std::vector<unsigned char> halftone = randomHalftone(5, 5, 9, 255);
        double result = 0.0;
        runPipeline(halftone, 5, 5, 6, 0, type, &result);
        EXPECT_EQ(result, 0.0) << "type " << type;
    }
}

struct SampleCase {
    const char *file;
    int type;
    int threshold;
    int gain;
    std::uint64_t hash;  // of the output of the independent float32 reference
};

// The hashes come from tests/engine/reference_pipeline.py run on the
// halftones in samples/. Threshold 1 with gain 6 is the suggested start for
// error diffusion; threshold 2 or 0 lets the detail through at many edges.
// Gain 0 leaves the median of the first low-pass stage, which shows that
// each type opens with its own table and median; at threshold 10 no sample
// of these halftones passes the edge test, so the result is the same.
const SampleCase sampleCases[] = {
    {"camera_fs.pgm", ERROR_DIFFUSION, 1, 6, 0x5d449b4a221f43f4ull},
    {"camera_fs.pgm", ERROR_DIFFUSION, 10, 6, 0x135bac8e6477c759ull},
    {"camera_fs.pgm", ERROR_DIFFUSION, 0, 0, 0x135bac8e6477c759ull},
    {"camera_fs.pgm", ERROR_DIFFUSION, 2, 6, 0x6da527706def893dull},
    {"camera_fs.pgm", ERROR_DIFFUSION, 0, 3, 0xe681fd1268eed475ull},
    {"camera_bayer8.pgm", DISPERSED_DITHER, 1, 6, 0x5941564edfb9f9f7ull},
    {"camera_bayer8.pgm", DISPERSED_DITHER, 10, 6, 0x448a3d69740c930cull},
    {"camera_bayer8.pgm", DISPERSED_DITHER, 0, 0, 0x448a3d69740c930cull},
    {"camera_bayer8.pgm", DISPERSED_DITHER, 2, 6, 0x3a963caae14a5436ull},
    {"camera_cluster8.pgm", CLUSTERED_DITHER, 1, 6, 0xfc8e425d57c95190ull},
    {"camera_cluster8.pgm", CLUSTERED_DITHER, 10, 6, 0x429c80fa78d2ed18ull},
    {"camera_cluster8.pgm", CLUSTERED_DITHER, 0, 0, 0x429c80fa78d2ed18ull},
};

TEST(InverseHalftone, ShippedSamplesMatchTheIndependentReference)
{
    const std::string header = "P5\n512 512\n255\n";
    const int size = 512;
    for (const SampleCase &c : sampleCases) {
        // readFile fails the test when a sample is missing.
        std::string bytes = readFile(samplePath(c.file));
        ASSERT_EQ(bytes.size(), header.size() + size * size) << c.file;
        ASSERT_EQ(bytes.compare(0, header.size(), header), 0) << c.file;
        std::vector<unsigned char> halftone(bytes.begin() + header.size(), bytes.end());
        std::vector<unsigned char> out = runPipeline(halftone, size, size, c.gain, c.threshold, c.type);
        EXPECT_EQ(fnv1a64(out.data(), out.size()), c.hash) << c.file << " type " << c.type << " threshold "
                                        << c.threshold << " gain " << c.gain;
    }
}

} // namespace
