// Measuring the screen of a halftone rather than matching it to tables.
//
// An ordered screen of cellY x cellX pixels sets a position the more often
// the lower its threshold, so ranking the positions of the cell by how
// often they are set over the picture gives the threshold matrix itself,
// whatever its ordering, transpose, mirror or phase. The estimate is then
// verified: within each cell the set pixels of an ordered dither are the
// ones of lowest threshold, so the share of pixels that break this order
// is small for a screen of that cell (only where the grey changes within a
// cell) and large for anything else. Only a verified matrix is used for
// the consistency projection, and only a verified match with a matrix the
// models were trained on selects a learned model.
//
// A screen that repeats but is not on the pixel grid (turned, or of a
// period that is not a whole number of pixels) shows as a peak of the 2-D
// autocorrelation of the residual: its lag gives the period and the angle.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "detect.h"

// Kinds beyond the ones the models know.
enum AnalysedKind {
    KIND_SCREEN_ESTIMATED = 5,  // an ordered screen on the grid, thresholds estimated
    KIND_SCREEN_OFF_GRID = 6,   // a periodic screen off the grid: turned or non-integer
    KIND_WHITE_NOISE = 7,       // a threshold of white noise (random dither) or the like
    KIND_LINE_ART = 8           // text, line art or a plain threshold: not a halftone
};
// Every kind a page or a region may be restored as.
constexpr int KIND_LAST = KIND_LINE_ART;

// Cells tried go up to this side (the coarse screens of a high-resolution scan).
constexpr int MAX_CELL = 32;
// The share of pixels that may break the estimated threshold order for the
// cell to count as verified. Ordered screens on the corpus and test
// pictures break it (over 16x16 blocks) at 5% to 8%, cells of 32 at about
// 10%, error diffusion and turned screens at 25% and more.
constexpr double ORDER_BREAK_LIMIT = 0.12;
// A larger cell must break the order this much less often than a smaller
// one that holds to be preferred to it.
constexpr double ORDER_BREAK_GAIN = 0.8;
// A picture with fine texture (grass, gravel) under a coarse screen hides
// the screen's period from the autocorrelation and breaks even the true
// cell's order more often (11% to 16% for a 16-pixel screen), so before a
// page is taken for white noise every side up to MAX_TEXTURED_SIDE is
// tried, and the best is taken if it breaks the order at most this often
// and at most TEXTURED_BREAK_SHARE times as often as the median side
// (a clustered 8x8 screen's tile on a detailed picture: 0.58 times). A
// random threshold breaks every cell's order at 40% and more.
constexpr double TEXTURED_ORDER_BREAK_LIMIT = 0.2;
constexpr double TEXTURED_BREAK_SHARE = 0.65;
// A divisor of the best side within this factor of its breaks is the
// cell: a clustered 8x8 screen turned 45 degrees keeps a 2x2 order too,
// 1.2 times as broken as its own.
constexpr double TEXTURED_DIVISOR_SLACK = 1.1;
constexpr int MAX_TEXTURED_SIDE = 16;
// The share of cells that must be neither all set nor all clear for the
// order to be judged at all.
constexpr double MIN_MIXED_SHARE = 0.2;
// The order breaks a known matrix may show and still be named by its match.
constexpr double KNOWN_ORDER_BREAK_LIMIT = 0.25;
// The correlation of the estimated thresholds with a known matrix at one
// phase that names it; a transposed or reordered matrix stays well below.
constexpr double KNOWN_MATRIX_LIMIT = 0.98;
// The normalised 2-D autocorrelation peak that marks a picture as periodic:
// turned round-dot screens peak at 0.6 to 0.9, error diffusion (whose
// kernels lay near-regular textures of 2 or 3 pixels in flat mid greys) at
// 0.45 at most.
constexpr double LATTICE_LIMIT = 0.5;
// Fine texture under a turned screen lowers its peak (to 0.49 on grass);
// a page that would otherwise be white noise is taken for a turned screen
// from this peak. A random threshold's residual repeats at 0.02 at most,
// a dither along a Hilbert curve at 0.27 to 0.34 (at 3 pixels).
constexpr double TEXTURED_LATTICE_LIMIT = 0.4;
// Error diffusion and blue-noise masks push their noise away from the low
// frequencies, so neighbouring residuals are anticorrelated (-0.08 to -0.45
// at lag 1 over the kernels measured); a threshold of white noise leaves
// them uncorrelated (-0.02 to 0.06). Above this it is taken for white noise.
constexpr double WHITE_NOISE_LIMIT = -0.04;
// Fine grain in the picture (film grain, grass) correlates neighbouring
// residuals too, and lifts a row kernel's above WHITE_NOISE_LIMIT (to 0.08
// for Jarvis-Judice-Ninke); the kernel still leaves them unlike along and
// across the rows or the diagonals (anisotropy 0.03 for a serpentine scan,
// 0.13 to 0.22 along rows), where a random threshold's are alike (at most
// 0.0103 over the corpus, scikit-image pictures, their low-contrast and
// grained versions). From this anisotropy the page is error diffusion,
// unless its residual repeats as a dither along a Hilbert curve's does
// (netpbm's pamditherbw -hilbert: lattice peak 0.24 to 0.28 and anisotropy
// up to 0.056, where the kernels under grain peak at 0.04 to 0.14): from
// WHITE_TEXTURE_PEAK_LIMIT it stays white noise, which restores it better
// than either model.
constexpr double WHITE_NOISE_ISOTROPY_LIMIT = 0.02;
constexpr double WHITE_TEXTURE_PEAK_LIMIT = 0.2;
struct Analysis;
// Whether that analysis found near-white noise that a kernel along the rows
// under fine texture leaves, by WHITE_NOISE_ISOTROPY_LIMIT and
// WHITE_TEXTURE_PEAK_LIMIT.
bool rowKernelUnderTexture(const Analysis &a);
// Floyd-Steinberg's kernel lays a texture whose residuals two pixels apart
// correlate (at lag (0, 2) or (2, 0), whichever is larger) at 0.116 to 0.31
// on the sample and the corpus, by every tool; the wider kernels
// (Jarvis-Judice-Ninke, Stucki, Sierra, Atkinson), blue-noise masks and
// space-filling curves at 0.092 at most, Sierra Lite at 0.09 to 0.25.
// Below this the model fitted across the wider kernels restores it.
constexpr double WIDE_KERNEL_LIMIT = 0.105;
// The shortest period taken for a screen off the grid.
constexpr int MIN_OFF_GRID_PERIOD = 3;
// Lags searched for the lattice, each way.
constexpr int MAX_LATTICE_LAG = 24;

// Text, line art and a plain threshold draw strokes and shapes: the fewer
// colour is in runs a few pixels wide and hardly ever alone, where a
// halftone without a screen (error diffusion, blue-noise masks, random
// dither) sets lone pixels or pairs at most greys. A picture counts as not
// a halftone when at most this share of its fewer colour's pixels stand
// alone (none of their four neighbours alike): Floyd-Steinberg leaves 12%
// to 73% over the corpus's 256 x 256 tiles, strokes three pixels wide none.
constexpr double LINE_ART_ALONE_LIMIT = 0.03;
// ... and its colour changes at most this often along rows and columns
// per pixel of the fewer colour: strokes three pixels wide change it
// about 0.75 times, Floyd-Steinberg 1.4 to 3.3 times.
constexpr double LINE_ART_CHANGE_LIMIT = 1.6;
// The dots of a coarse clustered screen (8 pixels and more, on the grid or
// turned) are few, seldom alone and change colour as seldom as strokes do.
// What they lack is length: a dot is at most about a period across, where
// a stroke runs on. A run of the fewer colour along a row or a column this
// long counts as a stroke's ...
constexpr int STROKE_RUN = 12;
// ... and text and line art have at least this share of their fewer
// colour's pixels in such runs: the test's text with strokes 3 pixels wide
// 0.88 to 0.90, where the tiles of turned dots of period 8 and of 4-, 8-
// and 16-pixel clustered screens on the corpus and the sample have 0.70
// at most, most of them 0.6 or less.
constexpr double LINE_ART_STROKE_SHARE = 0.8;

// What tells text and line art from a halftone.
struct InkMeasures {
    double fewerShare = 0.0;  // the share of pixels of the fewer colour
    double alone = 0.0;       // the share of these with no like 4-neighbour
    double changes = 0.0;     // colour changes along rows and columns, per pixel of the fewer colour
    double strokes = 0.0;     // the share of these in a run of STROKE_RUN or more along a row or column
};
InkMeasures inkMeasures(const uint8_t *h, int width, int height);
bool looksLikeLineArt(const InkMeasures &m);

struct Analysis {
    Detection detection;           // the correlations with the known screens and the axis periods
    int kind = KIND_ERROR_DIFFUSION;
    int phaseY = 0, phaseX = 0;    // for a known screen
    int cellY = 0, cellX = 0;      // the verified cell; 0 for none
    double orderBreaks = 1.0;      // share of pixels breaking the estimated order in that cell
    double fewestBreaks = 1.0;     // the least over all cells tried
    double knownMatch = 0.0;       // the best correlation with a known matrix (8x8 cells)
    std::vector<int> thresholds;   // cellY x cellX, the position of the origin first
    int latticeY = 0, latticeX = 0;  // the shortest strong lag of the autocorrelation
    double latticePeak = 0.0;      // the strongest peak's autocorrelation
    double neighbourCorrelation = 0.0;  // of the residual at lag 1
    double lagTwoCorrelation = 1.0;     // the larger at lags (0, 2) and (2, 0)
    int sigmaTenths = 0;           // the Gaussian the screen calls for
    int smoothTenths = 0;          // a dispersed screen's in smooth tiles; 0: widened from sigmaTenths
    InkMeasures ink;               // for text and line art
    double thresholdSpread = 0.0;  // of the estimated thresholds: see thresholdSpread()
    double lowFrequencyNoise = 0.0;  // for error diffusion: see lowFrequencyNoise()
    // How far the residual's correlations at lag 1 differ along and across
    // the rows, or along the two diagonals (the larger); 1 for a picture
    // too small to measure. See CURVE_ISOTROPY_LIMIT.
    double anisotropy = 1.0;
    double maskRepeat = 0.0;         // for error diffusion: see maskRepeat()
    double diagonalSpread = 0.0;     // for error diffusion: the diagonal spread (below)
    double curveSpread = 1.0;        // for white noise: see curveWindowSpread()
};

// The estimated threshold of every position of the cell, row-major: rank
// k of n (0 for the most often set) stands for (256 k + 128) / n.
std::vector<int> estimatedThresholds(const uint8_t *h, int width, int height, int cellY, int cellX);

// The share of pixels of the mixed cells (neither all set nor all clear)
// among the whole cells laid from the origin that break the order of the
// thresholds; 1 when fewer than MIN_MIXED_SHARE of the cells are mixed.
double orderBreaks(const uint8_t *h, int width, int height, const std::vector<int> &thresholds, int cellY,
                   int cellX);

// The mean difference of neighbouring thresholds of the cell (laid as a
// torus, across and down), as a share of the grey range: about 1/2 for a
// dispersed (Bayer) matrix, whose neighbours are far apart in order, and
// small for a clustered one, whose dots grow from neighbour to neighbour.
double thresholdSpread(const std::vector<int> &thresholds, int cellY, int cellX);

// The Gaussian, in tenths of a pixel, that smooths every level of the
// screen to within a few grey levels of flat.
int screenSigmaTenths(const std::vector<int> &thresholds, int cellY, int cellX);

// From the Gaussian from (tenths) up, the first that leaves no periodic
// pattern of the cell (or of a multiple of it near 32 pixels) above a grey
// level RMS in the centre of the picture.
int residueSigmaTenths(const uint8_t *h, int width, int height, int cellY, int cellX, int from);

// The Gaussian, in tenths, of least estimated error on the centre of the
// picture: the noise the halftone adds is measured as what a Gaussian of
// noiseTenths leaves, and the error of each Gaussian estimated from it
// without the original (an unbiased estimate where that noise is right).
int riskSigmaTenths(const uint8_t *h, int width, int height, int noiseTenths);

// The same for a threshold of white noise, whose noise is known: white, of
// variance g (1 - g) at grey g.
int whiteNoiseSigmaTenths(const uint8_t *h, int width, int height);

// The best correlation of the picture's estimated 8x8 thresholds with a
// known matrix, at any phase; 0 when their order does not hold even
// loosely. At KNOWN_MATRIX_LIMIT or more a model knows the screen.
double knownScreenMatch(const uint8_t *h, int width, int height);

// How much of error diffusion's noise lies at low frequencies: in the
// smoothest blocks of the centre of the picture, the energy of the band
// between Gaussians of 1.2 and 2 pixels against that of the halftone less
// the first (the median over those blocks). Kernels that diffuse along the
// rows push the noise to the highest frequencies and leave 0.05% to 0.25%
// there over the corpus and its low-contrast versions (Floyd-Steinberg,
// Jarvis, Stucki, Sierra, Atkinson, the blue-noise mask); error diffusion
// along a space-filling curve (ImageMagick's Riemersma dither) leaves 0.25%
// to 0.5%, and its noise needs a wider Gaussian.
double lowFrequencyNoise(const uint8_t *h, int width, int height);
// At or above this share error diffusion is taken for one along a curve.
constexpr double CURVE_NOISE_LIMIT = 0.0028;
// A curve turns every way, so its noise is alike along and across the rows
// and along both diagonals: the anisotropy is at most 0.009 on the corpus
// and scikit-image pictures, their low-contrast versions and 256 crops
// where the low-frequency share stays below CURVE_NOISE_LIMIT (down to
// 0.03% on a smooth clock face), where a kernel that runs along the rows
// leaves them apart (0.012 for Atkinson's on a dark, flat picture, 0.026
// and more for every other). Noise this alike is taken for a curve's,
// unless it is a tiled mask's (see maskRepeat), as alike every way; the
// floor asks only that the share was measured.
constexpr double CURVE_ISOTROPY_LIMIT = 0.01;
constexpr double CURVE_NOISE_FLOOR = 0.0002;
// A picture whose own texture fills the band (grass, gravel, brick) gives
// a kernel along the rows a low-frequency share above CURVE_NOISE_LIMIT
// too (0.3% to 1.0%), but leaves its noise unlike along and across the
// rows (0.07 to 0.52 there, whole pictures and 384 crops), where a curve's
// stays alike (at most 0.032, on the whole of grass, whose blades run one
// way): above the limit the noise must also be this alike. Without
// it Floyd-Steinberg on grass took the curve's wider Gaussians, 1.5 dB
// below the best one.
constexpr double CURVE_TEXTURED_ISOTROPY_LIMIT = 0.05;
// A dither that sets its pixels in clumps along a Hilbert curve from the
// page's origin carries each clump's error to the next, so the pixels set
// along the curve follow the grey closely at every scale, where a random
// threshold adds binomial noise: over the first CLUMP_SQUARE square of the
// page, walked by the curve (laid either way round), the square of the
// difference between neighbouring windows of CLUMP_WINDOW pixels against
// what a random threshold gives, 2 n g (1 - g). Its median is 0.13 to 0.15
// for clumps of 5 over the corpus, scikit-image pictures and their
// low-contrast versions, 0.51 to 0.58 for a random threshold (detail only
// raises it); 1 when too few windows are mixed to tell. Such a dither's
// Gaussian is sized from a model of its noise (clumpedCurveSigmaTenths):
// sized as white noise's it was 2.2 to 2.6 where the best is 1.5 to 2.2.
constexpr int CLUMP_SQUARE = 256;
constexpr int CLUMP_WINDOW = 16;
constexpr double CLUMP_SPREAD_LIMIT = 0.3;
double curveWindowSpread(const uint8_t *h, int width, int height);
// Point d of the Hilbert curve that fills a side x side square (side a
// power of two) from (0, 0), as (x, y).
std::pair<int, int> hilbertPoint(int side, int d);
// The Gaussian, in tenths, of least estimated error for such a dither.
int clumpedCurveSigmaTenths(const uint8_t *h, int width, int height);

struct Analysis;
// Whether error diffusion of that analysis ran along a space-filling curve.
bool diffusedAlongCurve(const Analysis &a);

// A threshold mask tiled over the picture (a blue-noise or void-and-cluster
// mask) looks like error diffusion up close, but its pixels repeat one
// period apart: the share of pixels equal to the one MASK_PERIOD further
// along a row or column, less that of the one a pixel short of it, is 0.46
// to 0.53 for a 64 x 64 mask over the sample, the corpus's low-contrast
// versions and other free pictures, and within 0.01 of 0 for every
// error-diffusion kernel (a flat area adds to both shares alike).
constexpr int MASK_PERIOD = 64;
double maskRepeat(const uint8_t *h, int width, int height);
// At or above this the halftone is taken for a tiled mask.
constexpr double MASK_REPEAT_LIMIT = 0.2;

// The correlation of the residual at lag 1 (0 for a picture with no
// residual), as Analysis::neighbourCorrelation measures it on the centre,
// here over pairs of rows spread over the whole picture: cheap enough to
// take on every tile of a page.
double neighbourCorrelation(const uint8_t *h, int width, int height);
// A screen's dots are clusters, so neighbouring residuals correlate: over
// the 256 x 256 tiles of the corpus and scikit-image pictures, turned round
// dots of periods 5 to 8 at 0.21 to 0.63 and ImageMagick's and pgmtopbm's
// clustered screens that keep no 8 x 8 order at 0.15 and more, where
// every error-diffusion kernel, blue-noise mask and curve stays at -0.026
// and below and a random threshold within -0.028 .. 0.045. At or above
// this a tile holds a screen's dots.
constexpr double DOTS_NEIGHBOUR_LIMIT = 0.1;

// On a picture of low contrast (a flat, hazy photograph's mid greys) the
// two-apart correlation no longer tells the kernels apart: Stucki's reaches
// 0.11 to 0.33 there, inside Floyd-Steinberg's range. What stays apart is
// how the residual correlates a row down and a column across: Stucki's
// kernel spreads its error over two rows, with heavy weights on the
// diagonal neighbours, where Floyd-Steinberg's puts most of it beside and
// below the pixel. The sum of the correlations at lags (1, 1) and (1, -1)
// plus half those at (2, 1) and (2, -1) is 0.46 to 0.69 for Stucki's
// where its two-apart correlation is on Floyd-Steinberg's side, and at most
// 0.35 for Floyd-Steinberg's (plain, serpentine, ImageMagick's and
// pgmtopbm's) on the corpus, scikit-image pictures and their low-contrast
// versions, wherever its own model restores it better. It is measured on
// the centre residual the lattice is found on (Analysis::diagonalSpread).
// At or above this error diffusion is taken for a kernel as wide as Stucki's,
// where its two-apart correlation is below DIAGONAL_LAG_TWO_LIMIT: on a flat
// mid grey Floyd-Steinberg's kernel lays a near checkerboard, whose
// diagonals correlate as strongly (0.51 at grey 132) but whose pixels two
// apart do too (0.84), where Stucki's reach 0.33 at most.
constexpr double DIAGONAL_KERNEL_LIMIT = 0.4;
constexpr double DIAGONAL_LAG_TWO_LIMIT = 0.5;
// Whether error diffusion of that analysis is restored by the model fitted
// across the wider kernels rather than Floyd-Steinberg's own.
bool diffusedByWideKernel(const Analysis &a);

// The whole analysis of a 0/1 picture (a page or one region of it), on up
// to threads threads (the same result on any number). Never fails but by
// running out of memory (std::bad_alloc).
Analysis analyseHalftone(const uint8_t *h, int width, int height, int threads = 1);

// The lines -v prints about the analysis (each starting "dehalftone: "):
// the kind (with "(as asked)" when --kind named it), the cell, where the
// thresholds came from, the period and angle, and a confidence.
std::string describeAnalysis(const Analysis &a, int kind, bool asked);
