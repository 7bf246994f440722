// A page may hold text, a photograph with one screen and another with a
// second, so the kind is judged tile by tile, not from its leading rows
// alone. The page's own analysis (of its leading rows) is checked on each
// tile by what that kind implies and is cheap to measure: a screen's
// thresholds must keep their order on the tile, error diffusion must show
// neither strokes nor an 8x8 order. Only a tile that fails is analysed on
// its own (which costs far more), and restored by what it is; the results
// of neighbouring tiles are blended across their seams.
//
// Everything here is decided from the tile's own pixels and its place on
// the page, so a page restored whole and one streamed in bands of rows
// decide alike.
#pragma once

#include <cstdint>
#include <vector>

#include "analysis.h"
#include "cascade.h"
#include "fallback.h"

// Regions are the guard's tiles, laid from the page's origin.
constexpr int REGION_TILE = GUARD_TILE;
// A tile narrower or shorter than this (at the page's right or bottom
// edge) holds too few cells of a screen to judge: it follows the page.
constexpr int MIN_REGION_SIDE = 64;
// A tile with less than this share of the fewer colour (blank paper, a
// solid) restores alike as any kind: it follows the page.
constexpr double MIN_REGION_INK = 0.005;
// Every kind can be restored in one band with the page's, so a band needs
// at most this many results at once.
constexpr int MAX_BAND_RESULTS = KIND_LAST + 1;

// Columns x0 .. x1 - 1 of rows y0 .. y1 - 1 of h, one after another.
std::vector<uint8_t> tileOf(const HalftoneRows &h, int y0, int y1, int x0, int x1);

// How a tile (tw x th samples, its origin at (y0, x0) on the page) fits
// a plan's analysis and kind, judged cheaply: it fits, it differs, or it
// holds too little to say (too small, nearly blank, too few cells that
// are neither all set nor all clear), where it follows the page.
enum class TileFit { fits, differs, unsure };
TileFit tileFit(const Analysis &plan, int kind, const uint8_t *tile, int tw, int th, int y0, int x0);

// The analysis of the tile on its own, its thresholds and phases moved to
// the page's origin.
Analysis regionAnalysis(const uint8_t *tile, int tw, int th, int y0, int x0);

// A screen estimated on a tile alone must break its order at most this
// often to overrule the page's halftone. The screens found on 256 x 256
// tiles of the sample and the corpus break it at 1.3% to 7.6%, a few at
// 10% to 12%; a tile of dots turned 15 degrees, 64 rows cut by the page's
// edge, keeps an 8 x 8 order at 11%.
constexpr double REGION_ORDER_BREAK_LIMIT = 0.09;
// ... and its cell must repeat at least this often across and down the
// tile: a cell of 22 pixels found on 64 rows of turned dots, twice
// repeated, held its order at 8%.
constexpr int MIN_REGION_CELLS = 4;

// Whether a tile's own analysis (of its tw x th samples) is evidence
// enough to restore it by its kind rather than the page's. Over a page of text anything else
// found is. Over a halftone, a tile's few cells prove less: white noise,
// what the analysis names a picture in which it found no screen, strokes
// or blue noise, is what the light or dark corner of a coarse screen
// looks like, and an order that holds only loosely may be a turned
// screen's by chance.
bool overrulesPage(const Analysis &tile, int tw, int th, int pageKind);

// Which seams of a tile blend with its neighbour's result: those where
// the neighbour's plan fits the tile too (one photograph whose tiles were
// judged apart). Between regions of different content (text beside a
// photograph, two photographs screened apart) the neighbour's result is
// wrong on the tile, and the seam is hard.
constexpr uint8_t SEAM_LEFT = 1, SEAM_UP = 2, SEAM_UP_LEFT = 4;

// Blends the results of a band (results[k] holds width x rows bytes, the
// restoration of the whole band by plan used[k]) into out: each tile is
// its plan's result (tiles[j] names the plan of tile j, above[j] that of
// the tile over it), moving in from its left and upper neighbours' across
// the seams that seams[j] marks as blending. Where every tile has the same
// plan the result is its bytes unchanged.
void blendRegions(const std::vector<const uint8_t *> &results, const std::vector<int> &used,
                  const std::vector<int> &tiles, const std::vector<int> &above, const std::vector<uint8_t> &seams,
                  int width, int rows, uint8_t *out);
