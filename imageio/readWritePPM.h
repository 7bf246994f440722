// Binary PGM ("P5") and PPM ("P6") files: the header codec, the image block
// that describes a picture in memory, and whole-file reading and writing.
#pragma once

#include <cstdint>
#include <cstdio>

// Image type codes reported by the header reader and the probe.
enum {
    RAW_IMAGE = 0,    // no binary PGM/PPM header: callers treat it as raw bytes
    GREY_IMAGE = 1,   // "P5", one byte per pixel
    COLOUR_IMAGE = 2  // "P6", three bytes (red, green, blue) per pixel
};

struct Tk_PhotoImageBlock {
    unsigned char *pixelPtr;  // first sample; owned by the caller, may be null
    int32_t width;            // pixels per row
    int32_t height;           // rows
    int32_t pitch;            // bytes from one row start to the next
    int32_t pixelSize;        // 1 grey, 3 colour
    int32_t offset[3];        // offsets of red, green, blue within a pixel
};

// Fills *blockPtr as a grey block (any type but COLOUR_IMAGE) or a colour
// block. Returns 0, or 1 without touching the block when blockPtr is null
// or a colour row of `width` pixels (3 x width bytes) does not fit the
// block's int pitch.
int InitImageInfo(Tk_PhotoImageBlock *blockPtr, unsigned char *imgBufferPtr, int type, int width,
                  int height);

// Parses a header from chan one byte at a time, leaving the stream at the
// first pixel byte. Returns the image type; RAW_IMAGE when there is no
// valid header. Tokens are gathered in a buffer of 998 characters; a first
// token that does not fit is no magic, and reading stops at its 999th
// byte, so an input without whitespace is never read to its end. Numbers too large for an int are delivered as INT_MAX
// (INT_MIN when negative), so that range checks downstream refuse them.
int ReadPPMFileHeader(FILE *chan, int *widthPtr, int *heightPtr, int *maxIntensityPtr);

// One decimal integer as "%d" scans it: leading whitespace (HT, LF, VT, FF,
// CR, blank), an optional sign, digits; it stops at the first other
// character. Returns the position after the number, or null when there is
// no digit. A number beyond int saturates to INT_MAX or INT_MIN instead of
// wrapping, so that a huge size can never come out small.
const char *ScanDecimal(const char *text, int *valuePtr);

// Writes "P5" or "P6", the width, the height and 255 as a header. Returns 0.
int FileWritePPMHeader(FILE *chan, const Tk_PhotoImageBlock *blockPtr);

// Opens fileName and reports its image type and header size; RAW_IMAGE when
// it cannot be opened or has no valid header. Prints nothing.
int FileMatchPPM(const char *fileName, int *widthPtr, int *heightPtr);

// Reads a whole PGM/PPM file of the given size into imgBufferPtr.
// Returns 0, or 1 after printing a message on standard error.
int FileReadPPM(const char *fileName, unsigned char *imgBufferPtr, int width, int height);

// Writes the picture of *blockPtr as a PGM/PPM file. Returns 0, or 1 on
// failure (a message is printed for a failed write, none for a failed open).
int FileWritePPM(const char *fileName, const Tk_PhotoImageBlock *blockPtr);
