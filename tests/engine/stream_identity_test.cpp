// The streamed pipeline against the plane-based one, byte for byte: on
// random halftones of every type and of awkward sizes, at the corners of
// threshold and gain, on the shipped samples, for every instruction set
// this machine can run and for row bands over several threads.
#include "engine_test_support.h"
#include "fast/stream_kernels.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "stream_targets.h"
#include "streamed_pipeline.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

const int allTypes[] = {ERROR_DIFFUSION, DISPERSED_DITHER, CLUSTERED_DITHER};

struct Setting {
    int threshold;
    int gain;
};

// 0, 1 and large for each: threshold 0 makes every nonzero detail an edge
// candidate, a huge one none; gain 0 leaves the median, a huge one clamps
// every kept detail.
const Setting corners[] = {{0, 0},  {0, 1},    {1, 6},       {1, 0},        {10, 6},
                           {0, 255}, {1000, 6}, {INT_MAX, 1}, {0, INT_MAX}, {INT_MAX, INT_MAX}};

// Odd, prime, tall and wide sizes, the smallest one, and widths on both
// sides of whole vectors (64 columns).
const int sizes[][2] = {{5, 5},   {5, 97},  {97, 5},  {13, 17},  {64, 64},
                        {6, 65},  {9, 63},  {33, 128}, {101, 257}};

std::vector<unsigned char> plainRun(const std::vector<unsigned char> &in, int m, int n, int type,
                                    Setting s)
{
    std::vector<unsigned char> out(in.size(), 0xA5);
    EXPECT_EQ(inverseHalftonePlain(in.data(), out.data(), m, n, s.gain, s.threshold, 0, type), 0.0);
    return out;
}

std::vector<unsigned char> streamRun(const std::vector<unsigned char> &in, int m, int n, int type,
                                     Setting s, int bands, int threads,
                                     int strip = STREAM_STRIP_COLUMNS)
{
    std::vector<unsigned char> out(in.size(), 0x5A);
    StreamJob job{in.data(), out.data(), m, n, s.gain, s.threshold, type};
    streamInverseHalftone(job, bands, threads, strip);
    return out;
}

// The first differing byte, for a readable failure.
std::string firstDifference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b,
                            int n)
{
    for (size_t k = 0; k < a.size(); k++)
        if (a[k] != b[k])
            return "first difference at row " + std::to_string(k / n) + " column " +
                   std::to_string(k % n) + ": " + std::to_string(a[k]) + " vs " +
                   std::to_string(b[k]);
    return "identical";
}

bool sameBytes(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kernels' own CPU check picks the best target that Highway's finds.
TEST(StreamKernels, RunOnTheBestTargetTheMachineOffers)
{
    std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    int64_t best = targets[0];
    for (int64_t target : targets)
        if (target < best)  // Highway gives the better targets the lower bits
            best = target;
    ASSERT_TRUE(useStreamKernelTarget(0));
    EXPECT_STREQ(streamKernelTarget(), hwy::TargetName(best));
    EXPECT_FALSE(useStreamKernelTarget(int64_t{1} << 40)) << "no such target";
    EXPECT_STREQ(streamKernelTarget(), hwy::TargetName(best));
}

// One input with its plain result, made once: the plain pipeline has no
// forms to choose among, so every target's stream is held to the same bytes.
struct PlainCase {
    std::string source;  // what the input is, for the failure message
    int m;
    int n;
    int type;
    Setting setting;
    std::vector<unsigned char> input;
    std::vector<unsigned char> expected;
};

PlainCase plainCase(std::string source, int m, int n, int type, Setting s,
                    std::vector<unsigned char> in)
{
    std::vector<unsigned char> expected = plainRun(in, m, n, type, s);
    return {std::move(source), m, n, type, s, std::move(in), std::move(expected)};
}

std::string describe(const PlainCase &c)
{
    return c.source + " " + std::to_string(c.m) + "x" + std::to_string(c.n) + " type " + std::to_string(c.type) +
           " threshold " + std::to_string(c.setting.threshold) + " gain " +
           std::to_string(c.setting.gain);
}

TEST(StreamedPipeline, MatchesThePlainPipelineOnRandomHalftones)
{
    std::vector<PlainCase> cases;
    unsigned seed = 1;
    for (const auto &size : sizes)
        for (int type : allTypes)
            for (double density : {0.2, 0.5, 0.9}) {
                std::vector<unsigned char> in = randomHalftone(size[0], size[1], seed++, 255, density);
                for (const Setting &s : corners)
                    cases.push_back(plainCase("density " + std::to_string(density), size[0],
                                              size[1], type, s, in));
            }
    forEveryTarget([&] {
        for (const PlainCase &c : cases) {
            std::vector<unsigned char> got = streamRun(c.input, c.m, c.n, c.type, c.setting, 1, 1);
            ASSERT_TRUE(sameBytes(got, c.expected))
                << describe(c) << ": " << firstDifference(got, c.expected, c.n);
        }
    });
}

// Bands that do not divide the rows evenly, down to one row each, more
// threads than bands, and strips of columns down to one column, the last
// one short: every band and strip recomputes the rows and columns around
// it, so none of this may change a byte.
TEST(StreamedPipeline, EveryBandStripAndThreadCountGivesTheSameBytes)
{
    const int shapes[][2] = {{101, 37}, {53, 70}, {7, 129}, {61, 1001}};
    std::vector<PlainCase> cases;
    for (const auto &shape : shapes)
        for (int type : allTypes)
            cases.push_back(plainCase("random", shape[0], shape[1], type, Setting{1, 6},
                                      randomHalftone(shape[0], shape[1], 40u + shape[0] + type, 255)));
    forEveryTarget([&] {
        for (const PlainCase &c : cases) {
            // A band's bytes do not depend on the thread that runs it, so
            // each band count is run once, on fewer, as many or more
            // threads than bands.
            const int split[][2] = {{1, 1}, {2, 2}, {3, 7}, {7, 3}, {c.m, 2}};
            for (const auto &bandsAndThreads : split) {
                const int bands = bandsAndThreads[0];
                const int threads = bandsAndThreads[1];
                std::vector<unsigned char> got =
                    streamRun(c.input, c.m, c.n, c.type, c.setting, bands, threads);
                ASSERT_TRUE(sameBytes(got, c.expected))
                    << describe(c) << " bands " << bands << " threads " << threads << ": "
                    << firstDifference(got, c.expected, c.n);
            }
            // Strips of a few columns cost a halo of 32 columns each, so
            // the wide page takes only wide ones.
            const std::vector<int> strips =
                c.n > 200 ? std::vector<int>{64, c.n - 1} : std::vector<int>{1, 5, 17, 64, c.n - 1};
            for (int strip : strips)
                for (int bands : {1, 3}) {
                    std::vector<unsigned char> got =
                        streamRun(c.input, c.m, c.n, c.type, c.setting, bands, 2, strip);
                    ASSERT_TRUE(sameBytes(got, c.expected))
                        << describe(c) << " strip " << strip << " bands " << bands << ": "
                        << firstDifference(got, c.expected, c.n);
                }
        }
    });
}

// Settings that make the edge map dense, one a type: at threshold 0 every
// nonzero detail is an edge.
struct DenseCase {
    int type;
    Setting setting;
};
const DenseCase denseEdges[] = {{ERROR_DIFFUSION, {0, 1}}, {DISPERSED_DITHER, {0, 3}},
                                {CLUSTERED_DITHER, {0, 3}}};

// Bars four columns wide with one pixel in sixteen flipped: every chain
// finds edges at nearly every column, near the last one too, so that the
// binary median's sums there depend on each indicator they read. (On a
// random halftone the dither chains smooth most details to nothing.)
std::vector<unsigned char> barredHalftone(int m, int n, unsigned seed)
{
    std::vector<unsigned char> flips = randomHalftone(m, n, seed, 255, 1.0 / 16);
    std::vector<unsigned char> bytes(flips.size());
    for (size_t k = 0; k < bytes.size(); k++)
        bytes[k] = static_cast<unsigned char>((k % n / 4 % 2 ? 255 : 0) ^ flips[k]);
    return bytes;
}

// Every width across two vectors on both sides of a whole number of strip
// widths (one, then two), so that the last strip ends at every place
// within a vector (its padding none or one column among them), each width
// with one chain in turn: three being prime to 64, every chain meets every
// place. A few rows each, on one band and on two bands over two threads,
// which leave other rows of the earlier strips in the rings.
class StreamWidths : public testing::TestWithParam<int> {};

TEST_P(StreamWidths, EveryWidthAroundTheStripWidthMatchesThePlainPipeline)
{
    const int m = 5;
    const int middle = GetParam() * STREAM_STRIP_COLUMNS;
    const int reach = 2 * ROW_ALIGNMENT;
    int turn = 0;
    for (int n = middle - reach; n <= middle + reach + 3; n++) {
        const DenseCase &c = denseEdges[turn++ % 3];
        std::vector<unsigned char> in = barredHalftone(m, n, static_cast<unsigned>(n));
        std::vector<unsigned char> expected = plainRun(in, m, n, c.type, c.setting);
        for (int bands : {1, 2}) {
            std::vector<unsigned char> got = streamRun(in, m, n, c.type, c.setting, bands, bands);
            ASSERT_TRUE(sameBytes(got, expected))
                << m << "x" << n << " type " << c.type << " bands and threads " << bands << ": "
                << firstDifference(got, expected, n);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(StripWidths, StreamWidths, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int> &tpi) {
                             return tpi.param == 1 ? std::string("OneStrip") : std::string("TwoStrips");
                         });

// Halftones stored as 0/1 and with arbitrary nonzero levels: the opening
// filter must read presence only, on every target.
TEST(StreamedPipeline, MatchesThePlainPipelineForAnyNonzeroLevel)
{
    forEveryTarget([] {
        const int m = 31;
        const int n = 70;
        for (int type : allTypes) {
            std::vector<unsigned char> in = randomHalftone(m, n, 77, 1);
            for (size_t k = 0; k < in.size(); k++)
                if (in[k] != 0 && k % 3 != 0)
                    in[k] = static_cast<unsigned char>(k % 255 + 1);
            const Setting s{0, 6};
            std::vector<unsigned char> expected = plainRun(in, m, n, type, s);
            std::vector<unsigned char> got = streamRun(in, m, n, type, s, 2, 2);
            ASSERT_TRUE(sameBytes(got, expected)) << "type " << type << ": "
                                                  << firstDifference(got, expected, n);
        }
    });
}

struct SampleCase {
    const char *file;
    int type;
};

const SampleCase samples[] = {{"camera_fs.pgm", ERROR_DIFFUSION},
                              {"camera_bayer8.pgm", DISPERSED_DITHER},
                              {"camera_cluster8.pgm", CLUSTERED_DITHER}};

// The shipped samples, each with every type's chain (a real halftone run
// through the wrong chain is still a valid input) and the usual settings.
TEST(StreamedPipeline, MatchesThePlainPipelineOnTheShippedSamples)
{
    const std::string header = "P5\n512 512\n255\n";
    const int size = 512;
    std::vector<PlainCase> cases;
    for (const SampleCase &sample : samples) {
        std::string path = samplePath(sample.file);
        ASSERT_TRUE(fileExists(path)) << "missing shipped sample " << path;
        std::string bytes = readFile(path);
        ASSERT_EQ(bytes.size(), header.size() + size * size) << path;
        ASSERT_EQ(bytes.compare(0, header.size(), header), 0) << path;
        std::vector<unsigned char> in(bytes.begin() + header.size(), bytes.end());
        for (int type : allTypes)
            for (Setting s : {Setting{1, 6}, Setting{10, 6}, Setting{0, 3}})
                cases.push_back(plainCase(sample.file, size, size, type, s, in));
    }
    forEveryTarget([&] {
        for (const PlainCase &c : cases) {
            std::vector<unsigned char> got = streamRun(c.input, c.m, c.n, c.type, c.setting, 7, 3);
            ASSERT_TRUE(sameBytes(got, c.expected))
                << describe(c) << ": " << firstDifference(got, c.expected, c.n);
        }
    });
}

// The public entry takes its thread count from DESCREEN_THREADS.
// What a writer offered the finished rows sees: every row once, with its
// final bytes, whatever the bands, strips and threads, and whether or not
// earlier offers were refused; the output image is not written.
struct OfferLog {
    const std::vector<unsigned char> *expected;
    int columns;
    std::mutex lock;
    std::vector<int> times;  // offers taken, per row
    int offers = 0;
    bool refuseEveryOther;
    bool finalWhenOffered = true;
};

bool takeAndCheck(void *context, int first, int end, const unsigned char *rows, bool must)
{
    OfferLog &log = *static_cast<OfferLog *>(context);
    std::lock_guard<std::mutex> held(log.lock);
    if (log.refuseEveryOther && !must && log.offers++ % 2 == 0)
        return false;
    const size_t start = static_cast<size_t>(first) * log.columns;
    const size_t length = static_cast<size_t>(end - first) * log.columns;
    if (std::memcmp(rows, log.expected->data() + start, length) != 0)
        log.finalWhenOffered = false;
    for (int r = first; r < end; r++)
        log.times[static_cast<size_t>(r)]++;
    return true;
}

TEST(StreamedPipeline, OffersEveryRowOnceWithItsFinalBytes)
{
    // Wide enough that a band offers its rows in several runs, and fills
    // its buffer more than once.
    const int m = 301;
    const int n = 8192;
    std::vector<unsigned char> in = randomHalftone(m, n, 5, 255);
    const Setting s{1, 6};
    std::vector<unsigned char> expected = plainRun(in, m, n, ERROR_DIFFUSION, s);
    for (bool refuse : {false, true})
        for (int strip : {STREAM_STRIP_COLUMNS, 3000})
            for (int bands : {1, 2, 7}) {
                OfferLog log{&expected, n, {}, std::vector<int>(m, 0), 0, refuse};
                const FinishedRows finished{takeAndCheck, &log};
                StreamJob job{in.data(), nullptr, m, n, s.gain, s.threshold, ERROR_DIFFUSION, &finished};
                streamInverseHalftone(job, bands, 3, strip);
                const std::string where = "bands " + std::to_string(bands) + " strip " +
                                          std::to_string(strip) + (refuse ? " refusing" : "");
                EXPECT_TRUE(log.finalWhenOffered) << where;
                EXPECT_EQ(log.times, std::vector<int>(m, 1)) << where;
            }
}

TEST(StreamedPipeline, InverseHalftoneGivesTheSameBytesForEveryThreadSetting)
{
    const int m = 211;
    const int n = 45;
    std::vector<unsigned char> in = randomHalftone(m, n, 5, 255);
    for (int type : allTypes) {
        std::vector<unsigned char> expected = plainRun(in, m, n, type, Setting{1, 6});
        for (const char *threads : {"1", "2", "3", "7"}) {
            ASSERT_EQ(setenv("DESCREEN_THREADS", threads, 1), 0);
            std::vector<unsigned char> out(in.size(), 0);
            EXPECT_EQ(inverseHalftone(in.data(), out.data(), m, n, 6, 1, 0, type), 0.0);
            EXPECT_TRUE(sameBytes(out, expected)) << "type " << type << " threads " << threads;
        }
    }
    ASSERT_EQ(unsetenv("DESCREEN_THREADS"), 0);
}

} // namespace

namespace {

// The stream's memory is a few rows a thread, whatever the page: it must
// not grow with the height, nor (past one strip) with the width. The rows
// are as wide as the widest of the equal strips, so a page a little wider
// than one strip takes less than one of two whole strips.
TEST(InverseHalftoneWorkingBytes, StaysSmallWhateverThePageSize)
{
    ASSERT_EQ(setenv("DESCREEN_THREADS", "1", 1), 0);
    const std::size_t oneMiB = std::size_t{1} << 20;
    const std::size_t page = inverseHalftoneWorkingBytes(4096, 4096);
    EXPECT_GT(page, 0u);
    EXPECT_LT(page, 2 * oneMiB);
    EXPECT_EQ(inverseHalftoneWorkingBytes(1000000, 4096), page);
    EXPECT_EQ(inverseHalftoneWorkingBytes(512, 245 * STREAM_STRIP_COLUMNS),
              inverseHalftoneWorkingBytes(512, 5 * STREAM_STRIP_COLUMNS));
    EXPECT_LT(inverseHalftoneWorkingBytes(512, STREAM_STRIP_COLUMNS + 864),
              inverseHalftoneWorkingBytes(512, 2 * STREAM_STRIP_COLUMNS));
    EXPECT_LT(inverseHalftoneWorkingBytes(512, INT_MAX), 2 * oneMiB);
    EXPECT_EQ(inverseHalftoneWorkingBytes(4, 4096), 0u) << "refused before anything is obtained";
    EXPECT_EQ(inverseHalftoneWorkingBytes(4096, 4), 0u);

    // One band a thread: eight threads need about eight times one.
    ASSERT_EQ(setenv("DESCREEN_THREADS", "8", 1), 0);
    EXPECT_GE(inverseHalftoneWorkingBytes(4096, 4096), 7 * page);
    EXPECT_LT(inverseHalftoneWorkingBytes(4096, 4096), 9 * page);
    ASSERT_EQ(unsetenv("DESCREEN_THREADS"), 0);
}

} // namespace
