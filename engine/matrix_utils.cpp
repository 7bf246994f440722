#include "matrix_utils.h"

#include <cstdint>
#include <cstdlib>

namespace {

// The byte count of `count` items of `itemSize` bytes, or false when the
// count is not positive or the product does not fit size_t. A wrapped size
// must never reach malloc, which would hand back a block too small.
bool byteSize(std::size_t count, std::size_t itemSize, std::size_t *bytes)
{
    return count != 0 && !__builtin_mul_overflow(count, itemSize, bytes);
}

float **failed(const MatrixFailure &why, const MatrixFailure **failure)
{
    if (failure != nullptr)
        *failure = &why;
    return nullptr;
}

} // namespace

float **allocateFloatMatrix(int height, int width, const MatrixFailure **failure)
{
    // A size that cannot be represented (or a dimension below 1, which this
    // system never asks for) is refused as the allocation that it would have
    // needed: the row pointers for the height, the sample block for the rest.
    std::size_t pointerBytes = 0;
    if (height < 1 || !byteSize(static_cast<std::size_t>(height), sizeof(float *), &pointerBytes))
        return failed(MATRIX_ROWS_FAILURE, failure);
    float **rows = static_cast<float **>(std::malloc(pointerBytes));
    if (rows == nullptr)
        return failed(MATRIX_ROWS_FAILURE, failure);

    std::size_t sampleCount = 0;
    std::size_t sampleBytes = 0;
    float *samples = nullptr;
    if (width >= 1 &&
        byteSize(static_cast<std::size_t>(height), static_cast<std::size_t>(width), &sampleCount) &&
        byteSize(sampleCount, sizeof(float), &sampleBytes))
        samples = static_cast<float *>(std::malloc(sampleBytes));
    if (samples == nullptr) {
        std::free(rows);
        return failed(MATRIX_SAMPLES_FAILURE, failure);
    }

    // One block, rows back to back: row 0 is also the whole block.
    rows[0] = samples;
    for (int i = 1; i < height; i++)
        rows[i] = rows[i - 1] + width;
    return rows;
}

int freeFloatMatrix(float **floatMatrix)
{
    if (floatMatrix == nullptr)
        return 0;
    if (floatMatrix[0] != nullptr)
        std::free(floatMatrix[0]);
    std::free(floatMatrix);
    return 1;
}
