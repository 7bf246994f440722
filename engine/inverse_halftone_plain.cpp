#include "inverse_halftone.h"

#include "inverse_halftone_internal.h"
#include "matrix_utils.h"

#include <cstdint>
#include <ctime>

bool extractEdgeDetail(int m, int n, float **x, float **z, int threshold, float **hie)
{
    const float upper = static_cast<float>(threshold);
    const float lower = static_cast<float>(-threshold);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            float pixel = x[i][j] - z[i][j];
            z[i][j] = (pixel > upper || pixel < lower) ? 1.0f : 0.0f;
            hie[i][j] = pixel;
        }

    // Keep the detail only where the sample is an edge and most of its
    // neighbourhood is too, which drops isolated screen noise.
    float **edgeMap = median5x5BinaryImage(m, n, z);
    if (edgeMap == nullptr)
        return false;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            hie[i][j] = hie[i][j] * (z[i][j] * edgeMap[i][j]);
    freeFloatMatrix(edgeMap);
    return true;
}

void addGainedDetail(int nrow, int ncol, int gain, float **hie, float **y1,
                     unsigned char *outputByteImage)
{
    const float gainAsFloat = static_cast<float>(gain);
    unsigned char *out = outputByteImage;
    for (int i = 0; i < nrow; i++)
        for (int j = 0; j < ncol; j++) {
            float outputValue = (gainAsFloat * hie[i][j] + y1[i][j]) + 0.5f;
            double widened = static_cast<double>(outputValue);
            int pixelValue;
            if (widened < 0.0)
                pixelValue = 0;
            else if (widened > 255.0)
                pixelValue = 255;
            else
                pixelValue = static_cast<int>(outputValue);
            *out++ = static_cast<unsigned char>(pixelValue);
        }
}

namespace {

struct WorkingMatrices {
    float **inputImage = nullptr;
    float **z = nullptr;
    float **y0 = nullptr;
    float **y1 = nullptr;
    float **y2 = nullptr;
    float **hie = nullptr;
};

// Frees in the order obtained; missing matrices are skipped.
void releaseWorkingMatrices(WorkingMatrices &w)
{
    freeFloatMatrix(w.inputImage);
    freeFloatMatrix(w.z);
    freeFloatMatrix(w.y0);
    freeFloatMatrix(w.y1);
    freeFloatMatrix(w.y2);
    freeFloatMatrix(w.hie);
    w = WorkingMatrices{};
}

// Obtains the six matrices in a fixed order, stopping at the first one that
// is missing; the caller releases whatever was obtained either way.
bool obtainWorkingMatrices(int m, int n, WorkingMatrices &w, const MatrixFailure **failure)
{
    float ***slots[] = {&w.inputImage, &w.z, &w.y0, &w.y1, &w.y2, &w.hie};
    for (float ***slot : slots) {
        *slot = allocateFloatMatrix(m, n, failure);
        if (*slot == nullptr)
            return false;
    }
    return true;
}

void convertHalftone(int m, int n, const unsigned char *inputByteImage, float **inputImage)
{
    const unsigned char *in = inputByteImage;
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            inputImage[i][j] = static_cast<float>(*in++);
}

// The four stages of the chain for the given type, ending with the last two
// low-pass outputs in y2 and z. Returns 0.0; -2.0 for an unknown type, with
// nothing run; ENGINE_NO_MATRIX_SAMPLES when a filter's working matrix
// cannot be had (the image's size is one the filters take, so a null
// stage means that).
double runFilterChain(int halftoningType, int m, int n, WorkingMatrices &w)
{
    bool ran = false;
    switch (halftoningType) {
    case ERROR_DIFFUSION:
        ran = separable9x9FIRBinaryImage(m, n, w.inputImage, w.y0, h1, LOW_PASS_NORM) != nullptr &&
              median3x3GreyImage(m, n, w.y0, w.y1) != nullptr &&
              separable7x7FIRGreyImage(m, n, w.y1, w.y2, h2, LOW_PASS_NORM) != nullptr &&
              separable7x7FIRGreyImage(m, n, w.y2, w.z, h3, LOW_PASS_NORM) != nullptr;
        break;
    case DISPERSED_DITHER:
    case CLUSTERED_DITHER:
        ran = separable9x9FIRBinaryImage(m, n, w.inputImage, w.y0,
                                         halftoningType == DISPERSED_DITHER ? hd : hc, LOW_PASS_NORM) != nullptr &&
              median5x5GreyImage(m, n, w.y0, w.y1) != nullptr &&
              separable9x9FIRGreyImage(m, n, w.y1, w.y2, hD2, LOW_PASS_NORM) != nullptr &&
              separable9x9FIRGreyImage(m, n, w.y2, w.z, hD3, LOW_PASS_NORM) != nullptr;
        break;
    default:
        return -2.0;
    }
    return ran ? 0.0 : ENGINE_NO_MATRIX_SAMPLES;
}

} // namespace

double inverseHalftonePlain(const unsigned char *inputByteImage, unsigned char *outputByteImage,
                            int numRows, int numColumns, int gain, int threshold, int timingFlag,
                            int halftoningType)
{
    const double refusal = refusalOfRun(numRows, numColumns, halftoningType);
    if (refusal < 0.0)
        return refusal;

    WorkingMatrices w;
    const MatrixFailure *failure = nullptr;
    if (!obtainWorkingMatrices(numRows, numColumns, w, &failure)) {
        releaseWorkingMatrices(w);
        return engineResultFor(*failure);
    }

    convertHalftone(numRows, numColumns, inputByteImage, w.inputImage);

    std::time_t startTime = 0;
    if (timingFlag)
        startTime = std::time(nullptr);

    double result = runFilterChain(halftoningType, numRows, numColumns, w);
    if (result == 0.0 && !extractEdgeDetail(numRows, numColumns, w.y2, w.z, threshold, w.hie))
        result = ENGINE_NO_MATRIX_SAMPLES;
    if (result == 0.0) {
        addGainedDetail(numRows, numColumns, gain, w.hie, w.y1, outputByteImage);
        if (timingFlag)
            result = std::difftime(std::time(nullptr), startTime);
    }
    releaseWorkingMatrices(w);
    return result;
}
