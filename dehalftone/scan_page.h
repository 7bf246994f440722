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
    int channels = 1;           // 3: interleaved red, green, blue
    std::vector<uint8_t> grey;  // grey: the leading rows; colour: the scan, whole
    std::vector<uint8_t> out;   // colour: the restored page
    ScreenEstimate screen[3];   // one for each channel (grey: the screen of most tiles)
    PageScreens regions;        // grey: the screens found region by region
};

// Restores a grey scan page as its rows come: its first rows are already
// in page->grey (page->width and page->height set), the rest are read from
// reader a band at a time and the finished rows written to out, so that
// what is held is bounded by the width (scanWorkingBytes, checked against
// the machine's memory before anything more is taken). With linear the
// levels are filtered in linear light. Returns the failure, if any.
IoResult restoreScanPage(HalftoneReader *reader, const PageOutput &out, int threads, bool linear, ScanPage *page);

// Reads a colour page whole (page->width, height and channels set) and
// restores each channel, in linear light with linear.
IoResult restoreColourPage(HalftoneReader *reader, bool linear, ScanPage *page);

// The lines -v prints for a scan page: the kind, the screen as period and
// angle (and lines per inch where resolution gives the pixels per inch),
// region by region where the page's tiles found different ones, or the
// note that there is none and the page passed through.
std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution);
