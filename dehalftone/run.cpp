#include "run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "cascade.h"
#include "classic.h"
#include "analysis.h"
#include "dehalftone_io.h"
#include "detect.h"
#include "fallback.h"
#include "model.h"
#include "parallel.h"
#include "project_info.h"
#include "scan_page.h"
#include "tone.h"

#ifndef DEHALFTONE_INSTALLED_MODELS
#define DEHALFTONE_INSTALLED_MODELS "/usr/local/share/dehalftone/models"
#endif
#ifndef DEHALFTONE_SOURCE_MODELS
#define DEHALFTONE_SOURCE_MODELS "dehalftone/models"
#endif

namespace {

const char *USAGE =
    "Usage: dehalftone [options] [input [output]]\n"
    "Restores a continuous-tone grey picture from a binary halftone, or takes\n"
    "the print screen out of a grey scan of a printed picture (an input with\n"
    "more than two levels; one without a screen passes through). With no\n"
    "name, or '-', the input is read from standard input and the result is\n"
    "written to standard output. Input: PBM, PGM, PAM, PNG or TIFF; output: a\n"
    "PGM (P5), or a PNG or TIFF for such an input.\n"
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
    "  -v            print the kind found, the screen phase (a scan's screen\n"
    "                period and angle), the method and the time on standard\n"
    "                error\n"
    "  --help        print this text\n"
    "  --version     print the version\n";

struct KindName {
    const char *name;
    int kind;
};
constexpr KindName KIND_NAMES[] = {
    {"error-diffusion", KIND_ERROR_DIFFUSION},
    {"dispersed", KIND_DISPERSED},
    {"clustered", KIND_CLUSTERED},
};

const char *kindName(int kind)
{
    for (const KindName &k : KIND_NAMES)
        if (k.kind == kind)
            return k.name;
    return kind == KIND_SCREEN_ESTIMATED ? "ordered screen"
           : kind == KIND_WHITE_NOISE    ? "white-noise dither"
                                         : "screen off the pixel grid";
}

// Applies one option that takes a value. Returns the message for a bad one.
std::string applyValue(const std::string &name, const std::string &value, Options *o)
{
    if (name == "--kind") {
        if (value == "auto") {
            o->kind = 0;
            return "";
        }
        for (const KindName &k : KIND_NAMES)
            if (value == k.name) {
                o->kind = k.kind;
                return "";
            }
        return "unknown kind '" + value + "' (auto, error-diffusion, dispersed or clustered)";
    }
    if (name == "--method") {
        if (value != "learned" && value != "classic")
            return "unknown method '" + value + "' (learned or classic)";
        o->classic = value == "classic";
        return "";
    }
    if (name == "--threads") {
        o->threads = parseThreadCount(value.c_str());
        if (o->threads == 0)
            return "--threads takes a whole number from 1 to " + std::to_string(MAX_WORKER_THREADS) + ", not '" +
                   value + "'";
        return "";
    }
    o->modelDir = value;
    return "";
}

std::string modelFileName(int kind)
{
    return std::string(kindName(kind)) + ".dhm";
}

bool fileExists(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    fclose(f);
    return true;
}

// Loads the model of a kind from the first folder that has it.
std::string loadModel(const Options &o, int kind, Model *model)
{
    std::vector<std::string> folders = modelFolders(o);
    std::string looked;
    for (const std::string &dir : folders) {
        std::string path = dir + "/" + modelFileName(kind);
        if (!fileExists(path))
            continue;
        std::string why = readModelFile(path, model);
        // A file renamed or copied over another would restore with the
        // wrong table and filters without a sign.
        if (why.empty() && model->kind != kind)
            why = "model file '" + path + "' holds the " + kindName(model->kind) + " model, not the " +
                  kindName(kind) + " one";
        return why;
    }
    for (const std::string &dir : folders) {
        std::string path = dir + "/" + modelFileName(kind);
        looked += (looked.empty() ? "'" : ", '") + path + "'";
    }
    return std::string("no model for ") + kindName(kind) + " (looked for " + looked + ")";
}

int fail(const std::string &message)
{
    fprintf(stderr, "dehalftone: %s\n", message.c_str());
    return 1;
}

struct Plan {
    int kind;
    ScreenPlacement placement;
    Analysis analysis;
    ErrorDiffusionGuard guard;  // used by the learned error-diffusion restoration
};

Plan planRun(const Options &o, Analysis a)
{
    Plan p{o.kind != 0 ? o.kind : a.kind, {}, std::move(a), {}};
    if (p.kind == KIND_DISPERSED || p.kind == KIND_CLUSTERED) {
        int s = p.kind == KIND_DISPERSED ? SCREEN_BAYER : SCREEN_CLUSTER;
        const Detection &d = p.analysis.detection;
        // A screen named by --kind takes the phase of the best correlation;
        // one found takes the phase its estimated thresholds matched.
        p.placement = o.kind != 0 ? ScreenPlacement{s, d.bestPhase[s][0], d.bestPhase[s][1]}
                                  : ScreenPlacement{s, p.analysis.phaseY, p.analysis.phaseX};
    }
    return p;
}

bool learnedKind(int kind)
{
    return kind == KIND_ERROR_DIFFUSION || kind == KIND_DISPERSED || kind == KIND_CLUSTERED;
}

void report(const Options &o, const Plan &p, double seconds)
{
    if (!o.verbose)
        return;
    fputs(describeAnalysis(p.analysis, p.kind, o.kind != 0).c_str(), stderr);
    if (p.placement.screen >= 0)
        fprintf(stderr, "dehalftone: phase: %d %d (rows, columns)\n", p.placement.phaseY, p.placement.phaseX);
    if (!learnedKind(p.kind)) {
        fprintf(stderr, "dehalftone: method: Gaussian blur, sigma %.1f%s\n", p.analysis.sigmaTenths / 10.0,
                p.kind == KIND_SCREEN_ESTIMATED ? ", then the consistency projection with the estimated thresholds"
                                                : "");
    } else if (o.classic) {
        fprintf(stderr, "dehalftone: method: classic\n");
    } else {
        fprintf(stderr, "dehalftone: method: learned\n");
        if (p.kind == KIND_ERROR_DIFFUSION)
            fputs(describeGuard(p.guard).c_str(), stderr);
    }
    fprintf(stderr, "dehalftone: time: %.3f s\n", seconds);
}

// Reports a failed step: its message, or nothing more when the input
// layer has printed its own line.
int failWith(const IoResult &r)
{
    if (!r.message.empty())
        fail(r.message);
    return 1;
}

// The models a run has loaded, by kind: each is read once, whatever the
// number of pages.
struct LoadedModels {
    Model model[4];
    bool loaded[4] = {};
};

// Rows held before the kind is chosen: detection sees this leading block
// of the page. It spans 128 periods of the 8x8 screens the models know and
// many times the reach of the error-diffusion statistics; a page this tall
// or shorter is held whole.
constexpr int LEADING_ROWS = 1024;
// Output rows restored together between reads while streaming: enough
// bands of rows to keep the threads busy, few enough to stay small.
constexpr int STREAM_BLOCK_ROWS = 256;
// The rows of input a stream holds: the leading block, and later a block
// with the halo on both sides, in a ring.
constexpr int STREAM_RING_ROWS = std::max(LEADING_ROWS, STREAM_BLOCK_ROWS + 2 * RESTORE_HALO);
static_assert(LEADING_ROWS > RESTORE_HALO, "a streamed page must be taller than the restoration's halo");
static_assert(STREAM_BLOCK_ROWS % GUARD_TILE == 0 && GUARD_HALO <= RESTORE_HALO,
              "the guard sees whole tiles of a streamed block, within the rows the ring holds");

// Loads the model of the plan's kind unless a page before has.
std::string ensureModel(const Options &o, int kind, LoadedModels &models)
{
    std::string why;
    if (!models.loaded[kind]) {
        why = loadModel(o, kind, &models.model[kind]);
        models.loaded[kind] = why.empty();
    }
    return why;
}

// Restores the whole page pic by the plan into out. Returns an empty
// string or the message.
std::string restoreWhole(const Options &o, Plan &p, const Halftone &pic, LoadedModels &models,
                         std::vector<uint8_t> &out)
{
    out.assign(pic.bits.size(), 0);
    int threads = o.threads > 0 ? o.threads : workerThreadCount();
    HalftoneRows rows{pic.bits.data(), pic.width, pic.height, pic.height};
    if (!learnedKind(p.kind)) {
        restoreUnknownScreen(p.analysis, rows, out.data());
        return "";
    }
    if (o.classic)
        return restoreClassic(p.kind, pic.bits, pic.width, pic.height, threads, out);
    std::string why = ensureModel(o, p.kind, models);
    if (why.empty()) {
        Cascade c = prepareCascade(models.model[p.kind]);
        restoreLearned(c, p.placement, pic.bits.data(), pic.width, pic.height, threads, out.data());
        if (p.kind == KIND_ERROR_DIFFUSION)
            guardRows(p.guard, rows, 0, pic.height, out.data());
    }
    return why;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Opens the output on the first page, then starts this one.
IoResult startPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, int width, int height)
{
    if (writer.file == nullptr) {
        IoResult r = openResult(o.output, reader.form, &writer);
        if (!r.ok)
            return r;
    }
    const ImageResolution &res = reader.in->resolution;
    return startResultPage(&writer, width, height, res.present ? &res : nullptr);
}

// The learned restoration of a page taller than the leading block, which
// ring holds (STREAM_RING_ROWS rows): the rest is read into the ring as
// the blocks of output rows need it, and each block is written once
// restored. What is held is a number of rows, whatever the page's height.
int streamLearned(const Options &o, Plan &p, const Cascade &c, HalftoneReader &reader, ResultWriter &writer,
                  int height, std::vector<uint8_t> &ring)
{
    int width = reader.in->width;
    int threads = o.threads > 0 ? o.threads : workerThreadCount();
    HalftoneRows rows{ring.data(), width, height, STREAM_RING_ROWS};
    std::vector<uint8_t> out(static_cast<size_t>(STREAM_BLOCK_ROWS) * width);
    IoResult r = startPage(o, reader, writer, width, height);
    if (!r.ok)
        return failWith(r);
    int read = LEADING_ROWS;
    for (int y0 = 0; y0 < height; y0 += STREAM_BLOCK_ROWS) {
        int y1 = std::min(height, y0 + STREAM_BLOCK_ROWS);
        // Reading row q overwrites row q - STREAM_RING_ROWS, which lies
        // above the halo of this block.
        for (; read < std::min(height, y1 + RESTORE_HALO); ++read) {
            r = readHalftoneRows(&reader, 1, ring.data() + static_cast<size_t>(read % STREAM_RING_ROWS) * width);
            if (!r.ok)
                return failWith(r);
        }
        restoreLearnedRows(c, p.placement, rows, y0, y1, threads, out.data());
        if (p.kind == KIND_ERROR_DIFFUSION)
            guardRows(p.guard, rows, y0, y1, out.data());
        if (o.linear)
            encodeLinearToSrgb(out.data(), static_cast<size_t>(y1 - y0) * width);
        r = writeResultRows(&writer, width, y1 - y0, out.data());
        if (!r.ok)
            return failWith(r);
    }
    return 0;
}

// Reports a restored scan page on -v and writes it.
int writeScanPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, const ScanPage &page,
                  std::chrono::steady_clock::time_point start)
{
    if (o.verbose)
        fprintf(stderr, "%sdehalftone: time: %.3f s\n", describeScanPage(page, reader.in->resolution).c_str(),
                secondsSince(start));
    IoResult r = startPage(o, reader, writer, page.width, page.height);
    if (r.ok)
        r = writeResultRows(&writer, page.width * page.channels, page.height, page.out.data());
    return r.ok ? 0 : failWith(r);
}

// A page whose leading block has more than two levels is a scan of a
// printed picture: the rest is read, the screen found and taken out.
int runScanPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, Halftone &leading,
                std::chrono::steady_clock::time_point start)
{
    ScanPage page;
    page.width = reader.in->width;
    page.height = reader.in->height;
    page.grey.swap(leading.bits);
    IoResult r = restoreScanPage(&reader, leading.height, &page);
    return r.ok ? writeScanPage(o, reader, writer, page, start) : failWith(r);
}

// A colour page (P6): each channel's screens found and taken out.
int runColourPage(const Options &o, HalftoneReader &reader, ResultWriter &writer,
                  std::chrono::steady_clock::time_point start)
{
    ScanPage page;
    page.width = reader.in->width / 3;
    page.height = reader.in->height;
    page.channels = 3;
    IoResult r = restoreColourPage(&reader, &page);
    return r.ok ? writeScanPage(o, reader, writer, page, start) : failWith(r);
}

// Restores and writes the current page: the leading block is read and
// detected; a page no taller is restored whole, as is one that the
// coarse-screen fallback or the classic method restores (the rest is read
// in first); any other is streamed.
int runPage(const Options &o, HalftoneReader &reader, ResultWriter &writer, LoadedModels &models)
{
    auto start = std::chrono::steady_clock::now();
    if (reader.channels == 3)
        return runColourPage(o, reader, writer, start);
    int width = reader.in->width, height = reader.in->height;
    Halftone pic;
    pic.width = width;
    pic.height = std::min(height, LEADING_ROWS);
    pic.bits.resize(static_cast<size_t>(width) * pic.height);
    IoResult r = readScanRows(&reader, pic.height, pic.bits.data());
    if (!r.ok)
        return failWith(r);
    if (hasGreyLevels(pic.bits.data(), pic.bits.size()))
        return runScanPage(o, reader, writer, pic, start);
    toBilevel(pic.bits.data(), pic.bits.size());
    Plan p = planRun(o, analyseHalftone(pic.bits.data(), pic.width, pic.height));
    if (height > pic.height && learnedKind(p.kind) && !o.classic) {
        std::string why = ensureModel(o, p.kind, models);
        if (!why.empty())
            return fail(why);
        Cascade c = prepareCascade(models.model[p.kind]);
        pic.bits.resize(static_cast<size_t>(width) * STREAM_RING_ROWS);
        int status = streamLearned(o, p, c, reader, writer, height, pic.bits);
        if (status == 0)
            report(o, p, secondsSince(start));
        return status;
    }
    if (height > pic.height) {
        pic.bits.resize(static_cast<size_t>(width) * height);
        r = readHalftoneRows(&reader, height - pic.height,
                             pic.bits.data() + static_cast<size_t>(width) * pic.height);
        if (!r.ok)
            return failWith(r);
        pic.height = height;
    }
    std::vector<uint8_t> out;
    std::string why = restoreWhole(o, p, pic, models, out);
    if (!why.empty())
        return fail(why);
    if (o.linear)
        encodeLinearToSrgb(out.data(), out.size());
    report(o, p, secondsSince(start));
    r = startPage(o, reader, writer, width, height);
    if (r.ok)
        r = writeResultRows(&writer, width, height, out.data());
    return r.ok ? 0 : failWith(r);
}

// Every page of the input, restored and written as it is done. The output
// is created only once the first page has been restored (or, for a page
// that is streamed, its model loaded), so a run that fails before that
// leaves no file behind.
int runPages(const Options &o, HalftoneReader &reader, ResultWriter &writer)
{
    LoadedModels models;
    int next = 0;
    do {
        int status = runPage(o, reader, writer, models);
        if (status != 0)
            return status;
        next = nextHalftonePage(&reader);
    } while (next == 1);
    return next < 0 ? 1 : 0;
}

int runOnce(const Options &o)
{
    HalftoneReader reader;
    ResultWriter writer;
    IoResult r = openHalftone(o.input, &reader);
    int status = r.ok ? runPages(o, reader, writer) : failWith(r);
    closeHalftone(&reader);
    // A run that fails part way (a later page, a read error while
    // streaming) leaves the previous output as it was.
    if (status != 0) {
        abandonResult(&writer);
    } else if (writer.file != nullptr) {
        IoResult closed = closeResult(&writer);
        if (!closed.ok)
            status = failWith(closed);
    }
    return status;
}

}  // namespace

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
            for (const char *n : {"--kind", "--method", "--threads", "--models"})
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
            std::string why = applyValue(name, value, o);
            if (!why.empty())
                return why;
        }
    }
    if (names.size() > 2)
        return "too many file names (an input and an output at most)";
    if (!names.empty())
        o->input = names[0];
    if (names.size() == 2)
        o->output = names[1];
    return "";
}

std::vector<std::string> modelFolders(const Options &o)
{
    if (!o.modelDir.empty())
        return {o.modelDir};
    const char *env = getenv("DEHALFTONE_MODELS");
    if (env != nullptr && env[0] != '\0')
        return {env};
    return {DEHALFTONE_INSTALLED_MODELS, DEHALFTONE_SOURCE_MODELS};
}

int dehalftoneMain(int argc, char **argv)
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
        return runOnce(o);
    } catch (const std::bad_alloc &) {
        return fail("out of memory");
    }
}
