// Inside the input layer: where libtiff's bytes come from and go to, shared
// by the grey reader and writer (tiff_file.cpp) and the colour reader
// (colour_input.cpp).
#pragma once

#include <sys/types.h>
#include <tiffio.h>

#include <cstddef>
#include <cstdint>

#include "image_input.h"

// Room for libtiff's error text.
constexpr size_t TIFF_MESSAGE_BYTES = 240;

struct TiffData {
    bool inPlace;            // a regular file, read or written at its offsets
    int fd;
    int readFd;              // where reads go: fd, or a second descriptor on an output
    off_t base;              // where the TIFF starts in that file
    unsigned char *bytes;    // the whole file otherwise (read or written)
    size_t size, capacity;
    uint64_t position;
    char message[TIFF_MESSAGE_BYTES];
};

// A TIFF over d (a regular file at its offsets, or d->bytes), with
// libtiff's errors kept in d->message and its warnings dropped. Null when
// it cannot be opened.
TIFF *openTiff(const char *name, const char *mode, TiffData *d);

// Sets d to read the regular file in reads at its offsets, counted from
// where the TIFF starts (every byte read so far is in the kept bytes).
// False for a pipe or a device, which must be gathered into memory.
bool readInPlace(ImageInput *in, TiffData *d);

// Whether a page of this photometric interpretation is in colour (RGB,
// palette, separated inks, YCbCr, the Lab forms).
bool isColourTiff(uint16_t photometric);

// The current page's resolution tags into in->resolution.
void takeTiffResolution(ImageInput *in, TIFF *tif);
