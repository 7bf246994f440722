/*
 * Checks a run's arguments, hands the image to the streamed pipeline and folds the outcome into
 * one double: a negative code for a refusal or an allocation failure, otherwise the elapsed time
 * or 0.0. The forms without a thread count only supply workerThreadCount() to their OnThreads
 * forms.
 */
#include "inverse_halftone.h"

#include "inverse_halftone_internal.h"
#include "parallel.h"
#include "streamed_pipeline.h"

#include <ctime>

double refusalOfRun(int numRows, int numColumns, int halftoningType)
{
    // Size goes first, so a 4 x 4 image of type 7 gives -3.0, not -2.0.
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return -3.0;
    if (halftoningType != ERROR_DIFFUSION && halftoningType != DISPERSED_DITHER &&
        halftoningType != CLUSTERED_DITHER)
        return -2.0;
    return 0.0;
}

double engineResultFor(const MatrixFailure &failure)
{
    // Matched by status: whatever differs from the rows failure's counts as a samples failure.
    return failure.status == MATRIX_ROWS_FAILURE.status ? ENGINE_NO_MATRIX_ROWS : ENGINE_NO_MATRIX_SAMPLES;
}

const MatrixFailure *engineMatrixFailure(double result)
{
    // Exact comparison works because the codes are small whole numbers, passed on unchanged.
    if (result == ENGINE_NO_MATRIX_ROWS)
        return &MATRIX_ROWS_FAILURE;
    if (result == ENGINE_NO_MATRIX_SAMPLES)
        return &MATRIX_SAMPLES_FAILURE;
    return nullptr;
}

double inverseHalftone(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                       int numRows, int numColumns, int gain, int threshold, int timingFlag,
                       int halftoningType, const FinishedRows *finished)
{
    return inverseHalftoneOnThreads(inputByteImage, outputByteImage, numRows, numColumns, gain, threshold,
                                    timingFlag, halftoningType, workerThreadCount(), finished);
}

double inverseHalftoneOnThreads(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                                int numRows, int numColumns, int gain, int threshold, int timingFlag,
                                int halftoningType, int threads, const FinishedRows *finished)
{
    const double refusal = refusalOfRun(numRows, numColumns, halftoningType);
    if (refusal < 0.0)
        return refusal;

    std::time_t startTime = 0;
    if (timingFlag)
        startTime = std::time(nullptr);
    StreamJob job{inputByteImage, outputByteImage, numRows, numColumns, gain, threshold,
                  halftoningType, finished};
    // inverseHalftoneWorkingBytesOnThreads derives its band count by the same call; change both
    // together, or the estimate no longer fits the run.
    const MatrixFailure *failure = streamInverseHalftone(job, streamBandCount(numRows, threads), threads);
    if (failure != nullptr)
        return engineResultFor(*failure);
    if (!timingFlag)
        return 0.0;
    return std::difftime(std::time(nullptr), startTime);
}

std::size_t inverseHalftoneWorkingBytes(int numRows, int numColumns)
{
    return inverseHalftoneWorkingBytesOnThreads(numRows, numColumns, workerThreadCount());
}

std::size_t inverseHalftoneWorkingBytesOnThreads(int numRows, int numColumns, int threads)
{
    // The size limits of refusalOfRun, repeated because no halftoning type is known here.
    if (numRows < MIN_IMAGE_SIZE || numColumns < MIN_IMAGE_SIZE)
        return 0;
    return streamWorkingBytes(numColumns, streamBandCount(numRows, threads));
}
