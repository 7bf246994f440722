// The inverse halftoning engine on a 4096x4096 halftone of each type: the
// whole inverseHalftone call, each filter stage by itself, and the peak
// memory of one call, on the shared synthetic page: Floyd-Steinberg error
// diffusion for type 1, an 8x8 Bayer dither for type 2 and an 8x8
// clustered-dot dither for type 3.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"
#include "synthetic_halftone.h"

namespace {

constexpr int side = 4096;

const std::vector<unsigned char> &halftone(int type)
{
    static const std::vector<unsigned char> ed =
        makeHalftone(side, side, HalftoneKind::errorDiffusion);
    static const std::vector<unsigned char> dispersed =
        makeHalftone(side, side, HalftoneKind::dispersedDither);
    static const std::vector<unsigned char> clustered =
        makeHalftone(side, side, HalftoneKind::clusteredDither);
    return type == ERROR_DIFFUSION ? ed : type == DISPERSED_DITHER ? dispersed : clustered;
}

// Growth of the peak resident memory during one call, measured in a child
// process so that earlier allocations of the benchmark do not hide it.
double peakCallMiB(int type, int threshold)
{
    const std::vector<unsigned char> &in = halftone(type);
    int pipeFd[2];
    if (pipe(pipeFd) != 0)
        return -1.0;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<unsigned char> out(in.size(), 1);
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        inverseHalftone(in.data(), out.data(), side, side, 6, threshold, 0, type);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        double mib = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
        ssize_t written = write(pipeFd[1], &mib, sizeof mib);
        _exit(written == sizeof mib ? 0 : 1);
    }
    close(pipeFd[1]);
    double mib = -1.0;
    if (read(pipeFd[0], &mib, sizeof mib) != sizeof mib)
        mib = -1.0;
    close(pipeFd[0]);
    waitpid(pid, nullptr, 0);
    return mib;
}

void BM_InverseHalftone(benchmark::State &state)
{
    int type = static_cast<int>(state.range(0));
    int threshold = static_cast<int>(state.range(1));
    const std::vector<unsigned char> &in = halftone(type);
    std::vector<unsigned char> out(in.size());
    for (auto _ : state) {
        double r = inverseHalftone(in.data(), out.data(), side, side, 6, threshold, 0, type);
        benchmark::DoNotOptimize(r);
        benchmark::ClobberMemory();
    }
    state.counters["Mpixel/s"] = benchmark::Counter(static_cast<double>(in.size()) * 1e-6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_MiB"] = peakCallMiB(type, threshold);
}
BENCHMARK(BM_InverseHalftone)
    ->ArgNames({"type", "threshold"})
    ->Args({ERROR_DIFFUSION, 10})
    ->Args({DISPERSED_DITHER, 10})
    ->Args({CLUSTERED_DITHER, 10})
    ->Args({ERROR_DIFFUSION, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One stage on the float image of the halftone (or, for the grey stages,
// on the output of the binary low-pass, as in the pipeline).
enum Stage { BINARY_9X9, GREY_9X9, GREY_7X7, MEDIAN_3X3, MEDIAN_5X5, BINARY_MEDIAN };

void BM_Stage(benchmark::State &state, Stage stage)
{
    const std::vector<unsigned char> &in = halftone(DISPERSED_DITHER);
    float **source = allocateFloatMatrix(side, side);
    float **dest = allocateFloatMatrix(side, side);
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++)
            source[i][j] = in[static_cast<size_t>(i) * side + j];
    if (stage != BINARY_9X9 && stage != BINARY_MEDIAN) {
        separable9x9FIRBinaryImage(side, side, source, dest, hd, LOW_PASS_NORM);
        std::swap(source, dest);
    }
    for (auto _ : state) {
        switch (stage) {
        case BINARY_9X9:
            separable9x9FIRBinaryImage(side, side, source, dest, hd, LOW_PASS_NORM);
            break;
        case GREY_9X9:
            separable9x9FIRGreyImage(side, side, source, dest, hD2, LOW_PASS_NORM);
            break;
        case GREY_7X7:
            separable7x7FIRGreyImage(side, side, source, dest, h2, LOW_PASS_NORM);
            break;
        case MEDIAN_3X3:
            median3x3GreyImage(side, side, source, dest);
            break;
        case MEDIAN_5X5:
            median5x5GreyImage(side, side, source, dest);
            break;
        case BINARY_MEDIAN:
            freeFloatMatrix(median5x5BinaryImage(side, side, source));
            break;
        }
        benchmark::ClobberMemory();
    }
    freeFloatMatrix(source);
    freeFloatMatrix(dest);
}
BENCHMARK_CAPTURE(BM_Stage, binary9x9, BINARY_9X9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stage, grey9x9, GREY_9X9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stage, grey7x7, GREY_7X7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stage, median3x3, MEDIAN_3X3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stage, median5x5, MEDIAN_5X5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stage, binaryMedian, BINARY_MEDIAN)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
