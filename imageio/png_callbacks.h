// Inside the input layer: libpng's callbacks shared by the grey reader and
// writer (png_file.cpp) and the colour reader (colour_input.cpp).
#pragma once

#include <png.h>

#include <cstddef>

#include "image_input.h"

// Room for libpng's error text, which names the chunk and the fault.
constexpr size_t PNG_MESSAGE_BYTES = 200;

// Errors: the text is stored in the error pointer's buffer (of
// PNG_MESSAGE_BYTES) and libpng's jump taken. Warnings (damaged ancillary
// chunks and the like) are dropped: they do not change the picture.
void pngError(png_structp png, png_const_charp text);
void pngWarning(png_structp png, png_const_charp text);

// Reads from the ImageInput that is libpng's io pointer; a short read is an
// error.
void pngRead(png_structp png, png_bytep data, size_t length);

// The pHYs chunk, when the header has one: pixels per metre, or the
// pixels' shape alone.
ImageResolution pngResolution(png_structp png, png_infop info);
