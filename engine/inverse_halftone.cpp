#include "inverse_halftone.h"

#include "parallel.h"
#include "streamed_pipeline.h"

#include <cstdint>
#include <ctime>

double inverseHalftone(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                       int numRows, int numColumns, int gain, int threshold, int timingFlag,
                       int halftoningType)
{
    // The opening 9x9 filter reflects only once, so smaller images would be
    // read outside their bounds: refuse them before obtaining anything.
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return -3.0;
    if (halftoningType != ERROR_DIFFUSION && halftoningType != DISPERSED_DITHER &&
        halftoningType != CLUSTERED_DITHER)
        return -2.0;

    std::time_t startTime = 0;
    if (timingFlag)
        startTime = std::time(nullptr);
    StreamJob job{inputByteImage, outputByteImage, numRows, numColumns, gain, threshold,
                  halftoningType};
    const int threads = workerThreadCount();
    streamInverseHalftone(job, streamBandCount(numRows, threads), threads);
    if (!timingFlag)
        return 0.0;
    return std::difftime(std::time(nullptr), startTime);
}

std::size_t inverseHalftoneWorkingBytes(int numRows, int numColumns)
{
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return 0;
    constexpr std::size_t matricesAtPeak = 7;
    const std::size_t rows = static_cast<std::size_t>(numRows);
    std::size_t samples = 0;
    std::size_t matrixBytes = 0;
    std::size_t total = 0;
    if (__builtin_mul_overflow(rows, static_cast<std::size_t>(numColumns), &samples) ||
        __builtin_mul_overflow(samples, sizeof(float), &matrixBytes) ||
        __builtin_add_overflow(matrixBytes, rows * sizeof(float *), &matrixBytes) ||
        __builtin_mul_overflow(matrixBytes, matricesAtPeak, &total))
        return SIZE_MAX;
    return total;
}
