// Loading and storing byte images (rows x columns unsigned bytes, row-major)
// as raw files or binary PGM files. A read or write that fails returns
// its exit status and message for the program to print and end with;
// nothing here ends the process.
#pragma once

#include <string>

#include "byte_image.h"
#include "file_output.h"
#include "image_input.h"
#include "placed_page.h"
#include "readWritePPM.h"

// How a failed read or write ends the run: the program prints message on
// standard error (nothing when it is empty: the input layer, the header
// check or the codec printed the line at the fault) and ends with status.
// The readers return IMAGE_REFUSED for it, the input already closed and no
// buffer left over; the writers return 1.
struct ImageFailure {
    int status = 0;  // 0 until a read or write fails
    std::string message;
};

// Reads filename ("-": standard input) into a new zero-filled buffer stored in *imgBufferPtrPtr,
// which the caller releases with free(). On entry *numRowsPtr and
// *numColumnsPtr give the size of a raw file; a PGM or PPM header replaces
// them. Returns the image type: RAW_IMAGE, GREY_IMAGE, or COLOUR_IMAGE (a
// colour file is refused with a message and no buffer is made); or
// IMAGE_REFUSED, with *failure set, when the file cannot be opened or read.
int readByteImage(const char *filename, unsigned char **imgBufferPtrPtr, int *numRowsPtr,
                  int *numColumnsPtr, ImageFailure *failure);

// Writes the image as a raw file (RAW_IMAGE) or a PGM file (GREY_IMAGE,
// through FileWritePPM). A named file is replaced whole or not at all.
// Returns 0, or 1 with *failure set (status 1). Colour and unknown types
// are refused with a message printed here, nothing written, and 0.
int writeByteImage(const char *filename, const unsigned char *imgBufferPtr, const int *numRowsPtr,
                   const int *numColumnsPtr, int imageType, ImageFailure *failure);

// readByteImage on an input already opened with openImageInput, for runs
// that go on to further pages. Reads the first page in any form of the
// input layer: raw, P5 and P6 as readByteImage says; any other form
// stores its own size and gives rows of 0 and 255. Returns the form. On
// every failure the input is closed and IMAGE_REFUSED returned with
// *failure set (status 1, one message); otherwise the input stays open for
// the caller.
int readInputImage(ImageInput *in, unsigned char **imgBufferPtrPtr, int *numRowsPtr, int *numColumnsPtr,
                   ImageFailure *failure);

// readInputImage into a ByteImage (byte_image.h), which the caller gives
// back with releaseByteImage, never with free(). A raw or P5 input that is
// a regular file holding every pixel after the header is mapped instead of
// read (no copy, no zero filling); any other raw or P5 input is read as
// readInputImage reads it, into a zeroed mapping; the other forms are read
// into heap memory. The pixels, the sizes, the result and every failure
// are those of readInputImage.
int readInputByteImage(ImageInput *in, ByteImage *image, int *numRowsPtr, int *numColumnsPtr,
                       ImageFailure *failure);

// The next page of a multi-page input into a new buffer (the caller frees
// it). Returns 1 when a page was read, 0 when there is none; a failure
// closes the input and returns IMAGE_REFUSED with *failure set.
int readNextImagePage(ImageInput *in, unsigned char **imgBufferPtrPtr, int *numRowsPtr, int *numColumnsPtr,
                      ImageFailure *failure);

// The output of a run's pages: the file, opened on the first PNG or TIFF
// page, and that form's writer. Zero-initialised before the first page.
struct PageOutput {
    OutputFile file;
    ImageOutput *writer;
};

// Writes one page in the output form (outputFormFor of the input's form):
// raw and P5 through writeByteImage; PNG and TIFF through a writer that
// the first call opens in *output on filename ("-": standard output),
// carrying the input page's resolution. Returns 0, or 1 with *failure set
// (status 1); the program then ends, and a replaced output stays as it
// was.
int writeImagePage(const char *filename, PageOutput *output, const ImageInput *in,
                   const unsigned char *imgBufferPtr, int numRows, int numColumns, int form, ImageFailure *failure);

// The bytes writeImagePage puts before the pixels of a page in the file:
// the P5 header's length; 0 for raw, PNG and TIFF (the last two store their
// pixels compressed, so where they start does not matter).
size_t imagePageHeaderBytes(int form, int numRows, int numColumns);

// Finishes what writeImagePage started and puts the file in place
// (nothing for an output never opened). Returns 0, or 1 with *failure set,
// the previous output then untouched.
int finishImageFile(const char *filename, PageOutput *output, ImageFailure *failure);

// Drops what writeImagePage started without finishing it: the temporary
// file goes and the previous output stays. Nothing for an output never
// opened.
void abandonImageFile(PageOutput *output);

// PlacedPage, placePageOn and takePlacedRows: placed_page.h.

// Opens filename, a file to be replaced, for the page of rows x columns
// pixels in form (FORM_RAW or FORM_PGM), and writes its header. False,
// with nothing opened, for standard output, a name that is not a regular
// file or a new one (a FIFO is opened only when it is written, since
// opening it waits for its reader), a file that no path leads to (it can
// only be written over), another form, or a name that cannot be opened:
// writeImagePage then writes the page as before, with its messages.
bool openPlacedPage(const char *filename, int form, int rows, int columns, PlacedPage *page);

// Once every row has been taken: puts the file in place and returns 0. A
// failed write or rename returns 1 with the failure writeImagePage would
// give for the form, the previous output untouched.
int finishPlacedPage(const char *filename, PlacedPage *page, ImageFailure *failure);

// Drops the page: the temporary file goes and the previous output stays.
void abandonPlacedPage(PlacedPage *page);
