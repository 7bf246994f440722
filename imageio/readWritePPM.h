// Binary PGM ("P5") and PPM ("P6") files: the header codec, the image block
// that describes a picture in memory, and whole-file reading and writing.
//
// The header as it is read (more lenient than the format it writes):
//   - whitespace is the bytes HT, LF, VT, FF, CR (0x09-0x0D) and blank;
//   - where a token may begin, whitespace and comments may stand, also
//     before the magic; a comment is "#" and everything up to and including
//     the next LF: a CR does not end it, and a "#" inside a token is an
//     ordinary character of that token;
//   - four tokens: the magic ("P5" grey, "P6" colour) as a token of its
//     own, then width, height and maximum value in decimal (an optional
//     sign, digits; a number beyond int saturates to INT_MAX or INT_MIN;
//     letters after the maximum's digits are ignored, after the width's or
//     height's they refuse the header);
//   - exactly one whitespace byte after the maximum ends the header; the
//     pixels start at the next byte (after "255\r\n" the LF is a pixel);
//   - the tokens are gathered in a buffer of PPM_HEADER_BUFFER bytes (998
//     characters and the blanks between them): a first token that does
//     not fit is no magic, and reading stops at its 999th byte, so an input
//     without whitespace is never read to its end; characters of a later
//     token beyond the buffer are read past but not kept, which leaves the
//     header without its later numbers and refuses it.
// The numbers are delivered unchecked; FileReadPPM checks them.
// What is written is always "P5" or "P6", LF, width, blank, height, LF,
// "255", LF.
#pragma once

#include <cstdint>
#include <cstdio>

// Room for the header's tokens, joined by blanks (see above).
constexpr int PPM_HEADER_BUFFER = 1000;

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
// valid header (the stream then stands wherever reading stopped). The
// numbers that converted are stored even when the result is RAW_IMAGE;
// when the magic does not match nothing is stored. Prints nothing.
int ReadPPMFileHeader(FILE *chan, int *widthPtr, int *heightPtr, int *maxIntensityPtr);

// Where ReadPPMHeaderFromBytes takes its bytes: next(context) returns the
// next byte (0-255) or EOF, as getc does.
struct PPMByteSource {
    int (*next)(void *context);
    void *context;
};

// ReadPPMFileHeader over any byte source: the same grammar, results and
// stores, for readers that must keep the bytes they take from a stream.
int ReadPPMHeaderFromBytes(PPMByteSource source, int *widthPtr, int *heightPtr,
                           int *maxIntensityPtr);

// What the checks of a parsed header find, in the order they are made.
enum PPMHeaderFault { PPM_HEADER_SOUND = 0, PPM_HEADER_MISSING, PPM_HEADER_BAD_SIZE, PPM_HEADER_BAD_MAXIMUM };

// The checks FileReadPPM makes of a parsed header before it reads pixels,
// without a word: a RAW_IMAGE type, a size of 0 or below, a maximum
// outside 1 to 255. Returns the first fault found, or PPM_HEADER_SOUND.
int FindPPMHeaderFault(int type, int fileWidth, int fileHeight, int maxIntensity);

// The same checks with their messages (fileName fills "%s"). Returns 0
// when the header passes, or 1 after printing the message.
int CheckPPMHeader(const char *fileName, int type, int fileWidth, int fileHeight, int maxIntensity);

// Writes "P5" or "P6", the width, the height and 255 as a header. Returns 0.
int FileWritePPMHeader(FILE *chan, const Tk_PhotoImageBlock *blockPtr);

// The header FileWritePPMHeader writes, as text in buffer (at most size
// bytes with the terminating null). Returns its length without the null,
// as snprintf does.
int FormatPPMHeader(char *buffer, size_t size, const Tk_PhotoImageBlock *blockPtr);

// Room for any header FormatPPMHeader makes: the magic, two int numbers of
// up to 11 characters, "255" and the four separators.
constexpr size_t PPM_HEADER_TEXT_BYTES = 32;

// Opens fileName and reports its image type and header size; RAW_IMAGE when
// it cannot be opened or has no valid header. Prints nothing.
int FileMatchPPM(const char *fileName, int *widthPtr, int *heightPtr);

// Reads a whole PGM/PPM file of the given size into imgBufferPtr.
// Returns 0, or 1 after printing a message on standard error.
int FileReadPPM(const char *fileName, unsigned char *imgBufferPtr, int width, int height);

// Writes the picture of *blockPtr as a PGM/PPM file: the one whole-image
// PGM writer of the programs (the streamed ones put FileWritePPMHeader
// before their rows). A named file is replaced whole or not at all
// (file_output.h), its header and samples going out in one write; the
// name "-" means standard output, which is flushed but left open.
// Returns 0, or 1 on failure (a message is printed for a failed write,
// none for a failed open; a file that was there stays as it was).
int FileWritePPM(const char *fileName, const Tk_PhotoImageBlock *blockPtr);
