// PNG through libpng: reading grey, grey + alpha and grey-palette files of
// any bit depth row by row, and writing 8-bit grey (or colour) files row by
// row.
//
// libpng reports errors by longjmp, so every call into it sits in a plain
// function that sets the jump point and holds nothing that needs a
// destructor. Its warnings (damaged ancillary chunks and the like) are not
// passed on: they do not change the picture.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "image_forms.h"
#include "image_resolution.h"
#include "png_callbacks.h"

void pngError(png_structp png, png_const_charp text)
{
    snprintf(static_cast<char *>(png_get_error_ptr(png)), PNG_MESSAGE_BYTES, "%s", text);
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp)
{
}

void pngRead(png_structp png, png_bytep data, size_t length)
{
    ImageInput *in = static_cast<ImageInput *>(png_get_io_ptr(png));
    if (inputReadBytes(in, data, length) != length)
        png_error(png, in->readFailed ? "The file could not be read." : "The file ends early.");
}

ImageResolution pngResolution(png_structp png, png_infop info)
{
    png_uint_32 x = 0, y = 0;
    int unit = PNG_RESOLUTION_UNKNOWN;
    ImageResolution r;
    r.present = png_get_pHYs(png, info, &x, &y, &unit) == PNG_INFO_pHYs;
    r.x = static_cast<float>(x);
    r.y = static_cast<float>(y);
    r.unit = unit == PNG_RESOLUTION_METER ? RESOLUTION_PER_METRE : RESOLUTION_NO_UNIT;
    return r;
}

namespace {


struct PngReader {
    png_structp png;
    png_infop info;
    char message[PNG_MESSAGE_BYTES];
    bool interlaced;
    int bytesPerSample;      // 1, or 2 for 16-bit samples
    unsigned maximum;        // the largest sample of the bit depth
    int channels;            // 1 grey or palette, 2 grey + alpha
    bool palette;
    unsigned char paletteLevel[256];  // the grey level of each palette index
    unsigned char *rowBuffer;         // one decoded row
    unsigned char *image;             // every row, for an interlaced file
    size_t rowBytes;
};


PngReader *readerOf(ImageInput *in)
{
    return static_cast<PngReader *>(in->reader);
}

int refuse(ImageInput *in, const char *reason)
{
    reportReadError(in, reason);
    return IMAGE_REFUSED;
}

// Reads the header chunks; false after a libpng error (message stored).
bool readPngInfo(PngReader *r, png_uint_32 *widthPtr, png_uint_32 *heightPtr, int *colourTypePtr,
                 int *bitDepthPtr)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_read_info(r->png, r->info);
    int interlace = 0;
    png_get_IHDR(r->png, r->info, widthPtr, heightPtr, bitDepthPtr, colourTypePtr, &interlace, nullptr,
                 nullptr);
    r->interlaced = interlace != PNG_INTERLACE_NONE;
    // Samples below 8 bits are spread to one byte each, keeping their
    // values; 16-bit ones stay two bytes, so no small value becomes zero.
    if (*bitDepthPtr < 8)
        png_set_packing(r->png);
    if (r->interlaced)
        png_set_interlace_handling(r->png);
    png_read_update_info(r->png, r->info);
    return true;
}

// A palette is read as grey when every entry is grey; an index stands for
// its entry's level. Indices past the palette are black.
bool takePalette(PngReader *r)
{
    png_colorp entries = nullptr;
    int count = 0;
    if (png_get_PLTE(r->png, r->info, &entries, &count) == 0)
        return false;
    memset(r->paletteLevel, 0, sizeof r->paletteLevel);
    for (int i = 0; i < count && i < 256; i++) {
        if (entries[i].red != entries[i].green || entries[i].green != entries[i].blue)
            return false;
        r->paletteLevel[i] = entries[i].red;
    }
    return true;
}

bool readWholeImage(PngReader *r, png_bytep *rows)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_read_image(r->png, rows);
    return true;
}

// An interlaced file comes in passes over the whole picture, so it is
// decoded whole before the first row is handed out.
int readInterlaced(ImageInput *in, PngReader *r)
{
    size_t bytes = 0;
    if (!rowBytes(r->rowBytes, static_cast<size_t>(in->height), &bytes))
        return refuse(in, "The interlaced image is too large.");
    r->image = static_cast<unsigned char *>(malloc(bytes));
    png_bytep *rows = static_cast<png_bytep *>(malloc(sizeof(png_bytep) * static_cast<size_t>(in->height)));
    if (r->image == nullptr || rows == nullptr) {
        free(rows);
        return refuse(in, "There is not enough memory for the interlaced image.");
    }
    for (int y = 0; y < in->height; y++)
        rows[y] = r->image + static_cast<size_t>(y) * r->rowBytes;
    bool read = readWholeImage(r, rows);
    free(rows);
    if (!read)
        return refuse(in, r->message);
    return 0;
}

bool readOneRow(PngReader *r)
{
    if (setjmp(png_jmpbuf(r->png)))
        return false;
    png_read_row(r->png, r->rowBuffer, nullptr);
    return true;
}

}  // namespace

int openPngForm(ImageInput *in)
{
    PngReader *r = static_cast<PngReader *>(calloc(1, sizeof(PngReader)));
    if (r == nullptr)
        return refuse(in, "There is not enough memory.");
    in->reader = r;
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r->message, pngError, pngWarning);
    if (r->png != nullptr)
        r->info = png_create_info_struct(r->png);
    if (r->info == nullptr)
        return refuse(in, "There is not enough memory.");
    png_set_read_fn(r->png, in, pngRead);

    png_uint_32 width = 0, height = 0;
    int colourType = 0, bitDepth = 0;
    if (!readPngInfo(r, &width, &height, &colourType, &bitDepth))
        return refuse(in, r->message);
    // libpng's own limits (a million pixels a side by default) keep both
    // numbers far inside int.
    in->width = static_cast<int>(width);
    in->height = static_cast<int>(height);
    in->resolution = pngResolution(r->png, r->info);
    r->bytesPerSample = bitDepth == 16 ? 2 : 1;
    r->maximum = (1u << bitDepth) - 1;
    r->palette = colourType == PNG_COLOR_TYPE_PALETTE;
    if (colourType == PNG_COLOR_TYPE_GRAY || r->palette)
        r->channels = 1;
    else if (colourType == PNG_COLOR_TYPE_GRAY_ALPHA)
        r->channels = 2;
    if (r->channels == 0 || (r->palette && !takePalette(r))) {
        reportColourInput(in);
        return IMAGE_REFUSED;
    }
    r->rowBytes = png_get_rowbytes(r->png, r->info);
    r->rowBuffer = static_cast<unsigned char *>(malloc(r->rowBytes));
    if (r->rowBuffer == nullptr)
        return refuse(in, "There is not enough memory.");
    if (r->interlaced)
        return readInterlaced(in, r);
    return 0;
}

long readPngRow(ImageInput *in, unsigned char *row)
{
    PngReader *r = readerOf(in);
    const unsigned char *samples = r->rowBuffer;
    if (r->interlaced)
        samples = r->image + static_cast<size_t>(in->rowsRead) * r->rowBytes;
    else if (!readOneRow(r)) {
        reportReadError(in, r->message);
        return -1;
    }
    const size_t step = static_cast<size_t>(r->channels * r->bytesPerSample);
    for (int x = 0; x < in->width; x++) {
        const unsigned char *s = samples + static_cast<size_t>(x) * step;
        if (r->palette)
            row[x] = greyByte(in, r->paletteLevel[s[0]], 255);
        else if (r->bytesPerSample == 2)
            row[x] = greyByte(in, static_cast<unsigned>(s[0] << 8 | s[1]), r->maximum);
        else
            row[x] = greyByte(in, s[0], r->maximum);
    }
    in->rowsRead++;
    return in->width;
}

void closePngForm(ImageInput *in)
{
    PngReader *r = readerOf(in);
    if (r == nullptr)
        return;
    if (r->png != nullptr)
        png_destroy_read_struct(&r->png, r->info != nullptr ? &r->info : nullptr, nullptr);
    free(r->rowBuffer);
    free(r->image);
    free(r);
    in->reader = nullptr;
}

// ---- Writing ----

namespace {

struct PngWriter {
    png_structp png;
    png_infop info;
    char message[PNG_MESSAGE_BYTES];
    bool started;
};

void pngWrite(png_structp png, png_bytep data, size_t length)
{
    ImageOutput *out = static_cast<ImageOutput *>(png_get_io_ptr(png));
    if (fwrite(data, 1, length, out->file) != length)
        png_error(png, "The output could not be written.");
}

void pngFlush(png_structp png)
{
    ImageOutput *out = static_cast<ImageOutput *>(png_get_io_ptr(png));
    fflush(out->file);
}

PngWriter *writerOf(ImageOutput *out)
{
    return static_cast<PngWriter *>(out->writer);
}

int colourTypeFor(int channels)
{
    return channels == 4   ? PNG_COLOR_TYPE_RGB_ALPHA
           : channels == 3 ? PNG_COLOR_TYPE_RGB
           : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                           : PNG_COLOR_TYPE_GRAY;
}

bool writeHeader(PngWriter *w, int width, int height, int channels, const ImageResolution *resolution)
{
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_set_IHDR(w->png, w->info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 colourTypeFor(channels), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    PngDensity density{};
    if (resolution != nullptr && pngDensity(*resolution, &density))
        png_set_pHYs(w->png, w->info, density.x, density.y,
                     density.perMetre ? PNG_RESOLUTION_METER : PNG_RESOLUTION_UNKNOWN);
    png_write_info(w->png, w->info);
    return true;
}

bool writeRow(PngWriter *w, const unsigned char *row)
{
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_write_row(w->png, row);
    return true;
}

bool writeEnd(PngWriter *w)
{
    if (setjmp(png_jmpbuf(w->png)))
        return false;
    png_write_end(w->png, nullptr);
    return true;
}

}  // namespace

bool createPngWriter(ImageOutput *out)
{
    PngWriter *w = static_cast<PngWriter *>(calloc(1, sizeof(PngWriter)));
    if (w == nullptr)
        return false;
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, w->message, pngError, pngWarning);
    if (w->png != nullptr)
        w->info = png_create_info_struct(w->png);
    if (w->info == nullptr) {
        if (w->png != nullptr)
            png_destroy_write_struct(&w->png, nullptr);
        free(w);
        return false;
    }
    png_set_write_fn(w->png, out, pngWrite, pngFlush);
    out->writer = w;
    return true;
}

int startPngPage(ImageOutput *out, const ImageResolution *resolution)
{
    PngWriter *w = writerOf(out);
    if (w->started) {
        reportWriteError(out, "A PNG file holds one image.");
        return 1;
    }
    w->started = true;
    if (!writeHeader(w, out->width, out->height, out->channels, resolution)) {
        reportWriteError(out, w->message);
        return 1;
    }
    return 0;
}

int writePngRow(ImageOutput *out, const unsigned char *row)
{
    PngWriter *w = writerOf(out);
    if (!writeRow(w, row)) {
        reportWriteError(out, w->message);
        return 1;
    }
    return 0;
}

int finishPngWriter(ImageOutput *out)
{
    PngWriter *w = writerOf(out);
    if (!out->failed && (!w->started || out->rowsWritten != out->height))
        reportWriteError(out, "The image is incomplete.");
    if (!out->failed && !writeEnd(w))
        reportWriteError(out, w->message);
    int result = out->failed ? 1 : 0;
    png_destroy_write_struct(&w->png, &w->info);
    free(w);
    out->writer = nullptr;
    return result;
}
