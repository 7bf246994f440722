// The inverse halftoning engine on small images of every size from 1 x 1:
// the streamed pipeline (any band count) against the plain whole-image
// chain for every halftone type, the result codes and the untouched output
// of refused calls, and the fast medians against the plain ones.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"
#include "streamed_pipeline.h"

namespace {

// Rows enough for several bands; columns past one vector of the widest
// instruction set (64 bytes), so that whole and partial vectors both occur.
constexpr int maxRows = 24;
constexpr int maxColumns = 80;

void checkPipeline(FuzzReader &fuzz)
{
    const int rows = static_cast<int>(fuzz.below(maxRows)) + 1;
    const int columns = static_cast<int>(fuzz.below(maxColumns)) + 1;
    const int type = static_cast<int>(fuzz.below(5));  // 0 and 4 are refused
    const int gain = static_cast<int>(fuzz.below(20));
    const int threshold = static_cast<int>(fuzz.below(80));
    const int bands = static_cast<int>(fuzz.below(static_cast<unsigned>(rows))) + 1;
    const std::size_t pixels = static_cast<std::size_t>(rows) * columns;
    std::vector<unsigned char> input(pixels);
    for (unsigned char &c : input)
        c = fuzz.byte();

    std::vector<unsigned char> fast(pixels, 0xA5);
    std::vector<unsigned char> plain(pixels, 0xA5);
    const double fastResult = inverseHalftone(input.data(), fast.data(), rows, columns, gain, threshold, 0, type);
    const double plainResult =
        inverseHalftonePlain(input.data(), plain.data(), rows, columns, gain, threshold, 0, type);
    FUZZ_CHECK(fastResult == plainResult);
    const bool tooSmall = rows < MIN_IMAGE_SIZE || columns < MIN_IMAGE_SIZE;
    const bool knownType = type >= ERROR_DIFFUSION && type <= CLUSTERED_DITHER;
    FUZZ_CHECK(fastResult == (tooSmall ? -3.0 : !knownType ? -2.0 : 0.0));
    if (fastResult != 0.0) {
        // A refused call leaves the output as it was.
        FUZZ_CHECK(fast == std::vector<unsigned char>(pixels, 0xA5));
        FUZZ_CHECK(plain == fast);
        return;
    }
    FUZZ_CHECK(fast == plain);

    // The output does not depend on how the rows are split into bands.
    std::vector<unsigned char> banded(pixels, 0x5A);
    StreamJob job{input.data(), banded.data(), rows, columns, gain, threshold, type};
    streamInverseHalftone(job, bands, 1);
    FUZZ_CHECK(banded == plain);
}

// Sample values of a grey matrix: whole and half numbers of either sign
// and a few larger ones, never NaN or -0.0 (which no pipeline stage makes,
// and where a min/max network may differ from selection in the sign of 0).
float sampleValue(std::uint8_t b)
{
    if (b >= 240)
        return static_cast<float>(b - 240) * 1000.5f;
    return static_cast<float>(static_cast<int>(b) - 120) * 0.5f;
}

bool sameMatrix(int m, int n, float **a, float **b)
{
    return std::memcmp(a[0], b[0], sizeof(float) * static_cast<std::size_t>(m) * n) == 0;
}

void checkMedians(FuzzReader &fuzz)
{
    const int m = static_cast<int>(fuzz.below(20)) + 1;
    const int n = static_cast<int>(fuzz.below(20)) + 1;
    float **x = allocateFloatMatrix(m, n);
    float **fast = allocateFloatMatrix(m, n);
    float **plain = allocateFloatMatrix(m, n);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            x[i][j] = sampleValue(fuzz.byte());

    const float marker = 12345.0f;
    auto fill = [&](float **y) {
        for (int k = 0; k < m * n; k++)
            y[0][k] = marker;
    };
    // The 3x3 median needs 2 rows and columns, the 5x5 one 3; below that
    // both forms refuse alike and touch nothing.
    fill(fast);
    fill(plain);
    float **f3 = median3x3GreyImage(m, n, x, fast);
    float **p3 = median3x3GreyImagePlain(m, n, x, plain);
    FUZZ_CHECK((f3 == nullptr) == (p3 == nullptr));
    FUZZ_CHECK(sameMatrix(m, n, fast, plain));

    fill(fast);
    fill(plain);
    float **f5 = median5x5GreyImage(m, n, x, fast);
    float **p5 = median5x5GreyImagePlain(m, n, x, plain);
    FUZZ_CHECK((f5 == nullptr) == (p5 == nullptr));
    FUZZ_CHECK(sameMatrix(m, n, fast, plain));

    float **fb = median5x5BinaryImage(m, n, x);
    float **pb = median5x5BinaryImagePlain(m, n, x);
    FUZZ_CHECK(fb != nullptr && pb != nullptr);
    FUZZ_CHECK(sameMatrix(m, n, fb, pb));
    freeFloatMatrix(fb);
    freeFloatMatrix(pb);
    freeFloatMatrix(x);
    freeFloatMatrix(fast);
    freeFloatMatrix(plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzReader fuzz{data, size};
    if (fuzz.byte() & 1)
        checkMedians(fuzz);
    else
        checkPipeline(fuzz);
    return 0;
}
