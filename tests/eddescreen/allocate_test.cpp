// The counting allocation routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "eddescreen.h"

namespace {

struct Allocator {
    const char *name;
    void *(*allocate)(size_t);
};

const Allocator allocators[] = {{"allocate_array", allocate_array},
                                {"allocate_cleared_array", allocate_cleared_array}};

TEST(AllocateArray, CountsEverySuccessfulAllocation)
{
    for (const Allocator &a : allocators) {
        SCOPED_TRACE(a.name);
        int before = count;
        void *p = a.allocate(100);
        EXPECT_NE(p, nullptr);
        EXPECT_EQ(count, before + 1);
        free(p);
    }
}

TEST(AllocateArray, ClearedArrayIsZero)
{
    // Large enough to come from fresh pages, small ones from the heap.
    for (size_t size : {size_t(100), size_t(3) << 20}) {
        unsigned char *p = static_cast<unsigned char *>(allocate_cleared_array(size));
        EXPECT_EQ(std::count(p, p + size, 0), static_cast<long>(size));
        free(p);
    }
}

// The message names the allocation that failed by the number made before
// it. (The sanitizer build prints a warning line of its own before it.)
TEST(AllocateArrayDeathTest, FailureNamesTheCountAndExitsWith255)
{
    for (const Allocator &a : allocators) {
        for (int made : {0, 1}) {
            count = made;
            EXPECT_EXIT(a.allocate(SIZE_MAX), testing::ExitedWithCode(255),
                        "(^|\n)Failed to allocate array " + std::to_string(made) + "\\.  Exiting\\.\n$")
                << a.name;
        }
    }
}

}  // namespace
