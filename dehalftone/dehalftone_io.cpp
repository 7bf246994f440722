/*
 * Opens a halftone or scan, hands out its rows as 0/1 samples or grey levels, and writes result
 * pages to a file that is put in place only on success. openHalftone must come first, since it
 * settles the form the row readers rely on. A ResultWriter is opened, given startResultPage and
 * then rows for each page, and ended by closeResult or abandonResult. Its state fixes one of three
 * routes for the rows: the encoder in out, the placed page written at file offsets, or the plain
 * stream.
 */
#include "dehalftone_io.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "readWritePPM.h"

namespace {

// An empty message marks a failure the image layer has already printed, so a caller has nothing
// more to show.
IoResult failed(const std::string &message)
{
    return IoResult{false, message};
}

struct FormByName {
    const char *extension;  // lower case
    int form;
};
constexpr FormByName FORMS_BY_NAME[] = {
    {".png", FORM_PNG}, {".tif", FORM_TIFF}, {".tiff", FORM_TIFF}, {".pgm", FORM_PGM}, {".pnm", FORM_PGM},
};


// The message for an input that reported an error when read, with the
// system's reason when it gave one.
std::string cannotRead(const HalftoneReader *r, int error)
{
    std::string why = "cannot read " + r->shownName;
    return error != 0 ? why + " (" + std::strerror(error) + ")" : why;
}

}  // namespace

IoResult openHalftone(const std::string &path, HalftoneReader *r)
{
    r->shownName = path == "-" ? std::string("standard input") : "'" + path + "'";
    r->in = openImageInput(path.c_str());
    if (r->in == nullptr)
        return failed("cannot open " + r->shownName + " for reading");
    setImageInputFormsRead(r->in, "PGM, PBM, PPM, PAM, PNG, TIFF and JPEG");  // raw bytes carry no size
    setImageInputGreyLevels(r->in, true);  // a scan is told from a halftone by its levels
    ColourPicture colour;
    errno = 0;
    // The colour unit looks first; FORM_RAW from it sends the same input on to the grey probe. Any
    // other form returns early, before a size is checked here.
    r->colourForm = probeColourInput(r->in, &colour, r->keepAlpha);
    r->greyAlpha = colour.greyAlpha;
    if (r->colourForm != FORM_RAW) {
        r->form = r->colourForm;
        return IoResult{};
    }
    int width = 0, height = 0;
    errno = 0;
    r->form = probeImageInput(r->in, &width, &height);
    int readError = errno;
    if (r->form == IMAGE_REFUSED)
        return failed("");
    // The probe takes a file it cannot read at all for raw bytes: that is
    // a read error, not a picture of an unknown form.
    if (imageInputReadFailed(r->in))
        return failed(cannotRead(r, readError));
    if (r->form == FORM_RAW)
        return failed(r->shownName + " is not a picture this program reads (PBM, PGM, PPM, PAM, PNG, TIFF or JPEG)");
    if (r->form == FORM_PGM) {
        // The codec form: the probe hands the header's numbers on unchecked.
        if (width <= 0 || height <= 0)
            return failed(r->shownName + " has a width or height of 0 or less");
        if (imageInputMaxval(r->in) < 1 || imageInputMaxval(r->in) > 255)
            return failed(r->shownName + " has maximum value " + std::to_string(imageInputMaxval(r->in)) +
                          " (1 to 255 are read)");
        setRawImageSize(r->in, height, width);
    }
    return IoResult{};
}

IoResult readHalftonePage(HalftoneReader *r, Halftone *picture)
{
    picture->width = imageInputWidth(r->in);
    picture->height = imageInputHeight(r->in);
    // Both factors are widened before the product, so a page of 50000 x 50000 gives 2500000000
    // samples instead of overflowing an int.
    picture->bits.resize(static_cast<size_t>(picture->width) * static_cast<size_t>(picture->height));
    return readHalftoneRows(r, picture->height, picture->bits.data());
}

IoResult readScanRows(HalftoneReader *r, int count, uint8_t *rows)
{
    int width = imageInputWidth(r->in);
    // The codec form gives its bytes as stored, below a maximum under 255.
    bool scale = r->form == FORM_PGM && imageInputMaxval(r->in) != 255;
    for (int y = 0; y < count; ++y) {
        unsigned char *row = rows + static_cast<size_t>(y) * width;
        errno = 0;
        long got = readImageRow(r->in, row);
        if (got < 0)
            return failed("");
        // A short row is either a read error or a file that ends early, and the input layer tells
        // which. errno was cleared before this row, so a reason in the message belongs to this
        // read.
        if (got < width)
            return failed(imageInputReadFailed(r->in) ? cannotRead(r, errno) : r->shownName + " ends before its last pixel");
        if (scale)
            for (int x = 0; x < width; ++x)
                row[x] = greyLevelOf(row[x], static_cast<unsigned>(imageInputMaxval(r->in)));
    }
    return IoResult{};
}

IoResult readHalftoneRows(HalftoneReader *r, int count, uint8_t *rows)
{
    IoResult result = readScanRows(r, count, rows);
    if (result.ok)
        toBilevel(rows, static_cast<size_t>(count) * imageInputWidth(r->in));
    return result;
}

void toBilevel(uint8_t *pixels, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        pixels[i] = pixels[i] != 0;
}

int nextHalftonePage(HalftoneReader *r)
{
    return nextImagePage(r->in);
}

void closeHalftone(HalftoneReader *r)
{
    closeImageInput(r->in);
    r->in = nullptr;
}

bool endsWithIgnoringCase(const std::string &name, const std::string &lowerEnd)
{
    if (name.size() < lowerEnd.size())
        return false;
    // Compares the tail only: for SCAN.TIF and .tif the offset is 8 - 4 = 4. Only name is lowered,
    // so lowerEnd must come in lower case. The cast keeps bytes above 127 from reaching tolower as
    // negative values, which it does not accept.
    for (size_t i = 0; i < lowerEnd.size(); ++i)
        if (tolower(static_cast<unsigned char>(name[name.size() - lowerEnd.size() + i])) != lowerEnd[i])
            return false;
    return true;
}

int resultFormFor(const std::string &path, int inputForm)
{
    for (const FormByName &f : FORMS_BY_NAME)
        if (endsWithIgnoringCase(path, f.extension))
            return f.form;
    return outputFormFor(inputForm);
}

IoResult openResult(const std::string &path, int inputForm, ResultWriter *w)
{
    w->name = path;
    w->toStdout = path == "-";
    w->shownName = w->toStdout ? std::string("standard output") : "'" + path + "'";
    w->form = resultFormFor(path, inputForm);
    // file is set only on success and otherwise left as it was, so the null test below relies on a
    // freshly made writer.
    if (openOutputFile(path.c_str(), &w->result) == OUTPUT_DONE)
        w->file = w->result.stream;
    if (w->file == nullptr)
        return failed("cannot open " + w->shownName + " for writing");
    // The other forms leave out null and go straight to the stream. If the encoder cannot be made,
    // the file is still open, and abandonResult is the call that drops it, as closeResult would
    // commit it.
    if (w->form == FORM_PNG || w->form == FORM_TIFF) {
        w->out = createImageOutput(w->file, w->name.c_str(), w->form);
        if (w->out == nullptr)
            return failed("cannot write " + w->shownName);
    }
    return IoResult{};
}

IoResult openColourResult(const std::string &path, int form, int channels, ResultWriter *w)
{
    w->name = path;
    w->toStdout = path == "-";
    w->shownName = w->toStdout ? std::string("standard output") : "'" + path + "'";
    w->form = form;
    w->channels = channels;
    if (openOutputFile(path.c_str(), &w->result) == OUTPUT_DONE)
        w->file = w->result.stream;
    if (w->file == nullptr)
        return failed("cannot open " + w->shownName + " for writing");
    if (form == FORM_PNG || form == FORM_TIFF) {
        w->out = createImageOutput(w->file, w->name.c_str(), form);
        if (w->out == nullptr)
            return failed("cannot write " + w->shownName);
        w->out->channels = channels;
    }
    return IoResult{};
}

namespace {

// Sets a grey P5 page whose header has gone through the stream to be
// written at its offsets in the replacing file; any other stays on the
// stream.
void placeResultPage(ResultWriter *w, int width, int height)
{
    // The flush is tested last, so it runs only for a page that can be placed; it has to push the
    // header out before rows are written into the file past it.
    if (w->out != nullptr || w->form != FORM_PGM || w->channels != 1 || !w->result.replacing ||
        fflush(w->file) != 0)
        return;
    const long headerEnd = ftell(w->file);
    auto page = std::make_unique<PlacedPage>();
    if (headerEnd < 0 || !placePageOn(&w->result, static_cast<size_t>(headerEnd), height, width, page.get()))
        return;
    // With a 15-byte header and 640 x 480 pixels the page ends at 15 + 307200 = 307215, the offset
    // endPlacedPage seeks to.
    w->pageEnd = static_cast<size_t>(headerEnd) + static_cast<size_t>(height) * static_cast<size_t>(width);
    w->placed = std::move(page);
    startRowsBehind(&w->behind, w->placed.get(), height);
}

// Ends a placed page once its rows are handed over: waits for them and
// moves the stream past them, where a next page's header goes. False when
// a write fell short.
bool endPlacedPage(ResultWriter *w)
{
    if (w->placed == nullptr)
        return true;
    // The wait comes before the failed flag is read and before the page is freed, since rows still
    // being written use the page.
    waitRowsBehind(&w->behind);
    bool ok = !w->placed->failed && fseek(w->file, static_cast<long>(w->pageEnd), SEEK_SET) == 0;
    w->placed.reset();
    return ok;
}

}  // namespace

void setResultChannels(ResultWriter *w, int channels)
{
    // Kept in two places: the PAM header and the test for placing a page read this one, the
    // encoder its own copy.
    w->channels = channels;
    if (w->out != nullptr)
        w->out->channels = channels;
}

IoResult startResultPage(ResultWriter *w, int width, int height, const ImageResolution *resolution)
{
    // The last page must be finished first, because this moves the stream to where the new header
    // belongs.
    if (!endPlacedPage(w))
        return failed("error writing " + w->shownName);
    if (w->out != nullptr)
        return startOutputPage(w->out, width, height, resolution) != 0 ? failed("") : IoResult{};
    if (w->form == FORM_PAM) {
        fprintf(w->file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width, height,
                w->channels, w->channels == 4   ? "RGB_ALPHA"
                : w->channels == 3 ? "RGB"
                : w->channels == 2 ? "GRAYSCALE_ALPHA"
                                   : "GRAYSCALE");
        return IoResult{};
    }
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, nullptr, w->form == FORM_PPM ? COLOUR_IMAGE : GREY_IMAGE, width, height);
    FileWritePPMHeader(w->file, &block);
    placeResultPage(w, width, height);
    return IoResult{};
}

// width counts bytes, not pixels, so a colour row of 100 pixels and 3 channels passes 300. Rows
// must follow startResultPage, which decides whether placed is set.
IoResult writeResultRows(ResultWriter *w, int width, int count, const uint8_t *grey)
{
    if (w->out != nullptr) {
        for (int y = 0; y < count; ++y)
            if (writeOutputRow(w->out, grey + static_cast<size_t>(y) * width) != 0)
                return failed("");
        return IoResult{};
    }
    if (w->placed != nullptr) {
        // An error from an earlier band shows up here or, for the last bands, when endPlacedPage
        // waits.
        if (w->placed->failed)
            return failed("error writing " + w->shownName);
        handRowsBehind(&w->behind, count, grey);
        return IoResult{};
    }
    size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(count);
    if (fwrite(grey, 1, bytes, w->file) != bytes)
        return failed("error writing " + w->shownName);
    return IoResult{};
}

IoResult writeResultPage(ResultWriter *w, int width, int height, const std::vector<uint8_t> &grey,
                         const ImageResolution *resolution)
{
    IoResult r = startResultPage(w, width, height, resolution);
    return r.ok ? writeResultRows(w, width, height, grey.data()) : r;
}

IoResult closeResult(ResultWriter *w)
{
    // The order matters: placed rows are waited for, then the encoder finishes into the stream,
    // and only then is the file committed or discarded. One failed step makes ok false, and the
    // output is discarded.
    bool ok = endPlacedPage(w);
    bool layerSaid = false;
    if (w->out != nullptr) {
        // Called even after an earlier failure, so the encoder is ended either way; layerSaid then
        // keeps a second message from being made.
        layerSaid = finishImageOutput(w->out) != 0;
        ok = ok && !layerSaid;
        w->out = nullptr;
    }
    if (w->file != nullptr) {
        if (ok)
            ok = commitOutputFile(&w->result) == OUTPUT_DONE;
        else
            discardOutputFile(&w->result);
        w->file = nullptr;
    }
    if (ok)
        return IoResult{};
    return failed(layerSaid ? std::string() : "error writing " + w->shownName);
}

void abandonResult(ResultWriter *w)
{
    waitRowsBehind(&w->behind);  // its writer uses the file
    w->placed.reset();
    if (w->out != nullptr) {
        w->out->failed = true;  // nothing more is written
        finishImageOutput(w->out);
        w->out = nullptr;
    }
    if (w->file != nullptr)
        discardOutputFile(&w->result);
    w->file = nullptr;
}

std::string readHalftone(const std::string &path, Halftone *picture)
{
    HalftoneReader r;
    IoResult res = openHalftone(path, &r);
    if (res.ok)
        res = readHalftonePage(&r, picture);
    closeHalftone(&r);
    // An empty string is the success value here, so a failure whose message the layer printed
    // needs a text of its own.
    return res.ok ? "" : res.message.empty() ? "refused by the input layer" : res.message;
}
