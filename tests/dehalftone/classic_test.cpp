// The classic method: the older programs' filters run in memory, whose
// row bands and column strips must not show in the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "classic.h"
#include "detect.h"
#include "fast/stream_kernels.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "streamed_pipeline.h"

namespace {

// Bars four columns wide with one pixel in sixteen flipped, as 0/1: the
// screens' chains find edges at nearly every column with it, up to the
// last one.
std::vector<uint8_t> barredBits(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(1.0 / 16);
    std::vector<uint8_t> bits(static_cast<size_t>(w) * h);
    for (size_t k = 0; k < bits.size(); k++)
        bits[k] = static_cast<uint8_t>((k % w / 4 % 2) ^ (flip(rng) ? 1 : 0));
    return bits;
}

struct ScreenChain {
    int kind;
    int type;
    int gain;
};

const ScreenChain screenChains[] = {{KIND_DISPERSED, DISPERSED_DITHER, CLASSIC_GAIN_DISPERSED},
                                    {KIND_CLUSTERED, CLUSTERED_DITHER, CLASSIC_GAIN_CLUSTERED}};

std::vector<uint8_t> plainChain(const ScreenChain &c, const std::vector<uint8_t> &bits, int w, int h)
{
    std::vector<uint8_t> out(bits.size());
    EXPECT_EQ(inverseHalftonePlain(bits.data(), out.data(), h, w, c.gain, CLASSIC_THRESHOLD, 0, c.type), 0.0);
    return out;
}

std::vector<uint8_t> classic(int kind, const std::vector<uint8_t> &bits, int w, int h, int threads)
{
    std::vector<uint8_t> out;
    EXPECT_EQ(restoreClassic(kind, bits, w, h, threads, out), "");
    return out;
}

// The screens' chain at widths whose last strip of columns ends at each
// place around a whole vector, past one and two strips: the plain chain's
// bytes.
TEST(ClassicMethod, ScreensGiveThePlainChainsBytesAtWidthsPastTheStrips)
{
    const int h = 6;
    for (const ScreenChain &c : screenChains)
        for (int strips : {1, 2})
            for (int end = 0; end < 3 * ROW_ALIGNMENT; end += ROW_ALIGNMENT)
                for (int past = 45; past <= 50; past++) {
                    const int w = strips * STREAM_STRIP_COLUMNS + end + past;
                    std::vector<uint8_t> bits = barredBits(w, h, static_cast<unsigned>(w));
                    EXPECT_EQ(classic(c.kind, bits, w, h, 1), plainChain(c, bits, w, h))
                        << "kind " << c.kind << " width " << w;
                }
}

// Heights a row short of, on and a row past each height where the
// screens' filter takes one more row band (two, then three), the bytes
// the same on every thread count, and for the screens the plain chain's.
TEST(ClassicMethod, SameBytesOnEveryThreadCountAroundTheBandEnds)
{
    const int w = 70;
    const int most = 7;
    std::vector<int> heights;
    for (int h = MIN_IMAGE_SIZE + 1; streamBandCount(h, most) < 4; h++)
        if (streamBandCount(h, most) != streamBandCount(h - 1, most))
            heights.insert(heights.end(), {h - 1, h, h + 1});
    ASSERT_EQ(heights.size(), 2u * 3u);  // the second band and the third
    for (int h : heights) {
        std::vector<uint8_t> bits = barredBits(w, h, static_cast<unsigned>(h));
        for (const ScreenChain &c : screenChains) {
            std::vector<uint8_t> expected = plainChain(c, bits, w, h);
            for (int threads : {1, 2, 3, 7})
                EXPECT_EQ(classic(c.kind, bits, w, h, threads), expected)
                    << "kind " << c.kind << " " << w << "x" << h << " on " << threads << " threads";
        }
        std::vector<uint8_t> one = classic(KIND_ERROR_DIFFUSION, bits, w, h, 1);
        for (int threads : {2, 3, 7})
            EXPECT_EQ(classic(KIND_ERROR_DIFFUSION, bits, w, h, threads), one)
                << "error diffusion " << w << "x" << h << " on " << threads << " threads";
    }
}

// Threads of this process now, from the kernel's list of them.
int threadsNow()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/task"))
        n++;
    return n;
}

// The threads of this process once those that have ended are gone: a
// thread that has been joined may still be listed for a moment, since the
// kernel lets the joiner go before it takes the thread off the list. Waits
// for the main thread alone, for at most about ten seconds, and returns
// what is left then.
int settledThreads()
{
    for (int i = 0; i < 10000 && threadsNow() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return threadsNow();
}

// The thread count of the call governs every classic filter, whatever
// DESCREEN_THREADS says: a run on one thread, watched from a second,
// never shows a third. (A watcher that is not scheduled in time sees
// fewer threads, never more; the previous kind's watcher, joined but
// still listed, is waited for, so a busy machine cannot fail this.)
TEST(ClassicMethod, TheCallsThreadCountGovernsNotTheEnvironment)
{
    const int w = 1024;
    const int h = 2048;
    std::vector<uint8_t> bits = barredBits(w, h, 5);
    ASSERT_EQ(setenv("DESCREEN_THREADS", "8", 1), 0);
    for (int kind : {KIND_DISPERSED, KIND_CLUSTERED, KIND_ERROR_DIFFUSION}) {
        const int before = settledThreads();
        std::atomic<bool> done{false};
        std::atomic<int> most{0};
        std::thread watcher([&] {
            while (!done.load()) {
                most.store(std::max(most.load(), threadsNow()));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::vector<uint8_t> out = classic(kind, bits, w, h, 1);
        done.store(true);
        watcher.join();
        EXPECT_LE(most.load(), before + 1) << "kind " << kind << ", " << before << " before the run";
    }
    ASSERT_EQ(unsetenv("DESCREEN_THREADS"), 0);
}

}  // namespace
