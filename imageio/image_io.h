// Loading and storing byte images (rows x columns unsigned bytes, row-major)
// as raw files or binary PGM files. Failures to open, read or write end the
// process with status 1 after a message on standard error.
#pragma once

// Reads filename into a new zero-filled buffer stored in *imgBufferPtrPtr,
// which the caller releases with free(). On entry *numRowsPtr and
// *numColumnsPtr give the size of a raw file; a PGM or PPM header replaces
// them. Returns the image type: RAW_IMAGE, GREY_IMAGE, or COLOUR_IMAGE (a
// colour file is refused with a message and no buffer is made).
int readByteImage(const char *filename, unsigned char **imgBufferPtrPtr, int *numRowsPtr,
                  int *numColumnsPtr);

// Writes the image as a raw file (RAW_IMAGE) or a PGM file (GREY_IMAGE).
// Colour and unknown types are refused with a message; nothing is written.
void writeByteImage(const char *filename, const unsigned char *imgBufferPtr, const int *numRowsPtr,
                    const int *numColumnsPtr, int imageType);
