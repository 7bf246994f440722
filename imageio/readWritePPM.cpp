#include "readWritePPM.h"

#include "file_output.h"
#include "scan_decimal.h"

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// The header's whitespace: HT, LF, VT, FF, CR and blank. Fixed here rather
// than taken from the locale so that every machine parses a file alike.
bool isHeaderSpace(int c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

}  // namespace

namespace {

// The three header numbers in the manner of "%d %d %d": each one is stored
// as soon as it converts, so a failed second number leaves the first stored.
bool convertHeaderNumbers(const char *text, int *widthPtr, int *heightPtr, int *maxIntensityPtr)
{
    int *targets[3] = {widthPtr, heightPtr, maxIntensityPtr};
    const char *p = text;
    for (int *target : targets) {
        p = ScanDecimal(p, target);
        if (p == nullptr)
            return false;
    }
    return true;
}

}  // namespace

int InitImageInfo(Tk_PhotoImageBlock *blockPtr, unsigned char *imgBufferPtr, int type, int width,
                  int height)
{
    if (blockPtr == nullptr)
        return 1;
    // A colour row of more than INT_MAX bytes has no pitch the block can hold.
    if (type == COLOUR_IMAGE && (width > INT_MAX / 3 || width < INT_MIN / 3))
        return 1;
    blockPtr->pixelPtr = imgBufferPtr;
    if (type == COLOUR_IMAGE) {
        blockPtr->pixelSize = 3;
        blockPtr->offset[0] = 0;
        blockPtr->offset[1] = 1;
        blockPtr->offset[2] = 2;
    } else {
        blockPtr->pixelSize = 1;
        blockPtr->offset[0] = 0;
        blockPtr->offset[1] = 0;
        blockPtr->offset[2] = 0;
    }
    blockPtr->width = width;
    blockPtr->height = height;
    blockPtr->pitch = blockPtr->pixelSize * width;
    return 0;
}

// Reads byte by byte so that the stream is left exactly at the first pixel
// byte: callers go on reading pixel data from the same stream.
int ReadPPMHeaderFromBytes(PPMByteSource source, int *widthPtr, int *heightPtr,
                           int *maxIntensityPtr)
{
    constexpr int bufferSize = PPM_HEADER_BUFFER;
    char buffer[bufferSize];
    int stored = 0;
    int numFields = 0;

    int c = source.next(source.context);
    if (c == EOF)
        return RAW_IMAGE;
    bool endOfStream = false;
    while (!endOfStream) {
        while (isHeaderSpace(c)) {
            c = source.next(source.context);
            if (c == EOF)
                return RAW_IMAGE;
        }
        if (c == '#') {
            do {
                c = source.next(source.context);
                if (c == EOF)
                    return RAW_IMAGE;
            } while (c != '\n');
            continue;
        }
        while (!isHeaderSpace(c)) {
            if (stored < bufferSize - 2)
                buffer[stored++] = static_cast<char>(c);
            else if (numFields == 0)
                // A first token longer than the buffer is no magic, so the
                // answer is already known: reading on would take a raw
                // file without whitespace (or an endless device) to its end.
                return RAW_IMAGE;
            c = source.next(source.context);
            if (c == EOF) {
                endOfStream = true;
                break;
            }
        }
        if (endOfStream)
            break;
        numFields++;
        if (stored < bufferSize - 1)
            buffer[stored++] = ' ';
        if (numFields > 3)
            break;
    }
    buffer[stored] = '\0';

    int type;
    if (std::strncmp(buffer, "P6 ", 3) == 0)
        type = COLOUR_IMAGE;
    else if (std::strncmp(buffer, "P5 ", 3) == 0)
        type = GREY_IMAGE;
    else
        return RAW_IMAGE;
    if (!convertHeaderNumbers(buffer + 3, widthPtr, heightPtr, maxIntensityPtr))
        return RAW_IMAGE;
    return type;
}

namespace {

int nextStreamByte(void *context)
{
    return getc(static_cast<FILE *>(context));
}

}  // namespace

int ReadPPMFileHeader(FILE *chan, int *widthPtr, int *heightPtr, int *maxIntensityPtr)
{
    return ReadPPMHeaderFromBytes(PPMByteSource{nextStreamByte, chan}, widthPtr, heightPtr,
                                  maxIntensityPtr);
}

int FindPPMHeaderFault(int type, int fileWidth, int fileHeight, int maxIntensity)
{
    if (type == RAW_IMAGE)
        return PPM_HEADER_MISSING;
    if (fileWidth <= 0 || fileHeight <= 0)
        return PPM_HEADER_BAD_SIZE;
    if (maxIntensity < 1 || maxIntensity > 255)
        return PPM_HEADER_BAD_MAXIMUM;
    return PPM_HEADER_SOUND;
}

int CheckPPMHeader(const char *fileName, int type, int fileWidth, int fileHeight, int maxIntensity)
{
    switch (FindPPMHeaderFault(type, fileWidth, fileHeight, maxIntensity)) {
    case PPM_HEADER_MISSING:
        fprintf(stderr, "Couldn't read raw PPM header from file '%s'.\n", fileName);
        return 1;
    case PPM_HEADER_BAD_SIZE:
        fprintf(stderr, "PPM image file '%s' has dimension(s) <= 0.\n", fileName);
        return 1;
    case PPM_HEADER_BAD_MAXIMUM:
        fprintf(stderr, "PPM image file '%s' has bad maximum intensity value %d.\n", fileName,
                maxIntensity);
        return 1;
    default:
        return 0;
    }
}

int FormatPPMHeader(char *buffer, size_t size, const Tk_PhotoImageBlock *blockPtr)
{
    const char *magic = (blockPtr->pixelSize == 3) ? "P6" : "P5";
    return snprintf(buffer, size, "%s\n%d %d\n255\n", magic, blockPtr->width, blockPtr->height);
}

int FileWritePPMHeader(FILE *chan, const Tk_PhotoImageBlock *blockPtr)
{
    char header[PPM_HEADER_TEXT_BYTES];
    FormatPPMHeader(header, sizeof header, blockPtr);
    fputs(header, chan);
    return 0;
}

int FileMatchPPM(const char *fileName, int *widthPtr, int *heightPtr)
{
    FILE *chan = fopen(fileName, "rb");
    if (chan == nullptr)
        return RAW_IMAGE;
    int dummy = 0;
    int type = ReadPPMFileHeader(chan, widthPtr, heightPtr, &dummy);
    fclose(chan);
    return type;
}

int FileReadPPM(const char *fileName, unsigned char *imgBufferPtr, int width, int height)
{
    FILE *chan = fopen(fileName, "rb");
    if (chan == nullptr) {
        fprintf(stderr, "File '%s' could not be opened for reading.\n", fileName);
        return 1;
    }
    int fileWidth = 0;
    int fileHeight = 0;
    int maxIntensity = 0;
    int type = ReadPPMFileHeader(chan, &fileWidth, &fileHeight, &maxIntensity);
    if (CheckPPMHeader(fileName, type, fileWidth, fileHeight, maxIntensity) != 0) {
        fclose(chan);
        return 1;
    }
    if (width != fileWidth || height != fileHeight) {
        fprintf(stderr, "The width and height requested do not match the image read from '%s'.\n",
                fileName);
        fclose(chan);
        return 1;
    }

    // One request of (width x pixelSize) items of `height` bytes: a file
    // that holds at least `height` pixel bytes delivers one whole item and
    // is accepted; the rest of the buffer keeps what it held. The count is
    // formed in size_t, so a colour row wider than a block's pitch can
    // hold is still read.
    const size_t pixelSize = (type == COLOUR_IMAGE) ? 3 : 1;
    size_t items = static_cast<size_t>(width) * pixelSize;
    size_t got = fread(imgBufferPtr, static_cast<size_t>(height), items, chan);
    fclose(chan);
    if (got == 0) {
        fprintf(stderr, "Error reading file '%s'.\n", fileName);
        return 1;
    }
    return 0;
}

namespace {

// Writes the samples of a block in the file's red, green, blue order, one
// byte at a time: used only for colour blocks laid out unlike InitImageInfo's.
bool writePixelByPixel(FILE *chan, const Tk_PhotoImageBlock *blockPtr)
{
    const unsigned char *pixLinePtr = blockPtr->pixelPtr + blockPtr->offset[0];
    const int greenOffset = blockPtr->offset[1] - blockPtr->offset[0];
    const int blueOffset = blockPtr->offset[2] - blockPtr->offset[0];
    for (int row = 0; row < blockPtr->height; row++) {
        const unsigned char *pixelAddress = pixLinePtr + static_cast<ptrdiff_t>(row) * blockPtr->pitch;
        for (int col = 0; col < blockPtr->width; col++) {
            if (putc(pixelAddress[0], chan) == EOF || putc(pixelAddress[greenOffset], chan) == EOF ||
                putc(pixelAddress[blueOffset], chan) == EOF)
                return false;
            pixelAddress += blockPtr->pixelSize;
        }
    }
    return true;
}

// The samples of a block that lie in memory as the file holds them (grey,
// or colour in red, green, blue order without gaps): where they start
// and how many bytes they take. Null for any other layout.
const unsigned char *contiguousSamples(const Tk_PhotoImageBlock *blockPtr, size_t *bytesPtr)
{
    const unsigned char *pixLinePtr = blockPtr->pixelPtr + blockPtr->offset[0];
    const int greenOffset = blockPtr->offset[1] - blockPtr->offset[0];
    const int blueOffset = blockPtr->offset[2] - blockPtr->offset[0];
    const size_t height = static_cast<size_t>(blockPtr->height);
    if (greenOffset == 1 && blueOffset == 2 && blockPtr->pixelSize == 3 &&
        blockPtr->pitch == 3 * static_cast<int64_t>(blockPtr->width))
        *bytesPtr = height * static_cast<size_t>(blockPtr->pitch);
    else if (blockPtr->pixelSize == 1)
        *bytesPtr = height * static_cast<size_t>(blockPtr->width);
    else
        return nullptr;
    return pixLinePtr;
}

bool writeBlockSamples(FILE *chan, const Tk_PhotoImageBlock *blockPtr)
{
    size_t nBytes = 0;
    const unsigned char *samples = contiguousSamples(blockPtr, &nBytes);
    if (samples == nullptr)
        return writePixelByPixel(chan, blockPtr);
    return fwrite(samples, 1, nBytes, chan) == nBytes;
}

// Standard output through its stream, which the program may go on
// writing; any other output through the output layer's stream.
int writeThroughStream(const char *fileName, const Tk_PhotoImageBlock *blockPtr)
{
    OutputFile out;
    if (openOutputFile(fileName, &out) != OUTPUT_DONE)
        return 1;
    FileWritePPMHeader(out.stream, blockPtr);
    // A file not wholly written is not put in place of the old one; a
    // failed close means buffered bytes never reached it. Standard output
    // stays open for whatever the program writes after the image.
    bool written = writeBlockSamples(out.stream, blockPtr);
    if (!written)
        discardOutputFile(&out);
    if (!written || commitOutputFile(&out) != OUTPUT_DONE) {
        fprintf(stderr, "Error writing '%s'.\n", fileName);
        return 1;
    }
    return 0;
}

}  // namespace

int FileWritePPM(const char *fileName, const Tk_PhotoImageBlock *blockPtr)
{
    // Blocks the system never builds: negative sizes or pixel sizes other
    // than grey and colour would make the byte counts meaningless.
    if (blockPtr->width < 0 || blockPtr->height < 0 ||
        (blockPtr->pixelSize != 1 && blockPtr->pixelSize != 3))
        return 1;
    size_t nBytes = 0;
    const unsigned char *samples = contiguousSamples(blockPtr, &nBytes);
    if (std::strcmp(fileName, "-") == 0 || samples == nullptr)
        return writeThroughStream(fileName, blockPtr);
    // A named file takes the header and the samples in one write, with no
    // stdio buffer to copy them through.
    char header[PPM_HEADER_TEXT_BYTES];
    int headerLength = FormatPPMHeader(header, sizeof header, blockPtr);
    int result = writeWholeFile(fileName, header, static_cast<size_t>(headerLength), samples, nBytes);
    if (result == OUTPUT_NOT_OPENED)
        return 1;
    if (result == OUTPUT_NOT_WRITTEN) {
        fprintf(stderr, "Error writing '%s'.\n", fileName);
        return 1;
    }
    return 0;
}
