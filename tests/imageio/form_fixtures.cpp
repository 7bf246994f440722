/*
 * Turns a small two-level picture into the bytes of an image file, and reads PNG or TIFF bytes
 * back into samples. The netpbm forms are put together as strings. PNG goes through libpng with
 * callbacks that append to or read from a string, while TIFF goes through a temporary file that is
 * removed when its TempTiffName goes out of scope. Each writer maps black and white to its own
 * stored values, so one picture can be compared across forms. The small little-endian helpers
 * build TIFF directories byte by byte, with no library to check them, so they can hold false
 * values.
 */
#include "form_fixtures.h"

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "test_support.h"

Picture testPicture(int width, int height, unsigned seed)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.samples.resize(static_cast<size_t>(width) * height);
    unsigned state = seed;
    for (uint8_t &s : p.samples) {
        // Unsigned arithmetic wraps, so a seed gives the same picture on each run. The sample
        // comes from bits 16 and up because the low bits of such a generator repeat after few
        // steps. With seed 7 the first state is 3429651764, shifted down 52332, which 3 divides,
        // so the first sample is black.
        state = state * 1103515245u + 12345u;
        s = (state >> 16) % 3 == 0 ? 0 : 255;
    }
    return p;
}

namespace {

std::string sizeLine(const Picture &p)
{
    return std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
}

}  // namespace

std::string asP5(const Picture &p)
{
    // The iterator pair copies the samples by count. Building the string from a pointer to
    // characters would stop at the first black sample, which is a zero byte.
    return "P5\n" + sizeLine(p) + "255\n" + std::string(p.samples.begin(), p.samples.end());
}

std::string asP4(const Picture &p)
{
    std::string s = "P4\n# packed bits\n" + sizeLine(p);
    for (int y = 0; y < p.height; y++) {
        // Each row starts on a new byte, and the unused low bits of its last byte stay 0. A row of
        // 13 pixels takes 2 bytes, the second with 5 pixels and 3 padding bits.
        for (int x0 = 0; x0 < p.width; x0 += 8) {
            unsigned char byte = 0;
            // In a PBM a set bit is black and the leftmost pixel is the highest bit. Pixel 12 has
            // x0 = 8 and b = 4, so it sets 0x08 in the second byte.
            for (int b = 0; b < 8 && x0 + b < p.width; b++)
                if (p.black(x0 + b, y))
                    byte |= static_cast<unsigned char>(0x80 >> b);
            s += static_cast<char>(byte);
        }
    }
    return s;
}

std::string asP1(const Picture &p)
{
    // Digits without blanks between them, line breaks and a comment inside
    // the raster: all allowed in a plain PBM.
    std::string s = "P1\n" + sizeLine(p);
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++)
            s += p.black(x, y) ? '1' : '0';
        s += y == 0 ? " # first row\n" : "\n";
    }
    return s;
}

// White can be stored below maxval, so a reader must tell black from any other value instead of
// looking for the maximum. With maxval 65535 and white 300, a row reads like "0 300 300".
std::string asP2(const Picture &p, int maxval, int white)
{
    std::string s = "P2\n" + sizeLine(p) + std::to_string(maxval) + "\n";
    for (int y = 0; y < p.height; y++) {
        for (int x = 0; x < p.width; x++)
            s += (p.black(x, y) ? std::string("0") : std::to_string(white)) + (x + 1 < p.width ? " " : "");
        s += "\n";
    }
    return s;
}

std::string asPam(const Picture &p, int depth, int maxval, int white, const std::string &tupltype)
{
    // An empty tupltype leaves the TUPLTYPE line out altogether, so the reader has to judge by the
    // depth alone. The comment line sits between two header fields.
    std::string s = "P7\nWIDTH " + std::to_string(p.width) + "\nHEIGHT " + std::to_string(p.height) +
                    "\n# a comment\nDEPTH " + std::to_string(depth) + "\nMAXVAL " + std::to_string(maxval) +
                    "\n" + (tupltype.empty() ? "" : "TUPLTYPE " + tupltype + "\n") + "ENDHDR\n";
    // The number of bytes depends on maxval and not on v, so a black sample also takes two bytes
    // in a deep image. The high byte goes first: 300 becomes 0x01 0x2c.
    auto put = [&](int v) {
        if (maxval > 255)
            s += static_cast<char>(v >> 8);
        s += static_cast<char>(v & 0xff);
    };
    for (uint8_t sample : p.samples) {
        // Alpha is written as maxval even where white is lower, so the pixel is fully opaque
        // whatever its grey value.
        put(sample == 0 ? 0 : white);
        if (depth == 2)
            put(maxval);
    }
    return s;
}

// ---- PNG ----

namespace {

// libpng calls this for each piece of output. The pointer it hands back is the string that asPng
// registered with png_set_write_fn, so that string must live until the write struct is destroyed.
void appendPng(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

// libpng's default flush takes the io pointer for a FILE. Here it points to a string, so a
// function that does nothing is registered instead.
void flushNothing(png_structp) {}

// What the IHDR chunk and the row packing must agree on. For a palette image the one channel is
// the index, not a colour.
struct PngLayout {
    int colourType, bitDepth, channels;
};

PngLayout layoutOf(PngKind kind)
{
    switch (kind) {
    case PngKind::Grey1: return {PNG_COLOR_TYPE_GRAY, 1, 1};
    case PngKind::Grey2: return {PNG_COLOR_TYPE_GRAY, 2, 1};
    case PngKind::Grey4: return {PNG_COLOR_TYPE_GRAY, 4, 1};
    case PngKind::Grey8: return {PNG_COLOR_TYPE_GRAY, 8, 1};
    case PngKind::Grey16: return {PNG_COLOR_TYPE_GRAY, 16, 1};
    case PngKind::GreyAlpha8: return {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2};
    case PngKind::GreyAlpha16: return {PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2};
    case PngKind::Palette1: return {PNG_COLOR_TYPE_PALETTE, 1, 1};
    case PngKind::Palette8: return {PNG_COLOR_TYPE_PALETTE, 8, 1};
    case PngKind::Rgb8: return {PNG_COLOR_TYPE_RGB, 8, 3};
    case PngKind::ColourPalette: return {PNG_COLOR_TYPE_PALETTE, 8, 1};
    }
    // Reached only by a value that has no case above. A new PngKind without a case would be
    // written as 8-bit grey.
    return {PNG_COLOR_TYPE_GRAY, 8, 1};
}

// A sample value per level: black 0, white the top value (palettes: the
// index of the white entry).
std::vector<png_byte> pngRow(const Picture &p, int y, PngKind kind, const PngLayout &l)
{
    // Sized for one whole byte per sample, or two at 16 bits, plus 8 spare, so for packed depths
    // it is longer than the row needs. It must start at zero because the packing below ORs its
    // bits in.
    std::vector<png_byte> row(static_cast<size_t>(p.width) * l.channels * (l.bitDepth == 16 ? 2 : 1) + 8, 0);
    bool palette = l.colourType == PNG_COLOR_TYPE_PALETTE;
    // The palette indexes 7 and 1 must match the white entries that asPng puts in the palette.
    // Without a palette white is the highest value of the depth, such as 15 for 4 bits and 65535
    // for 16.
    unsigned white = palette ? (kind == PngKind::Palette8 ? 7u : 1u) : (1u << l.bitDepth) - 1;
    if (l.bitDepth < 8) {
        for (int x = 0; x < p.width; x++) {
            unsigned v = p.black(x, y) ? 0 : white;
            // Pixels are packed from the high end of each byte. At 2 bits, pixel 5 starts at bit
            // 10, which is byte 1 with a shift of 8 - 2 - 2 = 4, so white (3) adds 0x30.
            int bit = x * l.bitDepth;
            row[bit / 8] |= static_cast<png_byte>(v << (8 - l.bitDepth - bit % 8));
        }
        return row;
    }
    size_t k = 0;
    for (int x = 0; x < p.width; x++) {
        for (int c = 0; c < l.channels; c++) {
            // Alpha (the second grey channel) opaque; colour: white or black.
            unsigned v = (l.colourType == PNG_COLOR_TYPE_GRAY_ALPHA && c == 1) ? white
                         : p.black(x, y)                                     ? 0
                                                                             : white;
            // PNG stores 16-bit samples with the high byte first.
            if (l.bitDepth == 16)
                row[k++] = static_cast<png_byte>(v >> 8);
            row[k++] = static_cast<png_byte>(v & 0xff);
        }
    }
    return row;
}

}  // namespace

// The header, palette and resolution are set before png_write_info, which writes them out ahead of
// the rows. A null phys leaves the pHYs chunk out.
std::string asPng(const Picture &p, PngKind kind, bool interlaced, const PngPhys *phys)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("libpng failed to write a fixture");
    png_set_write_fn(png, &out, appendPng, flushNothing);
    PngLayout l = layoutOf(kind);
    png_set_IHDR(png, info, p.width, p.height, l.bitDepth, l.colourType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (l.colourType == PNG_COLOR_TYPE_PALETTE) {
        // Grey entries, black at 0 and white at the index the rows use;
        // the colour palette has one red entry.
        png_color entries[8];
        for (int i = 0; i < 8; i++)
            entries[i] = png_color{static_cast<png_byte>(i * 30), static_cast<png_byte>(i * 30),
                                   static_cast<png_byte>(i * 30)};
        entries[1] = png_color{255, 255, 255};
        entries[7] = png_color{255, 255, 255};
        // The rows of this kind use only the indexes 0 and 1, so no pixel is red. The image counts
        // as colour by its palette alone.
        if (kind == PngKind::ColourPalette)
            entries[3] = png_color{200, 0, 0};
        // A palette may not have more entries than the bit depth can index, hence 2 at 1 bit.
        png_set_PLTE(png, info, entries, l.bitDepth == 1 ? 2 : 8);
    }
    if (phys != nullptr)
        png_set_pHYs(png, info, phys->x, phys->y, phys->perMetre ? PNG_RESOLUTION_METER : PNG_RESOLUTION_UNKNOWN);
    png_write_info(png, info);
    // For an interlaced image libpng returns 7 passes and wants the full set of rows in each one,
    // picking the pixels of the pass itself. That is why the rows are built once and kept.
    int passes = interlaced ? png_set_interlace_handling(png) : 1;
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < p.height; y++)
        rows.push_back(pngRow(p, y, kind, l));
    for (int pass = 0; pass < passes; pass++)
        for (int y = 0; y < p.height; y++)
            png_write_row(png, rows[y].data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// ---- TIFF ----

namespace {

// Owns a unique path in /tmp. mkstemp creates the file, so the name is taken from then on, and the
// descriptor is closed because the users open the file by name. The object must outlive each of
// those uses, as its destructor unlinks the path.
struct TempTiffName {
    std::string name;
    TempTiffName()
    {
        // A writable array, since mkstemp replaces the X characters in place.
        char pattern[] = "/tmp/descreen-fixture-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0)
            throw std::runtime_error("cannot make a temporary TIFF");
        close(fd);
        name = pattern;
    }
    ~TempTiffName() { unlink(name.c_str()); }
};

// Writes one page into an open TIFF: first the tags, then the data, then the directory. The size,
// depth and layout tags have to come first because the tile and scanline sizes asked of libtiff
// further down are computed from them.
void writeTiffPage(TIFF *tif, const Picture &p, const TiffPage &k)
{
    int spp = k.rgb ? 3 : k.samplesPerPixel;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, k.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                 k.rgb ? PHOTOMETRIC_RGB : k.minIsWhite ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, k.compression);
    // Without this tag the second sample would have no stated meaning. It is declared as alpha
    // that has not been multiplied into the grey.
    if (spp == 2) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (k.xResolution > 0) {
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, k.xResolution);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, k.yResolution);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    const unsigned top = (1u << k.bits) - 1;
    // Gives the value to store for channel c of a pixel. An RGB page gets the same value in its
    // three channels, so it looks grey and is colour only by its tags. The raw samples of k.levels
    // suit 8 bits, since they run up to 255.
    auto stored = [&](int x, int y, int c) -> unsigned {
        if (c == 1 && spp == 2)
            return top;  // opaque alpha
        if (k.levels)
            return p.samples[static_cast<size_t>(y) * p.width + x];
        bool black = p.black(x, y);
        // Covers both polarities in one comparison. Black under MinIsWhite and white under
        // MinIsBlack give top; the other two pairs give 0.
        return black == k.minIsWhite ? top : 0;  // MinIsWhite: black is the top value
    };
    // Packs count pixels of row y from column x0 into buf. Columns beyond the picture become 0,
    // which fills the right part of an edge tile. The buffer is cleared first because depths below
    // 8 are ORed in and the strip path reuses one buffer.
    auto fillRow = [&](std::vector<uint8_t> &buf, int y, int x0, int count) {
        std::fill(buf.begin(), buf.end(), 0);
        for (int x = 0; x < count; x++) {
            for (int c = 0; c < spp; c++) {
                unsigned v = x0 + x < p.width ? stored(x0 + x, y, c) : 0;
                // With 4 bits and one sample, pixel 3 starts at bit 12: byte 1, shifted by 0,
                // which is the low half.
                size_t bit = (static_cast<size_t>(x) * spp + c) * k.bits;
                if (k.bits == 16) {
                    // libtiff takes 16-bit samples in the machine's own byte order, so the word is
                    // copied as it is. memcpy is used because the byte buffer promises no
                    // alignment for a uint16_t.
                    uint16_t w = static_cast<uint16_t>(v);
                    memcpy(&buf[bit / 8], &w, 2);
                } else if (k.bits == 8) {
                    buf[bit / 8] = static_cast<uint8_t>(v);
                } else {
                    buf[bit / 8] |= static_cast<uint8_t>(v << (8 - k.bits - bit % 8));
                }
            }
        }
    };
    if (k.tiled) {
        // TIFF requires tile sides that are multiples of 16. A 13 by 9 picture lies in one tile
        // with padding on the right and below.
        const int tw = 16, tl = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, tw);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, tl);
        std::vector<uint8_t> tile(static_cast<size_t>(TIFFTileSize(tif)), 0);
        size_t rowBytes = static_cast<size_t>(TIFFTileRowSize(tif));
        for (int y0 = 0; y0 < p.height; y0 += tl)
            for (int x0 = 0; x0 < p.width; x0 += tw) {
                std::fill(tile.begin(), tile.end(), 0);
                // Stops at the last picture row. The tile rows below it keep the zeros they were
                // just filled with.
                for (int y = 0; y < tl && y0 + y < p.height; y++) {
                    std::vector<uint8_t> row(rowBytes, 0);
                    fillRow(row, y0 + y, x0, tw);
                    memcpy(&tile[static_cast<size_t>(y) * rowBytes], row.data(), rowBytes);
                }
                TIFFWriteTile(tif, tile.data(), x0, y0, 0, 0);
            }
    } else {
        // Few enough rows that a small page spans several strips: 9 rows make one strip of 5 and
        // one of 4.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
        std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)), 0);
        for (int y = 0; y < p.height; y++) {
            fillRow(row, y, 0, p.width);
            if (TIFFWriteScanline(tif, row.data(), y, 0) != 1)
                throw std::runtime_error("libtiff failed to write a fixture row");
        }
    }
    // Ends this page; the next tag that is set belongs to a new one.
    TIFFWriteDirectory(tif);
}

}  // namespace

// The kinds are indexed by page without a check, so there must be at least as many kinds as pages.
std::string asTiff(const std::vector<Picture> &pages, const std::vector<TiffPage> &kinds)
{
    TempTiffName file;
    TIFF *tif = TIFFOpen(file.name.c_str(), "w");
    if (tif == nullptr)
        throw std::runtime_error("libtiff cannot write a fixture");
    for (size_t i = 0; i < pages.size(); i++)
        writeTiffPage(tif, pages[i], kinds[i]);
    // Closing comes before reading back, so that what libtiff still holds has reached the file.
    TIFFClose(tif);
    return readFile(file.name);
}

std::string le16(uint16_t v)
{
    return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

std::string le32(uint32_t v)
{
    return le16(static_cast<uint16_t>(v & 0xffff)) + le16(static_cast<uint16_t>(v >> 16));
}

std::string tiffBytes(uint32_t firstIfd, const std::string &rest)
{
    // The header is 8 bytes: the byte order mark, the number 42 and the offset. So rest begins at
    // file offset 8.
    return "II" + le16(42) + le32(firstIfd) + rest;
}

std::string ifdEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value)
{
    // Type 3 is a 16-bit number, and a single one sits in the first two bytes of the four-byte
    // field with zeros after it. Otherwise the field takes the full 32 bits, which may be a value
    // or an offset.
    std::string v = type == 3 && count == 1 ? le16(static_cast<uint16_t>(value)) + le16(0) : le32(value);
    return le16(tag) + le16(type) + le32(count) + v;
}

// ---- Reading back ----

namespace {

// A read position over bytes that it does not own; the string must outlive the decoding.
struct PngSource {
    const std::string *bytes;
    size_t position;
};

void readPngSource(png_structp png, png_bytep data, size_t length)
{
    PngSource *s = static_cast<PngSource *>(png_get_io_ptr(png));
    // png_error does not return, so a request beyond the end never reaches the copy.
    if (s->position + length > s->bytes->size())
        png_error(png, "short");
    memcpy(data, s->bytes->data() + s->position, length);
    s->position += length;
}

}  // namespace

Decoded decodePng(const std::string &bytes)
{
    Decoded d;
    PngSource source{&bytes, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        d.error = "libpng could not read the output";
        png_destroy_read_struct(&png, &info, nullptr);
        return d;
    }
    png_set_read_fn(png, &source, readPngSource);
    png_read_info(png, info);
    Picture p;
    p.width = static_cast<int>(png_get_image_width(png, info));
    p.height = static_cast<int>(png_get_image_height(png, info));
    d.bitsPerSample = png_get_bit_depth(png, info);
    png_uint_32 resX = 0, resY = 0;
    // libpng returns the pHYs flag only when the chunk is there. Otherwise the sizes keep their
    // zeros and hasResolution is false.
    d.hasResolution = png_get_pHYs(png, info, &resX, &resY, &d.resolutionUnit) == PNG_INFO_pHYs;
    d.xResolution = static_cast<float>(resX);
    d.yResolution = static_cast<float>(resY);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_GRAY || d.bitsPerSample != 8)
        d.error = "not an 8-bit grey PNG";
    p.samples.resize(static_cast<size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; y++)
        png_read_row(png, &p.samples[static_cast<size_t>(y) * p.width], nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    d.pages.push_back(p);
    return d;
}

Decoded decodeTiff(const std::string &bytes)
{
    Decoded d;
    TempTiffName file;
    writeFile(file.name, bytes);
    TIFF *tif = TIFFOpen(file.name.c_str(), "r");
    if (tif == nullptr) {
        d.error = "libtiff could not open the output";
        return d;
    }
    // TIFFOpen has already loaded the first directory, so the body runs once before the next one
    // is asked for.
    do {
        Picture p;
        uint32_t w = 0, h = 0;
        uint16_t bits = 0, spp = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        // The defaulted getter supplies TIFF's own default when a tag is absent, which is 1 for
        // both of these fields.
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
        d.bitsPerSample = bits;
        if (bits != 8 || spp != 1)
            d.error = "not an 8-bit grey TIFF";
        // No page has been stored yet, so this is the first one. Later pages do not change the
        // resolution, while bitsPerSample ends up as that of the last page.
        if (d.pages.empty()) {
            d.hasResolution = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &d.xResolution) == 1 &&
                              TIFFGetField(tif, TIFFTAG_YRESOLUTION, &d.yResolution) == 1;
            uint16_t unit = 0;
            TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
            d.resolutionUnit = unit;
        }
        p.width = static_cast<int>(w);
        p.height = static_cast<int>(h);
        p.samples.resize(static_cast<size_t>(p.width) * p.height);
        // The buffer has one byte per pixel, so rows are read only while no error is set. After an
        // error on any page, this and later pages are still added, with zeros for the rows not
        // read.
        for (uint32_t y = 0; y < h && d.error.empty(); y++)
            if (TIFFReadScanline(tif, &p.samples[static_cast<size_t>(y) * p.width], y, 0) < 0)
                d.error = "a row could not be read";
        d.pages.push_back(p);
    } while (TIFFReadDirectory(tif) == 1);
    TIFFClose(tif);
    return d;
}
