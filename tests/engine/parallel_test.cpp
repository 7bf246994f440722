#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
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
