// Inside the input layer: the byte source the readers share and the
// readers and writers of each form. Callers use image_input.h.
#pragma once

#include <cstddef>
#include <cstdio>

#include "image_input.h"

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

// A number of bytes that must fit size_t and a sane allocation, or false.
bool rowBytes(size_t count, size_t size, size_t *bytesPtr);
