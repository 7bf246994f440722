// The netpbm forms beside P5 and P6: PBM (P4 packed bits, P1 plain
// digits), plain PGM (P2) and PAM (P7). Each hands out rows of 0 (black)
// and 255, read straight from the input with a fixed-size buffer, so that
// the memory a reader needs does not grow with the width.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "image_forms.h"
#include "scan_decimal.h"

namespace {

// Bytes of packed or binary samples taken from the input at a time.
constexpr size_t CHUNK_BYTES = 4096;

struct NetpbmReader {
    int depth;               // PAM samples per pixel (1 elsewhere)
    int bytesPerSample;      // P7: 1 or 2
    bool zeroIsBlack;        // PAM and P2 samples; PBM bits are the reverse
    unsigned char chunk[CHUNK_BYTES];
};

NetpbmReader *readerOf(ImageInput *in)
{
    return static_cast<NetpbmReader *>(in->reader);
}

bool isSpace(int c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// The next byte that is not whitespace or part of a comment, or EOF.
int nextSignificantByte(ImageInput *in)
{
    int c = inputNextByte(in);
    for (;;) {
        while (c != EOF && isSpace(c))
            c = inputNextByte(in);
        if (c != '#')
            return c;
        while (c != EOF && c != '\n')
            c = inputNextByte(in);
    }
}

// A header number of P1, P2 and P4: digits ended by one whitespace byte
// (consumed), saturating at INT_MAX. False when it is missing or not ended
// by whitespace.
bool readHeaderNumber(ImageInput *in, int *valuePtr)
{
    int c = nextSignificantByte(in);
    if (c < '0' || c > '9')
        return false;
    long long value = 0;
    while (c >= '0' && c <= '9') {
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            value = INT_MAX;
        c = inputNextByte(in);
    }
    *valuePtr = static_cast<int>(value);
    return c != EOF && isSpace(c);
}

int refuseHeader(ImageInput *in, const char *reason)
{
    reportReadError(in, reason);
    return IMAGE_REFUSED;
}

int openPbmOrPgmHeader(ImageInput *in, NetpbmReader *r)
{
    const bool grey = in->form == FORM_PGM_PLAIN;
    int width = 0, height = 0, maxval = 1;
    if (!readHeaderNumber(in, &width) || !readHeaderNumber(in, &height) ||
        (grey && !readHeaderNumber(in, &maxval)))
        return refuseHeader(in, grey ? "The PGM header is incomplete." : "The PBM header is incomplete.");
    if (width < 1 || height < 1)
        return refuseHeader(in, "The image has a size of 0.");
    if (maxval < 1 || maxval > NETPBM_MAXVAL_LIMIT)
        return refuseHeader(in, "The maximum value is not between 1 and 65535.");
    in->width = width;
    in->height = height;
    in->maxval = maxval;
    r->depth = 1;
    r->zeroIsBlack = grey;
    return 0;
}

// One PAM header line without its LF, or false at the end of the data or
// when the line is too long.
bool readPamLine(ImageInput *in, char line[PAM_LINE_LIMIT + 1])
{
    size_t length = 0;
    for (;;) {
        int c = inputNextByte(in);
        if (c == EOF)
            return false;
        if (c == '\n')
            break;
        if (length == PAM_LINE_LIMIT)
            return false;
        line[length++] = static_cast<char>(c);
    }
    line[length] = '\0';
    return true;
}

// The value of "KEYWORD n": a whole positive number and nothing after it.
bool pamNumber(const char *text, int *valuePtr)
{
    const char *end = ScanDecimal(text, valuePtr);
    if (end == nullptr || *valuePtr < 1)
        return false;
    while (isSpace(static_cast<unsigned char>(*end)))
        end++;
    return *end == '\0';
}

// Returns null when the line was taken, else the reason to refuse.
const char *takePamLine(char *line, PamHeader *h, bool *endPtr)
{
    char *p = line;
    while (isSpace(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0' || *p == '#')
        return nullptr;
    char *keyword = p;
    while (*p != '\0' && !isSpace(static_cast<unsigned char>(*p)))
        p++;
    if (*p != '\0')
        *p++ = '\0';
    struct {
        const char *name;
        int *value;
    } numbers[] = {{"WIDTH", &h->width}, {"HEIGHT", &h->height}, {"DEPTH", &h->depth}, {"MAXVAL", &h->maxval}};
    for (auto &n : numbers)
        if (std::strcmp(keyword, n.name) == 0)
            return pamNumber(p, n.value) ? nullptr : "A PAM header number is not a whole number above 0.";
    if (std::strcmp(keyword, "TUPLTYPE") == 0) {
        while (isSpace(static_cast<unsigned char>(*p)))
            p++;
        size_t used = std::strlen(h->tupltype);
        // Several TUPLTYPE lines are joined with blanks; cut at the limit.
        snprintf(h->tupltype + used, sizeof h->tupltype - used, "%s%s", used > 0 ? " " : "", p);
        return nullptr;
    }
    if (std::strcmp(keyword, "ENDHDR") == 0) {
        *endPtr = true;
        return nullptr;
    }
    return "The PAM header has an unknown line.";
}

bool tupltypeIs(const char *tupltype, const char *a, const char *b)
{
    return std::strcmp(tupltype, a) == 0 || std::strcmp(tupltype, b) == 0;
}

}  // namespace

const char *readPamHeader(ImageInput *in, PamHeader *h)
{
    char line[PAM_LINE_LIMIT + 1];
    if (!readPamLine(in, line) || std::strcmp(line, "P7") != 0)
        return "The PAM header does not start with a line P7.";
    bool ended = false;
    while (!ended) {
        if (!readPamLine(in, line))
            return "The PAM header has no ENDHDR line.";
        const char *problem = takePamLine(line, h, &ended);
        if (problem != nullptr)
            return problem;
    }
    if (h->width == 0 || h->height == 0 || h->depth == 0 || h->maxval == 0)
        return "The PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL.";
    if (h->maxval > NETPBM_MAXVAL_LIMIT)
        return "The maximum value is not between 1 and 65535.";
    return nullptr;
}

bool isColourPam(const PamHeader &h)
{
    const char *t = h.tupltype;
    return (h.depth == 3 && (t[0] == '\0' || std::strcmp(t, "RGB") == 0)) ||
           (h.depth == 4 && std::strcmp(t, "RGB_ALPHA") == 0);
}

bool isGreyAlphaPam(const PamHeader &h)
{
    return h.depth == 2 && tupltypeIs(h.tupltype, "GRAYSCALE_ALPHA", "BLACKANDWHITE_ALPHA");
}

namespace {

int openPamHeader(ImageInput *in, NetpbmReader *r)
{
    PamHeader h;
    const char *problem = readPamHeader(in, &h);
    if (problem != nullptr)
        return refuseHeader(in, problem);
    const char *t = h.tupltype;
    if (isColourPam(h)) {
        reportColourInput(in);
        return IMAGE_REFUSED;
    }
    bool grey = (h.depth == 1 && (t[0] == '\0' || tupltypeIs(t, "GRAYSCALE", "BLACKANDWHITE"))) ||
                isGreyAlphaPam(h);
    if (!grey) {
        reportImageMessage("File '%s' is a PAM image of depth %d and tuple type '%s', which is not supported.\n",
                           in->name, h.depth, t);
        return IMAGE_REFUSED;
    }
    in->width = h.width;
    in->height = h.height;
    in->maxval = h.maxval;
    r->depth = h.depth;
    r->bytesPerSample = h.maxval > 255 ? 2 : 1;
    r->zeroIsBlack = true;
    return 0;
}

long truncated(ImageInput *in)
{
    reportReadError(in, in->readFailed ? "The file could not be read." : "The file ends before the last row.");
    return -1;
}

long sampleTooLarge(ImageInput *in)
{
    reportReadError(in, "A sample is above the maximum value.");
    return -1;
}

// P4: eight pixels a byte, the first in the high bit, rows padded to a
// whole byte; a set bit is black.
long readPackedRow(ImageInput *in, NetpbmReader *r, unsigned char *row)
{
    size_t width = static_cast<size_t>(in->width);
    size_t rowBytesLeft = (width + 7) / 8;
    size_t x = 0;
    while (rowBytesLeft > 0) {
        size_t n = rowBytesLeft < CHUNK_BYTES ? rowBytesLeft : CHUNK_BYTES;
        if (inputReadBytes(in, r->chunk, n) != n)
            return truncated(in);
        for (size_t i = 0; i < n; i++)
            for (int bit = 7; bit >= 0 && x < width; bit--)
                row[x++] = (r->chunk[i] >> bit & 1) ? 0 : 255;
        rowBytesLeft -= n;
    }
    return in->width;
}

// P1: one digit a pixel, whitespace and comments anywhere between.
long readPlainBitRow(ImageInput *in, unsigned char *row)
{
    for (int x = 0; x < in->width; x++) {
        int c = nextSignificantByte(in);
        if (c == EOF)
            return truncated(in);
        if (c != '0' && c != '1') {
            reportReadError(in, "A plain PBM pixel is neither 0 nor 1.");
            return -1;
        }
        row[x] = c == '1' ? 0 : 255;
    }
    return in->width;
}

}  // namespace

bool readPlainHeaderNumber(ImageInput *in, int *valuePtr)
{
    return readHeaderNumber(in, valuePtr);
}

PlainSample readPlainSample(ImageInput *in, long *valuePtr)
{
    int c = nextSignificantByte(in);
    if (c == EOF)
        return PLAIN_SAMPLE_MISSING;
    if (c < '0' || c > '9')
        return PLAIN_SAMPLE_NOT_A_NUMBER;
    long value = 0;
    while (c >= '0' && c <= '9') {
        if (value <= NETPBM_MAXVAL_LIMIT)
            value = value * 10 + (c - '0');
        c = inputNextByte(in);
    }
    if (c != EOF && !isSpace(c) && c != '#')
        return PLAIN_SAMPLE_NOT_A_NUMBER;
    if (c == '#')
        while (c != EOF && c != '\n')
            c = inputNextByte(in);
    *valuePtr = value;
    return PLAIN_SAMPLE_READ;
}

namespace {

// P2: decimal samples separated by whitespace.
long readPlainGreyRow(ImageInput *in, unsigned char *row)
{
    for (int x = 0; x < in->width; x++) {
        long value = 0;
        PlainSample got = readPlainSample(in, &value);
        if (got == PLAIN_SAMPLE_MISSING)
            return truncated(in);
        if (got == PLAIN_SAMPLE_NOT_A_NUMBER) {
            reportReadError(in, "A plain PGM sample is not a number.");
            return -1;
        }
        if (value > in->maxval)
            return sampleTooLarge(in);
        row[x] = greyByte(in, static_cast<unsigned>(value), static_cast<unsigned>(in->maxval));
    }
    return in->width;
}

// P7: depth samples a pixel, one or two bytes each (most significant
// first); the first sample of a pixel is its grey level.
long readPamRow(ImageInput *in, NetpbmReader *r, unsigned char *row)
{
    const size_t pixelBytes = static_cast<size_t>(r->depth) * static_cast<size_t>(r->bytesPerSample);
    const size_t pixelsPerChunk = CHUNK_BYTES / pixelBytes;
    size_t width = static_cast<size_t>(in->width);
    for (size_t x = 0; x < width;) {
        size_t pixels = width - x < pixelsPerChunk ? width - x : pixelsPerChunk;
        size_t n = pixels * pixelBytes;
        if (inputReadBytes(in, r->chunk, n) != n)
            return truncated(in);
        for (size_t i = 0; i < pixels; i++, x++) {
            const unsigned char *p = r->chunk + i * pixelBytes;
            int value = r->bytesPerSample == 2 ? (p[0] << 8 | p[1]) : p[0];
            if (value > in->maxval)
                return sampleTooLarge(in);
            row[x] = greyByte(in, static_cast<unsigned>(value), static_cast<unsigned>(in->maxval));
        }
    }
    return in->width;
}

}  // namespace

int openNetpbmForm(ImageInput *in)
{
    NetpbmReader *r = static_cast<NetpbmReader *>(calloc(1, sizeof(NetpbmReader)));
    if (r == nullptr)
        return refuseHeader(in, "There is not enough memory.");
    in->reader = r;
    if (in->form == FORM_PAM)
        return openPamHeader(in, r);
    // Past the magic: two bytes, the whitespace after them is skipped as
    // part of the first number's lead.
    inputNextByte(in);
    inputNextByte(in);
    return openPbmOrPgmHeader(in, r);
}

long readNetpbmRow(ImageInput *in, unsigned char *row)
{
    NetpbmReader *r = readerOf(in);
    long result;
    if (in->form == FORM_PBM)
        result = readPackedRow(in, r, row);
    else if (in->form == FORM_PBM_PLAIN)
        result = readPlainBitRow(in, row);
    else if (in->form == FORM_PGM_PLAIN)
        result = readPlainGreyRow(in, row);
    else
        result = readPamRow(in, r, row);
    if (result >= 0)
        in->rowsRead++;
    return result;
}

void closeNetpbmForm(ImageInput *in)
{
    free(in->reader);
    in->reader = nullptr;
}
