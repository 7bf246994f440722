// Finding the kind of a halftone without any trained model.
//
// The residual r = 64 h - (sum of h over the 8x8 box around the pixel) of
// an ordered dither repeats with the screen: pixels whose threshold is low
// are set more often than their neighbourhood, so the mean residual by
// (y mod 8, x mod 8) is anticorrelated with the screen's index matrix at
// the phase it was laid at. Error diffusion leaves no such pattern. The
// autocorrelation of r gives the period of a screen that is not 8x8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "screens.h"

enum DetectedKind {
    KIND_ERROR_DIFFUSION = 1,
    KIND_DISPERSED = 2,   // the 8x8 Bayer screen
    KIND_CLUSTERED = 3,   // the 8x8 clustered-dot screen
    KIND_COARSE = 4       // an ordered screen with a period above 8
};

// The correlation a screen needs to be taken for the one in the picture.
constexpr double SCREEN_CORRELATION_LIMIT = -0.2;
// The share of the residual's energy that the 64 phase means must explain.
// Correlation alone is blind to scale: error diffusion leaves a faint
// checkerboard bias that correlates with the Bayer matrix (about -0.3),
// but it explains well under 1% of the residual, where a screen explains
// about half.
constexpr double PATTERN_ENERGY_LIMIT = 0.05;
// Lags searched for the period; a screen coarser than this is not found.
constexpr int MAX_PERIOD = 32;
// The normalised autocorrelation at the period that marks a picture as periodic.
constexpr double PERIODIC_LIMIT = 0.3;

struct Detection {
    int kind = KIND_ERROR_DIFFUSION;
    int phaseY = 0, phaseX = 0;             // pixel (y, x) has index M[(y + phaseY) % 8][(x + phaseX) % 8]
    double correlation[SCREEN_COUNT] = {};  // the most negative correlation of each screen
    double patternEnergy = 0.0;             // share of the residual energy the phase means explain
    int bestPhase[SCREEN_COUNT][2] = {};    // where it was reached (y, x)
    int periodY = 0, periodX = 0;           // 0: no periodic pattern found
};

// The residual of a 0/1 halftone by (y mod 8, x mod 8), over the pixels
// whose 8x8 box lies inside the picture (rows y - 4 .. y + 3). All zero
// when the picture is smaller than 8x8.
struct ResidualTable {
    int64_t sum[8][8];
    int64_t count[8][8];
    double energy;  // sum of r squared over the same pixels
};
void residualTable(const uint8_t *h, int width, int height, ResidualTable *table);

// The share of the residual energy that the mean of each phase explains:
// sum over phases of count * mean^2, over the energy; 0 for no energy.
double patternEnergy(const ResidualTable &table);

// Normalised correlation of the table with a screen laid at phase (py, px);
// 0 when the table is flat.
double screenCorrelation(const int64_t table[8][8], int screen, int py, int px);

// The period along x and along y: the smallest lag from 2 to MAX_PERIOD whose
// autocorrelation of r comes within 80% of the largest; 0 for a direction in
// which no lag reaches PERIODIC_LIMIT.
void screenPeriod(const uint8_t *h, int width, int height, int *periodY, int *periodX);

// The residual of the rows y0 .. y0 + rows - 1 and columns x0 .. x0 + cols - 1
// (inside the picture), row-major; 0 where the box leaves the picture. A
// residual lies within -64 .. 64.
std::vector<int16_t> residualRegion(const uint8_t *h, int width, int height, int y0, int x0, int rows, int cols);

// The sum of a[y * stride + x] * b[y * stride + x] over y < rows and x < n
// for residuals, exact: the products are summed in 32 bits over runs
// short enough not to overflow (RESIDUAL_RUN), so that many lanes can sum
// at once; integer sums are exact in any order, so every form gives the
// same number. The vector forms read up to RESIDUAL_PAD values past the
// n-th of a row (and multiply them by zero): the caller's rows must be
// followed by as many readable values.
constexpr int RESIDUAL_RUN = 1 << 18;  // products of at most 64 * 64 = 2^12: below 2^31
constexpr int RESIDUAL_PAD = 32;       // the lanes of the widest vector of 16-bit values
using ResidualProductsFn = int64_t (*)(const int16_t *a, const int16_t *b, size_t stride, int rows, int n);
int64_t residualProductsPlain(const int16_t *a, const int16_t *b, size_t stride, int rows, int n);
// The vector form (fast/row_kernels.cpp) as the shared dispatch chooses it.
ResidualProductsFn bestResidualProducts();

// The whole decision. h holds width x height samples, 0 or 1. Never fails;
// a picture too small to show a pattern counts as error diffusion.
Detection detectHalftone(const uint8_t *h, int width, int height);
