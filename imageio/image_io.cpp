#include "image_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_image.h"
#include "file_output.h"
#include "image_input.h"
#include "readWritePPM.h"

namespace {

// A failed write: the run is to end with status 1 after the message
// (empty when the line has been printed at the fault). Returns 1.
int writeFailed(ImageFailure *failure, const std::string &message)
{
    failure->status = 1;
    failure->message = message;
    return 1;
}

// A failed read: the input is closed, and the run is to end with status 1
// after message (empty when the line has been printed at the fault).
// Returns what the readers return for it.
int readFailed(ImageInput *in, ImageFailure *failure, const std::string &message)
{
    closeImageInput(in);
    failure->status = 1;
    failure->message = message;
    return IMAGE_REFUSED;
}

std::string quoted(const char *filename)
{
    return std::string("'") + filename + "'";
}

// A zero-filled buffer of rows x columns bytes. Zero filling matters: what
// a short file does not reach must read as 0. Sizes that are not positive
// (a probe may have stored any number) or too large end the run, so that
// nothing is ever read into a buffer of the wrong size.
int refuseImageBuffer(const char *filename, int rows, int columns, ImageInput *in, ImageFailure *failure)
{
    return readFailed(in, failure,
                      "Cannot allocate a " + std::to_string(rows) + " x " + std::to_string(columns) +
                          " image for file " + quoted(filename) + ".\n");
}

// Null when the buffer cannot be had (its failure then stored).
unsigned char *allocateByteImage(const char *filename, int rows, int columns, ImageInput *in,
                                 ImageFailure *failure)
{
    unsigned char *buffer = nullptr;
    if (rows > 0 && columns > 0)
        buffer = static_cast<unsigned char *>(calloc(static_cast<size_t>(rows), static_cast<size_t>(columns)));
    if (buffer == nullptr)
        refuseImageBuffer(filename, rows, columns, in, failure);
    return buffer;
}

// Where the codec forms' pixels are read to: heap memory, which the
// caller of readInputImage frees; or, for readInputByteImage, a zeroed
// mapping in huge pages, which a large page fills with far fewer faults.
enum class StoredMemory { Heap, ZeroedMapping };

// allocateByteImage for the codec forms, in the memory asked for. False
// when the buffer cannot be had (its failure then stored).
bool allocateStoredImage(const char *filename, int rows, int columns, ImageInput *in, StoredMemory memory,
                         ByteImage *image, ImageFailure *failure)
{
    if (memory == StoredMemory::Heap) {
        *image = heapByteImage(allocateByteImage(filename, rows, columns, in, failure));
        return image->pixels != nullptr;
    }
    if (rows <= 0 || columns <= 0 ||
        !allocateZeroedImage(static_cast<size_t>(rows) * static_cast<size_t>(columns), image)) {
        refuseImageBuffer(filename, rows, columns, in, failure);
        return false;
    }
    return true;
}

// Reads the codec form's pixels (raw or P5) row by row: the rows that the
// file does not reach stay 0. At least one byte a row must arrive (the
// long-standing rule of both forms); bytes beyond the picture are not read.
// On a failure the buffer is released and false returned.
bool readStoredBytes(ImageInput *in, ByteImage *buffer, int rows, int columns, ImageFailure *failure)
{
    setRawImageSize(in, rows, columns);
    size_t total = 0;
    for (int r = 0; r < rows; r++) {
        long got = readImageRow(in, buffer->pixels + static_cast<size_t>(r) * static_cast<size_t>(columns));
        total += static_cast<size_t>(got);
        if (got < columns)
            break;
    }
    if (total < static_cast<size_t>(rows)) {
        releaseByteImage(buffer);
        readFailed(in, failure, "Error reading file " + quoted(imageInputName(in)) + ".\n");
        return false;
    }
    return true;
}

// A decoded form: every row must arrive; the reader names what went wrong.
bool readDecodedRows(ImageInput *in, unsigned char *buffer, ImageFailure *failure)
{
    for (int r = 0; r < imageInputHeight(in); r++)
        if (readImageRow(in, buffer + static_cast<size_t>(r) * static_cast<size_t>(imageInputWidth(in))) < 0) {
            free(buffer);
            readFailed(in, failure, "");
            return false;
        }
    return true;
}

// The pixels of a named output with a size that is not empty go out in
// one write, without a stdio stream; standard output keeps its stream,
// which the program may still write to.
bool writtenWhole(const char *filename, int rows, int columns)
{
    return std::strcmp(filename, "-") != 0 && rows > 0 && columns > 0;
}

std::string notOpenedForWriting(const char *filename)
{
    return "Error opening file " + quoted(filename) + " for writing.\n";
}

std::string notWritten(const char *filename)
{
    return "Error writing file " + quoted(filename) + ".\n";
}

int writeRawImage(const char *filename, const unsigned char *buffer, int rows, int columns, ImageFailure *failure)
{
    if (writtenWhole(filename, rows, columns)) {
        int result = writeWholeFile(filename, nullptr, 0, buffer,
                                    static_cast<size_t>(rows) * static_cast<size_t>(columns));
        if (result == OUTPUT_NOT_OPENED)
            return writeFailed(failure, notOpenedForWriting(filename));
        if (result == OUTPUT_NOT_WRITTEN)
            return writeFailed(failure, notWritten(filename));
        return 0;
    }
    OutputFile out;
    if (openOutputFile(filename, &out) != OUTPUT_DONE)
        return writeFailed(failure, notOpenedForWriting(filename));
    // Anything short of the whole image, or a close that could not flush
    // it, would leave a damaged file: that is a failure, not a success.
    size_t put = fwrite(buffer, static_cast<size_t>(rows), static_cast<size_t>(columns), out.stream);
    if (put != static_cast<size_t>(columns))
        discardOutputFile(&out);
    if (put != static_cast<size_t>(columns) || commitOutputFile(&out) != OUTPUT_DONE)
        return writeFailed(failure, notWritten(filename));
    return 0;
}

}  // namespace

int readByteImage(const char *filename, unsigned char **imgBufferPtrPtr, int *numRowsPtr,
                  int *numColumnsPtr, ImageFailure *failure)
{
    ImageInput *in = openImageInput(filename);
    if (in == nullptr) {
        failure->status = 1;
        failure->message = "Error opening file " + quoted(filename) + " for reading.\n";
        return IMAGE_REFUSED;
    }
    int type = readInputImage(in, imgBufferPtrPtr, numRowsPtr, numColumnsPtr, failure);
    if (type != IMAGE_REFUSED)
        closeImageInput(in);
    return type;
}

namespace {

// readInputImage once the probe has found the form, the codec forms'
// pixels read into the memory asked for (the decoded forms' always go to
// the heap).
int readProbedImage(ImageInput *in, int form, ByteImage *image, int *numRowsPtr, int *numColumnsPtr,
                    StoredMemory memory, ImageFailure *failure)
{
    const char *filename = imageInputName(in);
    // The caller's record is set only once the pixels are read: a failed
    // read releases the buffer before it returns, and must not leave the
    // caller holding it.
    if (form == FORM_RAW) {
        ByteImage buffer{};
        if (!allocateStoredImage(filename, *numRowsPtr, *numColumnsPtr, in, memory, &buffer, failure) ||
            !readStoredBytes(in, &buffer, *numRowsPtr, *numColumnsPtr, failure))
            return IMAGE_REFUSED;
        *image = buffer;
        return FORM_RAW;
    }
    if (form == FORM_PGM) {
        // A header with a size of 0 or below is refused by the header check
        // with its own message before any pixel is read, so no buffer is needed.
        ByteImage buffer{};
        if (*numRowsPtr > 0 && *numColumnsPtr > 0 &&
            !allocateStoredImage(filename, *numRowsPtr, *numColumnsPtr, in, memory, &buffer, failure))
            return IMAGE_REFUSED;
        if (CheckPPMHeader(filename, GREY_IMAGE, *numColumnsPtr, *numRowsPtr, imageInputMaxval(in)) != 0) {
            releaseByteImage(&buffer);
            return readFailed(in, failure, "");
        }
        if (!readStoredBytes(in, &buffer, *numRowsPtr, *numColumnsPtr, failure))
            return IMAGE_REFUSED;
        *image = buffer;
        return FORM_PGM;
    }
    if (form == FORM_PPM) {
        fprintf(stderr, "File '%s' is a color image, but color images are currently not supported.\n",
                filename);
        return COLOUR_IMAGE;
    }
    unsigned char *buffer = allocateByteImage(filename, imageInputHeight(in), imageInputWidth(in), in, failure);
    if (buffer == nullptr || !readDecodedRows(in, buffer, failure))
        return IMAGE_REFUSED;
    *image = heapByteImage(buffer);
    return form;
}

}  // namespace

int readInputImage(ImageInput *in, unsigned char **imgBufferPtrPtr, int *numRowsPtr, int *numColumnsPtr,
                   ImageFailure *failure)
{
    int form = probeImageInput(in, numColumnsPtr, numRowsPtr);
    if (form == IMAGE_REFUSED)
        return readFailed(in, failure, "");
    ByteImage image{};
    form = readProbedImage(in, form, &image, numRowsPtr, numColumnsPtr, StoredMemory::Heap, failure);
    if (image.pixels != nullptr)
        *imgBufferPtrPtr = image.pixels;
    return form;
}

int readInputByteImage(ImageInput *in, ByteImage *image, int *numRowsPtr, int *numColumnsPtr,
                       ImageFailure *failure)
{
    int form = probeImageInput(in, numColumnsPtr, numRowsPtr);
    if (form == IMAGE_REFUSED)
        return readFailed(in, failure, "");
    // Mapped only where reading could not have failed or left zeros: the
    // header has passed and the file holds every pixel.
    bool mappable = form == FORM_RAW || (form == FORM_PGM && FindPPMHeaderFault(GREY_IMAGE, *numColumnsPtr, *numRowsPtr, imageInputMaxval(in)) ==
                                               PPM_HEADER_SOUND);
    if (mappable && mapStoredPixels(in, *numRowsPtr, *numColumnsPtr, image)) {
        setRawImageSize(in, *numRowsPtr, *numColumnsPtr);
        return form;
    }
    return readProbedImage(in, form, image, numRowsPtr, numColumnsPtr, StoredMemory::ZeroedMapping, failure);
}

int readNextImagePage(ImageInput *in, unsigned char **imgBufferPtrPtr, int *numRowsPtr, int *numColumnsPtr,
                      ImageFailure *failure)
{
    int next = nextImagePage(in);
    if (next < 0)
        return readFailed(in, failure, "");
    if (next == 0)
        return 0;
    *numRowsPtr = imageInputHeight(in);
    *numColumnsPtr = imageInputWidth(in);
    unsigned char *buffer = allocateByteImage(imageInputName(in), imageInputHeight(in), imageInputWidth(in), in, failure);
    if (buffer == nullptr || !readDecodedRows(in, buffer, failure))
        return IMAGE_REFUSED;
    *imgBufferPtrPtr = buffer;
    return 1;
}

int writeImagePage(const char *filename, PageOutput *output, const ImageInput *in,
                   const unsigned char *imgBufferPtr, int numRows, int numColumns, int form, ImageFailure *failure)
{
    if (form != FORM_PNG && form != FORM_TIFF)
        return writeByteImage(filename, imgBufferPtr, &numRows, &numColumns, form, failure);
    if (output->writer == nullptr) {
        if (openOutputFile(filename, &output->file) != OUTPUT_DONE)
            return writeFailed(failure, notOpenedForWriting(filename));
        output->writer = createImageOutput(output->file.stream, filename, form);
        if (output->writer == nullptr) {
            discardOutputFile(&output->file);
            return writeFailed(failure, notWritten(filename));
        }
    }
    ImageOutput *out = output->writer;
    ImageResolution resolution = imageInputResolution(in);
    bool failed = startOutputPage(out, numColumns, numRows, &resolution) != 0;
    for (int r = 0; r < numRows && !failed; r++)
        failed = writeOutputRow(out, imgBufferPtr + static_cast<size_t>(r) * static_cast<size_t>(numColumns)) != 0;
    return failed ? writeFailed(failure, "") : 0;
}

size_t imagePageHeaderBytes(int form, int numRows, int numColumns)
{
    if (form != FORM_PGM)
        return 0;
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, nullptr, GREY_IMAGE, numColumns, numRows);
    char header[PPM_HEADER_TEXT_BYTES];
    int length = FormatPPMHeader(header, sizeof header, &block);
    return length > 0 ? static_cast<size_t>(length) : 0;
}

int finishImageFile(const char *filename, PageOutput *output, ImageFailure *failure)
{
    if (output->writer == nullptr)
        return 0;
    bool failed = finishImageOutput(output->writer) != 0;
    output->writer = nullptr;
    if (failed) {
        discardOutputFile(&output->file);
        return writeFailed(failure, "");
    }
    if (commitOutputFile(&output->file) != OUTPUT_DONE)
        return writeFailed(failure, notWritten(filename));
    return 0;
}

void abandonImageFile(PageOutput *output)
{
    if (output->writer == nullptr)
        return;
    output->writer->failed = true;  // nothing more is written
    finishImageOutput(output->writer);
    output->writer = nullptr;
    discardOutputFile(&output->file);
}

int writeByteImage(const char *filename, const unsigned char *imgBufferPtr, const int *numRowsPtr,
                   const int *numColumnsPtr, int imageType, ImageFailure *failure)
{
    if (imageType == RAW_IMAGE)
        return writeRawImage(filename, imgBufferPtr, *numRowsPtr, *numColumnsPtr, failure);
    if (imageType == GREY_IMAGE) {
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, const_cast<unsigned char *>(imgBufferPtr), GREY_IMAGE, *numColumnsPtr,
                      *numRowsPtr);
        return FileWritePPM(filename, &block) != 0 ? writeFailed(failure, "") : 0;
    }
    if (imageType == COLOUR_IMAGE) {
        fprintf(stderr,
                "Request to write '%s' as a color image was not fulfilled because color images are "
                "currently not supported.\n",
                filename);
    } else {
        fprintf(stderr, "Unrecognized image type %d.\n", imageType);
    }
    return 0;
}

namespace {

// Whether name is, or will be, a regular file: only those are opened
// before the page is computed.
bool regularOrNew(const char *name)
{
    struct stat st;
    if (stat(name, &st) == 0)
        return S_ISREG(st.st_mode);
    return errno == ENOENT;
}

// The message writeImagePage gives for a failed write in the form.
// The messages of the whole-image writers that a placed page stands in
// for: the raw writer's, and the PGM writer's.
std::string placedWriteFailure(int form, const char *filename)
{
    return form == FORM_RAW ? notWritten(filename) : "Error writing " + quoted(filename) + ".\n";
}

}  // namespace

bool openPlacedPage(const char *filename, int form, int rows, int columns, PlacedPage *page)
{
    if ((form != FORM_RAW && form != FORM_PGM) || rows <= 0 || columns <= 0 ||
        std::strcmp(filename, "-") == 0 || !regularOrNew(filename) ||
        openOutputFile(filename, &page->file) != OUTPUT_DONE)
        return false;
    if (!page->file.replacing) {
        discardOutputFile(&page->file);
        return false;
    }
    page->target = &page->file;
    page->form = form;
    char header[PPM_HEADER_TEXT_BYTES];
    page->headerLength = 0;
    if (form == FORM_PGM) {
        Tk_PhotoImageBlock block;
        InitImageInfo(&block, nullptr, GREY_IMAGE, columns, rows);
        page->headerLength = static_cast<size_t>(FormatPPMHeader(header, sizeof header, &block));
    }
    page->rowBytes = static_cast<size_t>(columns);
    reserveOutputBytes(&page->file, page->headerLength + static_cast<size_t>(rows) * page->rowBytes);
    page->failed = !writeOutputAt(&page->file, header, page->headerLength, 0);
    return true;
}

int finishPlacedPage(const char *filename, PlacedPage *page, ImageFailure *failure)
{
    int result = OUTPUT_NOT_WRITTEN;
    if (page->failed.load(std::memory_order_relaxed))
        discardOutputFile(&page->file);
    else
        result = commitOutputFile(&page->file);
    if (result != OUTPUT_DONE)
        return writeFailed(failure, placedWriteFailure(page->form, filename));
    return 0;
}

void abandonPlacedPage(PlacedPage *page)
{
    discardOutputFile(&page->file);
}
