#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <new>

#include "batch.h"
#include "colour_page.h"
#include "dehalftone_io.h"
#include "parallel.h"
#include "project_info.h"
#include "scan.h"
#include "scan_page.h"

namespace {

const char *USAGE =
    "Usage: dehalftone [options] [input [output]]\n"
    "       dehalftone [options] --output-dir DIR input...\n"
    "Restores a continuous-tone grey picture from a binary halftone, or takes\n"
    "the print screen out of a grey scan of a printed picture (an input with\n"
    "more than two levels; one without a screen passes through). With no\n"
    "name, or '-', the input is read from standard input and the result is\n"
    "written to standard output. Input: PBM, PGM, PAM, PNG or TIFF; output: a\n"
    "PNG, TIFF or PGM (P5) as its name ends in .png, .tif or .tiff, .pgm or\n"
    ".pnm (any case); else a PGM (P5), or a PNG or TIFF for such an input.\n"
    "A colour scan (P6, colour PAM, PNG or TIFF, or a JPEG) is restored\n"
    "channel by channel and written in its own form (a JPEG as PNG), or as\n"
    "PNG, TIFF, P6 or PAM for a name ending in .png, .tif, .ppm or .pnm, .pam.\n"
    "A grey picture with alpha keeps it (in PNG, TIFF or PAM; a P5 drops it).\n"
    "\n"
    "  --kind K      auto (default), error-diffusion, dispersed or clustered\n"
    "  --method M    learned (default): the trained models;\n"
    "                classic: the fixed filters of eddescreen and descreen\n"
    "  --threads N   worker threads, 1 to 256 (default: DESCREEN_THREADS, else\n"
    "                one per processor this process may run on)\n"
    "  --models DIR  read the model files from DIR\n"
    "  --linear      the halftone was dithered in linear light (pamditherbw,\n"
    "                ImageMagick after -colorspace RGB): encode the result\n"
    "                with the sRGB gamma; without it such a result looks\n"
    "                far too dark in the mid-tones; for a scan, take the\n"
    "                screen out in linear light (the levels sRGB-encoded)\n"
    "  --output-dir DIR\n"
    "                restore every input named into DIR, each under its own\n"
    "                name (.pbm and .pam made .pgm, .jpg made .png), the\n"
    "                files spread over the threads; a file that fails is\n"
    "                named, the rest go on\n"
    "  -v            print the kind found, the screen phase (a scan's screen\n"
    "                period and angle), the method and the time on standard\n"
    "                error\n"
    "  --help        print this text\n"
    "  --version     print the version\n";

int fail(const std::string &message)
{
    fprintf(stderr, "dehalftone: %s\n", message.c_str());
    return 1;
}

// A message about a file's restoration that does not name the file: in a
// batch, where the lines of many files mix, it is given the input's name.
std::string aboutInput(const Options &o, const std::string &message)
{
    return o.outputDir.empty() ? message : "'" + o.input + "': " + message;
}

// Adds printf-style text to a report.
void appendf(std::string &text, const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        size_t at = text.size();
        text.resize(at + static_cast<size_t>(length) + 1);
        vsnprintf(&text[at], static_cast<size_t>(length) + 1, format, again);
        text.resize(at + static_cast<size_t>(length));
    }
    va_end(again);
}

// The report's lines with the input's name after the prefix, in a batch.
std::string namedLines(const Options &o, const std::string &text)
{
    const std::string prefix = "dehalftone: ";
    std::string named;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0)
            line = prefix + aboutInput(o, line.substr(prefix.size()));
        named += line;
        at = end;
    }
    return named;
}

// The lines of -v, written in one piece so that in a batch a file's lines
// stay together; there each names its file.
void report(const Options &o, const PageReport &page, const std::string &before = "",
            const std::string &after = "")
{
    const Plan &p = page.plan;
    double seconds = page.seconds;
    if (!o.verbose)
        return;
    std::string text = before + describeAnalysis(p.analysis, p.kind, o.kind != 0);
    if (p.placement.screen >= 0)
        appendf(text, "dehalftone: phase: %d %d (rows, columns)\n", p.placement.phaseY, p.placement.phaseX);
    text += describeMethod(p, o.classic) + describeRegions(p) + after;
    appendf(text, "dehalftone: time: %.3f s\n", seconds);
    fputs(namedLines(o, text).c_str(), stderr);
}

// Reports a failed step: its message, or nothing more when the input
// layer has printed its own line.
int failWith(const Options &o, const IoResult &r)
{
    if (r.message.empty())
        return 1;
    // The file layers' messages and the memory refusal name the file
    // already; a model's or the method's do not.
    bool unnamed = r.fault == PageFault::model || r.fault == PageFault::size;
    return fail(unnamed ? aboutInput(o, r.message) : r.message);
}

// The current page's rows: first those already read (held, whole rows of
// samples 0 or 1, let go once served), then the reader's.
PageInput pageInput(HalftoneReader &reader, std::vector<uint8_t> &held)
{
    auto served = std::make_shared<size_t>(0);
    const size_t width = static_cast<size_t>(imageInputWidth(reader.in));
    return PageInput{imageInputWidth(reader.in), imageInputHeight(reader.in), reader.shownName,
                     [&reader, &held, served, width](int count, uint8_t *rows) {
                         size_t wanted = static_cast<size_t>(count) * width;
                         size_t taken = std::min(wanted, held.size() - *served);
                         if (taken > 0)
                             std::memcpy(rows, held.data() + *served, taken);
                         *served += taken;
                         if (*served == held.size() && !held.empty()) {
                             std::vector<uint8_t>().swap(held);
                             *served = 0;
                         }
                         if (taken == wanted)
                             return IoResult{};
                         return readHalftoneRows(&reader, static_cast<int>((wanted - taken) / width), rows + taken);
                     },
                     // The leading block goes to the restoration as it is:
                     // a copy would touch as many fresh pages again.
                     [&held, served, width](int count, std::vector<uint8_t> &rows) {
                         if (*served != 0 || held.empty() || held.size() != static_cast<size_t>(count) * width)
                             return false;
                         rows.swap(held);
                         std::vector<uint8_t>().swap(held);
                         return true;
                     }};
}

PageOutput pageOutput(const Options &o, HalftoneReader &reader, ResultWriter &writer)
{
    return PageOutput{
        [&o, &reader, &writer](int width, int height) {
            if (writer.file == nullptr) {
                IoResult r = openResult(o.output, reader.form, &writer);
                if (!r.ok)
                    return r;
            }
            const ImageResolution res = imageInputResolution(reader.in);
            return startResultPage(&writer, width, height, res.present ? &res : nullptr);
        },
        [&writer](int width, int count, const uint8_t *grey) {
            return writeResultRows(&writer, width, count, grey);
        }};
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reports a restored scan page on -v.
void reportScanPage(const Options &o, HalftoneReader &reader, const ScanPage &page,
                    std::chrono::steady_clock::time_point start)
{
    if (o.verbose) {
        std::string text = describeScanPage(page, imageInputResolution(reader.in));
        appendf(text, "dehalftone: time: %.3f s\n", secondsSince(start));
        fputs(namedLines(o, text).c_str(), stderr);
    }
}

// The samples of a colour result in the form's channels: P6 holds no
// alpha, which is dropped there.
void fitChannels(ColourPicture &p, int channels)
{
    if (channels == p.channels)
        return;
    size_t pixels = static_cast<size_t>(p.width) * p.height;
    for (size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < channels; ++c)
            p.samples[i * channels + c] = p.samples[i * p.channels + c];
    p.samples.resize(pixels * channels);
    p.channels = channels;
}

// A grey page with alpha whose grey holds two levels, restored as a
// halftone is (held: it was read whole), its alpha put back beside the
// result's grey row by row; a PGM result holds no alpha.
IoResult restoreHalftoneWithAlpha(const Options &o, ResultWriter &writer, LoadedModels &models, int form,
                                  const ColourPicture &p, const std::string &shownName, const std::string &pageLine)
{
    size_t width = static_cast<size_t>(p.width), served = 0, written = 0;
    PageInput in{p.width, p.height, shownName, [&p, &served, width](int count, uint8_t *rows) {
                     for (size_t i = 0; i < static_cast<size_t>(count) * width; ++i, ++served)
                         rows[i] = p.samples[2 * served] != 0;
                     return IoResult{};
                 }};
    int channels = form == FORM_PGM ? 1 : 2;
    std::vector<uint8_t> row(width * channels);
    PageOutput out{[&](int w, int h) {
                       IoResult r = writer.file == nullptr ? openColourResult(o.output, form, channels, &writer)
                                                           : IoResult{};
                       setResultChannels(&writer, channels);
                       return r.ok ? startResultPage(&writer, w, h, p.resolution.present ? &p.resolution : nullptr)
                                   : r;
                   },
                   [&](int w, int count, const uint8_t *grey) {
                       if (channels == 1)
                           return writeResultRows(&writer, w, count, grey);
                       for (int y = 0; y < count; ++y) {
                           for (size_t x = 0; x < width; ++x, ++written) {
                               row[2 * x] = grey[static_cast<size_t>(y) * width + x];
                               row[2 * x + 1] = p.samples[2 * written + 1];
                           }
                           IoResult r = writeResultRows(&writer, w * 2, 1, row.data());
                           if (!r.ok)
                               return r;
                       }
                       return IoResult{};
                   }};
    ModelSource source = [&o, &models](int kind, const Model **model) {
        std::string why = ensureModel(o, kind, models);
        *model = &models.model[kind];
        return why;
    };
    return restorePage(o, in, out, source, [&o, &pageLine, channels](const PageReport &page) {
        report(o, page, pageLine,
               channels == 2 ? "dehalftone: alpha: kept as it is\n" : "dehalftone: alpha: not kept (PGM holds none)\n");
    });
}

// A colour page (or a JPEG): read whole, each channel's screens found and
// taken out, written in the input's form or the one the output's name
// asks for; a name of a form that cannot hold the result is refused
// before anything is read. Every page of a colour TIFF is read as colour
// and restored so, into a page of its own (a PNG holds one: a second page
// fails there, as a grey one does).
int runColourPages(const Options &o, HalftoneReader &reader, ResultWriter &writer, LoadedModels &models,
                   std::chrono::steady_clock::time_point start)
{
    std::string why;
    int form = colourResultFormFor(o.output, reader.colourForm, reader.greyAlpha, &why);
    if (form == IMAGE_REFUSED)
        return fail(aboutInput(o, why));
    ColourScan scan;
    ColourPicture &p = scan.picture;
    p.form = reader.colourForm;
    p.greyAlpha = reader.greyAlpha;
    int threads = o.threads > 0 ? o.threads : workerThreadCount();
    for (bool more = true; more; ++p.page, start = std::chrono::steady_clock::now()) {
        IoResult r = restoreColourScan(&reader, o.linear, threads, &scan);
        if (!r.ok)
            return failWith(o, r);
        more = p.morePages;
        int pageForm = p.channels <= 2 && form == FORM_PPM ? FORM_PGM : form;  // a grey page: a grey result
        std::string pageLine = p.page > 0 || more ? "dehalftone: page " + std::to_string(p.page + 1) + "\n" : "";
        if (scan.halftone) {
            r = restoreHalftoneWithAlpha(o, writer, models, pageForm, p, reader.shownName, pageLine);
            if (!r.ok)
                return failWith(o, r);
            continue;
        }
        if (o.verbose) {
            std::string text = pageLine + describeColourScan(scan);
            if (pageForm == FORM_PPM && p.channels == 4)
                text += "dehalftone: alpha: not kept (P6 holds none)\n";
            if (pageForm == FORM_PGM && p.channels == 2)
                text += "dehalftone: alpha: not kept (PGM holds none)\n";
            appendf(text, "dehalftone: time: %.3f s\n", secondsSince(start));
            fputs(namedLines(o, text).c_str(), stderr);
        }
        if (pageForm == FORM_PPM)
            fitChannels(p, 3);
        if (pageForm == FORM_PGM)
            fitChannels(p, 1);
        if (writer.file == nullptr)
            r = openColourResult(o.output, pageForm, p.channels, &writer);
        setResultChannels(&writer, p.channels);
        if (r.ok)
            r = startResultPage(&writer, p.width, p.height, p.resolution.present ? &p.resolution : nullptr);
        if (r.ok)
            r = writeResultRows(&writer, p.width * p.channels, p.height, p.samples.data());
        if (!r.ok)
            return failWith(o, r);
    }
    return 0;
}

// The page's leading rows with the levels the file stores, each taken as
// it is read.
IoResult readLeadingLevels(HalftoneReader &reader, std::vector<uint8_t> &rows)
{
    PageInput levels{imageInputWidth(reader.in), imageInputHeight(reader.in), reader.shownName,
                     [&reader](int count, uint8_t *into) { return readScanRows(&reader, count, into); }};
    return appendPageRows(levels, 0, std::min(imageInputHeight(reader.in), LEADING_ROWS), rows);
}

// Restores and writes the current page. A page whose leading block has
// more than two levels is a scan of a printed picture: the rest is read,
// the screen found and taken out. Any other is a halftone, restored as the
// library restores it.
int runPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, LoadedModels &models)
{
    auto start = std::chrono::steady_clock::now();
    if (reader.colourForm != FORM_RAW)
        return runColourPages(o, reader, writer, models, start);
    std::vector<uint8_t> leading;
    PageInput in = pageInput(reader, leading);
    // The leading rows are read here, before restorePage would check the
    // page's size: a header's size is checked before anything is taken.
    IoResult r = checkPageMemory(o, in);
    if (r.ok)
        r = readLeadingLevels(reader, leading);
    if (!r.ok)
        return failWith(o, r);
    if (hasGreyLevels(leading.data(), leading.size())) {
        ScanPage page;
        page.width = imageInputWidth(reader.in);
        page.height = imageInputHeight(reader.in);
        page.grey.swap(leading);
        int threads = o.threads > 0 ? o.threads : workerThreadCount();
        r = restoreScanPage(&reader, pageOutput(o, reader, writer), threads, o.linear, &page);
        if (!r.ok)
            return failWith(o, r);
        reportScanPage(o, reader, page, start);
        return 0;
    }
    toBilevel(leading.data(), leading.size());
    PageOutput out = pageOutput(o, reader, writer);
    ModelSource source = [&o, &models](int kind, const Model **model) {
        std::string why = ensureModel(o, kind, models);
        *model = &models.model[kind];
        return why;
    };
    r = restorePage(o, in, out, source, [&o](const PageReport &page) { report(o, page); });
    return r.ok ? 0 : failWith(o, r);
}

// Every page of the input, restored and written as it is done. The output
// is created only once the first page has been restored (or, for a page
// that is streamed, its model loaded), so a run that fails before that
// leaves no file behind.
int runPages(const Options &o, HalftoneReader &reader, ResultWriter &writer, LoadedModels &models)
{
    int next = 0;
    do {
        int status = runPage(o, reader, writer, models);
        if (status != 0)
            return status;
        next = nextHalftonePage(&reader);
    } while (next == 1);
    return next < 0 ? 1 : 0;
}

}  // namespace

int restoreFile(const Options &o, LoadedModels &models)
{
    HalftoneReader reader;
    reader.keepAlpha = true;
    ResultWriter writer;
    IoResult r = openHalftone(o.input, &reader);
    int status = r.ok ? runPages(o, reader, writer, models) : failWith(o, r);
    closeHalftone(&reader);
    // A run that fails part way (a later page, a read error while
    // streaming) leaves the previous output as it was.
    if (status != 0) {
        abandonResult(&writer);
    } else if (writer.file != nullptr) {
        IoResult closed = closeResult(&writer);
        if (!closed.ok)
            status = failWith(o, closed);
    }
    return status;
}

std::string parseOptions(const std::vector<std::string> &args, Options *o)
{
    std::vector<std::string> names;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (optionsEnded || a == "-" || a.empty() || a[0] != '-') {
            names.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
        } else if (a == "--linear") {
            o->linear = true;
        } else if (a == "-v" || a == "--verbose") {
            o->verbose = true;
        } else if (a == "-h" || a == "--help") {
            o->help = true;
        } else if (a == "--version") {
            o->version = true;
        } else {
            std::string name = a, value;
            size_t eq = a.find('=');
            bool takesValue = false;
            for (const char *n : {"--kind", "--method", "--threads", "--models", "--output-dir"})
                if (a.compare(0, eq, n) == 0)
                    takesValue = true;
            if (!takesValue)
                return "unknown option '" + a + "'";
            if (eq != std::string::npos) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return "option '" + a + "' needs a value";
            }
            std::string why;
            if (name == "--output-dir")
                why = value.empty() ? "--output-dir needs a folder name" : (o->outputDir = value, "");
            else
                why = applySetting(name, value, o);
            if (!why.empty())
                return why;
        }
    }
    if (!o->outputDir.empty())
        return takeBatchInputs(names, o);
    if (names.size() > 2)
        return "too many file names (an input and an output at most)";
    if (!names.empty())
        o->input = names[0];
    if (names.size() == 2)
        o->output = names[1];
    return "";
}

namespace {

// Freed blocks are kept for the next band rather than given back. A page
// is restored a band of rows at a time, and a band's buffers (tens of MB
// on a wide page) are freed at its end: by default the C library hands
// them back to the system and the next band faults every page of them in
// again (a 4096 x 4096 screen no model knows spent 0.25 s of system time
// so, a quarter of the run). Blocks below the mmap limit come from the
// heap, which is trimmed only past the trim limit; the peak memory stays
// what one band takes.
constexpr int KEPT_BLOCK_BYTES = 32 << 20;   // the largest the C library takes
constexpr int KEPT_HEAP_BYTES = 256 << 20;

void keepFreedMemory()
{
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, KEPT_BLOCK_BYTES);
    mallopt(M_TRIM_THRESHOLD, KEPT_HEAP_BYTES);
#endif
}

}  // namespace

int dehalftoneMain(int argc, char **argv)
{
    keepFreedMemory();
    LoadedModels models;
    return dehalftoneMainWith(argc, argv, models);
}

int dehalftoneMainWith(int argc, char **argv, LoadedModels &models)
{
    Options o;
    std::string why = parseOptions(std::vector<std::string>(argv + 1, argv + argc), &o);
    if (!why.empty()) {
        fail(why);
        fprintf(stderr, "dehalftone: 'dehalftone --help' lists the options\n");
        return 1;
    }
    if (o.help || o.version) {
        if (o.help)
            fputs(USAGE, stdout);
        else
            printf("dehalftone %s (model format %u)\n", projectVersion, MODEL_VERSION);
        if (fflush(stdout) != 0 || ferror(stdout) != 0)
            return fail("error writing to standard output");
        return 0;
    }
    try {
        if (!o.outputDir.empty())
            return runBatch(o);
        return restoreFile(o, models);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
}
