/*
 * Chooses an input's form from its first bytes, then hands out rows through the matching reader,
 * and steers output rows to the PNG or TIFF writer. The probe saves each byte it takes in a
 * growing buffer, and inputNextByte and inputReadBytes serve that buffer before the file, so input
 * that cannot seek still works. An input is opened, probed, read by row or as a stream, and closed
 * last; keptPosition, keeping and rowsRead carry its state between these calls. An output is
 * created, given a page, filled with rows and finished, with one failed flag that stops all later
 * rows. Messages go to standard error or to a string chosen per thread.
 */
#include "image_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_forms.h"

namespace {

// Enough for every signature below; a raw file shorter than this is simply
// served again from the kept bytes.
constexpr size_t SIGNATURE_BYTES = 12;

// Appends one byte to the kept buffer, whose capacity runs 64, 128, 256 and so on. It returns
// false when memory runs out, with the bytes kept so far still intact.
bool keepByte(ImageInput *in, unsigned char byte)
{
    if (in->keptLength == in->keptCapacity) {
        size_t capacity = in->keptCapacity == 0 ? 64 : 2 * in->keptCapacity;
        // The result goes into its own pointer first: when realloc fails the old block is still
        // allocated, and in->kept must go on pointing to it so that closeImageInput can free it.
        void *grown = realloc(in->kept, capacity);
        if (grown == nullptr)
            return false;
        in->kept = static_cast<unsigned char *>(grown);
        in->keptCapacity = capacity;
    }
    in->kept[in->keptLength++] = byte;
    return true;
}

}  // namespace

// Serves a kept byte if one is pending, else takes one from the file. A result of EOF covers both
// the end of the data and a failure; readFailed tells them apart.
int inputNextByte(ImageInput *in)
{
    if (in->keptPosition < in->keptLength)
        return in->kept[in->keptPosition++];
    int c = getc(in->file);
    if (c == EOF) {
        if (ferror(in->file))
            in->readFailed = true;
        return EOF;
    }
    if (in->keeping) {
        // Without room to keep it the byte could not be served again, so
        // the probe stops here as at the end of the data.
        if (!keepByte(in, static_cast<unsigned char>(c))) {
            in->readFailed = true;
            return EOF;
        }
        // The new byte is being handed out by this very call, so the position moves past it. It is
        // served a second time only if the probe sets keptPosition back to 0.
        in->keptPosition++;
    }
    return c;
}

// Fills buffer from the kept bytes first and the file second. With 1 kept byte pending and size 4,
// it copies 1 and asks fread for 3. A result below size means the data ended or the read failed.
size_t inputReadBytes(ImageInput *in, void *buffer, size_t size)
{
    unsigned char *out = static_cast<unsigned char *>(buffer);
    size_t fromKept = 0;
    // Kept bytes are served here only once keeping is off, so the probe must clear that flag
    // before any row is read.
    if (in->keptPosition < in->keptLength && !in->keeping) {
        fromKept = in->keptLength - in->keptPosition;
        if (fromKept > size)
            fromKept = size;
        memcpy(out, in->kept + in->keptPosition, fromKept);
        in->keptPosition += fromKept;
    }
    if (fromKept == size)
        return size;
    size_t got = fread(out + fromKept, 1, size - fromKept, in->file);
    if (got < size - fromKept && ferror(in->file))
        in->readFailed = true;
    return fromKept + got;
}

namespace {

// Where this thread's messages go: null for standard error.
thread_local std::string *collectedMessages = nullptr;

}  // namespace

// Only the pointer is stored, so the string must stay alive until another call replaces it.
// Putting back the returned value lets such uses nest.
std::string *collectImageMessages(std::string *into)
{
    std::string *previous = collectedMessages;
    collectedMessages = into;
    return previous;
}

void reportImageMessage(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    if (collectedMessages == nullptr) {
        vfprintf(stderr, format, arguments);
    } else {
        char line[1024];
        int length = vsnprintf(line, sizeof line, format, arguments);
        // vsnprintf returns the length the whole text would need, not what it stored: for a
        // 1500-character message only the 1023 characters in line are appended. A negative result,
        // an encoding error, appends nothing.
        if (length > 0)
            collectedMessages->append(line, std::min(static_cast<size_t>(length), sizeof line - 1));
    }
    va_end(arguments);
}

void reportColourInput(const ImageInput *in)
{
    reportImageMessage("File '%s' is a color image, but color images are currently not supported.\n", in->name);
}

void reportReadError(const ImageInput *in, const char *reason)
{
    reportImageMessage("Error reading file '%s'. %s\n", in->name, reason);
}

// Prints only the first failure of an output, then sets failed, which makes startOutputPage and
// writeOutputRow return 1 at once.
void reportWriteError(ImageOutput *out, const char *reason)
{
    if (!out->failed)
        reportImageMessage("Error writing file '%s'. %s\n", out->name, reason);
    out->failed = true;
}

// Multiplies count by size and returns false when the product does not fit in size_t; *bytesPtr
// then holds the wrapped value and must not be used as a size.
bool rowBytes(size_t count, size_t size, size_t *bytesPtr)
{
    return !__builtin_mul_overflow(count, size, bytesPtr);
}

ImageInput *openImageInput(const char *name)
{
    bool standardInput = std::strcmp(name, "-") == 0;
    FILE *file = standardInput ? stdin : fopen(name, "rb");
    if (file == nullptr)
        return nullptr;
    // The zeroed record is what gives the defaults: grey levels off, no list of forms, nothing
    // kept, no rows read and a size of 0 by 0.
    ImageInput *in = static_cast<ImageInput *>(calloc(1, sizeof(ImageInput)));
    if (in == nullptr) {
        if (!standardInput)
            fclose(file);
        // Set after fclose, which may itself change errno.
        errno = ENOMEM;
        return nullptr;
    }
    in->name = name;
    in->file = file;
    in->standardInput = standardInput;
    in->form = FORM_RAW;
    return in;
}

void setImageInputGreyLevels(ImageInput *in, bool greyLevels)
{
    in->greyLevels = greyLevels;
}

void setImageInputFormsRead(ImageInput *in, const char *forms)
{
    in->formsRead = forms;
}

const char *imageInputName(const ImageInput *in)
{
    return in->name;
}

int imageInputForm(const ImageInput *in)
{
    return in->form;
}

int imageInputWidth(const ImageInput *in)
{
    return in->width;
}

int imageInputHeight(const ImageInput *in)
{
    return in->height;
}

int imageInputMaxval(const ImageInput *in)
{
    return in->maxval;
}

ImageResolution imageInputResolution(const ImageInput *in)
{
    return in->resolution;
}

bool imageInputReadFailed(const ImageInput *in)
{
    return in->readFailed;
}

bool imageInputIsNamedRegularFile(const ImageInput *in)
{
    struct stat st;
    return !in->standardInput && fstat(fileno(in->file), &st) == 0 && S_ISREG(st.st_mode);
}

bool imageInputUnreadOffset(const ImageInput *in, int *fdPtr, off_t *offsetPtr)
{
    if (in->keeping || in->readFailed || in->rowsRead != 0)
        return false;
    // The stream's position less the bytes the probe took from it but has
    // not served yet (they are the first bytes not handed out).
    off_t position = ftello(in->file);
    // Example: the probe took 12 bytes from the file and 11 have been handed out, so 1 is pending
    // and the offset is 12 - 1 = 11. ftello gives -1 for a pipe, which the next test turns into
    // false.
    size_t pending = in->keptLength - in->keptPosition;
    if (position < 0 || in->keptPosition > in->keptLength || static_cast<uintmax_t>(position) < pending)
        return false;
    *fdPtr = fileno(in->file);
    *offsetPtr = position - static_cast<off_t>(pending);
    return true;
}

namespace {

struct ForeignFormat {
    const char *name;
    size_t offset;
    const char *bytes;
    // Stored rather than found with strlen, because a signature may hold zero bytes, as the first
    // JPEG 2000 one does.
    size_t length;
};

// Formats neither program reads, by the bytes they begin with (WebP has
// "RIFF" before its size and "WEBP" after it; the first entry of a pair
// is checked with the second).
const ForeignFormat foreignFormats[] = {
    {"JPEG", 0, "\xFF\xD8\xFF", 3},
    {"GIF", 0, "GIF87a", 6},
    {"GIF", 0, "GIF89a", 6},
    {"WebP", 8, "WEBP", 4},
    {"JPEG 2000", 0, "\x00\x00\x00\x0CjP  \r\n\x87\n", 12},
    {"JPEG 2000", 0, "\xFF\x4F\xFF\x51", 4},
    {"PDF", 0, "%PDF-", 5},
};

// Compares only when enough bytes were kept, so a file shorter than the signature never matches
// and nothing is read past keptLength.
bool startsWith(const ImageInput *in, size_t offset, const char *bytes, size_t length)
{
    return in->keptLength >= offset + length && memcmp(in->kept + offset, bytes, length) == 0;
}

// A BMP starts with "BM", but so may a raw picture: the reserved bytes 6 to
// 9 must be zero and the second header must have one of its known sizes.
bool isBmp(const ImageInput *in)
{
    if (!startsWith(in, 0, "BM", 2) || in->keptLength < SIGNATURE_BYTES)
        return false;
    if (in->kept[6] != 0 || in->kept[7] != 0 || in->kept[8] != 0 || in->kept[9] != 0)
        return false;
    // The data offset (bytes 10 to 13) is at least the 14-byte file header
    // plus the smallest second header.
    unsigned offset = in->kept[10] | in->kept[11] << 8;
    // Example: bytes 0x36 0x00 give 54, which passes; the smallest value accepted is 14 + 12 = 26.
    return offset >= 26;
}

// An entry with a non-zero offset counts only if the file also begins with "RIFF", so a new entry
// of that kind would be held to the same condition.
const char *foreignFormatName(const ImageInput *in)
{
    for (const ForeignFormat &f : foreignFormats)
        if (startsWith(in, f.offset, f.bytes, f.length) &&
            (f.offset == 0 || startsWith(in, 0, "RIFF", 4)))
            return f.name;
    return isBmp(in) ? "BMP" : nullptr;
}

// Tab to carriage return, and space: a fixed set that, unlike isspace, does not depend on the
// locale.
bool isSpaceByte(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// The netpbm forms other than P5 and P6: the magic at the very start,
// followed by whitespace.
int netpbmForm(const ImageInput *in)
{
    // Without whitespace as the third byte the file is not taken for one of these forms: "P4\n" is
    // a PBM, "P4x" falls through to raw. P5 and P6 also come out as FORM_RAW here, which sends
    // them to probeCodecForm.
    if (in->keptLength < 3 || in->kept[0] != 'P' || !isSpaceByte(in->kept[2]))
        return FORM_RAW;
    switch (in->kept[1]) {
    case '1': return FORM_PBM_PLAIN;
    case '2': return FORM_PGM_PLAIN;
    case '3': return FORM_PPM;  // plain colour: refused as colour below
    case '4': return FORM_PBM;
    case '7': return FORM_PAM;
    default: return FORM_RAW;
    }
}

// Lets the codec's header reader draw its bytes through inputNextByte, so they are kept while
// keeping is on.
int nextByteOfInput(void *context)
{
    return inputNextByte(static_cast<ImageInput *>(context));
}

// Raw, P5 or P6, with the codec's own header reader over the kept bytes.
int probeCodecForm(ImageInput *in, int *widthPtr, int *heightPtr)
{
    int maxval = 0;
    // Reads past the signature bytes if the header needs it. The size goes to the caller even for
    // a raw result, but into the record only for P5 and P6.
    int type = ReadPPMHeaderFromBytes(PPMByteSource{nextByteOfInput, in}, widthPtr, heightPtr, &maxval);
    in->keeping = false;
    if (type == RAW_IMAGE) {
        // Goes back to the first kept byte, since the header reader has already used some. For P5
        // and P6 the position stays where that reader stopped, so the pixels follow from there.
        in->keptPosition = 0;  // every byte is pixel data
        return FORM_RAW;
    }
    in->width = *widthPtr;
    in->height = *heightPtr;
    in->maxval = maxval;
    return type;
}

}  // namespace

int probeImageInput(ImageInput *in, int *widthPtr, int *heightPtr)
{
    in->keeping = true;
    while (in->keptLength < SIGNATURE_BYTES && inputNextByte(in) != EOF) {
    }
    // The signature bytes are served again from the start, to the codec's header reader or to the
    // chosen form's reader.
    in->keptPosition = 0;

    const char *foreign = foreignFormatName(in);
    int form = netpbmForm(in);
    if (foreign != nullptr) {
        reportImageMessage("File '%s' is a %s file; the formats read are %s.\n", in->name, foreign,
                           in->formsRead != nullptr ? in->formsRead : "raw, PGM, PBM, PAM, PNG and TIFF");
        return IMAGE_REFUSED;
    }
    // The lengths are given because the TIFF signatures contain a zero byte. "II" and "MM" are the
    // two byte orders; '*' is 42, classic TIFF, and '+' is 43, BigTIFF.
    if (startsWith(in, 0, "\x89PNG\r\n\x1A\n", 8))
        form = FORM_PNG;
    else if (startsWith(in, 0, "II*\0", 4) || startsWith(in, 0, "MM\0*", 4) ||
             startsWith(in, 0, "II+\0", 4) || startsWith(in, 0, "MM\0+", 4))
        form = FORM_TIFF;
    if (form == FORM_RAW)
        return in->form = probeCodecForm(in, widthPtr, heightPtr);
    // Only plain colour, P3, gets here: P6 has already returned through probeCodecForm, and the
    // caller refuses it.
    if (form == FORM_PPM) {
        reportColourInput(in);
        return IMAGE_REFUSED;
    }

    in->keeping = false;
    // Set before the form's opener runs, so that closeImageInput picks the matching close function
    // even when the opener refuses the file.
    in->form = form;
    int opened = IMAGE_REFUSED;
    if (form == FORM_PNG)
        opened = openPngForm(in);
    else if (form == FORM_TIFF)
        opened = openTiffForm(in);
    else
        opened = openNetpbmForm(in);
    if (opened == IMAGE_REFUSED)
        return IMAGE_REFUSED;
    *widthPtr = in->width;
    *heightPtr = in->height;
    return form;
}

// Takes rows before columns, the reverse of the width and height order of probeImageInput.
void setRawImageSize(ImageInput *in, int rows, int columns)
{
    in->height = rows;
    in->width = columns;
}

long readImageRow(ImageInput *in, unsigned char *row)
{
    switch (in->form) {
    case FORM_RAW:
    case FORM_PGM:
    case FORM_PPM:
        // Counted even when the read comes back short or empty, and no height is enforced for
        // these forms. From the first row on, imageInputUnreadOffset returns false.
        in->rowsRead++;
        return static_cast<long>(inputReadBytes(in, row, static_cast<size_t>(in->width)));
    default: break;
    }
    // The other forms' readers hand out whole rows of a known height: a
    // row past it is refused here for all of them.
    if (in->rowsRead >= in->height) {
        reportReadError(in, "A row past the last one was asked for.");
        return -1;
    }
    if (in->form == FORM_PNG)
        return readPngRow(in, row);
    if (in->form == FORM_TIFF)
        return readTiffRow(in, row);
    return readNetpbmRow(in, row);
}

int nextImagePage(ImageInput *in)
{
    if (in->form != FORM_TIFF)
        return 0;
    return nextTiffPage(in);
}

// Compares device and inode instead of names. It examines the open descriptor, so standard input
// redirected from a regular file is covered too.
bool outputIsInputFile(const ImageInput *in, const char *outName)
{
    struct stat input;
    struct stat output;
    if (std::strcmp(outName, "-") == 0)
        return false;
    if (fstat(fileno(in->file), &input) != 0 || !S_ISREG(input.st_mode))
        return false;
    if (stat(outName, &output) != 0)
        return false;  // the output does not exist yet
    return input.st_dev == output.st_dev && input.st_ino == output.st_ino;
}

void closeImageInput(ImageInput *in)
{
    if (in == nullptr)
        return;
    // The form's own state is released while the file and the kept bytes still exist; those go
    // afterwards, and the record last. An input that was never probed is FORM_RAW and takes the
    // last branch.
    if (in->form == FORM_PNG)
        closePngForm(in);
    else if (in->form == FORM_TIFF)
        closeTiffForm(in);
    else
        closeNetpbmForm(in);
    if (!in->standardInput)
        fclose(in->file);
    free(in->kept);
    free(in);
}

// ---- Rows as a byte stream ----

namespace {

struct RowStream {
    ImageInput *in;
    unsigned char *row;  // one decoded row; null for the codec forms
    // Bytes from rowPosition up to rowLength are decoded but not yet delivered; when the two are
    // equal the next row is due.
    size_t rowLength, rowPosition;
    bool failed;
};

bool isCodecForm(int form)
{
    return form == FORM_RAW || form == FORM_PGM || form == FORM_PPM;
}

// Copies codec forms straight from the input and cuts other forms out of decoded rows. With rows
// of 4 bytes and a request for 10, it delivers 4 + 4 + 2 and leaves rowPosition at 2 for the next
// call. A result of 0 is the end of the stream.
ssize_t readRowStream(void *cookie, char *buffer, size_t size)
{
    RowStream *s = static_cast<RowStream *>(cookie);
    if (s->failed)
        return -1;
    if (s->row == nullptr) {
        size_t got = inputReadBytes(s->in, buffer, size);
        // Bytes that arrived before a read error are delivered first; the error is reported by the
        // next call, which gets none.
        if (got == 0 && s->in->readFailed) {
            s->failed = true;
            return -1;
        }
        return static_cast<ssize_t>(got);
    }
    size_t delivered = 0;
    while (delivered < size) {
        if (s->rowPosition == s->rowLength) {
            if (s->in->rowsRead >= s->in->height)
                break;  // the page ends here
            if (readImageRow(s->in, s->row) < 0) {
                s->failed = true;
                // Rows already copied are not lost: they are returned now, and the failed flag
                // makes the next call return -1.
                return delivered > 0 ? static_cast<ssize_t>(delivered) : -1;
            }
            s->rowPosition = 0;
        }
        size_t n = s->rowLength - s->rowPosition;
        if (n > size - delivered)
            n = size - delivered;
        memcpy(buffer + delivered, s->row + s->rowPosition, n);
        s->rowPosition += n;
        delivered += n;
    }
    return static_cast<ssize_t>(delivered);
}

// Runs on fclose, and directly when the stream could not be made. It frees only the stream's
// state; the input stays open.
int closeRowStream(void *cookie)
{
    RowStream *s = static_cast<RowStream *>(cookie);
    free(s->row);
    free(s);
    return 0;
}

}  // namespace

FILE *openImageRowStream(ImageInput *in)
{
    RowStream *s = static_cast<RowStream *>(calloc(1, sizeof(RowStream)));
    if (s == nullptr)
        return nullptr;
    s->in = in;
    if (!isCodecForm(in->form)) {
        s->rowLength = static_cast<size_t>(in->width);
        // Marks the row buffer as used up, so the first read fetches a row instead of delivering
        // uninitialised memory. The row length is fixed here, so a page of another width needs a
        // new stream.
        s->rowPosition = s->rowLength;
        s->row = static_cast<unsigned char *>(malloc(s->rowLength));
        if (s->row == nullptr) {
            free(s);
            return nullptr;
        }
    }
    // With no seek function the stream can only be read forwards.
    cookie_io_functions_t functions{readRowStream, nullptr, nullptr, closeRowStream};
    FILE *stream = fopencookie(s, "rb", functions);
    if (stream == nullptr)
        closeRowStream(s);
    return stream;
}

// ---- Output ----

int outputFormFor(int inputForm)
{
    switch (inputForm) {
    case FORM_RAW: return FORM_RAW;
    case FORM_PGM:
    case FORM_PBM:
    case FORM_PBM_PLAIN:
    case FORM_PGM_PLAIN:
    case FORM_PAM: return FORM_PGM;
    case FORM_PNG: return FORM_PNG;
    case FORM_TIFF: return FORM_TIFF;
    default: return IMAGE_REFUSED;
    }
}

// Keeps the name and file pointers without copying, so both must stay valid until
// finishImageOutput.
ImageOutput *createImageOutput(FILE *file, const char *name, int form)
{
    if (form != FORM_PNG && form != FORM_TIFF)
        return nullptr;
    ImageOutput *out = static_cast<ImageOutput *>(calloc(1, sizeof(ImageOutput)));
    if (out == nullptr)
        return nullptr;
    out->name = name;
    out->file = file;
    out->form = form;
    bool made = form == FORM_PNG ? createPngWriter(out) : createTiffWriter(out);
    if (!made) {
        free(out);
        return nullptr;
    }
    return out;
}

int startOutputPage(ImageOutput *out, int width, int height, const ImageResolution *resolution)
{
    if (out->failed)
        return 1;
    out->width = width;
    out->height = height;
    // Starts again for each page, so the height check in writeOutputRow applies page by page.
    out->rowsWritten = 0;
    return out->form == FORM_PNG ? startPngPage(out, resolution) : startTiffPage(out, resolution);
}

int writeOutputRow(ImageOutput *out, const unsigned char *row)
{
    if (out->failed)
        return 1;
    if (out->rowsWritten >= out->height) {
        reportWriteError(out, "More rows than the page holds.");
        return 1;
    }
    int result = out->form == FORM_PNG ? writePngRow(out, row) : writeTiffRow(out, row);
    // Only rows that were written count; closeOutputRowStream compares this number with the height
    // to tell whether the page is full.
    if (result == 0)
        out->rowsWritten++;
    return result;
}

// Accepts the null of a failed createImageOutput and returns 1 for it. The form's finisher runs
// even after an earlier failure, and failed is tested after it, so an error during finishing also
// gives 1.
int finishImageOutput(ImageOutput *out)
{
    if (out == nullptr)
        return 1;
    int result = out->form == FORM_PNG ? finishPngWriter(out) : finishTiffWriter(out);
    if (out->failed)
        result = 1;
    free(out);
    return result;
}

namespace {

struct OutputRowStream {
    ImageOutput *out;
    unsigned char *row;
    size_t rowLength, rowPosition;
};

// Gathers bytes until a row is full, then passes it to writeOutputRow. With a width of 4, a write
// of 6 bytes sends one row and leaves 2 waiting in s->row.
ssize_t writeOutputRowStream(void *cookie, const char *buffer, size_t size)
{
    OutputRowStream *s = static_cast<OutputRowStream *>(cookie);
    size_t taken = 0;
    while (taken < size) {
        size_t n = s->rowLength - s->rowPosition;
        if (n > size - taken)
            n = size - taken;
        memcpy(s->row + s->rowPosition, buffer + taken, n);
        s->rowPosition += n;
        taken += n;
        if (s->rowPosition == s->rowLength) {
            if (writeOutputRow(s->out, s->row) != 0)
                return -1;
            s->rowPosition = 0;
        }
    }
    return static_cast<ssize_t>(size);
}

int closeOutputRowStream(void *cookie)
{
    OutputRowStream *s = static_cast<OutputRowStream *>(cookie);
    // A page left short (or a row cut off) would make a broken file.
    bool complete = !s->out->failed && s->rowPosition == 0 && s->out->rowsWritten == s->out->height;
    free(s->row);
    free(s);
    return complete ? 0 : -1;
}

}  // namespace

FILE *openOutputRowStream(ImageOutput *out)
{
    OutputRowStream *s = static_cast<OutputRowStream *>(calloc(1, sizeof(OutputRowStream)));
    if (s == nullptr)
        return nullptr;
    s->out = out;
    s->rowLength = static_cast<size_t>(out->width);
    s->row = static_cast<unsigned char *>(malloc(s->rowLength));
    // A width of 0 is refused because an empty row takes no bytes, so writeOutputRowStream could
    // never use up its data.
    if (s->row == nullptr || s->rowLength == 0) {
        free(s->row);
        free(s);
        return nullptr;
    }
    cookie_io_functions_t functions{nullptr, writeOutputRowStream, nullptr, closeOutputRowStream};
    FILE *stream = fopencookie(s, "wb", functions);
    if (stream == nullptr) {
        free(s->row);
        free(s);
    }
    return stream;
}
