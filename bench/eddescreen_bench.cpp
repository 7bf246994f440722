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
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "eddescreen_internal.h"
#include "parallel.h"
#include "synthetic_halftone.h"

extern char **environ;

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

// 1 for the one-thread figures, else every CPU the process may use.
int threadsOf(const benchmark::State &state)
{
    return state.range(1) == 1 ? 1 : workerThreadCount();
}

void setRate(benchmark::State &state, int side)
{
    state.counters["Mpx/s"] = benchmark::Counter(static_cast<double>(side) * side * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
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
    setRate(state, side);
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
    setRate(state, side);
}

// The eddescreen program on a PGM of the page, as a user runs it.
std::string pagePgm(int side)
{
    std::string path = "/tmp/eddescreen_bench_" + std::to_string(getpid()) + "_" +
                       std::to_string(side) + ".pgm";
    const Bytes &in = page(side);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return "";
    std::fprintf(f, "P5\n%d %d\n255\n", side, side);
    bool ok = std::fwrite(in.data(), 1, in.size(), f) == in.size();
    return std::fclose(f) == 0 && ok ? path : "";
}

bool runEddescreen(const std::string &in, const std::string &out, int threads)
{
    std::string threadSetting = "DESCREEN_THREADS=" + std::to_string(threads);
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; e++)
        if (std::strncmp(*e, "DESCREEN_THREADS=", 17) != 0)
            env.push_back(*e);
    env.push_back(threadSetting.data());
    env.push_back(nullptr);
    std::vector<char *> argv{const_cast<char *>(EDDESCREEN_BIN), const_cast<char *>(in.c_str()),
                             const_cast<char *>(out.c_str()), nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, EDDESCREEN_BIN, nullptr, nullptr, argv.data(), env.data());
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void Whole(benchmark::State &state)
{
    const int side = static_cast<int>(state.range(0));
    const int threads = threadsOf(state);
    std::string in = pagePgm(side);
    std::string out = in + ".out.pgm";
    std::string header = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    const Bytes &expected = plainOutput(side);
    std::string want = header + std::string(expected.begin(), expected.end());
    std::string got;
    if (!in.empty() && runEddescreen(in, out, threads)) {
        FILE *f = std::fopen(out.c_str(), "rb");
        if (f != nullptr) {
            got.resize(want.size() + 1);
            got.resize(std::fread(got.data(), 1, got.size(), f));
            std::fclose(f);
        }
    }
    if (got != want) {
        state.SkipWithError("eddescreen's output differs from the plain filter");
    } else {
        for (auto _ : state)
            if (!runEddescreen(in, out, threads))
                state.SkipWithError("eddescreen failed");
        setRate(state, side);
        state.counters["threads"] = threads;
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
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
