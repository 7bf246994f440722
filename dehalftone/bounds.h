// An ordered screen no model knows, restored from the bounds its pixels
// set on the grey.
//
// With the threshold matrix estimated from the picture (analysis.h), a set
// pixel says that the grey there was at least its threshold, a clear one
// that it was below. Where the grey is flat over a window, the largest
// threshold of its set pixels and the smallest of its clear ones bracket
// it: over a whole cell to within one level of the screen, whatever the
// matrix, its period, orientation or phase. So each pixel takes the middle
// of the bracket of the largest square window around it (up to half the
// cell each way) whose bounds still agree; where even the 3 x 3 window's
// bounds contradict each other (an edge runs through it), the Gaussian
// the screen calls for stands in, projected. A narrow Gaussian smooths the
// steps between windows, and the consistency projection follows.
//
// Only integer arithmetic, in one fixed order: the same bytes everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "cascade.h"
#include "fallback.h"

struct Analysis;

// The Gaussian, in tenths of a pixel, that smooths the brackets' middles
// (chosen on the sample and the corpus among 0.7, 1.0 and 1.4).
constexpr int BOUNDS_SIGMA_TENTHS = 10;
// The rows around its own that a band reads: the windows' reach (half the
// largest cell) and the smoothing Gaussian's radius, and for these rows
// the stand-in Gaussian's radius, whose sigma is capped to fit.
constexpr int BOUNDS_SMOOTH_RADIUS = (3 * BOUNDS_SIGMA_TENTHS + 9) / 10;
constexpr int BOUNDS_STAND_IN_RADIUS = RESTORE_HALO - BOUNDS_SMOOTH_RADIUS;

// Restores rows y0 .. y1 - 1 of an ordered screen whose cellY x cellX
// thresholds (a.thresholds, laid from the origin) were verified into out
// (row y0 first). h must hold the rows within RESTORE_HALO of them. Every
// band gives the bytes the whole picture gives for its rows. Fails only by
// running out of memory (std::bad_alloc).
// Given clampedOut, the same rows go there restored with each pixel's
// bracket holding the stand-in rather than giving its middle.
void restoreByBoundsRows(const Analysis &a, const HalftoneRows &h, int y0, int y1, uint8_t *out,
                         uint8_t *clampedOut = nullptr);

// A clustered screen's bracket middles are a level of the screen, and on a
// smooth or low-contrast picture, whose grey crosses few of the screen's
// levels, the steps between them show as contours (ImageMagick's h4x4a to
// h8x8a, pgmtopbm -cluster on low-contrast pictures: 0.2 to 5 dB below the
// best Gaussian). There the Gaussian the screen calls for, held within each
// pixel's bracket, keeps what the bounds know and fills in the steps, while
// in detail the middles keep edges the Gaussian blurs. A tile takes the
// held Gaussian wholly where the screen's Gaussian and its widened one
// differ by at most CLUSTERED_SMOOTH_LOW_TENTHS / 10 grey levels on
// average, the middles from CLUSTERED_SMOOTH_HIGH_TENTHS / 10, a mix
// between, seams blended.
constexpr int CLUSTERED_SMOOTH_LOW_TENTHS = 15;
constexpr int CLUSTERED_SMOOTH_HIGH_TENTHS = 50;
void restoreClusteredRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                          uint8_t *out, int threads = 1);
// The Gaussian, in tenths, held within the brackets: the screen's own
// widened, within the widest the rows around a band hold.
int heldSigmaTenths(const Analysis &a);
// The line -v prints about a clustered screen's tiles: how many took the
// held Gaussian, wholly or mixed with the middles.
std::string describeHeldTiles(const Analysis &a, const UnknownScreenState &state);

// The restoration of rows y0 .. y1 - 1 of an estimated screen (kind
// KIND_SCREEN_ESTIMATED): a clustered one by restoreClusteredRows; a dispersed
// one by its bounds in detailed tiles and by the Gaussian path of
// restoreUnknownScreenRows in smooth ones. A dispersed cell may be a
// coarse part of a finer matrix (an 8 x 8 Bayer read as 2 x 2 where the
// picture uses few of its levels): its bounds are then wrong by up to the
// levels the cell leaves out, which shows in smooth grey, where the
// Gaussian is as good as any. Called as restoreUnknownScreenRows is, with
// the same state.
// Runs on up to threads threads, the same bytes on any number.
void restoreEstimatedScreenRows(const Analysis &a, UnknownScreenState &state, const HalftoneRows &h, int y0, int y1,
                                uint8_t *out, int threads = 1);

// The working memory restoreByBoundsRows takes at its peak for rows rows
// of a picture width wide, whatever the cell.
size_t boundsWorkingBytes(int width, int rows);
// The same for rows rows restored by restoreEstimatedScreenRows on threads
// threads, each part of them at once.
size_t boundsWorkingBytes(int width, int rows, int threads);
