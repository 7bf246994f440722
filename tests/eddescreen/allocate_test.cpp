// The counting allocation routine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "eddescreen.h"

namespace {

TEST(AllocateArray, CountsEverySuccessfulAllocation)
{
    int before = count;
    void *p = allocate_array(100);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(count, before + 1);
    free(p);
}

// The message names the allocation that failed by the number made before
// it. (The sanitizer build prints a warning line of its own before it.)
TEST(AllocateArrayDeathTest, FailureNamesTheCountAndExitsWith255)
{
    for (int made : {0, 1}) {
        count = made;
        EXPECT_EXIT(allocate_array(SIZE_MAX), testing::ExitedWithCode(255),
                    "(^|\n)Failed to allocate array " + std::to_string(made) + "\\.  Exiting\\.\n$");
    }
}

}  // namespace
