// dehalftone's learned restoration on a 4096x4096 page of each kind, on
// one thread and on several, the detection alone, the whole analysis of a
// small page, and stage 2 by rows and grouped by class in each form.
// Items are pixels, so the rate column reads as pixels per second.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "cascade.h"
#include "fast/cpu_targets.h"
#include "detect.h"
#include "model.h"
#include "screens.h"
#include "synthetic_halftone.h"

namespace {

constexpr int side = 4096;

struct Kind {
    const char *model;
    int screen;
};
const Kind kinds[] = {{"error-diffusion.dhm", -1}, {"dispersed.dhm", SCREEN_BAYER}, {"clustered.dhm", SCREEN_CLUSTER}};

// The shared page for error diffusion; the two screens laid over the same
// page's grey (error diffusion keeps the local mean, so a wide blur of it
// would do; the ramp below is simpler and as smooth).
std::vector<uint8_t> page(int k)
{
    std::vector<uint8_t> h(static_cast<size_t>(side) * side);
    if (k == 0) {
        std::vector<unsigned char> ed = makeHalftone(side, side, HalftoneKind::errorDiffusion);
        for (size_t i = 0; i < h.size(); ++i)
            h[i] = ed[i] != 0;
        return h;
    }
    const ScreenMatrix &m = screenMatrix(kinds[k].screen);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            int grey = ((x ^ y) & 256) ? (x + y) * 255 / (2 * side) : 255 - (x * 255 / side);
            h[static_cast<size_t>(y) * side + x] = grey >= screenThreshold(m[y & 7][x & 7]);
        }
    return h;
}

const std::vector<uint8_t> &halftone(int k)
{
    static std::vector<uint8_t> pages[3];
    if (pages[k].empty())
        pages[k] = page(k);
    return pages[k];
}

const Model &model(int k)
{
    static Model models[3];
    if (models[k].kind == 0) {
        std::string why = readModelFile(std::string(DEHALFTONE_MODELS_DIR) + "/" + kinds[k].model, &models[k]);
        if (!why.empty())
            throw std::runtime_error(why);
    }
    return models[k];
}

void BM_Learned(benchmark::State &state)
{
    int k = static_cast<int>(state.range(0));
    int threads = static_cast<int>(state.range(1));
    const std::vector<uint8_t> &h = halftone(k);
    Cascade c = prepareCascade(model(k));
    std::vector<uint8_t> out(h.size());
    for (auto _ : state) {
        restoreLearned(c, ScreenPlacement{kinds[k].screen, 0, 0}, h.data(), side, side, threads, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(h.size()));
    state.SetLabel(std::string(kinds[k].model) + ", " + std::to_string(threads) + " thread(s)");
}

void learnedArgs(benchmark::internal::Benchmark *b)
{
    int most = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int k = 0; k < 3; ++k)
        for (int t : {1, 2, 4, most})
            if (t <= most)
                b->Args({k, t});
}
BENCHMARK(BM_Learned)->Apply(learnedArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// One band of the restoration on one thread, and its first two stages
// alone, in the middle of each kind's page: stage 1 over the band's rows
// and the three either side that the classes read, the classes of the
// band, and the whole band (stage 2 and the tiles' copies are the rest).
// A band is a few milliseconds, so the least of many repetitions stands
// up to a busy machine better than a whole page does.
void BM_BandStage(benchmark::State &state)
{
    int stage = static_cast<int>(state.range(0));
    int k = static_cast<int>(state.range(1));
    const std::vector<uint8_t> &h = halftone(k);
    const Model &m = model(k);
    Cascade c = prepareCascade(m);
    ScreenPlacement placement{kinds[k].screen, 0, 0};
    const int y0 = side / 2, y1 = y0 + RESTORE_BAND_ROWS, e0 = y0 - 3, e1 = y1 + 3;
    std::vector<int32_t> e(static_cast<size_t>(e1 - e0) * side);
    stage1Rows(m, placement, h.data(), side, side, e0, e1, e.data());
    std::vector<uint16_t> classes(static_cast<size_t>(RESTORE_BAND_ROWS) * side);
    std::vector<uint8_t> out(static_cast<size_t>(RESTORE_BAND_ROWS) * side);
    for (auto _ : state) {
        if (stage == 0)
            stage1Rows(m, placement, h.data(), side, side, e0, e1, e.data());
        else if (stage == 1)
            classRows(m, e.data(), e0, side, side, y0, y1, classes.data());
        else
            restoreLearnedRows(c, placement, HalftoneRows{h.data(), side, side, side}, y0, y1, 1, out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * RESTORE_BAND_ROWS * side);
    const char *stages[] = {"stage 1", "classes", "whole band"};
    state.SetLabel(std::string(kinds[k].model) + ", " + stages[stage]);
}
BENCHMARK(BM_BandStage)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);

void BM_Detect(benchmark::State &state)
{
    const std::vector<uint8_t> &h = halftone(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(detectHalftone(h.data(), side, side));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_Detect)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The analysis of a 256 x 256 page, the centre of each kind's page: what
// a small file pays before its restoration.
void BM_AnalyseSmall(benchmark::State &state)
{
    constexpr int small = 256;
    const std::vector<uint8_t> &h = halftone(static_cast<int>(state.range(0)));
    std::vector<uint8_t> crop(static_cast<size_t>(small) * small);
    for (int y = 0; y < small; ++y) {
        auto row = h.begin() + static_cast<ptrdiff_t>(y + (side - small) / 2) * side + (side - small) / 2;
        std::copy(row, row + small, crop.begin() + static_cast<ptrdiff_t>(y) * small);
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(analyseHalftone(crop.data(), small, small));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(crop.size()));
}
BENCHMARK(BM_AnalyseSmall)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Forces the kernels to the form the argument indexes in
// runnableSimdTargets(); false, the run skipped, when the CPU runs fewer.
bool useFormOf(benchmark::State &state)
{
    std::vector<int64_t> targets = runnableSimdTargets();
    if (state.range(0) >= static_cast<int64_t>(targets.size())) {
        state.SkipWithError("this CPU runs fewer forms");
        return false;
    }
    useSimdTarget(targets[static_cast<size_t>(state.range(0))]);
    return true;
}

// One row of stage 2 in each form the CPU runs: the argument indexes
// runnableSimdTargets(), best first, the plain form last.
void BM_Stage2Row(benchmark::State &state)
{
    if (!useFormOf(state))
        return;
    Cascade c = prepareCascade(model(0));
    std::vector<float> hrow(side + HALFTONE_PAD_LEFT + HALFTONE_PAD_RIGHT, 1.0f);
    std::vector<float> erow(side + ESTIMATE_PAD_LEFT + ESTIMATE_PAD_RIGHT, 100.0f);
    const float *hr[11], *er[5];
    for (const float *&p : hr)
        p = hrow.data();
    for (const float *&p : er)
        p = erow.data();
    std::vector<uint16_t> classes(side);
    for (int x = 0; x < side; ++x)
        classes[x] = static_cast<uint16_t>((x * 97) % CLASS_COUNT);
    std::vector<float> out(side);
    Stage2RowFn fn = bestStage2Row();
    for (auto _ : state) {
        fn(stage2Weights(c, fn), side, hr, er, classes.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * side);
    state.SetLabel(rowKernelTarget());
    useSimdTarget(0);
}
BENCHMARK(BM_Stage2Row)->DenseRange(0, 5);

// A tile of stage 2 grouped by class, as the restoration takes it, in each
// form the CPU runs (the argument as for BM_Stage2Row); the classes vary
// from pixel to pixel as in BM_Stage2Row.
void BM_Stage2Group(benchmark::State &state)
{
    if (!useFormOf(state))
        return;
    Cascade c = prepareCascade(model(0));
    constexpr int rows = RESTORE_BAND_ROWS;
    std::vector<uint32_t> hf(static_cast<size_t>(rows + 10) * STAGE2_STRIDE, HALFTONE_SET);
    std::vector<float> ef(static_cast<size_t>(rows + 4) * STAGE2_STRIDE, 100.0f);
    std::vector<std::vector<uint32_t>> byClass(CLASS_COUNT);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < STAGE2_TILE; ++x)
            byClass[((y * STAGE2_TILE + x) * 97) % CLASS_COUNT].push_back(
                static_cast<uint32_t>(y * STAGE2_STRIDE + x));
    std::vector<float> out(static_cast<size_t>(rows) * STAGE2_STRIDE);
    Stage2GroupFn fn = bestStage2Group();
    const float *weights = stage2Weights(c, fn);
    for (auto _ : state) {
        for (int k = 0; k < CLASS_COUNT; ++k)
            fn(weights, k, hf.data(), ef.data(), byClass[k].data(), static_cast<int>(byClass[k].size()), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * rows * STAGE2_TILE);
    state.SetLabel(rowKernelTarget());
    useSimdTarget(0);
}
BENCHMARK(BM_Stage2Group)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
