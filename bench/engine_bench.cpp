// The inverse halftoning engine on the shared synthetic page (Floyd-Steinberg
// for type 1, 8x8 Bayer for type 2, 8x8 clustered dots for type 3) at
// 2048x2048 and 4096x4096, on one thread and on all the process may use:
//   - Whole: the descreen program itself on a PGM of the page (files in and
//     out), its output checked against the plane-based pipeline first;
//   - Engine / EnginePlain: inverseHalftone's streamed pipeline and the
//     plane-based yardstick, with the peak memory of one call;
//   - Stage / StagePlain: each stage alone over a whole page, the fast row
//     kernels (rows split over the threads) against the plain filter.
// Every fast figure is preceded by a byte-for-byte check against the plain
// form; a mismatch stops that benchmark with an error instead of a time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fast/stream_kernels.h"
#include "inverse_halftone.h"
#include "inverse_halftone_internal.h"
#include "matrix_utils.h"
#include "parallel.h"
#include "streamed_pipeline.h"
#include "program_runs.h"
#include "synthetic_halftone.h"


namespace {

using Bytes = std::vector<unsigned char>;

const Bytes &page(int type, int side)
{
    static std::map<std::pair<int, int>, Bytes> made;
    auto key = std::make_pair(type, side);
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    HalftoneKind kind = type == ERROR_DIFFUSION    ? HalftoneKind::errorDiffusion
                        : type == DISPERSED_DITHER ? HalftoneKind::dispersedDither
                                                   : HalftoneKind::clusteredDither;
    return made[key] = makeHalftone(side, side, kind);
}

// The recommended setting: threshold 1, gain 6.
constexpr int benchThreshold = 1;
constexpr int benchGain = 6;

const Bytes &plainOutput(int type, int side)
{
    static std::map<std::pair<int, int>, Bytes> made;
    auto key = std::make_pair(type, side);
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    const Bytes &in = page(type, side);
    Bytes out(in.size());
    inverseHalftonePlain(in.data(), out.data(), side, side, benchGain, benchThreshold, 0, type);
    return made[key] = out;
}

int threadsOf(const benchmark::State &state)
{
    return benchmarkThreads(state.range(2) == 1);
}

// A "Vm..." figure of /proc/self/status in KiB, or -1.
long statusKiB(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            kib = std::strtol(line + length + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

// Peak resident growth of one call beyond what is resident when prepare
// returns (the input, and the output written in full), in MiB. Measured in
// a child process whose peak is reset first (clear_refs 5), so that what
// the benchmark held before does not hide it; -1 when that cannot be done.
template <typename Prepare, typename Call>
double peakMiB(const Prepare &prepare, const Call &call)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1.0;
    pid_t pid = fork();
    if (pid == 0) {
        prepare();
        FILE *clear = std::fopen("/proc/self/clear_refs", "w");
        bool reset = clear != nullptr && std::fputs("5", clear) >= 0;
        if (clear != nullptr && std::fclose(clear) != 0)
            reset = false;
        const long before = statusKiB("VmRSS");
        call();
        const long peak = statusKiB("VmHWM");
        double mib = reset && before >= 0 && peak >= 0 ? (peak - before) / 1024.0 : -1.0;
        _exit(write(fds[1], &mib, sizeof mib) == sizeof mib ? 0 : 1);
    }
    close(fds[1]);
    double mib = -1.0;
    if (read(fds[0], &mib, sizeof mib) != sizeof mib)
        mib = -1.0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return mib;
}

void runStream(const Bytes &in, Bytes &out, int side, int type, int threads)
{
    StreamJob job{in.data(), out.data(), side, side, benchGain, benchThreshold, type};
    streamInverseHalftone(job, streamBandCount(side, threads), threads);
}

void Engine(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const int threads = threadsOf(state);
    const Bytes &in = page(type, side);
    Bytes out(in.size());
    runStream(in, out, side, type, threads);
    if (out != plainOutput(type, side)) {
        state.SkipWithError("streamed output differs from the plain pipeline");
        return;
    }
    for (auto _ : state) {
        runStream(in, out, side, type, threads);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, side);
    state.counters["threads"] = threads;
    Bytes o;
    state.counters["peak_MiB"] = peakMiB([&] { o.assign(in.size(), 1); },
                                         [&] { runStream(in, o, side, type, threads); });
    state.SetLabel(streamKernelTarget());
}

// The streamed chain on one thread with strips of the given width: how the
// width that keeps a stage's rows in a cache level pays against the
// columns each strip recomputes at its sides.
void EngineStrip(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    const int strip = static_cast<int>(state.range(1));
    const int side = 4096;
    const Bytes &in = page(type, side);
    Bytes out(in.size());
    StreamJob job{in.data(), out.data(), side, side, benchGain, benchThreshold, type};
    streamInverseHalftone(job, 1, 1, strip);
    if (out != plainOutput(type, side)) {
        state.SkipWithError("streamed output differs from the plain pipeline");
        return;
    }
    for (auto _ : state) {
        streamInverseHalftone(job, 1, 1, strip);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, side);
    state.SetLabel(streamKernelTarget());
}

void EnginePlain(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const Bytes &in = page(type, side);
    Bytes out(in.size());
    for (auto _ : state) {
        inverseHalftonePlain(in.data(), out.data(), side, side, benchGain, benchThreshold, 0, type);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, side);
    Bytes o;
    state.counters["peak_MiB"] = peakMiB([&] { o.assign(in.size(), 1); }, [&] {
        inverseHalftonePlain(in.data(), o.data(), side, side, benchGain, benchThreshold, 0, type);
    });
}

// The descreen program on a PGM of the page, as a user runs it; its files
// go to $TMPDIR (default /tmp).
void Whole(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    const int side = static_cast<int>(state.range(1));
    const int threads = threadsOf(state);
    std::string in = writePagePgm(page(type, side), side, "engine_bench_type" + std::to_string(type));
    std::string out = in + ".out.pgm";
    const Bytes &expected = plainOutput(type, side);
    std::string want = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" +
                       std::string(expected.begin(), expected.end());
    timeProgramRun(state,
                   {DESCREEN_BIN, in, out, std::to_string(benchThreshold), std::to_string(benchGain),
                    std::to_string(type)},
                   threads, in, out, want, side);
}

// Rows of a page with ROW_MARGIN samples either side, as the stream holds
// them; a stage runs its row kernel over every row.
template <typename T>
struct Plane {
    int rows = 0;
    int columns = 0;
    int count = 0;
    int stride = 0;
    std::vector<T> data;
    Plane(int m, int n)
        : rows(m), columns(n), count((n + ROW_ALIGNMENT - 1) / ROW_ALIGNMENT * ROW_ALIGNMENT),
          stride(count + 2 * ROW_MARGIN), data(static_cast<size_t>(m) * stride, T{})
    {
    }
    T *row(int i) { return data.data() + static_cast<size_t>(i) * stride + ROW_MARGIN; }
    const T *row(int i) const { return data.data() + static_cast<size_t>(i) * stride + ROW_MARGIN; }
    void reflect(int radius)
    {
        for (int i = 0; i < rows; i++)
            for (int d = 1; d <= radius; d++) {
                row(i)[-d] = row(i)[d];
                row(i)[columns - 1 + d] = row(i)[columns - 1 - d];
            }
    }
};

int reflectIndex(int r, int m)
{
    return r < 0 ? -r : r > m - 1 ? 2 * (m - 1) - r : r;
}

template <typename T>
Plane<T> planeOf(float **x, int m, int n, int radius)
{
    Plane<T> p(m, n);
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++)
            p.row(i)[j] = static_cast<T>(x[i][j]);
    p.reflect(radius);
    return p;
}

template <typename T>
bool samePlane(const Plane<T> &p, float **x)
{
    for (int i = 0; i < p.rows; i++)
        for (int j = 0; j < p.columns; j++)
            if (static_cast<float>(p.row(i)[j]) != x[i][j])
                return false;
    return true;
}

// Rows [0, m) split over the threads, as the stream's bands split them.
template <typename RowTask>
void overRows(int m, int threads, const RowTask &task)
{
    runBands(threads, threads, [&](int band) {
        int first = static_cast<int>(static_cast<long long>(m) * band / threads);
        int end = static_cast<int>(static_cast<long long>(m) * (band + 1) / threads);
        for (int i = first; i < end; i++)
            task(i);
    });
}

enum StageKind { BINARY_9X9, MEDIAN_3X3, MEDIAN_5X5, GREY_7X7, GREY_9X9, EDGE_TAIL };

// The plain inputs and outputs of every stage of the type 2 chain (the
// type 1 chain for the 3x3 median and the 7x7 filter), made once per size.
struct StagePlanes {
    int side;
    float **input, **y0, **y1, **y2, **z, **hie;
    Bytes out;
};

StagePlanes &stagePlanes(int side, bool diffused)
{
    static std::map<std::pair<int, bool>, StagePlanes> made;
    auto key = std::make_pair(side, diffused);
    auto found = made.find(key);
    if (found != made.end())
        return found->second;
    StagePlanes &s = made[key];
    s.side = side;
    const Bytes &in = page(diffused ? ERROR_DIFFUSION : DISPERSED_DITHER, side);
    float ***planes[] = {&s.input, &s.y0, &s.y1, &s.y2, &s.z, &s.hie};
    for (float ***p : planes)
        *p = allocateFloatMatrix(side, side);
    for (int i = 0; i < side; i++)
        for (int j = 0; j < side; j++)
            s.input[i][j] = in[static_cast<size_t>(i) * side + j];
    separable9x9FIRBinaryImage(side, side, s.input, s.y0, diffused ? h1 : hd, LOW_PASS_NORM);
    if (diffused)
        median3x3GreyImage(side, side, s.y0, s.y1);
    else
        median5x5GreyImage(side, side, s.y0, s.y1);
    if (diffused) {
        separable7x7FIRGreyImage(side, side, s.y1, s.y2, h2, LOW_PASS_NORM);
        separable7x7FIRGreyImage(side, side, s.y2, s.z, h3, LOW_PASS_NORM);
    } else {
        separable9x9FIRGreyImage(side, side, s.y1, s.y2, hD2, LOW_PASS_NORM);
        separable9x9FIRGreyImage(side, side, s.y2, s.z, hD3, LOW_PASS_NORM);
    }
    // The tail overwrites z; keep the filtered z for the fast tail.
    float **zCopy = allocateFloatMatrix(side, side);
    std::memcpy(zCopy[0], s.z[0], sizeof(float) * side * side);
    extractEdgeDetail(side, side, s.y2, zCopy, benchThreshold, s.hie);
    s.out.resize(static_cast<size_t>(side) * side);
    addGainedDetail(side, side, benchGain, s.hie, s.y1, s.out.data());
    freeFloatMatrix(zCopy);
    return s;
}

// A fast stage made ready to run over the page: its input planes, taken
// from the plain chain, and its output planes.
struct FastStage {
    StageKind kind;
    int side;
    int threads;
    int radius = 0;
    float taps[9] = {};
    Plane<unsigned char> bytesIn{1, 1}, bytesOut{1, 1}, edge{1, 1}, zero{1, 1};
    Plane<float> floatIn{1, 1}, ws{1, 1}, floatOut{1, 1}, z{1, 1};
    std::vector<Plane<unsigned char>> scratch;  // counts and output row, per band
    Bytes out;
};

void prepareStage(FastStage &f, StageKind kind, int side, int threads)
{
    const bool diffused = kind == MEDIAN_3X3 || kind == GREY_7X7;
    StagePlanes &s = stagePlanes(side, diffused);
    const int m = side;
    f.kind = kind;
    f.side = side;
    f.threads = threads;
    switch (kind) {
    case BINARY_9X9:
        f.bytesIn = planeOf<unsigned char>(s.input, m, m, 4);
        f.ws = Plane<float>(m, m);
        f.bytesOut = Plane<unsigned char>(m, m);
        for (int k = 0; k < 9; k++)
            f.taps[k] = static_cast<float>(hd[k]);
        break;
    case MEDIAN_3X3:
    case MEDIAN_5X5:
        f.radius = kind == MEDIAN_3X3 ? 1 : 2;
        f.bytesIn = planeOf<unsigned char>(s.y0, m, m, f.radius);
        f.bytesOut = Plane<unsigned char>(m, m);
        break;
    case GREY_7X7:
    case GREY_9X9: {
        f.radius = kind == GREY_7X7 ? 3 : 4;
        const int *table = kind == GREY_7X7 ? h2 : hD2;
        f.floatIn = planeOf<float>(s.y1, m, m, f.radius);
        f.ws = Plane<float>(m, m);
        f.floatOut = Plane<float>(m, m);
        for (int k = 0; k <= f.radius; k++)
            f.taps[k] = static_cast<float>(table[k]);
        break;
    }
    case EDGE_TAIL:
        f.floatIn = planeOf<float>(s.y2, m, m, 0);
        f.z = planeOf<float>(s.z, m, m, 0);
        f.bytesIn = planeOf<unsigned char>(s.y1, m, m, 0);
        f.edge = Plane<unsigned char>(m, m);
        f.zero = Plane<unsigned char>(1, m);
        for (int t = 0; t < threads; t++)
            f.scratch.emplace_back(2, m);
        f.out.resize(static_cast<size_t>(m) * m);
        break;
    }
}

void runStage(FastStage &f)
{
    const int m = f.side;
    switch (f.kind) {
    case BINARY_9X9:
        overRows(m, f.threads, [&](int i) { presenceRowFast(f.bytesIn.row(i), f.ws.count, f.taps, f.ws.row(i)); });
        overRows(m, f.threads, [&](int i) {
            const float *window[9];
            for (int k = 0; k < 9; k++)
                window[k] = f.ws.row(reflectIndex(i - 4 + k, m));
            foldedColumnBytesFast(4, window, f.ws.count, f.taps, LOW_PASS_NORM, f.bytesOut.row(i));
        });
        break;
    case MEDIAN_3X3:
    case MEDIAN_5X5:
        overRows(m, f.threads, [&](int i) {
            const unsigned char *window[5];
            for (int k = 0; k <= 2 * f.radius; k++)
                window[k] = f.bytesIn.row(reflectIndex(i - f.radius + k, m));
            medianBytesFast(f.radius, window, f.bytesIn.count, f.bytesOut.row(i));
        });
        break;
    case GREY_7X7:
    case GREY_9X9:
        overRows(m, f.threads,
                 [&](int i) { foldedRowFast(f.radius, f.floatIn.row(i), f.ws.count, f.taps, f.ws.row(i)); });
        overRows(m, f.threads, [&](int i) {
            const float *window[9];
            for (int k = 0; k <= 2 * f.radius; k++)
                window[k] = f.ws.row(reflectIndex(i - f.radius + k, m));
            foldedColumnFast(f.radius, window, f.ws.count, f.taps, LOW_PASS_NORM, f.floatOut.row(i));
        });
        break;
    case EDGE_TAIL:
        overRows(m, f.threads, [&](int i) {
            edgeIndicatorFast(f.floatIn.row(i), f.z.row(i), f.edge.count, benchThreshold, f.edge.row(i));
            std::memset(f.edge.row(i) + m, 0, static_cast<size_t>(f.edge.count - m));
        });
        runBands(f.threads, f.threads, [&](int band) {
            int first = static_cast<int>(static_cast<long long>(m) * band / f.threads);
            int end = static_cast<int>(static_cast<long long>(m) * (band + 1) / f.threads);
            Plane<unsigned char> &buffers = f.scratch[static_cast<size_t>(band)];
            for (int i = first; i < end; i++) {
                const unsigned char *rows[5];
                for (int k = 0; k < 5; k++) {
                    int r = i - 2 + k;
                    rows[k] = r < 0 || r >= m ? f.zero.row(0) : f.edge.row(r);
                }
                gainedOutputFast(rows, f.floatIn.row(i), f.z.row(i), f.bytesIn.row(i), f.edge.count,
                                 benchGain, buffers.row(0), buffers.row(1));
                std::memcpy(f.out.data() + static_cast<size_t>(i) * m, buffers.row(1), static_cast<size_t>(m));
            }
        });
        break;
    }
}

bool stageMatches(const FastStage &f)
{
    const bool diffused = f.kind == MEDIAN_3X3 || f.kind == GREY_7X7;
    StagePlanes &s = stagePlanes(f.side, diffused);
    switch (f.kind) {
    case BINARY_9X9:
        return samePlane(f.bytesOut, s.y0);
    case MEDIAN_3X3:
    case MEDIAN_5X5:
        return samePlane(f.bytesOut, s.y1);
    case GREY_7X7:
    case GREY_9X9:
        return samePlane(f.floatOut, s.y2);
    case EDGE_TAIL:
        return f.out == s.out;
    }
    return false;
}

// Stage arguments: the side, then 1 for one thread or 0 for all.
int stageThreads(const benchmark::State &state)
{
    return state.range(1) == 1 ? 1 : workerThreadCount();
}

void Stage(benchmark::State &state, StageKind kind)
{
    FastStage f;
    prepareStage(f, kind, static_cast<int>(state.range(0)), stageThreads(state));
    runStage(f);
    if (!stageMatches(f)) {
        state.SkipWithError("fast stage differs from the plain filter");
        return;
    }
    for (auto _ : state) {
        runStage(f);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, f.side);
    state.counters["threads"] = f.threads;
    state.SetLabel(streamKernelTarget());
}

void StagePlain(benchmark::State &state, StageKind kind)
{
    const int side = static_cast<int>(state.range(0));
    const bool diffused = kind == MEDIAN_3X3 || kind == GREY_7X7;
    StagePlanes &s = stagePlanes(side, diffused);
    float **dest = allocateFloatMatrix(side, side);
    float **zCopy = allocateFloatMatrix(side, side);
    Bytes out(static_cast<size_t>(side) * side);
    for (auto _ : state) {
        switch (kind) {
        case BINARY_9X9:
            separable9x9FIRBinaryImage(side, side, s.input, dest, hd, LOW_PASS_NORM);
            break;
        case MEDIAN_3X3:
            median3x3GreyImagePlain(side, side, s.y0, dest);
            break;
        case MEDIAN_5X5:
            median5x5GreyImagePlain(side, side, s.y0, dest);
            break;
        case GREY_7X7:
            separable7x7FIRGreyImage(side, side, s.y1, dest, h2, LOW_PASS_NORM);
            break;
        case GREY_9X9:
            separable9x9FIRGreyImage(side, side, s.y1, dest, hD2, LOW_PASS_NORM);
            break;
        case EDGE_TAIL:
            std::memcpy(zCopy[0], s.z[0], sizeof(float) * side * side);
            extractEdgeDetail(side, side, s.y2, zCopy, benchThreshold, dest);
            addGainedDetail(side, side, benchGain, dest, s.y1, out.data());
            break;
        }
        benchmark::ClobberMemory();
    }
    freeFloatMatrix(dest);
    freeFloatMatrix(zCopy);
    setPixelRate(state, side);
}

void chainArgs(benchmark::internal::Benchmark *b, bool withThreads)
{
    b->ArgNames({"type", "side", "threads"});
    for (int side : {2048, 4096})
        for (int type : {ERROR_DIFFUSION, DISPERSED_DITHER, CLUSTERED_DITHER})
            for (int all : {1, 0}) {
                if (!withThreads && all == 0)
                    continue;
                b->Args({type, side, all});  // threads 0 stands for all
            }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void stageArgs(benchmark::internal::Benchmark *b, bool withThreads)
{
    b->ArgNames({"side", "threads"});
    for (int side : {2048, 4096})
        for (int all : {1, 0}) {
            if (!withThreads && all == 0)
                continue;
            b->Args({side, all});
        }
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void fastStageArgs(benchmark::internal::Benchmark *b)
{
    stageArgs(b, true);
}

void plainStageArgs(benchmark::internal::Benchmark *b)
{
    stageArgs(b, false);
}

// One call of runBands with a band for each thread the process may use,
// each band busy for the given microseconds: what a call costs beyond its
// work (its helpers found, woken and waited for), as a dehalftone run
// makes several calls a band of rows.
void RunBandsCall(benchmark::State &state)
{
    const int threads = workerThreadCount();
    const auto busy = std::chrono::microseconds(state.range(0));
    for (auto _ : state)
        runBands(threads, threads, [&](int) {
            auto until = std::chrono::steady_clock::now() + busy;
            while (std::chrono::steady_clock::now() < until) {
            }
        });
    state.counters["threads"] = threads;
}

BENCHMARK(RunBandsCall)->ArgName("busy_us")->Arg(0)->Arg(20)->Arg(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Whole)->Apply([](benchmark::internal::Benchmark *b) { chainArgs(b, true); });
BENCHMARK(Engine)->Apply([](benchmark::internal::Benchmark *b) { chainArgs(b, true); });
BENCHMARK(EngineStrip)->Apply([](benchmark::internal::Benchmark *b) {
    b->ArgNames({"type", "strip"});
    for (int type : {ERROR_DIFFUSION, DISPERSED_DITHER, CLUSTERED_DITHER})
        for (int strip : {256, 512, 1024, 2048, 4096})
            b->Args({type, strip});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
});
BENCHMARK(EnginePlain)->Apply([](benchmark::internal::Benchmark *b) { chainArgs(b, false); });
BENCHMARK_CAPTURE(Stage, binary9x9, BINARY_9X9)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(Stage, median3x3, MEDIAN_3X3)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(Stage, median5x5, MEDIAN_5X5)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(Stage, grey7x7, GREY_7X7)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(Stage, grey9x9, GREY_9X9)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(Stage, edgeTail, EDGE_TAIL)->Apply(fastStageArgs);
BENCHMARK_CAPTURE(StagePlain, binary9x9, BINARY_9X9)->Apply(plainStageArgs);
BENCHMARK_CAPTURE(StagePlain, median3x3, MEDIAN_3X3)->Apply(plainStageArgs);
BENCHMARK_CAPTURE(StagePlain, median5x5, MEDIAN_5X5)->Apply(plainStageArgs);
BENCHMARK_CAPTURE(StagePlain, grey7x7, GREY_7X7)->Apply(plainStageArgs);
BENCHMARK_CAPTURE(StagePlain, grey9x9, GREY_9X9)->Apply(plainStageArgs);
BENCHMARK_CAPTURE(StagePlain, edgeTail, EDGE_TAIL)->Apply(plainStageArgs);

} // namespace

BENCHMARK_MAIN();
