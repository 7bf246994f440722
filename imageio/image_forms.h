// Inside the input layer: the byte source the readers share and the
// readers and writers of each form. Callers use image_input.h.
#pragma once

#include <cstddef>
#include <cstdio>

#include "image_input.h"

// The record behind image_input.h's opaque ImageInput. Only the layer's
// units see it. A new reader keeps its own state behind `reader` (freed by
// its close function, which closeImageInput calls), sets width, height and
// resolution for each page, counts rowsRead, and takes its bytes through
// inputNextByte and inputReadBytes below, so that the probe's kept bytes
// come first (a reader that seeks, as TIFF's does, reads a regular file in
// place from where the kept bytes began). A field a caller needs gets an
// accessor in image_input.h rather than a way in here.
struct ImageInput {
    const char *name;   // as given: "-" for standard input; not owned
    FILE *file;
    bool standardInput;
    int form;           // an ImageForm once probed
    int width, height;  // of the current page (raw: as set by setRawImageSize)
    int maxval;         // the header's maximum value (netpbm forms)
    int page;           // current page, from 0
    ImageResolution resolution;
    // Bytes taken from the file while the form was being found: they are
    // served again, from keptPosition on, before the file is read further.
    unsigned char *kept;
    size_t keptLength, keptCapacity, keptPosition;
    bool keeping;       // the probe is still recording what it reads
    bool readFailed;    // the file reported an error, not the end of its data
    int rowsRead;       // rows of the current page handed out so far
    void *reader;       // the form's reader state; owned
    const char *formsRead;  // setImageInputFormsRead; not owned
    bool greyLevels;        // setImageInputGreyLevels
};

// The next byte of the input (kept bytes first), or EOF. While the probe is
// keeping, the byte is recorded so that it can be served again.
int inputNextByte(ImageInput *in);

// Up to size bytes of the input (kept bytes first). Returns the number
// delivered; fewer at the end of the data or on a read error (then
// in->readFailed is set).
size_t inputReadBytes(ImageInput *in, void *buffer, size_t size);

// The byte a grey sample of value (0 to maximum, maximum >= 1) becomes:
// 0 or 255 by whether it is zero, or with in->greyLevels its level.
inline unsigned char greyByte(const ImageInput *in, unsigned value, unsigned maximum)
{
    if (!in->greyLevels)
        return value == 0 ? 0 : 255;
    return greyLevelOf(value, maximum);
}

// One message of the layer (printf-style, ending in a newline): on
// standard error, or where collectImageMessages has this thread collect
// them. Every line the layer writes goes through here.
void reportImageMessage(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "File 'F' is a color image, but color images are currently not
// supported.", for a colour input of any form.
void reportColourInput(const ImageInput *in);

// "Error reading file 'F'." and the reason, on one line.
void reportReadError(const ImageInput *in, const char *reason);

// "Error writing file 'F'." and the reason, on one line; marks out failed.
void reportWriteError(ImageOutput *out, const char *reason);

// Each form's reader. open*: reads the header from the start of the kept
// bytes, fills in->width, in->height (and the reader state); returns 0, or
// IMAGE_REFUSED after a message. read*Row: as readImageRow for that form,
// called only for a row within the page (readImageRow refuses the others).
// close*: frees the state; null state is allowed.
int openNetpbmForm(ImageInput *in);
long readNetpbmRow(ImageInput *in, unsigned char *row);
void closeNetpbmForm(ImageInput *in);

int openPngForm(ImageInput *in);
long readPngRow(ImageInput *in, unsigned char *row);
void closePngForm(ImageInput *in);

int openTiffForm(ImageInput *in);
long readTiffRow(ImageInput *in, unsigned char *row);
int nextTiffPage(ImageInput *in);  // as nextImagePage
void closeTiffForm(ImageInput *in);

// Each output form's writer, as the functions of image_input.h.
bool createPngWriter(ImageOutput *out);
int startPngPage(ImageOutput *out, const ImageResolution *resolution);
int writePngRow(ImageOutput *out, const unsigned char *row);
int finishPngWriter(ImageOutput *out);

bool createTiffWriter(ImageOutput *out);
int startTiffPage(ImageOutput *out, const ImageResolution *resolution);
int writeTiffRow(ImageOutput *out, const unsigned char *row);
int finishTiffWriter(ImageOutput *out);

// The longest PAM header line accepted: far above any real one, and a
// bound on what a header without line ends can make the reader hold.
constexpr size_t PAM_LINE_LIMIT = 1024;
// The largest maximum value of the netpbm formats (two bytes a sample).
constexpr int NETPBM_MAXVAL_LIMIT = 65535;

struct PamHeader {
    int width = 0, height = 0, depth = 0, maxval = 0;
    char tupltype[PAM_LINE_LIMIT + 1] = "";
};

// Reads a PAM header from the input's next byte (its "P7" line first) up
// to its ENDHDR line. Returns null, or the reason it is refused.
const char *readPamHeader(ImageInput *in, PamHeader *h);

// Whether a PAM header is of a colour picture: RGB (or no tuple type) of
// depth 3, or RGB_ALPHA of depth 4.
bool isColourPam(const PamHeader &h);
// Whether it is of a grey picture with alpha: GRAYSCALE_ALPHA or
// BLACKANDWHITE_ALPHA of depth 2.
bool isGreyAlphaPam(const PamHeader &h);

// The plain netpbm forms' numbers, for every reader of them. A header
// number: digits after whitespace and comments, ended by one whitespace
// byte (consumed), saturating at INT_MAX; false when missing or not so
// ended.
bool readPlainHeaderNumber(ImageInput *in, int *valuePtr);

enum PlainSample { PLAIN_SAMPLE_READ, PLAIN_SAMPLE_MISSING, PLAIN_SAMPLE_NOT_A_NUMBER };
// A sample: decimal digits after whitespace and comments, ended by
// whitespace, a comment or the end of the data. Values beyond the largest
// maximum value stay beyond it without overflowing.
PlainSample readPlainSample(ImageInput *in, long *valuePtr);

// A number of bytes that must fit size_t and a sane allocation, or false.
bool rowBytes(size_t count, size_t size, size_t *bytesPtr);
