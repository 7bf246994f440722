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
    std::vector<uint8_t> grey;  // the scan, whole
    std::vector<uint8_t> out;   // the restored page
    ScreenEstimate screen[3];   // one for each channel
};

// Reads the rest of the page after its first leadingRows (already in
// page->grey, page->width and page->height set), finds the screen and
// restores the page into page->out: a scan with no screen found is copied
// unchanged. The page is held whole (the scan and the result: two bytes a
// pixel, besides the tiles); a page that would take more than the machine's
// memory is refused before it is read. Returns the failure, if any.
IoResult restoreScanPage(HalftoneReader *reader, int leadingRows, ScanPage *page);

// Reads a colour page whole (page->width, height and channels set) and
// restores each channel.
IoResult restoreColourPage(HalftoneReader *reader, ScanPage *page);

// The lines -v prints for a scan page: the kind, the screen as period and
// angle (and lines per inch where resolution gives the pixels per inch),
// or the note that there is none and the page passed through.
std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution);
