// A page's resolution in the units of each output form: TIFF counts
// pixels per inch or per centimetre, PNG per metre. A value read in one
// form is written back in the same form unchanged; across forms it is
// converted so that the usual resolutions survive the trip (300 dots per
// inch is 11811 pixels per metre, which goes back to 300 per inch).
#pragma once

#include <cstdint>

#include "image_input.h"

// The resolution as TIFF's tags take it: inch and centimetre as they are;
// a PNG's pixels per metre per inch when they are a whole number of dots
// per inch to PNG's precision (11811 is 300 dpi), else per centimetre.
ImageResolution tiffResolution(const ImageResolution &resolution);

// PNG's pHYs: pixels per metre (perMetre) or, for a resolution without a
// unit, the pixels' shape alone. False when there is nothing to write: no
// resolution, or a number that pHYs cannot hold (0 or less, above
// 2^31 - 1 per metre, not a number).
struct PngDensity {
    uint32_t x, y;
    bool perMetre;
};
bool pngDensity(const ImageResolution &resolution, PngDensity *density);
