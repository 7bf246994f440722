// dehalftone's learned restoration on a 4096x4096 page of each kind, on
// one thread and on several, the detection alone, and the two forms of
// stage 2. Items are pixels, so the rate column reads as pixels per second.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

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

void BM_Detect(benchmark::State &state)
{
    const std::vector<uint8_t> &h = halftone(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(detectHalftone(h.data(), side, side));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(h.size()));
}
BENCHMARK(BM_Detect)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One row of stage 2 in each form the CPU runs: the argument indexes
// runnableSimdTargets(), best first, the plain form last.
void BM_Stage2Row(benchmark::State &state)
{
    std::vector<int64_t> targets = runnableSimdTargets();
    if (state.range(0) >= static_cast<int64_t>(targets.size())) {
        state.SkipWithError("this CPU runs fewer forms");
        return;
    }
    useSimdTarget(targets[static_cast<size_t>(state.range(0))]);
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

}  // namespace

BENCHMARK_MAIN();
