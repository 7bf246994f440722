// A colour scan in the dehalftone command: read whole through the colour
// input unit (imageio/colour_input.h), each channel's screens found and
// taken out (scan_colour.h), what -v says of it, and the form it is
// written in.
#pragma once

#include <string>

#include "colour_input.h"
#include "dehalftone_io.h"
#include "scan_colour.h"

struct ColourScan {
    ColourPicture picture;         // the scan as read; its samples become the result
    ColourChannelScreen found[3];  // each colour channel's screens
    // A grey picture with alpha whose grey holds two levels: a bilevel
    // halftone, left as read for the halftone restoration.
    bool halftone = false;
};

// The output form of a colour result named path, from a colour input of
// inputForm: .png PNG, .tif or .tiff TIFF, .ppm or .pnm P6, .pam PAM (any
// case); any other name, and "-", the input's own form, and PNG for JPEG.
// A name that asks for a grey form (.pgm) or JPEG (.jpg, .jpeg) is
// refused: IMAGE_REFUSED, with the message in *why. For a grey input with
// alpha (greyAlpha) .pgm, .ppm and .pnm give a P5, which holds no alpha.
int colourResultFormFor(const std::string &path, int inputForm, bool greyAlpha, std::string *why);

// Reads the colour picture the reader found (checked against the
// machine's memory before its samples are taken) and, unless it is a
// bilevel halftone with alpha (scan->halftone), restores it in place, in linear light with linear, on threads threads (the same bytes
// for every count). Returns the failure, if any.
IoResult restoreColourScan(HalftoneReader *reader, bool linear, int threads, ColourScan *scan);

// The lines -v prints for a colour scan.
std::string describeColourScan(const ColourScan &scan);
