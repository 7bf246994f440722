#include "restore_page.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "bounds.h"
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

// The wider kernels' model is an error-diffusion model in a file of its own.
constexpr const char *WIDE_KERNEL_FILE = "error-diffusion-wide.dhm";

std::string modelFileName(int slot)
{
    return slot == WIDE_KERNEL_MODEL ? WIDE_KERNEL_FILE : std::string(kindName(slot)) + ".dhm";
}

int kindOfSlot(int slot)
{
    return slot == WIDE_KERNEL_MODEL ? KIND_ERROR_DIFFUSION : slot;
}

// Whether a readable file of that name is there: asked without opening
// it, which would wait on a FIFO.
bool fileExists(const std::string &path)
{
    return access(path.c_str(), R_OK) == 0;
}

// Loads the model of a slot from the first folder that has it.
std::string loadModel(const RestoreSettings &o, int slot, Model *model)
{
    int kind = kindOfSlot(slot);
    std::vector<std::string> folders = modelFolders(o);
    std::string looked;
    for (const std::string &dir : folders) {
        std::string path = dir + "/" + modelFileName(slot);
        if (!fileExists(path))
            continue;
        // Its checksum is made while the model is put to use (see
        // confirmedModels).
        std::string why = readModelFileUnchecked(path, model);
        // A file renamed or copied over another would restore with the
        // wrong table and filters without a sign. A damaged file is told
        // as such first, as the kind it names is not to be trusted.
        if (why.empty() && model->kind != kind) {
            why = confirmModel(*model);
            if (why.empty())
                why = "model file '" + path + "' holds the " + kindName(model->kind) + " model, not the " +
                      kindName(kind) + " one";
        }
        return why;
    }
    for (const std::string &dir : folders) {
        std::string path = dir + "/" + modelFileName(slot);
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

static_assert(STREAM_BLOCK_ROWS == REGION_TILE, "a block of rows is one row of regions");

int threadsOf(const RestoreSettings &o)
{
    return o.threads > 0 ? o.threads : workerThreadCount();
}

// Pixels of the analysis's and the guard's work that pay for a thread of
// their own: each runs a few passes over its share, and a thread's start
// costs about as much as a pass over 10^5 pixels on a busy machine. A small
// page runs them on the calling thread alone.
constexpr size_t PIXELS_A_THREAD = size_t{1} << 18;

// The same for the learned restoration, which does far more a pixel: a
// small page's band takes a few threads, not every one there is.
constexpr size_t LEARNED_PIXELS_A_THREAD = size_t{1} << 14;

int threadsFor(const RestoreSettings &o, size_t pixels, size_t pixelsAThread = PIXELS_A_THREAD)
{
    return static_cast<int>(std::clamp<size_t>(pixels / pixelsAThread, 1, static_cast<size_t>(threadsOf(o))));
}

// Whether a page of this kind is restored band by band (a row of regions
// at a time), as every kind is but the classic filters of the kinds the
// models know, which take the whole page.
bool banded(const RestoreSettings &o, int kind)
{
    return !(o.classic && learnedKind(kind));
}

// Whether a page of this kind is restored as it is read, a ring of rows at
// a time, rather than held whole.
bool streams(const RestoreSettings &o, int kind, int height)
{
    return height > LEADING_ROWS && banded(o, kind);
}

// The working bytes of the restoration of one band of rows, whatever its
// regions: the result of each kind it needs at once, the guard's tiles of
// rows (three tiles of blurs and the learned rows), a screen no model
// knows a tile of the wider blur and the Gaussian's rows (and a block of
// its bounds' result), and the working rows of the threads.
size_t bandBytes(int width, int threads)
{
    size_t w = static_cast<size_t>(width);
    constexpr size_t gaussianRowBytes = (2 * MAX_GAUSSIAN_RADIUS + 1 + 4) * sizeof(int32_t);
    return w * STREAM_BLOCK_ROWS * (MAX_BAND_RESULTS + 1) + 3 * w * GUARD_TILE + w * (GUARD_TILE + gaussianRowBytes) +
           learnedWorkingBytes(width, STREAM_BLOCK_ROWS, threads) + boundsWorkingBytes(width, STREAM_BLOCK_ROWS, threads);
}

// The bytes the restoration of a width x height page of the given kind
// takes at its peak on the path restorePage chooses for it: a streamed
// page its ring of rows, a block of output rows and a band's working
// bytes, whatever its height; any other the whole halftone, the whole
// result and the method's working memory. SIZE_MAX when the count does
// not fit. The models (a few MiB, read once) are left out.
size_t pageBytes(const RestoreSettings &o, int kind, int width, int height)
{
    int threads = threadsOf(o);
    size_t w = static_cast<size_t>(width);
    if (streams(o, kind, height))
        return w * (STREAM_RING_ROWS + STREAM_BLOCK_ROWS) + bandBytes(width, threads);
    size_t working = banded(o, kind) ? bandBytes(width, threads) : classicWorkingBytes(kind, width, height, threads);
    size_t pixels = 0, total = 0;
    if (working == SIZE_MAX || __builtin_mul_overflow(w, static_cast<size_t>(height), &pixels) ||
        __builtin_mul_overflow(pixels, size_t{2}, &total) || __builtin_add_overflow(total, working, &total))
        return SIZE_MAX;
    return total;
}

// What a page takes before its kind is known: that of the kind asked for,
// else of the cheapest of the kinds the models know (every other kind is
// restored by bands as they are).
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

// The classic restoration of the whole page (width x height samples in
// bits) into out.
IoResult restoreClassicWhole(const RestoreSettings &o, const Plan &p, const std::vector<uint8_t> &bits, int width,
                             int height, std::vector<uint8_t> &out)
{
    out.assign(bits.size(), 0);
    std::string why = restoreClassic(p.kind, bits, width, height, threadsOf(o), out);
    return why.empty() ? IoResult{} : failed(why, PageFault::size);
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the restoration carries from band to band.
struct BandState {
    std::vector<int> above;  // the plan of each tile of the band above; empty at the top
    Cascade cascade[MODEL_SLOTS];
    bool prepared[MODEL_SLOTS] = {};
    const Model *model[MODEL_SLOTS] = {};
    std::vector<std::vector<uint8_t>> results;  // a band restored by each plan it needs
};

// Plan 0 is the page's, plan k its k-th region kind.
Plan &planOf(Plan &page, int index)
{
    return index == 0 ? page : page.regions[static_cast<size_t>(index - 1)];
}

// The plan of a region of the given analysis: the one of its kind found
// before, else a new one.
int regionPlan(const RestoreSettings &o, Plan &p, Analysis a)
{
    for (size_t k = 0; k < p.regions.size(); ++k)
        if (p.regions[k].kind == a.kind)
            return static_cast<int>(k) + 1;
    p.regions.push_back(planRun(o, std::move(a)));
    return static_cast<int>(p.regions.size());
}

// The plan of a tile that differs from the page (pageFit, its fit with the
// page's plan): the page's unless it differs; else that of the first
// region kind it fits; else its own analysis's.
int tilePlan(const RestoreSettings &o, Plan &p, TileFit pageFit, const uint8_t *tile, int tw, int th, int y0, int x0)
{
    if (pageFit != TileFit::differs)
        return 0;
    for (size_t k = 0; k < p.regions.size(); ++k)
        if (tileFit(p.regions[k].analysis, p.regions[k].kind, tile, tw, th, y0, x0) == TileFit::fits)
            return static_cast<int>(k) + 1;
    Analysis a = regionAnalysis(tile, tw, th, y0, x0);
    return a.kind == p.kind || !overrulesPage(a, tw, th, p.kind) ? 0 : regionPlan(o, p, std::move(a));
}

// The plan of each tile of the band of rows y0 .. y1 - 1. Regions are
// judged only where the kind is the program's to find: a kind asked for,
// or the classic filters, hold for the whole page.
std::vector<int> bandTiles(const RestoreSettings &o, Plan &p, const HalftoneRows &rows, int y0, int y1)
{
    int width = rows.width;
    std::vector<int> tiles(static_cast<size_t>((width + REGION_TILE - 1) / REGION_TILE), 0);
    // A page of one tile was analysed whole already.
    bool judged = o.kind == 0 && !o.classic && !(rows.height <= REGION_TILE && width <= REGION_TILE);
    auto columns = [&](size_t j) {
        int x0 = static_cast<int>(j) * REGION_TILE;
        return std::make_pair(x0, std::min(width, x0 + REGION_TILE));
    };
    // How every tile fits the page's plan, on the threads: a page of one
    // kind is judged so everywhere, which costs about what a fast
    // restoration does. What the tiles that differ call for adds regions
    // to the plan, in order, on this thread.
    std::vector<TileFit> pageFit(tiles.size(), TileFit::unsure);
    if (judged)
        runBands(static_cast<int>(tiles.size()), threadsOf(o), [&](int j) {
            auto [x0, x1] = columns(static_cast<size_t>(j));
            std::vector<uint8_t> tile = tileOf(rows, y0, y1, x0, x1);
            pageFit[static_cast<size_t>(j)] = tileFit(p.analysis, p.kind, tile.data(), x1 - x0, y1 - y0, y0, x0);
        });
    for (size_t j = 0; j < tiles.size(); ++j) {
        auto [x0, x1] = columns(j);
        if (judged && pageFit[j] == TileFit::differs) {
            std::vector<uint8_t> tile = tileOf(rows, y0, y1, x0, x1);
            tiles[j] = tilePlan(o, p, pageFit[j], tile.data(), x1 - x0, y1 - y0, y0, x0);
        }
        Plan &q = planOf(p, tiles[j]);
        if (q.tiles++ == 0) {
            q.firstY = y0;
            q.firstX = x0;
        }
    }
    return tiles;
}

// Rows y0 .. y1 - 1 restored whole by one plan into out.
IoResult restoreByPlan(const RestoreSettings &o, Plan &q, BandState &s, const ModelSource &models,
                       const HalftoneRows &rows, int y0, int y1, uint8_t *out)
{
    // A plan that skipped bands starts its seams afresh.
    if (q.lastBand != y0 - STREAM_BLOCK_ROWS) {
        restartGuardSeams(q.guard);
        q.screen.above.clear();
    }
    q.lastBand = y0;
    int width = rows.width;
    if (q.kind == KIND_LINE_ART) {
        // Not a halftone: its pixels are the picture.
        for (int y = y0; y < y1; ++y) {
            const uint8_t *row = rows.rows + static_cast<size_t>(y % rows.ringRows) * width;
            uint8_t *dst = out + static_cast<size_t>(y - y0) * width;
            for (int x = 0; x < width; ++x)
                dst[x] = row[x] ? 255 : 0;
        }
        return {};
    }
    if (q.kind == KIND_SCREEN_ESTIMATED) {
        restoreEstimatedScreenRows(q.analysis, q.screen, rows, y0, y1, out, threadsOf(o));
        return {};
    }
    if (!learnedKind(q.kind)) {
        restoreUnknownScreenRows(q.analysis, q.screen, rows, y0, y1, out, nullptr, threadsOf(o));
        return {};
    }
    if (!s.prepared[q.model]) {
        const Model *model = nullptr;
        std::string why = models(q.model, &model);
        if (!why.empty())
            return failed(why, PageFault::model);
        s.cascade[q.model] = prepareCascade(*model);
        s.prepared[q.model] = true;
        s.model[q.model] = model;
    }
    size_t pixels = static_cast<size_t>(y1 - y0) * width;
    restoreLearnedRows(s.cascade[q.model], q.placement, rows, y0, y1, threadsFor(o, pixels, LEARNED_PIXELS_A_THREAD),
                       out);
    if (q.kind == KIND_ERROR_DIFFUSION)
        guardRows(q.guard, rows, y0, y1, threadsFor(o, pixels), out);
    return {};
}

// The seams of each tile of the band that blend (see blendRegions): where
// the neighbour's plan is the tile's own or fits the tile as well.
std::vector<uint8_t> bandSeams(Plan &p, const HalftoneRows &rows, int y0, int y1, const std::vector<int> &tiles,
                               const std::vector<int> &above)
{
    std::vector<uint8_t> seams(tiles.size(), 0);
    for (size_t j = 0; j < tiles.size(); ++j) {
        int x0 = static_cast<int>(j) * REGION_TILE, x1 = std::min(rows.width, x0 + REGION_TILE);
        std::vector<uint8_t> tile;
        auto blends = [&](int neighbour) {
            if (neighbour == tiles[j])
                return true;
            if (tile.empty())
                tile = tileOf(rows, y0, y1, x0, x1);
            const Plan &q = planOf(p, neighbour);
            return tileFit(q.analysis, q.kind, tile.data(), x1 - x0, y1 - y0, y0, x0) == TileFit::fits;
        };
        if (j > 0 && blends(tiles[j - 1]))
            seams[j] |= SEAM_LEFT;
        if (blends(above[j]))
            seams[j] |= SEAM_UP;
        if (j > 0 && blends(above[j - 1]))
            seams[j] |= SEAM_UP_LEFT;
    }
    return seams;
}

// Success once the checksums of the models the bands used have matched:
// a model's is made while the first band restores with it, and no result
// leaves before it is known. A damaged file fails the page as it would
// have when it was read.
IoResult confirmedModels(const BandState &s)
{
    for (int k = 0; k < MODEL_SLOTS; ++k)
        if (s.prepared[k]) {
            std::string why = confirmModel(*s.model[k]);
            if (!why.empty())
                return failed(why, PageFault::model);
        }
    return {};
}

// Rows y0 .. y1 - 1 (a row of regions) restored into out: each tile by its
// plan, blended across the seams with its neighbours'. rows must hold the
// rows within RESTORE_HALO of the band.
IoResult restoreBand(const RestoreSettings &o, Plan &p, BandState &s, const ModelSource &models,
                     const HalftoneRows &rows, int y0, int y1, uint8_t *out)
{
    std::vector<int> tiles = bandTiles(o, p, rows, y0, y1);
    const std::vector<int> &up = s.above.empty() ? tiles : s.above;
    std::vector<int> used = tiles;
    used.insert(used.end(), up.begin(), up.end());
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    IoResult r;
    if (used.size() == 1) {
        r = restoreByPlan(o, planOf(p, used[0]), s, models, rows, y0, y1, out);
    } else {
        s.results.resize(used.size());
        std::vector<const uint8_t *> results;
        std::vector<uint8_t> seams = bandSeams(p, rows, y0, y1, tiles, up);
        for (size_t k = 0; k < used.size() && r.ok; ++k) {
            s.results[k].resize(static_cast<size_t>(y1 - y0) * rows.width);
            r = restoreByPlan(o, planOf(p, used[k]), s, models, rows, y0, y1, s.results[k].data());
            results.push_back(s.results[k].data());
        }
        if (r.ok)
            blendRegions(results, used, tiles, up, seams, rows.width, y1 - y0, out);
    }
    s.above = std::move(tiles);
    return r;
}

// The whole page (width x height samples in bits) restored band by band
// into out.
IoResult restoreBands(const RestoreSettings &o, Plan &p, const std::vector<uint8_t> &bits, int width, int height,
                      const ModelSource &models, std::vector<uint8_t> &out)
{
    out.assign(bits.size(), 0);
    HalftoneRows rows{bits.data(), width, height, height};
    BandState s;
    for (int y0 = 0; y0 < height; y0 += STREAM_BLOCK_ROWS) {
        int y1 = std::min(height, y0 + STREAM_BLOCK_ROWS);
        IoResult r = restoreBand(o, p, s, models, rows, y0, y1, out.data() + static_cast<size_t>(y0) * width);
        if (r.ok)
            r = confirmedModels(s);
        if (!r.ok)
            return r;
    }
    return {};
}

// The restoration of a page taller than the leading block, which ring
// holds (STREAM_RING_ROWS rows): the rest is read into the ring as the
// bands need it, and each band is written once restored. What is held is
// a number of rows, whatever the page's height.
IoResult streamBands(const RestoreSettings &o, Plan &p, const ModelSource &models, PageInput &in, PageOutput &out,
                     std::vector<uint8_t> &ring)
{
    int width = in.width, height = in.height;
    HalftoneRows rows{ring.data(), width, height, STREAM_RING_ROWS};
    std::vector<uint8_t> grey(static_cast<size_t>(STREAM_BLOCK_ROWS) * width);
    IoResult r = out.start(width, height);
    if (!r.ok)
        return r;
    BandState s;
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
        r = restoreBand(o, p, s, models, rows, y0, y1, grey.data());
        if (r.ok)
            r = confirmedModels(s);
        if (!r.ok)
            return r;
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
           : kind == KIND_LINE_ART       ? "text or line art"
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

std::string ensureModel(const RestoreSettings &o, int slot, LoadedModels &models)
{
    std::string why;
    std::lock_guard<std::mutex> hold(models.lock[slot]);
    if (!models.loaded[slot]) {
        why = loadModel(o, slot, &models.model[slot]);
        models.loaded[slot] = why.empty();
    }
    return why;
}

Plan planRun(const RestoreSettings &o, Analysis a)
{
    Plan p;
    p.kind = o.kind != 0 ? o.kind : a.kind;
    p.analysis = std::move(a);
    // Floyd-Steinberg keeps the model fitted to it alone; the kernels the
    // analysis finds wider take the one fitted across them.
    p.model = p.kind == KIND_ERROR_DIFFUSION && diffusedByWideKernel(p.analysis) ? WIDE_KERNEL_MODEL : p.kind;
    p.guard = guardFor(p.analysis);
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

IoResult analyseLeading(PageInput &in, std::vector<uint8_t> &leading, Analysis *analysis, int threads)
{
    int rows = std::min(in.height, LEADING_ROWS);
    IoResult r = in.take && in.take(rows, leading) ? IoResult{} : appendPageRows(in, 0, rows, leading);
    if (r.ok)
        *analysis = analyseHalftone(leading.data(), in.width, rows, threads);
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
    r = analyseLeading(in, bits, &a, threadsFor(o, static_cast<size_t>(width) * std::min(height, LEADING_ROWS)));
    if (!r.ok)
        return r;
    int held = std::min(height, LEADING_ROWS);
    Plan p = planRun(o, std::move(a));
    r = memoryRefusal(in, pageBytes(o, p.kind, width, height));
    if (!r.ok)
        return r;
    if (streams(o, p.kind, height)) {
        bits.resize(static_cast<size_t>(width) * STREAM_RING_ROWS);
        r = streamBands(o, p, models, in, out, bits);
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
    r = banded(o, p.kind) ? restoreBands(o, p, bits, width, height, models, grey)
                          : restoreClassicWhole(o, p, bits, width, height, grey);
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

std::string describeMethod(const Plan &p, bool classic)
{
    char line[256];
    if (p.kind == KIND_LINE_ART)
        return "dehalftone: method: none: not a halftone (text, line art or a plain threshold), its pixels kept "
               "as they are\n";
    if (p.kind == KIND_SCREEN_ESTIMATED) {
        double standIn = std::min(p.analysis.sigmaTenths, 10 * BOUNDS_STAND_IN_RADIUS / 3) / 10.0;
        if (p.analysis.thresholdSpread < DISPERSED_SPREAD) {
            snprintf(line, sizeof line,
                     "dehalftone: method: the bounds the estimated thresholds set (a Gaussian blur, sigma %.1f, "
                     "where they contradict each other), then the consistency projection\n",
                     standIn);
            return line + describeHeldTiles(p.analysis, p.screen);
        }
            snprintf(line, sizeof line,
                     "dehalftone: method: the bounds the estimated thresholds set (a Gaussian blur, sigma %.1f, "
                     "where they contradict each other) in detailed tiles, a Gaussian blur, sigma %.1f, in smooth "
                     "ones (the screen is dispersed), then the consistency projection\n",
                     standIn, smoothTenthsOf(p.analysis) / 10.0);
        return line;
    }
    if (!learnedKind(p.kind)) {
        snprintf(line, sizeof line, "dehalftone: method: Gaussian blur, sigma %.1f\n", p.analysis.sigmaTenths / 10.0);
        return line;
    }
    if (classic)
        return "dehalftone: method: classic\n";
    std::string s = p.model == WIDE_KERNEL_MODEL
                        ? "dehalftone: method: learned (the model of the wider error-diffusion kernels)\n"
                        : "dehalftone: method: learned\n";
    if (p.kind == KIND_ERROR_DIFFUSION)
        s += describeGuard(p.guard);
    return s;
}

std::string describeRegions(const Plan &page)
{
    if (page.regions.empty())
        return "";
    int64_t tiles = page.tiles;
    for (const Plan &r : page.regions)
        tiles += r.tiles;
    char line[256];
    snprintf(line, sizeof line,
             "dehalftone: kinds by region: %lld of %lld tiles of %d x %d are of the page's kind; %zu other kind%s found\n",
             static_cast<long long>(page.tiles), static_cast<long long>(tiles), REGION_TILE, REGION_TILE,
             page.regions.size(), page.regions.size() == 1 ? "" : "s");
    std::string s = line;
    const std::string prefix = "dehalftone: ";
    for (size_t k = 0; k < page.regions.size(); ++k) {
        const Plan &r = page.regions[k];
        snprintf(line, sizeof line, "dehalftone: region %zu: %lld tiles, the first at row %d, column %d\n", k + 1,
                 static_cast<long long>(r.tiles), r.firstY, r.firstX);
        s += line;
        // The region's own lines, each named by it.
        std::string about = describeAnalysis(r.analysis, r.kind, false) + describeMethod(r, false);
        std::string named = "dehalftone: region " + std::to_string(k + 1) + ": ";
        for (size_t at = 0; at < about.size();) {
            size_t end = about.find('\n', at);
            end = end == std::string::npos ? about.size() : end + 1;
            s += named + about.substr(at + prefix.size(), end - at - prefix.size());
            at = end;
        }
    }
    return s;
}
