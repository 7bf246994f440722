#include "matrix_utils.h"

#include "inverse_halftone.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

// The sanitizer options that CTest sets (see the top CMakeLists.txt) make a
// failed huge malloc return null, as the allocation-failure tests need,
// and refuse requests above 4 GiB outright, so that the outcome does not
// depend on how much memory the machine has. gcc announces AddressSanitizer
// with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ENGINE_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENGINE_TESTS_UNDER_ASAN 1
#endif
#endif
#ifndef ENGINE_TESTS_UNDER_ASAN
#define ENGINE_TESTS_UNDER_ASAN 0
#endif

namespace {

TEST(FloatMatrix, RowsFollowEachOtherInOneBlock)
{
    const int sizes[][2] = {{1, 1}, {3, 7}, {100, 1}, {1, 100}, {17, 33}};
    for (const auto &size : sizes) {
        int height = size[0];
        int width = size[1];
        SCOPED_TRACE(testing::Message() << height << " x " << width);
        float **matrix = allocateFloatMatrix(height, width);
        ASSERT_NE(matrix, nullptr);
        for (int i = 0; i < height; i++)
            EXPECT_EQ(matrix[i], matrix[0] + static_cast<ptrdiff_t>(i) * width) << "row " << i;
        // Every sample of the block is writable (checked by the sanitizer build).
        for (int k = 0; k < height * width; k++)
            matrix[0][k] = static_cast<float>(k);
        EXPECT_EQ(matrix[height - 1][width - 1], static_cast<float>(height * width - 1));
        EXPECT_EQ(freeFloatMatrix(matrix), 1);
    }
}

TEST(FloatMatrix, FreeingNullDoesNothing)
{
    EXPECT_EQ(freeFloatMatrix(nullptr), 0);
}

// Nothing here can fail in a normal build: the sanitizer build is its
// check, where freeing the missing block or leaking the row pointers fails.
TEST(FloatMatrix, MatrixWithoutSampleBlockReleasesOnlyItsRowPointers)
{
    float **matrix = allocateFloatMatrix(4, 4);
    std::free(matrix[0]);
    matrix[0] = nullptr;
    EXPECT_EQ(freeFloatMatrix(matrix), 1);
}

// Makes a request of this size fail deterministically in the death-test
// child: without the sanitizer an address-space limit far below it; with
// it, the size cap in the sanitizer options that CTest sets. The child
// ends as the programs do on the failure: its line, then its status.
void allocateBeyondMemory(int height, int width)
{
    if (!ENGINE_TESTS_UNDER_ASAN) {
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = rlim_t{2} << 30;
        setrlimit(RLIMIT_AS, &limit);
    }
    const MatrixFailure *failure = nullptr;
    if (allocateFloatMatrix(height, width, &failure) != nullptr)
        std::exit(0);
    std::fputs(failure->message, stderr);
    std::exit(failure->status);
}

// The whole of standard error, except that the sanitizer warns on its own
// line before it lets a huge malloc return null.
#if ENGINE_TESTS_UNDER_ASAN
#define ONLY_MESSAGE(text) "^(==[0-9]+==WARNING: AddressSanitizer failed to allocate [^\n]*\n)?" text "\n$"
#else
#define ONLY_MESSAGE(text) "^" text "\n$"
#endif
const char *const rowPointersMessage = ONLY_MESSAGE("Cannot allocate memory in allocateFloatMatrix\\.");
const char *const sampleBlockMessage = ONLY_MESSAGE("Cannot allocate matrix in allocateFloatMatrix\\.");

TEST(FloatMatrixDeathTest, SampleBlockBeyondMemoryEndsWithStatus2)
{
    // A few row pointers but 16 GiB of samples.
    EXPECT_EXIT(allocateBeyondMemory(4, 1 << 30), testing::ExitedWithCode(2), sampleBlockMessage);
    // 512 KiB of row pointers and 2^49 bytes of samples, beyond any address space.
    EXPECT_EXIT(allocateBeyondMemory(1 << 16, INT_MAX), testing::ExitedWithCode(2),
                sampleBlockMessage);
}

TEST(FloatMatrixDeathTest, RowPointersBeyondMemoryEndWithStatus1)
{
    // 16 GiB of row pointers for a single column.
    EXPECT_EXIT(allocateBeyondMemory(INT_MAX, 1), testing::ExitedWithCode(1), rowPointersMessage);
    // 8 GiB of row pointers fail before the 2^62 bytes of samples are asked for.
    EXPECT_EXIT(allocateBeyondMemory(1 << 30, 1 << 30), testing::ExitedWithCode(1),
                rowPointersMessage);
}

TEST(FloatMatrix, SizesBelowOneAreRefusedAsFailedAllocations)
{
    // Never requested by the engine; refused rather than handing back a
    // matrix without samples (the sanitizer build checks that nothing of
    // a refused matrix is left behind).
    const struct {
        int height, width;
        const MatrixFailure *expected;
    } cases[] = {{0, 5, &MATRIX_ROWS_FAILURE}, {-1, 5, &MATRIX_ROWS_FAILURE},
                 {5, 0, &MATRIX_SAMPLES_FAILURE}, {5, -1, &MATRIX_SAMPLES_FAILURE}};
    for (const auto &c : cases) {
        const MatrixFailure *failure = nullptr;
        EXPECT_EQ(allocateFloatMatrix(c.height, c.width, &failure), nullptr);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->status, c.expected->status) << c.height << " x " << c.width;
        EXPECT_STREQ(failure->message, c.expected->message);
    }
    EXPECT_EQ(allocateFloatMatrix(0, 0), nullptr);  // the failure need not be asked for
}

// The engine hands an allocation failure up as a result, which the front
// end turns back into the allocator's line and status.
TEST(FloatMatrix, EngineResultsNameTheirAllocationFailure)
{
    EXPECT_EQ(engineMatrixFailure(ENGINE_NO_MATRIX_ROWS)->status, MATRIX_ROWS_FAILURE.status);
    EXPECT_EQ(engineMatrixFailure(ENGINE_NO_MATRIX_SAMPLES)->status, MATRIX_SAMPLES_FAILURE.status);
    for (double other : {0.0, 1.0, -1.0, -2.0, -3.0})
        EXPECT_EQ(engineMatrixFailure(other), nullptr) << other;
}

} // namespace
