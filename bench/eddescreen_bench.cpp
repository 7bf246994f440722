// eddescreen on the shared synthetic page (Floyd-Steinberg diffusion) at
// 2048x2048 and 4096x4096, on one thread and on all the process may use:
//   - Whole: the eddescreen program itself on a PGM of the page (files in
//     and out, as a user runs it);
//   - Filter/<instruction set>: the fast pixel filter alone over every row
//     of the page, rows split over the threads, for each instruction set
//     this CPU runs;
//   - FilterPlain: filter_pixel_plain over every row, one thread.
// Every fast figure is preceded by a byte-for-byte check against the plain
// filter's output; a mismatch stops that benchmark with an error instead
// of a time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"
#include "parallel.h"
#include "program_runs.h"
#include "synthetic_halftone.h"


namespace {

using Bytes = std::vector<unsigned char>;

constexpr int SIDES[] = {2048, 4096};

const Bytes &page(int side)
{
    static std::map<int, Bytes> made;
    auto found = made.find(side);
    if (found != made.end())
        return found->second;
    return made[side] = makeHalftone(side, side, HalftoneKind::errorDiffusion);
}

// The page with three mirrored rows and columns on every side: row r of
// the result is filtered from rows r to r + 6, as the stream holds them.
struct Mirrored {
    int side = 0;
    int xpadsize = 0;
    Bytes data;
    const pixel *rowsFrom(int r) const { return data.data() + static_cast<size_t>(r) * xpadsize; }
};

int reflect(int q, int n)
{
    return q < 0 ? -q : q > n - 1 ? 2 * (n - 1) - q : q;
}

const Mirrored &mirrored(int side)
{
    static std::map<int, Mirrored> made;
    auto found = made.find(side);
    if (found != made.end())
        return found->second;
    Mirrored &m = made[side];
    m.side = side;
    m.xpadsize = side + 6;
    m.data.resize(static_cast<size_t>(side + 6) * m.xpadsize);
    const Bytes &in = page(side);
    for (int k = 0; k < side + 6; k++)
        for (int p = 0; p < m.xpadsize; p++)
            m.data[static_cast<size_t>(k) * m.xpadsize + p] =
                in[static_cast<size_t>(reflect(k - 3, side)) * side + reflect(p - 3, side)];
    return m;
}

const Bytes &plainOutput(int side)
{
    static std::map<int, Bytes> made;
    auto found = made.find(side);
    if (found != made.end())
        return found->second;
    const Mirrored &m = mirrored(side);
    Bytes out(static_cast<size_t>(side) * side);
    for (int r = 0; r < side; r++)
        filter_row_plain(m.rowsFrom(r), m.xpadsize, side, out.data() + static_cast<size_t>(r) * side);
    return made[side] = out;
}

int threadsOf(const benchmark::State &state)
{
    return benchmarkThreads(state.range(1) == 1);
}

void filterPage(const Mirrored &m, Bytes &out, int threads)
{
    runBands(m.side, threads, [&](int r) {
        filter_row(m.rowsFrom(r), m.xpadsize, m.side, out.data() + static_cast<size_t>(r) * m.side);
    });
}

void Filter(benchmark::State &state, int64_t target)
{
    const int side = static_cast<int>(state.range(0));
    const int threads = threadsOf(state);
    use_filter_target(target);
    const Mirrored &m = mirrored(side);
    Bytes out(static_cast<size_t>(side) * side);
    filterPage(m, out, threads);
    if (out != plainOutput(side)) {
        state.SkipWithError("the fast filter's output differs from the plain one");
        return;
    }
    for (auto _ : state) {
        filterPage(m, out, threads);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, side);
    state.counters["threads"] = threads;
    use_filter_target(0);
}

void FilterPlain(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    const Mirrored &m = mirrored(side);
    Bytes out(static_cast<size_t>(side) * side);
    for (auto _ : state) {
        for (int r = 0; r < side; r++)
            filter_row_plain(m.rowsFrom(r), m.xpadsize, side, out.data() + static_cast<size_t>(r) * side);
        benchmark::ClobberMemory();
    }
    setPixelRate(state, side);
}

// The eddescreen program on a PGM of the page, as a user runs it.
void Whole(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    const int threads = threadsOf(state);
    std::string in = writePagePgm(page(side), side, "eddescreen_bench");
    std::string out = in + ".out.pgm";
    const Bytes &expected = plainOutput(side);
    std::string want = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" +
                       std::string(expected.begin(), expected.end());
    timeProgramRun(state, {EDDESCREEN_BIN, in, out}, threads, in, out, want, side);
}

// Sides, then 1 (one thread) or 0 (all threads).
void sizesAndThreads(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"side", "one_thread"});
    for (int side : SIDES)
        for (int one : {1, 0})
            b->Args({side, one});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("Whole", Whole)->Apply(sizesAndThreads);
    for (int64_t target : filter_row_targets())
        benchmark::RegisterBenchmark((std::string("Filter/") + filter_target_name(target)).c_str(),
                                     Filter, target)
            ->Apply(sizesAndThreads);
    benchmark::RegisterBenchmark("FilterPlain", FilterPlain)
        ->ArgNames({"side"})
        ->Arg(2048)
        ->Arg(4096)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
