// Reading the halftone and writing the result through the input layer:
// every form it reads (PBM, PGM, PAM, PNG, TIFF; a name or "-"), and the
// output in the form its name asks for (resultFormFor), else in the form
// that follows the input's (P5 for the netpbm forms, PNG for PNG, TIFF for
// TIFF, a page per page).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "colour_input.h"
#include "file_output.h"
#include "image_input.h"
#include "placed_page.h"
#include "restore_page.h"  // IoResult

struct Halftone {
    int width = 0, height = 0;
    std::vector<uint8_t> bits;  // width x height, row-major, 0 or 1
};


struct HalftoneReader {
    ImageInput *in = nullptr;
    int form = FORM_RAW;
    std::string shownName;  // 'F', or standard input
    // A colour input (or a JPEG) is read whole by the colour unit: its form
    // is set here, and colourForm stays FORM_RAW for every other input.
    int colourForm = FORM_RAW;
    // Set before openHalftone: a grey picture with alpha goes to the colour
    // unit (colourForm set, greyAlpha true) so that its alpha is kept; else
    // the grey reader takes it and drops the alpha.
    bool keepAlpha = false;
    bool greyAlpha = false;
};

// Opens and probes path ("-": standard input). Raw bytes (no size) are
// refused; a colour picture (P6, colour PAM, PNG and TIFF) and a JPEG are
// left for readColourPicture (colourForm set); an input that reports an
// error when read (a folder, a closed standard input) is named as one that
// cannot be read. On success the reader is at the first page.
IoResult openHalftone(const std::string &path, HalftoneReader *reader);

// Reads the current page into picture (samples 0 or 1). Throws
// std::bad_alloc when it does not fit in memory.
IoResult readHalftonePage(HalftoneReader *reader, Halftone *picture);

// Reads the next count rows of the current page into rows (width bytes
// each, samples 0 or 1: zero against non-zero). A short or failed read is
// a failure; one that the file reports as an error (not its end) is named
// as a read error.
IoResult readHalftoneRows(HalftoneReader *reader, int count, uint8_t *rows);

// As readHalftoneRows, with the grey levels the file stores (0..255; a
// non-zero sample is never 0, so toBilevel gives readHalftoneRows' rows).
IoResult readScanRows(HalftoneReader *reader, int count, uint8_t *rows);

// Levels to samples 0 or 1, in place.
void toBilevel(uint8_t *pixels, size_t count);

// Moves to the next page: 1 there is one, 0 none, -1 failed (message printed).
int nextHalftonePage(HalftoneReader *reader);

// Closes the input. Safe to call twice.
void closeHalftone(HalftoneReader *reader);

struct ResultWriter {
    FILE *file = nullptr;      // result.stream once opened
    OutputFile result{nullptr, -1, false, nullptr, nullptr};  // put in place by closeResult only
    bool toStdout = false;
    std::string name;          // as given
    std::string shownName;     // 'F', or standard output
    int form = FORM_PGM;       // FORM_PGM, FORM_PNG or FORM_TIFF; colour: also FORM_PPM, FORM_PAM
    int channels = 1;          // samples a pixel of the rows written: 1, 3 or 4
    ImageOutput *out = nullptr;
    // A grey P5 page going to a file that is replaced: its rows are
    // written at their offsets, each band behind the work on the next
    // (null for every other output, whose rows go through file).
    std::unique_ptr<PlacedPage> placed;
    RowsBehind behind;
    size_t pageEnd = 0;        // the placed page's end in the file
};

// Whether name ends in lowerEnd (lower case), in any mix of cases.
bool endsWithIgnoringCase(const std::string &name, const std::string &lowerEnd);

// The output form for a result named path from an input of inputForm: a
// name ending in .png gives PNG, .tif or .tiff TIFF, .pgm or .pnm P5, in
// any mix of upper and lower case (scanners and other systems write
// .TIF and .PNG); any other name, and "-", the form that follows the
// input's (outputFormFor).
int resultFormFor(const std::string &path, int inputForm);

// Opens path for writing ("-": standard output) in the form resultFormFor
// gives. Nothing is created before this is called.
IoResult openResult(const std::string &path, int inputForm, ResultWriter *writer);

// The same for a colour result of channels samples a pixel, in form (one
// colourResultFormFor chose); rows then hold width x channels bytes.
IoResult openColourResult(const std::string &path, int form, int channels, ResultWriter *writer);

// The samples a pixel of the colour pages started from now on (the pages
// of a TIFF or a PAM may differ in alpha).
void setResultChannels(ResultWriter *writer, int channels);

// Starts a page of width x height grey bytes; resolution (TIFF) may be
// null. Its rows follow, in order, through writeResultRows.
IoResult startResultPage(ResultWriter *writer, int width, int height, const ImageResolution *resolution);
// Writes the next count rows of width bytes of the page started.
IoResult writeResultRows(ResultWriter *writer, int width, int count, const uint8_t *grey);

// Writes one page of width x height grey bytes; resolution (TIFF) may be null.
IoResult writeResultPage(ResultWriter *writer, int width, int height, const std::vector<uint8_t> &grey,
                         const ImageResolution *resolution);

// Finishes the file (a TIFF's last page, a PNG's end), closes it and puts
// it in place of any previous output; a short write or a failed close is
// a failure, and the previous output then stays.
IoResult closeResult(ResultWriter *writer);

// Drops an output that was opened without finishing it: a previous output
// stays as it was. Nothing for a writer never opened.
void abandonResult(ResultWriter *writer);

// Reads a whole single-page halftone, for the tests: openHalftone,
// readHalftonePage, closeHalftone. Returns the message ("" when the layer
// printed one, "ok" is not used: ok means an empty message and success).
std::string readHalftone(const std::string &path, Halftone *picture);
