// What the targets of the input layer's forms share: a file read through
// the layer as a program reads it, with the checks every form must pass,
// and the same picture read back after it has been written again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

struct LayerPage {
    int width, height;
    std::vector<std::uint8_t> samples;  // whole pages only, 0 and 255
};

struct LayerRead {
    int form;           // the probe's result (IMAGE_REFUSED included)
    bool failed;        // a row or a page could not be read
    bool complete;      // every page was read whole and kept
    std::vector<LayerPage> pages;
};

// Reads every page of file through openImageInput, probeImageInput,
// readImageRow and nextImagePage, checking on the way: a page has a size
// above 0; a row is whole or a failure (never a short count); samples are
// only 0 and 255; after a failure nothing more is read. Pages larger than
// the targets hold are read only in part (the first rows, one row kept),
// and no more than a bounded number of pixels is decoded in all.
LayerRead readThroughLayer(const MemoryFile &file);

// Whether the pages file declares (its header's size for P5, every page's
// for the decoded forms, counted through the input layer without decoding
// a row) hold at most maxPixels in all and number at most maxPages. For
// targets that hand the file to a whole program, which reads every page
// of any legal size: beyond the bound an input is skipped, as it would
// only be slow. A file the layer refuses, or takes as raw bytes, is
// within the bound.
bool declaresAtMost(const MemoryFile &file, long long maxPixels, int maxPages);

// The same pages written by the layer's writer of form (FORM_PNG or
// FORM_TIFF) to out, which must then read back the same.
void checkWriterRoundTrip(const LayerRead &read, int form, MemoryFile &out);
