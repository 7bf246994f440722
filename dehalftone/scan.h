// Scans of printed pictures: a grey (or colour) file in which the dots of
// a clustered print screen are still visible. Finding the screen (its
// period and angle, from the peaks of the spectrum of a window) and taking
// it out (a filter on the spectrum of overlapping tiles that keeps the
// picture's detail below the screen frequency).
//
// Every step is plain float and double arithmetic in a fixed order (a
// radix-2 transform written here, no library transform whose order could
// change with the machine), so the output is the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Whether a page read with its grey levels holds more than two of them:
// a bilevel halftone has two (or one), a scan many.
bool hasGreyLevels(const uint8_t *pixels, size_t count);

struct ScreenEstimate {
    bool found = false;
    double fx = 0, fy = 0;  // one fundamental of the screen, cycles per pixel (x right, y down)
    double period = 0;      // 1 / |f|, pixels
    double angle = 0;       // degrees in [-0.05, 89.95), counter-clockwise from the rows
    double contrast = 0;    // the lesser peak of its two axes over the median power at its radius
    // A second screen at another angle (a colour channel holds the screens
    // of two inks: red, for one, both cyan's and black's), found as the
    // first is once the first's frequencies and harmonics are set aside.
    bool second = false;
    double fx2 = 0, fy2 = 0, period2 = 0, angle2 = 0, contrast2 = 0;
};

// The peak over the median at its radius that a screen shows and a
// photograph does not (see findScreen).
constexpr double SCREEN_CONTRAST_THRESHOLD = 40.0;
// The periods looked for, pixels: a screen of 150 lines per inch scanned
// at 300 dpi is 2 pixels, too fine to tell from the picture; 16 pixels is
// a coarse newspaper screen at a high scan resolution.
constexpr double MIN_SCREEN_PERIOD = 2.8, MAX_SCREEN_PERIOD = 16.0;

// Finds the screen in the central window (up to 256 x 256) of a grey page
// (width x height bytes, row-major, at least 32 x 32 for a finding), and
// with secondScreen a second one (for a colour channel: a grey print has
// one ink, and a second search there finds only the picture's texture).
ScreenEstimate findScreen(const uint8_t *grey, int width, int height, bool secondScreen = false);

enum ScreenFilterKind {
    FILTER_CELL,      // the screen's own cell of frequencies: a turned square pass band
    FILTER_RADIAL,    // a round pass band below the screen frequency
    FILTER_NOTCH,     // notches at the screen's frequencies and their harmonics
    FILTER_GAUSSIAN,  // a Gaussian blur
};

struct ScreenFilterParams {
    int kind = FILTER_CELL;
    double cutoff = 0.5;      // pass band edge, in units of the screen frequency
    double transition = 0.3;  // half width of the raised-cosine edge, relative to the cutoff
    double boost = 0.0;       // gain 1 + boost * (|f| / screen frequency)^2 within the band
    double notchWidth = 0.1;  // FILTER_NOTCH: sigma of a notch, in units of the screen frequency
    double sigma = 1.0;       // FILTER_GAUSSIAN: pixels
    bool notched = false;     // FILTER_CELL, FILTER_RADIAL: with the notches too
    // The share of a Gaussian of blurSigma pixels mixed into the response
    // (0: the filter alone); the mix is one filter, applied once.
    double blurShare = 0.0, blurSigma = 0.0;
    // The levels taken as sRGB-encoded light and filtered in linear light
    // (decoded, filtered, encoded again): the dots of a print mix as light
    // does, so a scanner that encodes its levels darkens an average of
    // them in the mid-tones.
    bool linearLight = false;
};

// The filter dehalftone uses, as measured by dehalftone/scan_measure.
ScreenFilterParams defaultScreenFilter();

// Rows of input a tile reads beyond its output on each side: the reach of
// the filters' kernels, past which they have decayed below a level.
constexpr int SCREEN_TILE_HALO = 32;

// Filters a grey page (width x height bytes) into out, by tiles, with the
// one screen given for every tile, the tiles of a band spread over threads
// threads (the bytes do not depend on their number). Edges are mirrored.
void removeScreen(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                  const ScreenFilterParams &params, uint8_t *out, int threads = 1);

// What the screen search found over a page, region by region: the page is
// cut into the removal's tiles (tileSize pixels a side of output, the last
// ones cut by the page's edges) and each is looked at on its own. A tile
// whose own peak is too weak takes the screen of another region where that
// screen still shows in it (borrowed), else it passes through.
struct PageScreens {
    std::vector<ScreenEstimate> screens;  // the distinct screens, in the order first found
    std::vector<double> strongest;        // per screen: the strongest peak of a tile that found it
    int tileSize = 0, columns = 0, rows = 0;
    std::vector<int> tile;                // per tile, row by row: index in screens, or -1 (passed through)
    std::vector<bool> borrowed;           // per tile: the screen taken from another region
    int mixedTiles = 0;                   // tiles that held more than one region, told apart by blocks
    int blockSize = 0;                    // pixels a side of those blocks
    double strongestContrast = 0;         // the strongest peak any tile showed (screen or not)
    // Per tile: the screen its filter would leave in (screenResidual; 0
    // where the tile has no screen or holds several regions), and whether
    // it took the blur of the screen's size for it (residual above
    // SCREEN_RESIDUAL_LIMIT).
    std::vector<double> residual;
    std::vector<bool> blurred;
    int blurredTiles = 0;
};

// Rows of a page in order: count rows of width bytes read into rows, or
// count finished rows written from rows. false stops the restoration.
using ScanRowSource = std::function<bool(int count, uint8_t *rows)>;
using ScanRowSink = std::function<bool(int count, const uint8_t *rows)>;

// The bytes streamScreens holds for a page of width x height on threads
// threads: a band of rows, the tiles of a band and their transforms,
// whatever the height.
size_t scanWorkingBytes(int width, int height, int threads);

// Restores a grey page region by region as its rows come: rows are read
// from source a band of tiles at a time and finished rows written to sink
// in order, so that what is held is bounded by the width. Screens are
// found per tile (see PageScreens); where neighbouring tiles differ the
// seam is blended over the tiles' overlap. The tiles of a band are spread
// over threads threads; the bytes do not depend on their number. Returns
// false when the source or the sink did.
bool streamScreens(int width, int height, const ScreenFilterParams &params, int threads,
                   const ScanRowSource &source, const ScanRowSink &sink, PageScreens *found);

// streamScreens on a page held whole (width x height bytes) into out.
void removeScreens(const uint8_t *grey, int width, int height, const ScreenFilterParams &params, int threads,
                   uint8_t *out, PageScreens *found);

// Whether two screens' estimates are of one screen: the estimates of one
// screen spread by 0.15 % in period and 0.1 degree.
bool sameLattice(double periodA, double angleA, double periodB, double angleB);

// How strongly the product of a channel's two screens shows in the
// central window of the page (as findScreen looks at it): the strongest
// of the product peaks that the filter would notch (the sums and
// differences of the two lattices' fundamentals), over the geometric mean
// of the two screens' own peaks. Negative when the channel has one screen
// or the filter notches no product peak.
double productPeakStrength(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                           const ScreenFilterParams &params);

// How much of the screen the filter would leave in, told from the
// spectrum of the central window (as findScreen looks at it): the
// filtered power at the bins where the scan peaks (more than
// RESIDUAL_PEAK_CONTRAST times the median of their ring) from 0.8 to 1.1
// of the screen frequency, over the filtered power from 0.15 to 0.6 of it
// (the picture's own detail below the screen). 0 where the page is too
// small for a window.
double screenResidual(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                      const ScreenFilterParams &params);

// Above this residual the filter leaves more of the screen in than the
// picture has detail to show for it: a smooth mid-tone picture (measured
// 0.13 to 1.0 in its larger tiles at periods 4 to 8.5) whose
// restoration fell up to 7.5 dB below a plain blur. Tiles of pictures with
// detail measured 0.04 at the most, but for a few of smooth sky (0.04 to
// 0.09), where the blur did better too.
constexpr double SCREEN_RESIDUAL_LIMIT = 0.04;
// The blur taken where the residual is above the limit: a Gaussian of this
// many periods of the screen (the best Gaussian of such pictures is 0.55
// to 0.65 periods wide).
constexpr double FALLBACK_BLUR_PERIODS = 0.6;

// The filter a screen takes in place of params where the residual is
// above the limit.
ScreenFilterParams fallbackBlur(const ScreenEstimate &screen, const ScreenFilterParams &params);

// PSNR in dB of b against a (count bytes), for the measurements and tests.
double psnr(const uint8_t *a, const uint8_t *b, size_t count);
