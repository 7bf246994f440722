#include "image_io.h"

#include <cstdio>
#include <cstdlib>

#include "readWritePPM.h"

namespace {

[[noreturn]] void failWith(const char *format, const char *filename)
{
    fprintf(stderr, format, filename);
    exit(1);
}

// A zero-filled buffer of rows x columns bytes. Zero filling matters: what
// a short file does not reach must read as 0. Sizes that are not positive
// (a probe may have stored any number) or too large end the run here, so
// that nothing is ever read into a buffer of the wrong size.
unsigned char *allocateByteImage(const char *filename, int rows, int columns)
{
    unsigned char *buffer = nullptr;
    if (rows > 0 && columns > 0)
        buffer = static_cast<unsigned char *>(calloc(static_cast<size_t>(rows), static_cast<size_t>(columns)));
    if (buffer == nullptr) {
        fprintf(stderr, "Cannot allocate a %d x %d image for file '%s'.\n", rows, columns, filename);
        exit(1);
    }
    return buffer;
}

void readRawImage(const char *filename, unsigned char *buffer, int rows, int columns)
{
    FILE *chan = fopen(filename, "rb");
    if (chan == nullptr)
        failWith("Error opening file '%s' for reading.\n", filename);
    // columns items of `rows` bytes: a file of at least `rows` bytes is
    // accepted and the rest of the buffer stays 0.
    size_t got = fread(buffer, static_cast<size_t>(rows), static_cast<size_t>(columns), chan);
    fclose(chan);
    if (got == 0)
        failWith("Error reading file '%s'.\n", filename);
}

void writeRawImage(const char *filename, const unsigned char *buffer, int rows, int columns)
{
    FILE *chan = fopen(filename, "wb");
    if (chan == nullptr)
        failWith("Error opening file '%s' for writing.\n", filename);
    // Anything short of the whole image, or a close that could not flush
    // it, leaves a damaged file: that is a failure, not a success.
    size_t put = fwrite(buffer, static_cast<size_t>(rows), static_cast<size_t>(columns), chan);
    bool closed = (fclose(chan) == 0);
    if (put != static_cast<size_t>(columns) || !closed)
        failWith("Error writing file '%s'.\n", filename);
}

}  // namespace

int readByteImage(const char *filename, unsigned char **imgBufferPtrPtr, int *numRowsPtr,
                  int *numColumnsPtr)
{
    int ppmType = FileMatchPPM(filename, numColumnsPtr, numRowsPtr);
    if (ppmType == RAW_IMAGE) {
        *imgBufferPtrPtr = allocateByteImage(filename, *numRowsPtr, *numColumnsPtr);
        readRawImage(filename, *imgBufferPtrPtr, *numRowsPtr, *numColumnsPtr);
        return RAW_IMAGE;
    }
    if (ppmType == GREY_IMAGE) {
        // A header with a size of 0 or below is refused by FileReadPPM with
        // its own message before any pixel is read, so no buffer is needed.
        unsigned char *buffer = nullptr;
        if (*numRowsPtr > 0 && *numColumnsPtr > 0)
            buffer = allocateByteImage(filename, *numRowsPtr, *numColumnsPtr);
        *imgBufferPtrPtr = buffer;
        if (FileReadPPM(filename, buffer, *numColumnsPtr, *numRowsPtr) != 0)
            exit(1);
        return GREY_IMAGE;
    }
    fprintf(stderr, "File '%s' is a color image, but color images are currently not supported.\n",
            filename);
    return COLOUR_IMAGE;
}

void writeByteImage(const char *filename, const unsigned char *imgBufferPtr, const int *numRowsPtr,
                    const int *numColumnsPtr, int imageType)
{
    if (imageType == RAW_IMAGE) {
        writeRawImage(filename, imgBufferPtr, *numRowsPtr, *numColumnsPtr);
    } else if (imageType == GREY_IMAGE) {
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, const_cast<unsigned char *>(imgBufferPtr), GREY_IMAGE, *numColumnsPtr,
                      *numRowsPtr);
        if (FileWritePPM(filename, &block) != 0)
            exit(1);
    } else if (imageType == COLOUR_IMAGE) {
        fprintf(stderr,
                "Request to write '%s' as a color image was not fulfilled because color images are "
                "currently not supported.\n",
                filename);
    } else {
        fprintf(stderr, "Unrecognized image type %d.\n", imageType);
    }
}
