#include "restore_page.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cascade.h"
#include "classic.h"
#include "model_folder.h"
#include "parallel.h"
#include "tone.h"

namespace {

struct KindName {
    const char *name;
    int kind;
};
constexpr KindName KIND_NAMES[] = {
    {"error-diffusion", KIND_ERROR_DIFFUSION},
    {"dispersed", KIND_DISPERSED},
    {"clustered", KIND_CLUSTERED},
};

std::string modelFileName(int kind)
{
    return std::string(kindName(kind)) + ".dhm";
}

// Whether a readable file of that name is there: asked without opening
// it, which would wait on a FIFO.
bool fileExists(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

// Loads the model of a kind from the first folder that has it.
std::string loadModel(const RestoreSettings &o, int kind, Model *model)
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

IoResult failed(const std::string &message, PageFault fault)
{
    return IoResult{false, message, fault};
}

// Output rows restored together between reads while streaming: enough
// bands of rows to keep the threads busy, few enough to stay small.
constexpr int STREAM_BLOCK_ROWS = 256;
// The rows of input a stream holds: the leading block, and later a block
// with the halo on both sides, in a ring.
constexpr int STREAM_RING_ROWS = std::max(LEADING_ROWS, STREAM_BLOCK_ROWS + 2 * RESTORE_HALO);
static_assert(LEADING_ROWS > RESTORE_HALO, "a streamed page must be taller than the restoration's halo");
static_assert(STREAM_BLOCK_ROWS % GUARD_TILE == 0 && GUARD_HALO <= RESTORE_HALO,
              "the guard sees whole tiles of a streamed block, within the rows the ring holds");

int threadsOf(const RestoreSettings &o)
{
    return o.threads > 0 ? o.threads : workerThreadCount();
}

// Whether a page of this kind is restored as it is read, a ring of rows at
// a time, rather than held whole.
bool streams(const RestoreSettings &o, int kind, int height)
{
    return height > LEADING_ROWS && learnedKind(kind) && !o.classic;
}

// The bytes the restoration of a width x height page of the given kind
// takes at its peak on the path restorePage chooses for it: a streamed
// page its ring of rows, a block of output rows and the working rows of
// the threads, whatever its height; any other the whole halftone, the
// whole result and the method's working memory. Error diffusion adds its
// guard's tiles of rows (three tiles of blurs and the learned rows), a
// screen no model knows a tile of the wider blur and the Gaussian's rows.
// SIZE_MAX when the count does not fit. The models (a few MiB, read once)
// are left out.
size_t pageBytes(const RestoreSettings &o, int kind, int width, int height)
{
    int threads = threadsOf(o);
    size_t w = static_cast<size_t>(width);
    size_t guard = kind == KIND_ERROR_DIFFUSION && !o.classic ? 3 * w * GUARD_TILE : 0;
    if (streams(o, kind, height))
        return w * (STREAM_RING_ROWS + STREAM_BLOCK_ROWS) + guard +
               learnedWorkingBytes(width, STREAM_BLOCK_ROWS, threads);
    size_t working = !learnedKind(kind) ? w * (GUARD_TILE + 3 * sizeof(int32_t))
                     : o.classic        ? classicWorkingBytes(kind, width, height, threads)
                                        : guard + learnedWorkingBytes(width, height, threads);
    size_t pixels = 0, total = 0;
    if (working == SIZE_MAX || __builtin_mul_overflow(w, static_cast<size_t>(height), &pixels) ||
        __builtin_mul_overflow(pixels, size_t{2}, &total) || __builtin_add_overflow(total, working, &total))
        return SIZE_MAX;
    return total;
}

// What a page takes before its kind is known: that of the kind asked for,
// else of the cheapest of the kinds the models know. A screen no model
// knows, which only the analysis can find, is restored whole: its page is
// checked again once found. Counting it here would let any header
// whose page fits in memory twice over start reading it, even where no
// other restoration could follow (4,000,000 x 2,000 pixels would have
// taken 4 GB before the refusal).
size_t expectedPageBytes(const RestoreSettings &o, int width, int height)
{
    if (o.kind != 0)
        return pageBytes(o, o.kind, width, height);
    size_t least = SIZE_MAX;
    for (int kind : {KIND_ERROR_DIFFUSION, KIND_DISPERSED, KIND_CLUSTERED})
        least = std::min(least, pageBytes(o, kind, width, height));
    return least;
}

std::string mebibytes(size_t bytes)
{
    return std::to_string((bytes >> 20) + ((bytes & ((size_t{1} << 20) - 1)) != 0));
}

}  // namespace

IoResult memoryRefusal(const PageInput &in, size_t bytes)
{
    size_t physical = physicalMemoryBytes();
    if (bytes <= physical)
        return {};
    std::string needed = bytes == SIZE_MAX ? "more memory than can be addressed" : mebibytes(bytes) + " MiB";
    return failed(in.shownName + " is " + std::to_string(in.width) + " x " + std::to_string(in.height) +
                      " pixels: restoring it takes " + needed + ", more than the " + mebibytes(physical) +
                      " MiB of memory this machine has",
                  PageFault::memory);
}

namespace {

// Restores the whole page pic (width x height samples in bits) by the plan
// into out.
IoResult restoreWhole(const RestoreSettings &o, Plan &p, const std::vector<uint8_t> &bits, int width,
                      int height, const ModelSource &models, std::vector<uint8_t> &out)
{
    out.assign(bits.size(), 0);
    HalftoneRows rows{bits.data(), width, height, height};
    if (!learnedKind(p.kind)) {
        restoreUnknownScreen(p.analysis, rows, out.data());
        return {};
    }
    if (o.classic) {
        std::string why = restoreClassic(p.kind, bits, width, height, threadsOf(o), out);
        return why.empty() ? IoResult{} : failed(why, PageFault::size);
    }
    const Model *model = nullptr;
    std::string why = models(p.kind, &model);
    if (!why.empty())
        return failed(why, PageFault::model);
    Cascade c = prepareCascade(*model);
    restoreLearned(c, p.placement, bits.data(), width, height, threadsOf(o), out.data());
    if (p.kind == KIND_ERROR_DIFFUSION)
        guardRows(p.guard, rows, 0, height, out.data());
    return {};
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The learned restoration of a page taller than the leading block, which
// ring holds (STREAM_RING_ROWS rows): the rest is read into the ring as
// the blocks of output rows need it, and each block is written once
// restored. What is held is a number of rows, whatever the page's height.
IoResult streamLearned(const RestoreSettings &o, Plan &p, const Cascade &c, PageInput &in, PageOutput &out,
                       std::vector<uint8_t> &ring)
{
    int width = in.width, height = in.height;
    int threads = threadsOf(o);
    HalftoneRows rows{ring.data(), width, height, STREAM_RING_ROWS};
    std::vector<uint8_t> grey(static_cast<size_t>(STREAM_BLOCK_ROWS) * width);
    IoResult r = out.start(width, height);
    if (!r.ok)
        return r;
    int read = LEADING_ROWS;
    for (int y0 = 0; y0 < height; y0 += STREAM_BLOCK_ROWS) {
        int y1 = std::min(height, y0 + STREAM_BLOCK_ROWS);
        // Reading row q overwrites row q - STREAM_RING_ROWS, which lies
        // above the halo of this block.
        for (; read < std::min(height, y1 + RESTORE_HALO); ++read) {
            r = in.read(1, ring.data() + static_cast<size_t>(read % STREAM_RING_ROWS) * width);
            if (!r.ok)
                return r;
        }
        restoreLearnedRows(c, p.placement, rows, y0, y1, threads, grey.data());
        if (p.kind == KIND_ERROR_DIFFUSION)
            guardRows(p.guard, rows, y0, y1, grey.data());
        if (o.linear)
            encodeLinearToSrgb(grey.data(), static_cast<size_t>(y1 - y0) * width);
        r = out.write(width, y1 - y0, grey.data());
        if (!r.ok)
            return r;
    }
    return {};
}

}  // namespace

const char *kindName(int kind)
{
    for (const KindName &k : KIND_NAMES)
        if (k.kind == kind)
            return k.name;
    return kind == KIND_SCREEN_ESTIMATED ? "ordered screen"
           : kind == KIND_WHITE_NOISE    ? "white-noise dither"
                                         : "screen off the pixel grid";
}

std::string applySetting(const std::string &name, const std::string &value, RestoreSettings *o)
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

std::vector<std::string> modelFolders(const RestoreSettings &o)
{
    if (!o.modelDir.empty())
        return {o.modelDir};
    const char *env = getenv("DEHALFTONE_MODELS");
    if (env != nullptr && env[0] != '\0')
        return {env};
    return installedModelFolders();
}

std::string ensureModel(const RestoreSettings &o, int kind, LoadedModels &models)
{
    std::string why;
    std::lock_guard<std::mutex> hold(models.lock[kind]);
    if (!models.loaded[kind]) {
        why = loadModel(o, kind, &models.model[kind]);
        models.loaded[kind] = why.empty();
    }
    return why;
}

Plan planRun(const RestoreSettings &o, Analysis a)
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

IoResult appendPageRows(PageInput &in, int have, int count, std::vector<uint8_t> &bits)
{
    const size_t width = static_cast<size_t>(in.width);
    bits.reserve(width * static_cast<size_t>(have + count));
    bits.resize(width * static_cast<size_t>(have));
    for (int y = 0; y < count; ++y) {
        bits.resize(width * static_cast<size_t>(have + y + 1));
        IoResult r = in.read(1, bits.data() + width * static_cast<size_t>(have + y));
        if (!r.ok)
            return r;
    }
    return {};
}

IoResult analyseLeading(PageInput &in, std::vector<uint8_t> &leading, Analysis *analysis)
{
    int rows = std::min(in.height, LEADING_ROWS);
    IoResult r = appendPageRows(in, 0, rows, leading);
    if (r.ok)
        *analysis = analyseHalftone(leading.data(), in.width, rows);
    return r;
}

IoResult checkPageMemory(const RestoreSettings &o, const PageInput &in)
{
    return memoryRefusal(in, expectedPageBytes(o, in.width, in.height));
}

// The leading block is read and detected; a page no taller is restored
// whole, as is one that the coarse-screen fallback or the classic method
// restores (the rest is read in first); any other is streamed.
IoResult restorePage(const RestoreSettings &o, PageInput &in, PageOutput &out, const ModelSource &models,
                     const std::function<void(const PageReport &)> &restored)
{
    auto start = std::chrono::steady_clock::now();
    int width = in.width, height = in.height;
    IoResult r = checkPageMemory(o, in);
    if (!r.ok)
        return r;
    std::vector<uint8_t> bits;
    Analysis a;
    r = analyseLeading(in, bits, &a);
    if (!r.ok)
        return r;
    int held = std::min(height, LEADING_ROWS);
    Plan p = planRun(o, std::move(a));
    r = memoryRefusal(in, pageBytes(o, p.kind, width, height));
    if (!r.ok)
        return r;
    if (streams(o, p.kind, height)) {
        const Model *model = nullptr;
        std::string why = models(p.kind, &model);
        if (!why.empty())
            return failed(why, PageFault::model);
        Cascade c = prepareCascade(*model);
        bits.resize(static_cast<size_t>(width) * STREAM_RING_ROWS);
        r = streamLearned(o, p, c, in, out, bits);
        if (r.ok)
            restored(PageReport{p, secondsSince(start)});
        return r;
    }
    if (height > held) {
        r = appendPageRows(in, held, height - held, bits);
        if (!r.ok)
            return r;
    }
    std::vector<uint8_t> grey;
    r = restoreWhole(o, p, bits, width, height, models, grey);
    if (!r.ok)
        return r;
    if (o.linear)
        encodeLinearToSrgb(grey.data(), grey.size());
    restored(PageReport{p, secondsSince(start)});
    r = out.start(width, height);
    if (r.ok)
        r = out.write(width, height, grey.data());
    return r;
}
