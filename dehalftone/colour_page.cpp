#include "colour_page.h"

#include <cstdio>

#include "parallel.h"
#include "scan_page.h"

namespace {

struct FormByName {
    const char *extension;  // lower case
    int form;
};
constexpr FormByName COLOUR_FORMS_BY_NAME[] = {
    {".png", FORM_PNG}, {".tif", FORM_TIFF}, {".tiff", FORM_TIFF},
    {".ppm", FORM_PPM}, {".pnm", FORM_PPM},  {".pam", FORM_PAM},
};
// Names of forms that a colour result is not written in: grey PGM would
// drop the colour, and JPEG would add its own losses to the restoration.
constexpr const char *REFUSED_NAMES[] = {".pgm", ".jpg", ".jpeg"};

const char *formName(const ColourPicture &p)
{
    switch (p.form) {
    case FORM_PNG: return "PNG";
    case FORM_TIFF: return "TIFF";
    case FORM_PPM: return p.plainPpm ? "PPM (P3)" : "PPM (P6)";
    case FORM_PAM: return "PAM";
    default: return "JPEG";
    }
}

}  // namespace

int colourResultFormFor(const std::string &path, int inputForm, bool greyAlpha, std::string *why)
{
    for (const char *name : {".pgm", ".ppm", ".pnm"})
        if (greyAlpha && endsWithIgnoringCase(path, name))
            return FORM_PGM;
    for (const FormByName &f : COLOUR_FORMS_BY_NAME)
        if (endsWithIgnoringCase(path, f.extension))
            return f.form;
    for (const char *name : REFUSED_NAMES)
        if (endsWithIgnoringCase(path, name)) {
            *why = "'" + path + "' names a form a colour result is not written in (" + name +
                   "): name it .png, .tif, .ppm or .pam";
            return IMAGE_REFUSED;
        }
    return inputForm == FORM_JPEG ? FORM_PNG : inputForm;
}

namespace {

// Whether a colour scan's restoration fits in limit: its samples, and for
// each channel restored at once a plane of it and of its result and the
// working memory of its tiles.
bool colourScanFits(const ColourPicture &p, int threads, size_t limit)
{
    size_t atOnce = static_cast<size_t>(colourChannelsAtOnce(p.channels, threads));
    size_t perPixel = static_cast<size_t>(p.channels) + 2 * atOnce, pixels = 0, bytes = 0;
    size_t tiles = atOnce * scanWorkingBytes(p.width, p.height, threads);  // each on at most all the threads
    return !__builtin_mul_overflow(static_cast<size_t>(p.width), static_cast<size_t>(p.height), &pixels) &&
           !__builtin_mul_overflow(pixels, perPixel, &bytes) && bytes <= limit && tiles <= limit - bytes;
}

}  // namespace

IoResult restoreColourScan(HalftoneReader *reader, bool linear, int threads, ColourScan *scan)
{
    ColourPicture &p = scan->picture;
    // The header first: the whole restoration is checked against memory
    // before the samples are taken, then they are read a row at a time.
    size_t limit = physicalMemoryBytes() / 4;
    ColourRowReader *rows = nullptr;
    std::string why = openColourRows(reader->in, limit, &p, &rows);
    if (why.empty() && !colourScanFits(p, threads, limit))
        why = "is a colour picture of " + std::to_string(p.width) + " x " + std::to_string(p.height) +
              " and needs more memory than the machine has";
    if (why.empty()) {
        p.samples.resize(static_cast<size_t>(p.width) * p.height * p.channels);
        why = readColourRows(rows, p.height, p.samples.data());
    }
    closeColourRows(rows);
    if (!why.empty())
        return IoResult{false, reader->shownName + " " + why};
    // Grey and alpha: a grey of two levels is a halftone, not a scan.
    std::vector<uint8_t> grey;
    for (size_t i = 0; p.channels == 2 && i < p.samples.size(); i += 2)
        grey.push_back(p.samples[i]);
    scan->halftone = p.channels == 2 && !hasGreyLevels(grey.data(), grey.size());
    if (scan->halftone)
        return IoResult{};
    std::vector<uint8_t>().swap(grey);
    // In place: what is held besides the picture is the planes of the
    // channels being restored.
    removeColourScreens(p.samples.data(), p.width, p.height, p.channels, scanFilterFor(linear), p.samples.data(),
                        scan->found, threads);
    return IoResult{};
}

std::string describeColourScan(const ColourScan &scan)
{
    const ColourPicture &p = scan.picture;
    double ppi = pixelsPerInch(p.resolution);
    if (p.channels <= 2) {
        std::string text = std::string("dehalftone: kind: grey scan (") + formName(p) + "), not a bilevel halftone" +
                           (p.channels == 2 ? "; alpha kept as it is\n" : "\n");
        text += describeScreen("", scan.found[0].screen, ppi);
        if (!scan.found[0].restored)
            return text;
        return text + "dehalftone: method: the screen's cell of frequencies kept, the rest taken out\n";
    }
    std::string form = p.fromInks ? "CMYK JPEG, its inks turned into RGB without a colour profile" : formName(p);
    std::string text = "dehalftone: kind: colour scan (" + form + "), restored channel by channel" +
                       (p.channels == 4 ? "; alpha kept as it is\n" : "\n");
    const char *names[3] = {"red: ", "green: ", "blue: "};
    bool restored = false;
    for (int c = 0; c < 3; ++c) {
        text += describeScreen(names[c], scan.found[c].screen, ppi);
        restored = restored || scan.found[c].restored;
        if (scan.found[c].blurred) {
            char line[256];
            snprintf(line, sizeof line,
                     "dehalftone: %sa Gaussian of %.2f pixels in place of the filter, which would leave the screen "
                     "in (%.3f of the picture's detail)\n",
                     names[c], scan.found[c].blurSigma, scan.found[c].residual);
            text += line;
        } else if (scan.found[c].blended) {
            const ColourChannelScreen &f = scan.found[c];
            char why[128] = "the page's inks are heavy";
            if (f.heavyInks)
                snprintf(why, sizeof why, "heavy inks: its screens' product %.3f of them", f.productStrength);
            char line[256];
            snprintf(line, sizeof line, "dehalftone: %sblended half and half with a Gaussian of %.2f pixels (%s)\n",
                     names[c], f.blurSigma, why);
            text += line;
        }
    }
    if (!restored)
        return text;
    return text + "dehalftone: method: the screens' cell of frequencies kept, the rest taken out\n";
}
