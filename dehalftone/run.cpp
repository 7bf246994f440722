#include "run.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "batch.h"
#include "dehalftone_io.h"
#include "parallel.h"
#include "project_info.h"

namespace {

const char *USAGE =
    "Usage: dehalftone [options] [input [output]]\n"
    "       dehalftone [options] --output-dir DIR input...\n"
    "Restores a continuous-tone grey picture from a binary halftone. With no\n"
    "name, or '-', the input is read from standard input and the result is\n"
    "written to standard output. Input: PBM, PGM, PAM, PNG or TIFF; output: a\n"
    "PNG, TIFF or PGM (P5) as its name ends in .png, .tif or .tiff, .pgm or\n"
    ".pnm (any case); else a PGM (P5), or a PNG or TIFF for such an input.\n"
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
    "                far too dark in the mid-tones\n"
    "  --output-dir DIR\n"
    "                restore every input named into DIR, each under its own\n"
    "                name (.pbm and .pam made .pgm), the files spread over\n"
    "                the threads; a file that fails is named, the rest go on\n"
    "  -v            print the kind found, the screen phase, the method and\n"
    "                the time on standard error\n"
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
void report(const Options &o, const PageReport &page)
{
    const Plan &p = page.plan;
    double seconds = page.seconds;
    if (!o.verbose)
        return;
    std::string text = describeAnalysis(p.analysis, p.kind, o.kind != 0);
    if (p.placement.screen >= 0)
        appendf(text, "dehalftone: phase: %d %d (rows, columns)\n", p.placement.phaseY, p.placement.phaseX);
    if (!learnedKind(p.kind)) {
        appendf(text, "dehalftone: method: Gaussian blur, sigma %.1f%s\n", p.analysis.sigmaTenths / 10.0,
                p.kind == KIND_SCREEN_ESTIMATED ? ", then the consistency projection with the estimated thresholds"
                                                : "");
    } else if (o.classic) {
        appendf(text, "dehalftone: method: classic\n");
    } else {
        appendf(text, "dehalftone: method: learned\n");
        if (p.kind == KIND_ERROR_DIFFUSION)
            text += describeGuard(p.guard);
    }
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

// The current page's rows from the reader, and its result to the writer,
// which opens the output on the first page.
PageInput pageInput(HalftoneReader &reader)
{
    return PageInput{reader.in->width, reader.in->height, reader.shownName,
                     [&reader](int count, uint8_t *rows) { return readHalftoneRows(&reader, count, rows); }};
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
            const ImageResolution &res = reader.in->resolution;
            return startResultPage(&writer, width, height, res.present ? &res : nullptr);
        },
        [&writer](int width, int count, const uint8_t *grey) {
            return writeResultRows(&writer, width, count, grey);
        }};
}

// Restores and writes the current page.
int runPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, LoadedModels &models)
{
    PageInput in = pageInput(reader);
    PageOutput out = pageOutput(o, reader, writer);
    ModelSource source = [&o, &models](int kind, const Model **model) {
        std::string why = ensureModel(o, kind, models);
        *model = &models.model[kind];
        return why;
    };
    IoResult r = restorePage(o, in, out, source, [&o](const PageReport &page) { report(o, page); });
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

int dehalftoneMain(int argc, char **argv)
{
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
