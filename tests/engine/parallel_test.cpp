#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(ParseThreadCount, TakesOnlyWholeNumbersInRange)
{
    struct Case { const char *text; int expected; };
    const Case cases[] = {
        {"1", 1}, {"7", 7}, {"256", 256}, {"0007", 7},
        {nullptr, 0}, {"", 0}, {"0", 0}, {"257", 0}, {"99999999999999999999", 0},
        {"-2", 0}, {"+2", 0}, {" 2", 0}, {"2 ", 0}, {"2x", 0}, {"x", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseThreadCount(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(WorkerThreadCount, FollowsTheVariableAndFallsBackToTheMask)
{
    ASSERT_EQ(setenv("DESCREEN_THREADS", "3", 1), 0);
    EXPECT_EQ(workerThreadCount(), 3);
    ASSERT_EQ(setenv("DESCREEN_THREADS", "junk", 1), 0);
    int fromMask = workerThreadCount();
    ASSERT_EQ(unsetenv("DESCREEN_THREADS"), 0);
    EXPECT_EQ(workerThreadCount(), fromMask);
    EXPECT_GE(fromMask, 1);
}

TEST(RunBands, RunsEveryBandExactlyOnceForEveryThreadCount)
{
    for (int threads : {1, 2, 3, 7, 300}) {
        for (int bands : {0, 1, 2, 5, 64}) {
            std::vector<std::atomic<int>> runs(bands);
            runBands(bands, threads, [&](int band) { runs[band].fetch_add(1); });
            for (int b = 0; b < bands; ++b)
                EXPECT_EQ(runs[b].load(), 1) << "threads " << threads << " bands " << bands << " band " << b;
        }
    }
}

// The number of distinct threads that ran a call's bands, each band
// holding its thread a little so that helpers have time to join.
static int threadsThatRan(int bands, int threads)
{
    std::mutex lock;
    std::set<std::thread::id> seen;
    runBands(bands, threads, [&](int) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> hold(lock);
        seen.insert(std::this_thread::get_id());
    });
    return static_cast<int>(seen.size());
}

TEST(RunBands, NeverRunsOnMoreThreadsThanAsked)
{
    // A wider call first leaves more helpers idle in the pool than the
    // next calls may take.
    EXPECT_GE(threadsThatRan(16, 8), 1);
    for (int threads : {1, 2, 3})
        EXPECT_LE(threadsThatRan(16, threads), threads) << threads;
}

TEST(RunBands, CallsFromTasksAndFromSeveralThreadsAllFinish)
{
    // Each outer band runs a call of its own, as a band's restoration
    // calls the guard's: the inner calls find the pool's helpers busy
    // with the outer bands and must still finish. Several callers at
    // once, as a batch of files restores them.
    constexpr int OUTER = 6, INNER = 20, CALLERS = 4;
    std::vector<std::atomic<int>> runs(CALLERS * OUTER * INNER);
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c)
        callers.emplace_back([&, c] {
            runBands(OUTER, 5, [&](int o) {
                runBands(INNER, 3, [&](int i) { runs[(c * OUTER + o) * INNER + i].fetch_add(1); });
            });
        });
    for (std::thread &t : callers)
        t.join();
    for (size_t k = 0; k < runs.size(); ++k)
        EXPECT_EQ(runs[k].load(), 1) << k;
}
