// eddescreen on a 4096x4096 error-diffused halftone: the whole run (files
// in and out, as the program does it) and the pixel filter by itself, fast
// and plain. The halftone is made here by Floyd-Steinberg diffusion of a
// smooth synthetic picture with edges; EDDESCREEN_BENCH_INPUT names a PGM
// to use instead.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "eddescreen_internal.h"

namespace {

constexpr int side = 4096;

// A continuous-tone test picture: gradients, rings and a hard-edged box.
std::vector<double> syntheticPicture()
{
    std::vector<double> v(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            double r = std::hypot(x - side / 2.0, y - side / 2.0);
            double g = 128 + 60 * std::sin(r / 40.0) + 50.0 * (x - side / 2.0) / side;
            if (x > side / 4 && x < side / 2 && y > side / 4 && y < side / 2)
                g = 230;
            v[static_cast<size_t>(y) * side + x] = g;
        }
    return v;
}

std::vector<pixel> floydSteinberg(std::vector<double> v)
{
    std::vector<pixel> out(v.size());
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            size_t i = static_cast<size_t>(y) * side + x;
            double o = v[i] >= 128 ? 255 : 0;
            double e = v[i] - o;
            out[i] = static_cast<pixel>(o);
            if (x + 1 < side)
                v[i + 1] += e * 0.4375;
            if (y + 1 < side) {
                if (x > 0)
                    v[i + side - 1] += e * 0.1875;
                v[i + side] += e * 0.3125;
                if (x + 1 < side)
                    v[i + side + 1] += e * 0.0625;
            }
        }
    return out;
}

// The benchmark's input PGM, made once and removed at exit.
struct BenchInput {
    std::string path;
    bool generated = false;
    BenchInput()
    {
        if (const char *given = std::getenv("EDDESCREEN_BENCH_INPUT")) {
            path = given;
            return;
        }
        path = "/tmp/eddescreen_bench_" + std::to_string(getpid()) + ".pgm";
        std::vector<pixel> ht = floydSteinberg(syntheticPicture());
        FILE *f = fopen(path.c_str(), "wb");
        fprintf(f, "P5\n%d %d\n255\n", side, side);
        fwrite(ht.data(), 1, ht.size(), f);
        fclose(f);
        generated = true;
    }
    ~BenchInput()
    {
        if (generated)
            remove(path.c_str());
    }
};

const std::string &inputPath()
{
    static BenchInput input;
    return input.path;
}

void WholeRun(benchmark::State &state)
{
    std::string in = inputPath();
    std::string out = in + ".out";
    for (auto _ : state) {
        std::vector<char *> argv{const_cast<char *>("eddescreen"), in.data(), out.data()};
        benchmark::DoNotOptimize(eddescreen_main(3, argv.data()));
    }
    state.SetItemsProcessed(state.iterations() * side * side);
    remove(out.c_str());
}
BENCHMARK(WholeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// A window of 7 rows of the halftone, as the loop would hold it, with the
// filter run over every column. Rows are taken from the middle of the image.
template <pixel (*filter)(const pixel *, int, int)>
void FilterRow(benchmark::State &state)
{
    const int xsize = side;
    const int xpadsize = xsize + 6;
    std::vector<pixel> ht = floydSteinberg(syntheticPicture());
    std::vector<pixel> window(7 * static_cast<size_t>(xpadsize));
    for (int k = 0; k < 7; k++)
        for (int c = 0; c < xpadsize; c++) {
            int q = c - 3 < 0 ? 3 - c : (c - 3 >= xsize ? 2 * xsize - 2 - (c - 3) : c - 3);
            window[k * xpadsize + c] = ht[static_cast<size_t>(side / 2 + k) * side + q];
        }
    for (auto _ : state) {
        unsigned sum = 0;
        for (int c = 0; c < xsize; c++)
            sum += filter(window.data(), xpadsize, c);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * xsize);
}
BENCHMARK(FilterRow<filter_pixel>)->Name("FilterPixel");
BENCHMARK(FilterRow<filter_pixel_plain>)->Name("FilterPixelPlain");

}  // namespace

BENCHMARK_MAIN();
