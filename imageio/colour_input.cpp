#include "colour_input.h"

// libjpeg's header wants FILE and size_t declared before it.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <new>

#include "image_forms.h"
#include "png_callbacks.h"
#include "tiff_data.h"

namespace {

// Room for a decoder's error text.
constexpr size_t MESSAGE_BYTES = 240;
// Bytes of a PNG up to its IHDR chunk's colour type: the signature (8),
// the chunk's length and name (8), width, height and bit depth (9).
constexpr size_t PNG_COLOUR_TYPE_OFFSET = 25;
// A PNG's signature, and each chunk's length and name before its data and
// check sum after it.
constexpr size_t PNG_SIGNATURE_BYTES = 8;
constexpr size_t PNG_CHUNK_HEADER_BYTES = 8;
constexpr size_t PNG_CHUNK_CRC_BYTES = 4;
// How far into a palette PNG its palette is looked for: the chunks before
// it (a colour profile, text) are far smaller in any real file, and this
// bounds what a damaged length makes the probe keep.
constexpr size_t PNG_CHUNK_BEFORE_PALETTE_LIMIT = size_t{16} << 20;
// Bytes taken from the input at a time by the JPEG source.
constexpr size_t JPEG_CHUNK_BYTES = 65536;

// Reads on (keeping) until length bytes are kept, or the data ends.
bool keepUpTo(ImageInput *in, size_t length)
{
    in->keeping = true;
    in->keptPosition = in->keptLength;
    while (in->keptLength < length)
        if (inputNextByte(in) == EOF)
            return false;
    return true;
}

bool keptStartsWith(const ImageInput *in, const char *bytes, size_t length)
{
    return in->keptLength >= length && memcmp(in->kept, bytes, length) == 0;
}

bool isSpaceByte(unsigned char c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20;
}

// The bytes of a picture of width x height x channels, and a decoder's
// extra bytes a pixel, within limit.
std::string checkMemory(int width, int height, size_t bytesPerPixel, size_t limit)
{
    size_t pixels = 0, bytes = 0;
    if (width < 1 || height < 1)
        return "has a width or height of 0 or less";
    if (!rowBytes(static_cast<size_t>(width), static_cast<size_t>(height), &pixels) ||
        !rowBytes(pixels, bytesPerPixel, &bytes) || bytes > limit)
        return "is a colour picture of " + std::to_string(width) + " x " + std::to_string(height) +
               " and needs more memory than the machine has";
    return "";
}

// A sample of value (0 to maximum) as 8 bits, rounded half up.
uint8_t eightBits(unsigned value, unsigned maximum)
{
    return static_cast<uint8_t>((value * 255u + maximum / 2) / maximum);
}

struct PngDecoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[PNG_MESSAGE_BYTES] = "";
};

struct JpegDecoder {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    jpeg_source_mgr source;
    jmp_buf jump;
    char message[MESSAGE_BYTES];
    ImageInput *in;
    JOCTET chunk[JPEG_CHUNK_BYTES];
};

}  // namespace

// The state of a picture read a row at a time: the form's decoder, and
// what it holds between rows.
struct ColourRowReader {
    ImageInput *in = nullptr;
    ColourPicture *picture = nullptr;  // its header; samples are not taken here
    size_t limit = 0;
    int next = 0;                      // rows served
    size_t rowLength = 0;              // width x channels
    // P6, P3 and PAM: a row as stored.
    bool plain = false;
    int depth = 0, maxval = 0;
    std::vector<uint8_t> stored;
    // PNG: a grey palette's row as RGBA; an interlaced picture held whole.
    PngDecoder png;
    bool greyPalette = false;
    std::vector<uint8_t> held;
    // TIFF: the band of rows of libtiff's RGBA reader, a strip or a row of
    // tiles at a time (the unit it decodes).
    TiffData tiff{};
    TIFF *tif = nullptr;
    TIFFRGBAImage image{};
    bool imageBegun = false, tiffGrey = false, tiffAlpha = false;
    int band = 0, bandStart = 0, bandHeld = 0;
    std::vector<uint32_t> raster;
    // JPEG
    JpegDecoder *jpeg = nullptr;
    std::vector<JSAMPLE> inks;  // a CMYK row
};

namespace {

// ---- P6 and PAM ----

int nextByteOf(void *context)
{
    return inputNextByte(static_cast<ImageInput *>(context));
}

// A PPM header's maximum value checked.
std::string takePpmMaximum(int maxval, ColourPicture *p)
{
    if (maxval < 1 || maxval > NETPBM_MAXVAL_LIMIT)
        return "has maximum value " + std::to_string(maxval) + " (1 to 65535 are read)";
    p->channels = 3;
    return "";
}

std::string openNetpbm(ColourRowReader *r)
{
    ImageInput *in = r->in;
    ColourPicture *p = r->picture;
    if (p->form == FORM_PAM) {
        PamHeader h;
        const char *problem = readPamHeader(in, &h);
        if (problem != nullptr)
            return std::string("has a damaged PAM header (") + problem + ")";
        p->width = h.width;
        p->height = h.height;
        p->channels = r->depth = h.depth;
        r->maxval = h.maxval;
    } else if (in->kept[1] == '3') {
        // P3: the header's numbers and each sample in decimal, whitespace
        // and comments between them.
        r->plain = p->plainPpm = true;
        in->keptPosition = 2;  // past "P3"
        if (!readPlainHeaderNumber(in, &p->width) || !readPlainHeaderNumber(in, &p->height) ||
            !readPlainHeaderNumber(in, &r->maxval))
            return "has a damaged P3 header";
    } else if (ReadPPMHeaderFromBytes(PPMByteSource{nextByteOf, in}, &p->width, &p->height, &r->maxval) !=
               COLOUR_IMAGE) {
        return "has a damaged P6 header";
    }
    if (p->form == FORM_PPM) {
        std::string why = takePpmMaximum(r->maxval, p);
        if (!why.empty())
            return why;
        r->depth = 3;
    }
    size_t bytesPerSample = r->maxval > 255 ? 2 : 1;
    std::string why = checkMemory(p->width, 1, static_cast<size_t>(r->depth) * bytesPerSample, r->limit);
    if (why.empty() && !r->plain)
        r->stored.resize(static_cast<size_t>(p->width) * static_cast<size_t>(r->depth) * bytesPerSample);
    return why;
}

// A row's samples of maximum (1 or 2 bytes, most significant first, or
// decimal in P3) into 8 bits.
std::string readNetpbmRow(ColourRowReader *r, uint8_t *out)
{
    ImageInput *in = r->in;
    unsigned maxval = static_cast<unsigned>(r->maxval);
    if (r->plain) {
        for (size_t i = 0; i < r->rowLength; ++i) {
            long value = 0;
            PlainSample got = readPlainSample(in, &value);
            if (got == PLAIN_SAMPLE_MISSING)
                return in->readFailed ? "cannot be read" : "ends before its last pixel";
            if (got == PLAIN_SAMPLE_NOT_A_NUMBER)
                return "has a P3 sample that is not a number";
            if (value > r->maxval)
                return "has a sample above its maximum value";
            out[i] = eightBits(static_cast<unsigned>(value), maxval);
        }
        return "";
    }
    std::vector<uint8_t> &row = r->stored;
    if (inputReadBytes(in, row.data(), row.size()) != row.size())
        return in->readFailed ? "cannot be read" : "ends before its last pixel";
    bool wide = maxval > 255;
    for (size_t i = 0; i < r->rowLength; ++i) {
        unsigned v = wide ? static_cast<unsigned>(row[2 * i] << 8 | row[2 * i + 1]) : row[i];
        if (v > maxval)
            return "has a sample above its maximum value";
        out[i] = eightBits(v, maxval);
    }
    return "";
}

// ---- PNG ----


// The header, with the transforms that give 8-bit RGB or RGBA.
bool readPngHeader(PngDecoder *d, ColourPicture *p)
{
    if (setjmp(png_jmpbuf(d->png)))
        return false;
    png_read_info(d->png, d->info);
    png_set_expand(d->png);  // palette to RGB, transparency to alpha
    png_set_scale_16(d->png);  // rounded, as every deeper sample is
    png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    p->width = static_cast<int>(png_get_image_width(d->png, d->info));
    p->height = static_cast<int>(png_get_image_height(d->png, d->info));
    p->channels = png_get_channels(d->png, d->info);
    p->resolution = pngResolution(d->png, d->info);
    return true;
}

bool readPngImage(PngDecoder *d, png_bytep *rows)
{
    if (setjmp(png_jmpbuf(d->png)))
        return false;
    png_read_image(d->png, rows);
    png_read_end(d->png, nullptr);
    return true;
}

bool readPngRow(PngDecoder *d, png_bytep row, bool last)
{
    if (setjmp(png_jmpbuf(d->png)))
        return false;
    png_read_row(d->png, row, nullptr);
    if (last)
        png_read_end(d->png, nullptr);
    return true;
}

std::string pngFault(const PngDecoder &d)
{
    return std::string("is a damaged PNG (") + d.message + ")";
}

std::string openPng(ColourRowReader *r)
{
    PngDecoder &d = r->png;
    ColourPicture *p = r->picture;
    d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d.message, pngError, pngWarning);
    if (d.png != nullptr)
        d.info = png_create_info_struct(d.png);
    if (d.info == nullptr)
        return "cannot be read: there is not enough memory";
    png_set_read_fn(d.png, r->in, pngRead);
    if (!readPngHeader(&d, p))
        return pngFault(d);
    if (p->greyAlpha && p->channels == 4) {
        r->greyPalette = true;  // expanded to RGBA: its red is its grey
    } else if (p->channels != 3 && p->channels != 4 && !(p->greyAlpha && p->channels == 2)) {
        return "is a PNG of " + std::to_string(p->channels) + " channels, not a colour one";
    }
    size_t decoded = static_cast<size_t>(p->channels);  // a row as libpng gives it
    // An interlaced picture's passes each cover the whole of it: it is
    // decoded whole here, its rows then served from it.
    bool interlaced = png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE;
    std::string why = interlaced ? checkMemory(p->width, p->height, decoded + sizeof(png_bytep), r->limit)
                                 : checkMemory(p->width, 1, decoded, r->limit);
    if (!why.empty())
        return why;
    size_t decodedRow = static_cast<size_t>(p->width) * decoded;
    if (r->greyPalette)
        p->channels = 2;
    if (!interlaced) {
        r->stored.resize(r->greyPalette ? decodedRow : 0);
        return "";
    }
    r->held.resize(decodedRow * p->height);
    std::vector<png_bytep> rows(static_cast<size_t>(p->height));
    for (int y = 0; y < p->height; ++y)
        rows[y] = r->held.data() + static_cast<size_t>(y) * decodedRow;
    return readPngImage(&d, rows.data()) ? "" : pngFault(d);
}

// Grey and alpha out of the red and alpha of a grey palette's RGBA.
void greyAlphaOfGreyRgba(const uint8_t *rgba, int width, uint8_t *out)
{
    for (int x = 0; x < width; ++x) {
        out[2 * x] = rgba[4 * x];
        out[2 * x + 1] = rgba[4 * x + 3];
    }
}

std::string readPngRows(ColourRowReader *r, uint8_t *out)
{
    const ColourPicture *p = r->picture;
    const uint8_t *decoded = nullptr;
    if (!r->held.empty()) {
        decoded = r->held.data() + static_cast<size_t>(r->next) * p->width * (r->greyPalette ? 4 : p->channels);
    } else {
        png_bytep into = r->greyPalette ? r->stored.data() : out;
        if (!readPngRow(&r->png, into, r->next + 1 == p->height))
            return pngFault(r->png);
        decoded = into;
    }
    if (r->greyPalette)
        greyAlphaOfGreyRgba(decoded, p->width, out);
    else if (decoded != out)
        std::memcpy(out, decoded, r->rowLength);
    return "";
}

enum PngChunksSeen { PNG_GREY_ONLY, PNG_COLOUR_PALETTE, PNG_GREY_TRANSPARENCY };

// What a grey or palette PNG's chunks before its pixels say: whether its
// palette holds a colour that is not grey, else whether it has a tRNS
// chunk (alpha for a grey picture). Its chunks are walked (kept) up to the
// palette, or with lookForTransparency up to its pixels; a file that ends
// or is damaged before is left to the grey reader.
PngChunksSeen pngChunksSeen(ImageInput *in, bool lookForTransparency)
{
    size_t at = PNG_SIGNATURE_BYTES;
    for (;;) {
        if (!keepUpTo(in, at + PNG_CHUNK_HEADER_BYTES))
            return PNG_GREY_ONLY;
        const unsigned char *h = in->kept + at;
        size_t length = static_cast<size_t>(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
        bool palette = memcmp(h + 4, "PLTE", 4) == 0;
        if (memcmp(h + 4, "tRNS", 4) == 0 && lookForTransparency)
            return PNG_GREY_TRANSPARENCY;
        if (memcmp(h + 4, "IDAT", 4) == 0 || length > PNG_CHUNK_BEFORE_PALETTE_LIMIT ||
            at > PNG_CHUNK_BEFORE_PALETTE_LIMIT)
            return PNG_GREY_ONLY;
        if (!keepUpTo(in, at + PNG_CHUNK_HEADER_BYTES + length))
            return PNG_GREY_ONLY;
        if (palette) {
            const unsigned char *entry = in->kept + at + PNG_CHUNK_HEADER_BYTES;
            for (size_t i = 0; i + 3 <= length; i += 3)
                if (entry[i] != entry[i + 1] || entry[i + 1] != entry[i + 2])
                    return PNG_COLOUR_PALETTE;
            if (!lookForTransparency)
                return PNG_GREY_ONLY;
        }
        at += PNG_CHUNK_HEADER_BYTES + length + PNG_CHUNK_CRC_BYTES;
    }
}

// ---- TIFF ----

// Where libtiff reads the input: a regular file at its offsets, else the
// kept bytes, which then hold the whole stream (the probe gathered it).
bool tiffSource(ImageInput *in, TiffData *d)
{
    if (readInPlace(in, d))
        return true;
    if (!keepUpTo(in, SIZE_MAX) && in->readFailed)
        return false;
    d->bytes = in->kept;  // not owned: the input frees it
    d->size = in->keptLength;
    return true;
}

bool isGreyTiff(uint16_t photometric)
{
    return photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
}

// Whether the first page is colour, by its photometric interpretation, or
// with greyAlpha grey with an extra sample (*greyWithAlpha set); false
// when it cannot be opened (the grey reader then says why).
bool tiffIsColour(ImageInput *in, bool greyAlpha, bool *greyWithAlpha)
{
    TiffData d{};
    if (!tiffSource(in, &d))
        return false;
    TIFF *tif = openTiff(in->name, "rm", &d);
    if (tif == nullptr)
        return false;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK, extra = 0;
    uint16_t *extraTypes = nullptr;
    bool tagged = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    *greyWithAlpha = greyAlpha && tagged && isGreyTiff(photometric) && extra > 0;
    bool colour = (tagged && isColourTiff(photometric)) || *greyWithAlpha;
    TIFFClose(tif);
    return colour;
}

std::string tiffFault(const TiffData &d, const char *otherwise)
{
    return std::string("is a damaged TIFF (") + (d.message[0] != '\0' ? d.message : otherwise) + ")";
}

// Page p->page through libtiff's RGBA reader (every photometric, every
// compression), alpha kept where the page has an extra sample: a band of
// rows at a time, each a strip or a row of tiles, so that each is decoded
// once. A page stored in another orientation is taken as one band.
std::string openTiff(ColourRowReader *r)
{
    ColourPicture *p = r->picture;
    TiffData &d = r->tiff;
    if (!tiffSource(r->in, &d))
        return "cannot be read";
    r->tif = openTiff(r->in->name, "rm", &d);
    if (r->tif == nullptr)
        return tiffFault(d, "it cannot be opened");
    TIFF *tif = r->tif;
    if (p->page > 0 && TIFFSetDirectory(tif, static_cast<tdir_t>(p->page)) != 1)
        return tiffFault(d, "the next TIFF page cannot be read");
    uint32_t width = 0, height = 0, bandRows = 0;
    uint16_t extra = 0, photometric = PHOTOMETRIC_RGB, orientation = ORIENTATION_TOPLEFT;
    uint16_t *extraTypes = nullptr;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    if (TIFFIsTiled(tif))
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bandRows);
    else
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &bandRows);
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
        return "is a TIFF with a size of 0 or one too large";
    // A grey page of a grey TIFF with alpha keeps to grey: the RGBA
    // reader's red is its grey.
    r->tiffGrey = p->greyAlpha && TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) == 1 && isGreyTiff(photometric);
    r->tiffAlpha = extra > 0;
    p->width = static_cast<int>(width);
    p->height = static_cast<int>(height);
    p->channels = (r->tiffGrey ? 1 : 3) + (r->tiffAlpha ? 1 : 0);
    bool band = orientation == ORIENTATION_TOPLEFT && bandRows > 0 && bandRows < height;
    r->band = band ? static_cast<int>(bandRows) : p->height;
    // The reader's band of rows, 4 bytes a pixel.
    std::string why = checkMemory(p->width, r->band, 4, r->limit);
    if (!why.empty())
        return why;
    takeTiffResolution(r->in, tif);
    p->resolution = r->in->resolution;
    p->morePages = TIFFLastDirectory(tif) == 0;
    char message[1024] = "";
    if (TIFFRGBAImageOK(tif, message) != 1 || TIFFRGBAImageBegin(&r->image, tif, 1, message) != 1)
        return tiffFault(d, message[0] != '\0' ? message : "its pixels cannot be read");
    r->imageBegun = true;
    r->image.req_orientation = ORIENTATION_TOPLEFT;
    r->raster.resize(static_cast<size_t>(width) * static_cast<size_t>(r->band));
    return "";
}

std::string readTiffRow(ColourRowReader *r, uint8_t *out)
{
    const ColourPicture *p = r->picture;
    if (r->next >= r->bandStart + r->bandHeld) {
        r->bandStart = r->next;
        r->bandHeld = std::min(r->band, p->height - r->next);
        r->image.row_offset = r->bandStart;
        r->image.col_offset = 0;
        // Stopping at the first damaged strip or tile, and any error
        // libtiff reported on the way: a damaged page is refused, not
        // patched.
        if (TIFFRGBAImageGet(&r->image, r->raster.data(), static_cast<uint32_t>(p->width),
                             static_cast<uint32_t>(r->bandHeld)) != 1 ||
            r->tiff.message[0] != '\0')
            return tiffFault(r->tiff, "its pixels cannot be read");
    }
    const uint32_t *row = r->raster.data() + static_cast<size_t>(r->next - r->bandStart) * p->width;
    int colours = p->channels - (r->tiffAlpha ? 1 : 0);
    for (int x = 0; x < p->width; ++x, out += p->channels) {
        for (int c = 0; c < colours; ++c)
            out[c] = static_cast<uint8_t>(row[x] >> (8 * c));
        if (r->tiffAlpha)
            out[colours] = static_cast<uint8_t>(row[x] >> 24);
    }
    return "";
}

// ---- JPEG ----


JpegDecoder *decoderOf(j_common_ptr info)
{
    return static_cast<JpegDecoder *>(info->client_data);
}

void jpegError(j_common_ptr info)
{
    JpegDecoder *d = decoderOf(info);
    (*info->err->format_message)(info, d->message);
    longjmp(d->jump, 1);
}

// A warning is corrupt data (a truncated file, a bad Huffman code) that
// libjpeg would paper over with grey: the picture is refused instead.
void jpegMessage(j_common_ptr info, int level)
{
    if (level < 0)
        jpegError(info);
}

void jpegInitSource(j_decompress_ptr)
{
}

boolean jpegFill(j_decompress_ptr info)
{
    JpegDecoder *d = decoderOf(reinterpret_cast<j_common_ptr>(info));
    size_t got = inputReadBytes(d->in, d->chunk, JPEG_CHUNK_BYTES);
    if (got == 0) {
        snprintf(d->message, MESSAGE_BYTES, "%s", d->in->readFailed ? "the file could not be read" : "the file ends early");
        longjmp(d->jump, 1);
    }
    d->source.next_input_byte = d->chunk;
    d->source.bytes_in_buffer = got;
    return TRUE;
}

void jpegSkip(j_decompress_ptr info, long count)
{
    JpegDecoder *d = decoderOf(reinterpret_cast<j_common_ptr>(info));
    if (count <= 0)
        return;
    while (count > static_cast<long>(d->source.bytes_in_buffer)) {
        count -= static_cast<long>(d->source.bytes_in_buffer);
        jpegFill(info);
    }
    d->source.next_input_byte += count;
    d->source.bytes_in_buffer -= static_cast<size_t>(count);
}

void jpegTerminate(j_decompress_ptr)
{
}

// The header: false after an error (message stored).
bool readJpegHeader(JpegDecoder *d)
{
    if (setjmp(d->jump))
        return false;
    jpeg_create_decompress(&d->info);
    d->info.src = &d->source;
    jpeg_read_header(&d->info, TRUE);
    bool inks = d->info.jpeg_color_space == JCS_CMYK || d->info.jpeg_color_space == JCS_YCCK;
    d->info.out_color_space = d->info.num_components == 1 ? JCS_GRAYSCALE : inks ? JCS_CMYK : JCS_RGB;
    return true;
}

// One ink's sample as the light it lets through, 0 (full ink) to 255. An
// Adobe file stores its inks inverted, which is that light already.
unsigned lightThrough(JSAMPLE ink, bool inverted)
{
    return inverted ? ink : 255u - ink;
}

// Cyan, magenta, yellow and black as red, green and blue: each colour is
// the light its ink and black let through, with no colour profile, the
// same arithmetic libtiff's RGBA reader gives a CMYK TIFF.
void inksToRgb(const JSAMPLE *inks, int width, bool inverted, uint8_t *rgb)
{
    for (int x = 0; x < width; ++x, inks += 4, rgb += 3) {
        unsigned black = lightThrough(inks[3], inverted);
        for (int c = 0; c < 3; ++c)
            rgb[c] = static_cast<uint8_t>(lightThrough(inks[c], inverted) * black / 255u);
    }
}

bool startJpeg(JpegDecoder *d)
{
    if (setjmp(d->jump))
        return false;
    jpeg_start_decompress(&d->info);
    return true;
}

// A row into out; CMYK through inks, a row of four samples a pixel.
bool readJpegRow(JpegDecoder *d, uint8_t *out, JSAMPLE *inks, bool last)
{
    if (setjmp(d->jump))
        return false;
    JSAMPROW row = inks != nullptr ? inks : out;
    jpeg_read_scanlines(&d->info, &row, 1);
    if (inks != nullptr)
        inksToRgb(inks, static_cast<int>(d->info.output_width), d->info.saw_Adobe_marker, out);
    if (last)
        jpeg_finish_decompress(&d->info);
    return true;
}

void takeJpegDensity(const jpeg_decompress_struct &info, ColourPicture *p)
{
    // JFIF's units: 0 the pixels' shape only, 1 per inch, 2 per centimetre.
    p->resolution.present = info.saw_JFIF_marker && info.X_density > 0 && info.Y_density > 0;
    p->resolution.x = info.X_density;
    p->resolution.y = info.Y_density;
    p->resolution.unit = info.density_unit == 1   ? RESOLUTION_PER_INCH
                         : info.density_unit == 2 ? RESOLUTION_PER_CM
                                                  : RESOLUTION_NO_UNIT;
}

std::string jpegFault(const JpegDecoder &d)
{
    return std::string("is a damaged JPEG (") + d.message + ")";
}

std::string openJpeg(ColourRowReader *r)
{
    ColourPicture *p = r->picture;
    r->jpeg = new (std::nothrow) JpegDecoder();
    JpegDecoder *d = r->jpeg;
    if (d == nullptr)
        return "cannot be read: there is not enough memory";
    d->in = r->in;
    d->info.client_data = d;
    d->info.err = jpeg_std_error(&d->errors);
    d->errors.error_exit = jpegError;
    d->errors.emit_message = jpegMessage;
    d->source.init_source = jpegInitSource;
    d->source.fill_input_buffer = jpegFill;
    d->source.skip_input_data = jpegSkip;
    d->source.resync_to_restart = jpeg_resync_to_restart;
    d->source.term_source = jpegTerminate;
    if (!readJpegHeader(d))
        return jpegFault(*d);
    bool inks = d->info.out_color_space == JCS_CMYK;
    if (d->info.num_components != 1 && d->info.num_components != 3 && !inks)
        return "is a JPEG of " + std::to_string(d->info.num_components) + " components";
    p->width = static_cast<int>(d->info.image_width);
    p->height = static_cast<int>(d->info.image_height);
    p->channels = d->info.num_components == 1 ? 1 : 3;
    p->fromInks = inks;
    takeJpegDensity(d->info, p);
    // A progressive file's coefficients are held whole while its scans
    // come in: two bytes a sample.
    std::string why = d->info.progressive_mode
                          ? checkMemory(p->width, p->height, 2 * static_cast<size_t>(d->info.num_components), r->limit)
                          : checkMemory(p->width, 1, 4, r->limit);
    if (!why.empty())
        return why;
    d->info.mem->max_memory_to_use = static_cast<long>(std::min<size_t>(r->limit, LONG_MAX));
    r->inks.resize(inks ? static_cast<size_t>(p->width) * 4 : 0);
    return startJpeg(d) ? "" : jpegFault(*d);
}

}  // namespace

std::string openColourRows(ImageInput *in, size_t memoryLimit, ColourPicture *picture, ColourRowReader **reader)
{
    *reader = nullptr;
    auto *r = new (std::nothrow) ColourRowReader();
    if (r == nullptr)
        return "cannot be read: there is not enough memory";
    r->in = in;
    r->picture = picture;
    r->limit = memoryLimit;
    // From the first byte again: the kept bytes, then the rest of the file.
    in->keeping = false;
    in->keptPosition = 0;
    std::string why;
    switch (picture->form) {
    case FORM_PPM:
    case FORM_PAM: why = openNetpbm(r); break;
    case FORM_PNG: why = openPng(r); break;
    case FORM_TIFF: why = openTiff(r); break;
    case FORM_JPEG: why = openJpeg(r); break;
    default: why = "is not a colour picture";
    }
    if (why.empty() && (picture->width < 1 || picture->height < 1))
        why = "has a width or height of 0 or less";
    if (!why.empty()) {
        closeColourRows(r);
        return why;
    }
    r->rowLength = static_cast<size_t>(picture->width) * static_cast<size_t>(picture->channels);
    *reader = r;
    return "";
}

std::string readColourRows(ColourRowReader *r, int count, uint8_t *rows)
{
    if (count < 0 || count > r->picture->height - r->next)
        return "has fewer rows than asked for";
    for (int y = 0; y < count; ++y, ++r->next) {
        uint8_t *out = rows + static_cast<size_t>(y) * r->rowLength;
        std::string why;
        switch (r->picture->form) {
        case FORM_PNG: why = readPngRows(r, out); break;
        case FORM_TIFF: why = readTiffRow(r, out); break;
        case FORM_JPEG:
            why = readJpegRow(r->jpeg, out, r->inks.empty() ? nullptr : r->inks.data(),
                              r->next + 1 == r->picture->height)
                      ? ""
                      : jpegFault(*r->jpeg);
            break;
        default: why = readNetpbmRow(r, out);
        }
        if (!why.empty())
            return why;
    }
    return "";
}

void closeColourRows(ColourRowReader *r)
{
    if (r == nullptr)
        return;
    if (r->png.png != nullptr)
        png_destroy_read_struct(&r->png.png, r->png.info != nullptr ? &r->png.info : nullptr, nullptr);
    if (r->imageBegun)
        TIFFRGBAImageEnd(&r->image);
    if (r->tif != nullptr)
        TIFFClose(r->tif);
    if (r->jpeg != nullptr) {
        jpeg_destroy_decompress(&r->jpeg->info);
        delete r->jpeg;
    }
    delete r;
}


int probeColourInput(ImageInput *in, ColourPicture *picture, bool greyAlpha)
{
    int form = FORM_RAW;
    picture->greyAlpha = false;
    keepUpTo(in, PNG_COLOUR_TYPE_OFFSET + 1);
    const unsigned char *k = in->kept;
    if (keptStartsWith(in, "\xFF\xD8\xFF", 3)) {
        form = FORM_JPEG;
    } else if (keptStartsWith(in, "\x89PNG\r\n\x1A\n", 8)) {
        int type = in->keptLength > PNG_COLOUR_TYPE_OFFSET ? k[PNG_COLOUR_TYPE_OFFSET] : -1;
        PngChunksSeen seen = PNG_GREY_ONLY;
        if (type == PNG_COLOR_TYPE_PALETTE || (type == PNG_COLOR_TYPE_GRAY && greyAlpha))
            seen = pngChunksSeen(in, greyAlpha);
        picture->greyAlpha = seen == PNG_GREY_TRANSPARENCY || (type == PNG_COLOR_TYPE_GRAY_ALPHA && greyAlpha);
        if (type == PNG_COLOR_TYPE_RGB || type == PNG_COLOR_TYPE_RGB_ALPHA || seen == PNG_COLOUR_PALETTE ||
            picture->greyAlpha)
            form = FORM_PNG;
    } else if (in->keptLength >= 3 && k[0] == 'P' && (k[1] == '6' || k[1] == '3') && isSpaceByte(k[2])) {
        form = FORM_PPM;
    } else if (keptStartsWith(in, "P7\n", 3)) {
        in->keptPosition = 0;
        PamHeader h;
        bool read = readPamHeader(in, &h) == nullptr;
        picture->greyAlpha = read && greyAlpha && isGreyAlphaPam(h);
        if (read && (isColourPam(h) || picture->greyAlpha))
            form = FORM_PAM;
    } else if (keptStartsWith(in, "II*\0", 4) || keptStartsWith(in, "MM\0*", 4) ||
               keptStartsWith(in, "II+\0", 4) || keptStartsWith(in, "MM\0+", 4)) {
        if (tiffIsColour(in, greyAlpha, &picture->greyAlpha))
            form = FORM_TIFF;
    }
    in->keptPosition = 0;
    picture->form = form;
    return form;
}

std::string readColourPicture(ImageInput *in, size_t memoryLimit, ColourPicture *p)
{
    ColourRowReader *rows = nullptr;
    std::string why = openColourRows(in, memoryLimit, p, &rows);
    if (!why.empty())
        return why;
    // The samples beside what the decoder holds.
    why = checkMemory(p->width, p->height, static_cast<size_t>(p->channels), memoryLimit);
    if (why.empty()) {
        p->samples.resize(static_cast<size_t>(p->width) * p->height * p->channels);
        why = readColourRows(rows, p->height, p->samples.data());
    }
    closeColourRows(rows);
    return why;
}
