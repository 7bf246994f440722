// A scan page in the dehalftone command: the rest of the page read after
// its leading rows, the screen found and taken out, and what -v says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dehalftone_io.h"
#include "scan.h"

struct ScanPage {
    int width = 0, height = 0;
    std::vector<uint8_t> grey;  // the leading rows
    ScreenEstimate screen;      // the screen of most tiles
    PageScreens regions;        // the screens found region by region
};

// Restores a grey scan page as its rows come: its first rows are already
// in page->grey (page->width and page->height set), the rest are read from
// reader a band at a time and the finished rows written to out, so that
// what is held is bounded by the width (scanWorkingBytes, checked against
// the machine's memory before anything more is taken). With linear the
// levels are filtered in linear light. Returns the failure, if any.
IoResult restoreScanPage(HalftoneReader *reader, const PageOutput &out, int threads, bool linear, ScanPage *page);

// The filter scans are restored with, in linear light with linear.
ScreenFilterParams scanFilterFor(bool linear);

// The lines -v prints for a scan page: the kind, the screen as period and
// angle (and lines per inch where resolution gives the pixels per inch),
// region by region where the page's tiles found different ones, or the
// note that there is none and the page passed through.
std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution);

// What -v says of one screen finding, each line after "dehalftone: " and
// channel ("red: ", or ""); ppi 0 when the file gives no resolution.
std::string describeScreen(const char *channel, const ScreenEstimate &s, double ppi);

// Pixels per inch of a resolution's unit (per inch, per centimetre), or 0
// when it gives none.
double pixelsPerInch(const ImageResolution &r);
