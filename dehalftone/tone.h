// A halftone dithered in linear light (netpbm's pamditherbw by default,
// ImageMagick after -colorspace RGB) sets the share of white pixels that
// the light calls for, not the grey value: restored as it is, the picture
// comes out far too dark in the mid-tones. --linear encodes the result
// with the sRGB transfer, the gamma such a tool took off.
#pragma once

#include <cstddef>
#include <cstdint>

// Replaces each of the n grey values (linear light) by its sRGB encoding,
// rounded; a fixed table, so the same everywhere.
void encodeLinearToSrgb(uint8_t *grey, size_t n);
