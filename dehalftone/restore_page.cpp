#include "restore_page.h"

#include <algorithm>
#include <chrono>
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

bool fileExists(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    fclose(f);
    return true;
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

IoResult analyseLeading(PageInput &in, std::vector<uint8_t> &leading, Analysis *analysis)
{
    int rows = std::min(in.height, LEADING_ROWS);
    leading.resize(static_cast<size_t>(in.width) * rows);
    IoResult r = in.read(rows, leading.data());
    if (r.ok)
        *analysis = analyseHalftone(leading.data(), in.width, rows);
    return r;
}

// The leading block is read and detected; a page no taller is restored
// whole, as is one that the coarse-screen fallback or the classic method
// restores (the rest is read in first); any other is streamed.
IoResult restorePage(const RestoreSettings &o, PageInput &in, PageOutput &out, const ModelSource &models,
                     const std::function<void(const PageReport &)> &restored)
{
    auto start = std::chrono::steady_clock::now();
    int width = in.width, height = in.height;
    std::vector<uint8_t> bits;
    Analysis a;
    IoResult r = analyseLeading(in, bits, &a);
    if (!r.ok)
        return r;
    int held = std::min(height, LEADING_ROWS);
    Plan p = planRun(o, std::move(a));
    if (height > held && learnedKind(p.kind) && !o.classic) {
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
        bits.resize(static_cast<size_t>(width) * height);
        r = in.read(height - held, bits.data() + static_cast<size_t>(width) * held);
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
