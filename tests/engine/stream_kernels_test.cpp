// The stream kernels' rounding of column sums against the plain filter's
// formula, sum by sum, on every instruction set: the kernels decide most
// quotients from a multiplied estimate and must fall back to the division
// wherever that estimate could round the other way.
#include "engine_test_support.h"
#include "fast/stream_kernels.h"
#include "inverse_halftone_internal.h"
#include "stream_targets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

// The plain filter's rounding: quotient in float, half added in double,
// truncated to int32.
std::int32_t plainRounding(float sum)
{
    const float quotient = sum / LOW_PASS_NORM;
    return static_cast<std::int32_t>(static_cast<double>(quotient) + 0.5);
}

// Sums whose quotient sits on or within a few ulps of every half from 0.5
// to 300.5 (where the estimate's error could carry it across), and the
// sums a few ulps around each.
std::vector<float> sumsAtRoundingBoundaries()
{
    std::vector<float> sums;
    for (int k = 0; k <= 300; k++) {
        const float half = static_cast<float>(k) + 0.5f;
        float quotient = half;
        for (int step = 0; step < 3; step++)
            quotient = std::nextafter(quotient, 0.0f);
        for (int q = 0; q < 7; q++, quotient = std::nextafter(quotient, 1000.0f)) {
            float sum = static_cast<float>(static_cast<double>(quotient) * LOW_PASS_NORM);
            for (int step = 0; step < 4; step++)
                sum = std::nextafter(sum, 0.0f);
            for (int s = 0; s < 9; s++, sum = std::nextafter(sum, 1e30f))
                sums.push_back(sum);
        }
    }
    return sums;
}

// Sums of every kind the kernels might be handed: the whole range the
// chain produces (up to 255 * 10000^2), whole-number sums, tiny ones,
// negative ones and quotients far beyond a byte.
std::vector<float> randomSums(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> chain(0.0f, 2.56e10f);
    std::uniform_int_distribution<int> whole(0, 1 << 24);
    std::uniform_real_distribution<float> wide(-1e12f, 1e12f);
    std::uniform_int_distribution<int> exponent(-140, 34);
    std::vector<float> sums;
    for (int k = 0; k < count; k++)
        switch (k % 5) {
        case 0:
        case 1:
            sums.push_back(chain(rng));
            break;
        case 2:
            sums.push_back(static_cast<float>(whole(rng)) * 1000.0f);
            break;
        case 3:
            sums.push_back(std::ldexp(1.0f + chain(rng) / 2.56e10f, exponent(rng)));
            break;
        default:
            sums.push_back(wide(rng));
        }
    return sums;
}

// Rows for a column pass whose sum is the centre row's sample: the centre
// tap is 1 and the others 0, so every other product adds +0.
struct CentreOnlyPass {
    int radius;
    int count;
    std::vector<float> zeros;
    std::vector<float> centre;
    std::vector<const float *> rows;
    float taps[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    CentreOnlyPass(int r, const std::vector<float> &sums)
        : radius(r),
          count(static_cast<int>((sums.size() + ROW_ALIGNMENT - 1) / ROW_ALIGNMENT * ROW_ALIGNMENT)),
          zeros(static_cast<size_t>(count) + 2 * ROW_MARGIN, 0.0f), centre(zeros)
    {
        for (size_t k = 0; k < sums.size(); k++)
            centre[ROW_MARGIN + k] = sums[k];
        for (int k = 0; k <= 2 * radius; k++)
            rows.push_back((k == radius ? centre.data() : zeros.data()) + ROW_MARGIN);
        taps[radius] = 1.0f;
    }
};

void expectPlainRounding(const std::vector<float> &sums, const std::string &what)
{
    for (int radius : {3, 4}) {
        CentreOnlyPass pass(radius, sums);
        std::vector<float> out(static_cast<size_t>(pass.count), -1.0f);
        foldedColumnFast(radius, pass.rows.data(), pass.count, pass.taps, LOW_PASS_NORM, out.data());
        int failures = 0;
        for (size_t k = 0; k < sums.size() && failures < 5; k++) {
            const float expected = static_cast<float>(plainRounding(sums[k]));
            if (!sameBits(out[k], expected)) {  // -0.0 would be a fault too
                ADD_FAILURE() << what << " radius " << radius << ": sum " << sums[k] << " gave "
                              << out[k] << ", the plain rounding " << expected;
                failures++;
            }
        }
    }
}

// The bytes form serves the opening filter, whose quotients lie in 0..255.
void expectPlainRoundingToBytes(const std::vector<float> &sums, const std::string &what)
{
    std::vector<float> inRange;
    for (float sum : sums) {
        const std::int32_t rounded = plainRounding(sum);
        if (sum >= 0.0f && rounded >= 0 && rounded <= 255)
            inRange.push_back(sum);
    }
    ASSERT_FALSE(inRange.empty());
    CentreOnlyPass pass(4, inRange);
    std::vector<std::uint8_t> out(static_cast<size_t>(pass.count), 0xA5);
    foldedColumnBytesFast(4, pass.rows.data(), pass.count, pass.taps, LOW_PASS_NORM, out.data());
    int failures = 0;
    for (size_t k = 0; k < inRange.size() && failures < 5; k++)
        if (out[k] != plainRounding(inRange[k])) {
            ADD_FAILURE() << what << ": sum " << inRange[k] << " gave " << int{out[k]}
                          << ", the plain rounding " << plainRounding(inRange[k]);
            failures++;
        }
}

TEST(ColumnRounding, MatchesThePlainFormulaAtEveryHalf)
{
    const std::vector<float> sums = sumsAtRoundingBoundaries();
    // The set must hold sums that the estimate alone would round the other
    // way, or it would not show that the fallback is taken.
    const float reciprocal = 1.0f / LOW_PASS_NORM;
    int misleading = 0;
    for (float sum : sums) {
        const float estimate = sum * reciprocal;
        if (static_cast<std::int32_t>(static_cast<double>(estimate) + 0.5) != plainRounding(sum))
            misleading++;
    }
    ASSERT_GT(misleading, 10);
    forEveryTarget([&] {
        expectPlainRounding(sums, "boundary");
        expectPlainRoundingToBytes(sums, "boundary");
    });
}

// Boundary sums scattered one by one among ordinary ones: the vector that
// holds one is rounded the plain way, its other lanes too.
TEST(ColumnRounding, MatchesThePlainFormulaForBoundarySumsAmongOthers)
{
    const std::vector<float> boundary = sumsAtRoundingBoundaries();
    std::vector<float> sums = randomSums(static_cast<int>(boundary.size()) * 7, 17);
    for (size_t k = 0; k < boundary.size(); k++)
        sums[k * 7 + k % 7] = boundary[k];
    forEveryTarget([&] {
        expectPlainRounding(sums, "mixed");
        expectPlainRoundingToBytes(sums, "mixed");
    });
}

TEST(ColumnRounding, MatchesThePlainFormulaOnRandomSums)
{
    const std::vector<float> sums = randomSums(200000, 29);
    forEveryTarget([&] {
        expectPlainRounding(sums, "random");
        expectPlainRoundingToBytes(sums, "random");
    });
}

// The byte medians against a plain selection, window by window, on rows
// of several widths (one vector, across and beyond the 5x5 kernel's chunk
// of columns) whose margins are filled as well, since windows reach into
// them. The samples are drawn from all bytes, from a few values (ties
// everywhere), from 0 and 255 only, or all equal.
enum class MedianSamples { AllBytes, FewValues, Extremes, AllEqual };

std::uint8_t drawSample(MedianSamples kind, std::mt19937 &rng)
{
    static const std::uint8_t few[] = {0, 1, 2, 254, 255};
    switch (kind) {
    case MedianSamples::AllBytes:
        return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 255)(rng));
    case MedianSamples::FewValues:
        return few[std::uniform_int_distribution<int>(0, 4)(rng)];
    case MedianSamples::Extremes:
        return std::uniform_int_distribution<int>(0, 1)(rng) != 0 ? 255 : 0;
    case MedianSamples::AllEqual:
        break;
    }
    return 77;
}

TEST(MedianBytes, MatchesSelectionOnEveryTarget)
{
    const int counts[] = {64, 1024, 1088, 2112};
    forEveryTarget([&] {
        std::mt19937 rng(5003);
        for (int radius : {1, 2})
            for (int count : counts)
                for (MedianSamples kind : {MedianSamples::AllBytes, MedianSamples::FewValues,
                                           MedianSamples::Extremes, MedianSamples::AllEqual}) {
                    const int side = 2 * radius + 1;
                    const int stride = count + 2 * ROW_MARGIN;
                    std::vector<std::uint8_t> samples(static_cast<std::size_t>(side) * stride);
                    for (std::uint8_t &b : samples)
                        b = drawSample(kind, rng);
                    const std::uint8_t *rows[5];
                    for (int r = 0; r < side; r++)
                        rows[r] = samples.data() + static_cast<std::size_t>(r) * stride + ROW_MARGIN;
                    std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
                    medianBytesFast(radius, rows, count, out.data());
                    for (int j = 0; j < count; j++) {
                        std::array<std::uint8_t, 25> window{};
                        int n = 0;
                        for (int r = 0; r < side; r++)
                            for (int c = -radius; c <= radius; c++)
                                window[n++] = rows[r][j + c];
                        std::nth_element(window.begin(), window.begin() + n / 2, window.begin() + n);
                        ASSERT_EQ(out[j], window[n / 2]) << "radius " << radius << " count " << count
                                                         << " samples " << static_cast<int>(kind)
                                                         << " column " << j;
                    }
                }
    });
}

} // namespace
