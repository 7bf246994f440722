// readImage and writeImage: dehalftone's own reading and writing of
// picture files, with the input layer's messages collected into the Result
// instead of printed.
#include "descreen/descreen.h"

#include <new>
#include <string>

#include "dehalftone_io.h"

namespace descreen {
namespace {

// The input layer's messages on this thread go into text while it lives.
class CollectedMessages {
public:
    CollectedMessages() : previous_(collectImageMessages(&text_)) {}
    ~CollectedMessages() { collectImageMessages(previous_); }
    CollectedMessages(const CollectedMessages &) = delete;
    CollectedMessages &operator=(const CollectedMessages &) = delete;

    // The step's own message, else the layer's (its lines end in a newline,
    // which a Result's message does not).
    std::string messageFor(const IoResult &r) const
    {
        std::string m = r.message.empty() ? text_ : r.message;
        while (!m.empty() && m.back() == '\n')
            m.pop_back();
        return m;
    }

private:
    std::string text_;
    std::string *previous_;
};

FileForm fileFormOf(int form)
{
    switch (form) {
    case FORM_PBM:
    case FORM_PBM_PLAIN: return FileForm::pbm;
    case FORM_PAM: return FileForm::pam;
    case FORM_PNG: return FileForm::png;
    case FORM_TIFF: return FileForm::tiff;
    default: return FileForm::pgm;
    }
}

int imageFormOf(FileForm form)
{
    switch (form) {
    case FileForm::pbm: return FORM_PBM;
    case FileForm::pam: return FORM_PAM;
    case FileForm::png: return FORM_PNG;
    case FileForm::tiff: return FORM_TIFF;
    default: return FORM_PGM;
    }
}

// A page without one reads as the default Resolution, whatever the layer
// left in its numbers.
Resolution resolutionOf(const ImageResolution &r)
{
    return r.present ? Resolution{true, r.x, r.y, static_cast<ResolutionUnit>(r.unit)} : Resolution{};
}

ImageResolution imageResolutionOf(const Resolution &r)
{
    return ImageResolution{r.present, r.x, r.y, static_cast<int>(r.unit)};
}

// The current page of an open reader, appended to file.
IoResult readPage(HalftoneReader &reader, ImageFile *file)
{
    PageInput size{imageInputWidth(reader.in), imageInputHeight(reader.in), reader.shownName, {}};
    // Refused as the command refuses a page it could not restore.
    IoResult r = checkPageMemory(RestoreSettings{}, size);
    if (!r.ok)
        return r;
    Page page;
    page.width = size.width;
    page.height = size.height;
    page.resolution = resolutionOf(imageInputResolution(reader.in));
    page.bytes.resize(static_cast<size_t>(page.width) * static_cast<size_t>(page.height));
    r = readScanRows(&reader, page.height, page.bytes.data());
    if (r.ok)
        file->pages.push_back(std::move(page));
    return r;
}

Status statusOf(const IoResult &r, Status otherwise)
{
    return r.fault == PageFault::memory ? Status::unsupported_size : otherwise;
}

IoResult readPages(HalftoneReader &reader, ImageFile *file)
{
    // Colour pictures and JPEG are read by the command's colour unit alone.
    if (reader.colourForm != FORM_RAW)
        return IoResult{false, reader.shownName + " is a colour picture or a JPEG: the library reads grey pictures"};
    file->form = fileFormOf(reader.form);
    for (;;) {
        IoResult r = readPage(reader, file);
        if (!r.ok)
            return r;
        int next = nextHalftonePage(&reader);
        if (next <= 0)
            return next == 0 ? IoResult{} : IoResult{false, ""};
    }
}

Result checkPages(const ImageFile &file)
{
    if (file.pages.empty())
        return Result{Status::invalid_argument, "the picture has no page"};
    for (const Page &p : file.pages)
        if (p.width <= 0 || p.height <= 0 ||
            p.bytes.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height))
            return Result{Status::invalid_argument, "a page needs a width and height above 0 and width x height bytes"};
    return {};
}

IoResult writePages(const std::string &path, const ImageFile &file, ResultWriter &writer)
{
    IoResult r = openResult(path, imageFormOf(file.form), &writer);
    for (size_t i = 0; r.ok && i < file.pages.size(); ++i) {
        const Page &p = file.pages[i];
        ImageResolution resolution = imageResolutionOf(p.resolution);
        r = writeResultPage(&writer, p.width, p.height, p.bytes, resolution.present ? &resolution : nullptr);
    }
    if (!r.ok) {
        abandonResult(&writer);
        return r;
    }
    return closeResult(&writer);
}

}  // namespace

Result readImage(const std::string &path, ImageFile *file)
{
    *file = ImageFile{};
    CollectedMessages messages;
    HalftoneReader reader;
    IoResult r;
    try {
        r = openHalftone(path, &reader);
        if (r.ok)
            r = readPages(reader, file);
    } catch (const std::bad_alloc &) {
        r = IoResult{false, "out of memory"};
        closeHalftone(&reader);
        *file = ImageFile{};
        return Result{Status::out_of_memory, r.message};
    }
    closeHalftone(&reader);
    if (r.ok)
        return {};
    *file = ImageFile{};
    return Result{statusOf(r, Status::read_failed), messages.messageFor(r)};
}

Result writeImage(const std::string &path, const ImageFile &file)
{
    Result checked = checkPages(file);
    if (!checked.ok())
        return checked;
    CollectedMessages messages;
    ResultWriter writer;
    IoResult r;
    try {
        r = writePages(path, file, writer);
    } catch (const std::bad_alloc &) {
        abandonResult(&writer);
        return Result{Status::out_of_memory, "out of memory"};
    }
    if (r.ok)
        return {};
    return Result{Status::write_failed, messages.messageFor(r)};
}

}  // namespace descreen
