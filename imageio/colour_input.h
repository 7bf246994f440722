// Colour pictures, read whole, for the program that restores colour scans
// (dehalftone): RGB and RGBA PNG of 8 or 16 bits, and palette PNG whose
// palette holds a colour (transparency as alpha), colour TIFF (RGB,
// palette, separated inks, YCbCr and Lab, as libtiff's RGBA reader gives
// them), P6 and P3 (any maximum value), PAM of tuple type RGB or
// RGB_ALPHA, and JPEG through libjpeg (a grey JPEG too, as one channel: it
// has no other reader; CMYK and YCCK ones converted to RGB without a
// colour profile, red = (1 - cyan)(1 - black) and so on, as libtiff does
// for a CMYK TIFF). A grey palette stays with the grey reader.
//
// The grey and bilevel forms stay with the input layer (image_input.h):
// probeColourInput looks at an input opened and not yet probed, and when
// it holds no colour picture leaves every byte it looked at kept, so that
// probeImageInput then takes the input as it would have without it. The
// exact programs never call it: a colour file stays refused by them.
//
//   ImageInput *in = openImageInput(name);
//   ColourPicture picture;
//   if (probeColourInput(in, &picture) != FORM_RAW)
//       message = readColourPicture(in, memoryLimit, &picture);
//   else
//       ... probeImageInput(in, ...) as before
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image_input.h"

// A form the input layer refuses by signature and this unit reads.
constexpr int FORM_JPEG = FORM_TIFF + 1;

struct ColourPicture {
    int form = FORM_RAW;      // FORM_PPM, FORM_PAM, FORM_PNG, FORM_TIFF or FORM_JPEG
    int width = 0, height = 0;
    int channels = 0;         // 1 (a grey JPEG or TIFF page), 2 grey and alpha, 3 red, green, blue, 4 and alpha
    bool greyAlpha = false;   // the probe found a grey picture with alpha (see probeColourInput)
    ImageResolution resolution{false, 0, 0, RESOLUTION_NO_UNIT};
    bool fromInks = false;    // a CMYK or YCCK JPEG, its inks converted to RGB
    bool plainPpm = false;    // a P3 (samples in decimal), not a P6
    int page = 0;             // the TIFF page to read, from 0 (the caller sets it)
    bool morePages = false;   // a TIFF page follows the one read
    std::vector<uint8_t> samples;  // width x height x channels, row-major, 8 bits
};

// Looks at in's first bytes, and for PNG, PAM and TIFF at its header.
// Returns the form of a colour picture (picture->form set), or FORM_RAW
// when in holds none, damaged or not: its bytes are then all kept for
// probeImageInput, which refuses or reads it as it always has. With
// greyAlpha, a grey picture with alpha is taken here too (picture->
// greyAlpha set), so that its alpha is kept: a grey+alpha PNG, a grey PNG
// or grey palette with transparency, a GRAYSCALE_ALPHA PAM, a grey TIFF
// with an extra sample. Without it those stay with the grey reader, which
// drops the alpha.
int probeColourInput(ImageInput *in, ColourPicture *picture, bool greyAlpha = false);

// Reads the colour picture probeColourInput found (of a TIFF, page
// picture->page, each of which is read as colour): its header (size,
// channels, resolution: pHYs, TIFF tags, JPEG density), then its samples,
// as 8 bits (deeper samples scaled and rounded), once the bytes they and
// the decoder take are known to be within memoryLimit. Returns "" or why
// the picture is refused (damaged, truncated, too large); nothing is
// printed.
std::string readColourPicture(ImageInput *in, size_t memoryLimit, ColourPicture *picture);

// The same picture a row at a time, for a reader that holds a band of rows
// and not the picture: openColourRows reads the header into picture (its
// samples left empty) and checks what the decoder holds against
// memoryLimit before taking it (a row for most files; a strip or a row of
// tiles of a TIFF; the whole picture for an interlaced PNG, a TIFF stored
// in another orientation and a progressive JPEG's coefficients), then
// readColourRows gives the next count rows (width x channels bytes each,
// as readColourPicture gives them) until the last. Both return "" or why,
// as readColourPicture does; closeColourRows frees the reader at any point
// (null too). picture stays in use until then.
//
//   ColourRowReader *rows = nullptr;
//   std::string why = openColourRows(in, limit, &picture, &rows);
//   for (int y = 0; why.empty() && y < picture.height; y += band)
//       why = readColourRows(rows, std::min(band, picture.height - y), into);
//   closeColourRows(rows);
struct ColourRowReader;
std::string openColourRows(ImageInput *in, size_t memoryLimit, ColourPicture *picture, ColourRowReader **reader);
std::string readColourRows(ColourRowReader *reader, int count, uint8_t *rows);
void closeColourRows(ColourRowReader *reader);
