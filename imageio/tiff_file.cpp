// TIFF through libtiff: reading grey and bilevel pages (1 to 16 bits a
// sample, MinIsWhite or MinIsBlack, any compression libtiff decodes, in
// strips or tiles) row by row, and writing 8-bit grey (or RGB) pages.
//
// A TIFF is read by offsets, so the reader needs random access: a regular
// file is read in place (at most one strip, or one row of tiles, is held);
// a pipe is first gathered into memory. The writer, too, needs to go back
// (pages are linked by offsets written after them): it writes a regular
// file in place and assembles any other output in memory, copying it out
// when it is finished. libtiff's errors are caught per file and
// shown as the reason of the program's message; its warnings (unknown
// tags and the like) are dropped.
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "image_forms.h"
#include "image_resolution.h"
#include "tiff_data.h"

namespace {

// The most that one strip, tile or row of tiles may take: far above any
// real page's, and a damaged directory cannot make the reader ask for more.
constexpr tmsize_t TIFF_ALLOCATION_LIMIT = tmsize_t{1} << 30;

// ---- Where libtiff's bytes come from and go to ----


tmsize_t readData(thandle_t handle, void *buffer, tmsize_t size)
{
    TiffData *d = static_cast<TiffData *>(handle);
    if (size <= 0)
        return 0;
    if (d->inPlace) {
        ssize_t got = pread(d->readFd, buffer, static_cast<size_t>(size), d->base + static_cast<off_t>(d->position));
        if (got < 0)
            return -1;
        d->position += static_cast<uint64_t>(got);
        return got;
    }
    if (d->position >= d->size)
        return 0;
    size_t n = d->size - static_cast<size_t>(d->position);
    if (n > static_cast<size_t>(size))
        n = static_cast<size_t>(size);
    memcpy(buffer, d->bytes + d->position, n);
    d->position += n;
    return static_cast<tmsize_t>(n);
}

bool growData(TiffData *d, size_t needed)
{
    if (needed <= d->capacity)
        return true;
    size_t capacity = d->capacity == 0 ? 65536 : d->capacity;
    while (capacity < needed)
        capacity *= 2;
    void *grown = realloc(d->bytes, capacity);
    if (grown == nullptr)
        return false;
    d->bytes = static_cast<unsigned char *>(grown);
    d->capacity = capacity;
    return true;
}

tmsize_t writeData(thandle_t handle, void *buffer, tmsize_t size)
{
    TiffData *d = static_cast<TiffData *>(handle);
    if (size < 0)
        return -1;
    if (d->inPlace) {
        ssize_t put = pwrite(d->fd, buffer, static_cast<size_t>(size), d->base + static_cast<off_t>(d->position));
        if (put != size)
            return -1;
        d->position += static_cast<uint64_t>(size);
        return size;
    }
    size_t end = static_cast<size_t>(d->position) + static_cast<size_t>(size);
    if (!growData(d, end))
        return -1;
    if (d->position > d->size)
        memset(d->bytes + d->size, 0, static_cast<size_t>(d->position) - d->size);
    memcpy(d->bytes + d->position, buffer, static_cast<size_t>(size));
    d->position = end;
    if (end > d->size)
        d->size = end;
    return size;
}

uint64_t dataSize(TiffData *d)
{
    if (!d->inPlace)
        return d->size;
    struct stat st;
    if (fstat(d->fd, &st) != 0 || st.st_size < d->base)
        return 0;
    return static_cast<uint64_t>(st.st_size - d->base);
}

toff_t seekData(thandle_t handle, toff_t offset, int whence)
{
    TiffData *d = static_cast<TiffData *>(handle);
    uint64_t origin = whence == SEEK_CUR ? d->position : whence == SEEK_END ? dataSize(d) : 0;
    uint64_t target = origin + offset;
    if (target > static_cast<uint64_t>(LLONG_MAX / 2))
        return static_cast<toff_t>(-1);
    d->position = target;
    return target;
}

toff_t sizeData(thandle_t handle)
{
    return dataSize(static_cast<TiffData *>(handle));
}

int closeData(thandle_t)
{
    return 0;
}

int mapNothing(thandle_t, void **, toff_t *)
{
    return 0;
}

void unmapNothing(thandle_t, void *, toff_t)
{
}

int keepError(TIFF *, void *userData, const char *module, const char *format, va_list args)
{
    TiffData *d = static_cast<TiffData *>(userData);
    // The first error is the cause; later ones follow from it.
    if (d->message[0] != '\0')
        return 1;
    size_t used = 0;
    if (module != nullptr && module[0] != '\0')
        used = static_cast<size_t>(snprintf(d->message, sizeof d->message, "%.60s: ", module));
    vsnprintf(d->message + used, sizeof d->message - used, format, args);
    return 1;
}

int dropWarning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

}  // namespace

TIFF *openTiff(const char *name, const char *mode, TiffData *d)
{
    // Handlers that would print are switched off for good measure: every
    // file this layer opens has its own.
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return nullptr;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, TIFF_ALLOCATION_LIMIT);
    TIFFOpenOptionsSetErrorHandlerExtR(options, keepError, d);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropWarning, d);
    TIFF *tif = TIFFClientOpenExt(name, mode, d, readData, writeData, seekData, closeData, sizeData,
                                  mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

namespace {

// ---- Reading ----

struct TiffReader {
    TiffData data;
    TIFF *tif;
    int bitsPerSample;
    int samplesPerPixel;     // samples in one pixel of the buffer read
    bool minIsWhite;
    bool tiled;
    uint32_t tileWidth, tileLength;
    unsigned char *buffer;   // one scanline, or one tile
    unsigned char *band;     // tiled: tileLength rows of 0/255 samples
    int bandStart;           // first image row in band, -1 before the first
};

TiffReader *readerOf(ImageInput *in)
{
    return static_cast<TiffReader *>(in->reader);
}

const char *reasonOf(TiffReader *r, const char *otherwise)
{
    return r->data.message[0] != '\0' ? r->data.message : otherwise;
}

int refuse(ImageInput *in, const char *reason)
{
    reportReadError(in, reason);
    return IMAGE_REFUSED;
}

// A pipe cannot be read by offsets: the kept bytes and the rest of the
// stream are gathered into memory.
bool gatherStream(ImageInput *in, TiffData *d)
{
    if (!growData(d, in->keptLength + 1))
        return false;
    for (;;) {
        if (!growData(d, d->size + 65536))
            return false;
        size_t got = inputReadBytes(in, d->bytes + d->size, d->capacity - d->size);
        d->size += got;
        if (got == 0)
            return !in->readFailed;
    }
}




// Reads the tags of the current page and makes its buffers.
int setUpPage(ImageInput *in, TiffReader *r)
{
    TIFF *tif = r->tif;
    uint32_t width = 0, length = 0;
    uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    uint16_t photometric = 0;
    if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) != 1)
        return refuse(in, "A TIFF page has no size.");
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    // Without the tag a bilevel page is taken as a fax would be, white 0.
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1)
        photometric = bits == 1 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    if (isColourTiff(photometric)) {
        reportColourInput(in);
        return IMAGE_REFUSED;
    }
    if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)
        return refuse(in, "The TIFF page is neither MinIsWhite nor MinIsBlack.");
    if (format != SAMPLEFORMAT_UINT || (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) ||
        samples < 1)
        return refuse(in, "The TIFF samples are not unsigned integers of 1, 2, 4, 8 or 16 bits.");
    if (width < 1 || length < 1 || width > INT_MAX || length > INT_MAX)
        return refuse(in, "The TIFF page has a size of 0 or one too large.");

    in->width = static_cast<int>(width);
    in->height = static_cast<int>(length);
    in->rowsRead = 0;
    takeTiffResolution(in, tif);
    r->bitsPerSample = bits;
    // Separate planes: plane 0 alone is read, one sample a pixel.
    r->samplesPerPixel = planar == PLANARCONFIG_SEPARATE ? 1 : samples;
    r->minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    r->tiled = TIFFIsTiled(tif) != 0;
    r->bandStart = -1;
    free(r->buffer);
    free(r->band);
    r->buffer = nullptr;
    r->band = nullptr;

    tmsize_t bufferBytes = r->tiled ? TIFFTileSize(tif) : TIFFScanlineSize(tif);
    if (bufferBytes <= 0 || bufferBytes > TIFF_ALLOCATION_LIMIT)
        return refuse(in, reasonOf(r, "The TIFF page's layout is invalid."));
    r->buffer = static_cast<unsigned char *>(malloc(static_cast<size_t>(bufferBytes)));
    if (r->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &r->tileWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &r->tileLength);
        size_t bandBytes = 0;
        if (r->tileWidth == 0 || r->tileLength == 0 ||
            !rowBytes(static_cast<size_t>(r->tileLength), width, &bandBytes) ||
            bandBytes > static_cast<size_t>(TIFF_ALLOCATION_LIMIT))
            return refuse(in, "The TIFF page's tiles are invalid.");
        r->band = static_cast<unsigned char *>(malloc(bandBytes));
    }
    if (r->buffer == nullptr || (r->tiled && r->band == nullptr))
        return refuse(in, "There is not enough memory for a TIFF strip or tile row.");
    return 0;
}

// Sample x of a decoded row, as greyByte makes it (bilevel: 0 where the
// intensity is zero, else 255).
unsigned char levelAt(const ImageInput *in, const TiffReader *r, const unsigned char *samples, size_t x)
{
    size_t bitOffset = x * static_cast<size_t>(r->samplesPerPixel) * static_cast<size_t>(r->bitsPerSample);
    unsigned value;
    unsigned maximum;
    if (r->bitsPerSample == 16) {
        uint16_t v;
        memcpy(&v, samples + bitOffset / 8, 2);  // libtiff has made it native
        value = v;
        maximum = 65535;
    } else if (r->bitsPerSample == 8) {
        value = samples[bitOffset / 8];
        maximum = 255;
    } else {
        int shift = 8 - r->bitsPerSample - static_cast<int>(bitOffset % 8);
        maximum = (1u << r->bitsPerSample) - 1;
        value = static_cast<unsigned>(samples[bitOffset / 8] >> shift) & maximum;
    }
    return greyByte(in, r->minIsWhite ? maximum - value : value, maximum);
}

// Tiled pages: one row of tiles is decoded into the band at a time.
bool readTileRow(ImageInput *in, TiffReader *r, int firstRow)
{
    const size_t width = static_cast<size_t>(in->width);
    const tmsize_t tileRowBytes = TIFFTileRowSize(r->tif);
    for (uint32_t x0 = 0; x0 < width; x0 += r->tileWidth) {
        if (TIFFReadTile(r->tif, r->buffer, x0, static_cast<uint32_t>(firstRow), 0, 0) < 0)
            return false;
        for (uint32_t y = 0; y < r->tileLength && firstRow + static_cast<int64_t>(y) < in->height; y++) {
            const unsigned char *samples = r->buffer + static_cast<size_t>(y) * static_cast<size_t>(tileRowBytes);
            unsigned char *out = r->band + static_cast<size_t>(y) * width;
            for (uint32_t x = 0; x < r->tileWidth && x0 + x < width; x++)
                out[x0 + x] = levelAt(in, r, samples, x);
        }
    }
    r->bandStart = firstRow;
    return true;
}

}  // namespace

bool isColourTiff(uint16_t photometric)
{
    return photometric == PHOTOMETRIC_RGB || photometric == PHOTOMETRIC_PALETTE ||
           photometric == PHOTOMETRIC_SEPARATED || photometric == PHOTOMETRIC_YCBCR ||
           photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB ||
           photometric == PHOTOMETRIC_ITULAB;
}

void takeTiffResolution(ImageInput *in, TIFF *tif)
{
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;
    in->resolution.present = TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
                             TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
    in->resolution.x = x;
    in->resolution.y = y;
    in->resolution.unit = unit;
}

bool readInPlace(ImageInput *in, TiffData *d)
{
    struct stat st;
    int fd = fileno(in->file);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // Every byte the file gave so far is in the kept bytes.
    off_t position = ftello(in->file);
    if (position < static_cast<off_t>(in->keptLength))
        return false;
    d->inPlace = true;
    d->fd = fd;
    d->readFd = fd;
    d->base = position - static_cast<off_t>(in->keptLength);
    return true;
}

int openTiffForm(ImageInput *in)
{
    TiffReader *r = static_cast<TiffReader *>(calloc(1, sizeof(TiffReader)));
    if (r == nullptr)
        return refuse(in, "There is not enough memory.");
    in->reader = r;
    if (!readInPlace(in, &r->data)) {
        in->keptPosition = 0;
        if (!gatherStream(in, &r->data))
            return refuse(in, in->readFailed ? "The file could not be read." : "There is not enough memory for the TIFF file.");
    }
    r->tif = openTiff(in->name, "rm", &r->data);
    if (r->tif == nullptr)
        return refuse(in, reasonOf(r, "The TIFF file cannot be opened."));
    return setUpPage(in, r);
}

long readTiffRow(ImageInput *in, unsigned char *row)
{
    TiffReader *r = readerOf(in);
    const int y = in->rowsRead;
    const size_t width = static_cast<size_t>(in->width);
    if (r->tiled) {
        if ((r->bandStart < 0 || y >= r->bandStart + static_cast<int64_t>(r->tileLength)) && !readTileRow(in, r, y)) {
            reportReadError(in, reasonOf(r, "A TIFF tile cannot be read."));
            return -1;
        }
        memcpy(row, r->band + static_cast<size_t>(y - r->bandStart) * width, width);
    } else {
        if (TIFFReadScanline(r->tif, r->buffer, static_cast<uint32_t>(y), 0) < 0) {
            reportReadError(in, reasonOf(r, "A TIFF row cannot be read."));
            return -1;
        }
        for (size_t x = 0; x < width; x++)
            row[x] = levelAt(in, r, r->buffer, x);
    }
    in->rowsRead++;
    return in->width;
}

int nextTiffPage(ImageInput *in)
{
    TiffReader *r = readerOf(in);
    if (TIFFLastDirectory(r->tif))
        return 0;
    if (TIFFReadDirectory(r->tif) != 1) {
        reportReadError(in, reasonOf(r, "The next TIFF page cannot be read."));
        return -1;
    }
    in->page++;
    return setUpPage(in, r) == IMAGE_REFUSED ? -1 : 1;
}

void closeTiffForm(ImageInput *in)
{
    TiffReader *r = readerOf(in);
    if (r == nullptr)
        return;
    if (r->tif != nullptr)
        TIFFClose(r->tif);
    free(r->buffer);
    free(r->band);
    free(r->data.bytes);
    free(r);
    in->reader = nullptr;
}

// ---- Writing ----

namespace {

struct TiffWriter {
    TiffData data;
    TIFF *tif;
    int pages;
    unsigned char *row;  // libtiff may change what it is given to write
};

TiffWriter *writerOf(ImageOutput *out)
{
    return static_cast<TiffWriter *>(out->writer);
}

const char *reasonOf(TiffWriter *w, const char *otherwise)
{
    return w->data.message[0] != '\0' ? w->data.message : otherwise;
}

// Bytes in a row of the page being written.
size_t rowLength(const ImageOutput *out)
{
    return static_cast<size_t>(out->width) * static_cast<size_t>(out->channels > 1 ? out->channels : 1);
}

}  // namespace

bool createTiffWriter(ImageOutput *out)
{
    TiffWriter *w = static_cast<TiffWriter *>(calloc(1, sizeof(TiffWriter)));
    if (w == nullptr)
        return false;
    struct stat st;
    int fd = fileno(out->file);
    // Whatever the stream holds goes first, so that the offsets count from
    // where the TIFF starts.
    if (fflush(out->file) == 0 && fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t position = ftello(out->file);
        // libtiff reads back what it wrote to link the next page, so the
        // file is written in place only when its descriptor can read too
        // (the output layer opens a replaced output so); standard output,
        // which the program may go on writing, never is.
        int readable = fcntl(fd, F_GETFL);
        bool canRead = readable >= 0 && (readable & O_ACCMODE) == O_RDWR;
        int readFd = position < 0 || !canRead || std::strcmp(out->name, "-") == 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (readFd >= 0) {
            w->data.inPlace = true;
            w->data.fd = fd;
            w->data.readFd = readFd;
            w->data.base = position;
        }
    }
    w->tif = openTiff(out->name, "w", &w->data);
    if (w->tif == nullptr) {
        if (w->data.inPlace)
            close(w->data.readFd);
        free(w->data.bytes);
        free(w);
        return false;
    }
    out->writer = w;
    return true;
}

int startTiffPage(ImageOutput *out, const ImageResolution *resolution)
{
    TiffWriter *w = writerOf(out);
    TIFF *tif = w->tif;
    if (w->pages > 0 && TIFFWriteDirectory(tif) != 1) {
        reportWriteError(out, reasonOf(w, "A TIFF page cannot be written."));
        return 1;
    }
    free(w->row);
    w->row = static_cast<unsigned char *>(malloc(rowLength(out)));
    if (w->row == nullptr) {
        reportWriteError(out, "There is not enough memory.");
        return 1;
    }
    w->pages++;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(out->width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(out->height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    uint16_t samples = static_cast<uint16_t>(out->channels > 1 ? out->channels : 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    if (samples == 4 || samples == 2) {
        uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (resolution != nullptr && resolution->present) {
        ImageResolution tags = tiffResolution(*resolution);
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, tags.x);
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, tags.y);
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(tags.unit));
    }
    return 0;
}

int writeTiffRow(ImageOutput *out, const unsigned char *row)
{
    TiffWriter *w = writerOf(out);
    memcpy(w->row, row, rowLength(out));
    if (TIFFWriteScanline(w->tif, w->row, static_cast<uint32_t>(out->rowsWritten), 0) != 1) {
        reportWriteError(out, reasonOf(w, "A TIFF row cannot be written."));
        return 1;
    }
    return 0;
}

int finishTiffWriter(ImageOutput *out)
{
    TiffWriter *w = writerOf(out);
    if (!out->failed && (w->pages == 0 || out->rowsWritten != out->height))
        reportWriteError(out, "The image is incomplete.");
    // Closing writes the last page's directory into the memory file.
    if (w->tif != nullptr)
        TIFFClose(w->tif);
    if (!out->failed && w->data.message[0] != '\0')
        reportWriteError(out, w->data.message);
    if (!out->failed && !w->data.inPlace && fwrite(w->data.bytes, 1, w->data.size, out->file) != w->data.size)
        reportWriteError(out, "The output could not be written.");
    if (w->data.inPlace)
        close(w->data.readFd);
    free(w->data.bytes);
    free(w->row);
    free(w);
    out->writer = nullptr;
    return out->failed ? 1 : 0;
}
