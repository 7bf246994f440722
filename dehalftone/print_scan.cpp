#include "print_scan.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
// Samples of the spot function over the cell for its rank table: fine
// enough that the rank steps (1 / 65536) are far below one 8-bit level.
constexpr int RANK_SAMPLES = 256;

double spotValue(int spot, double u, double v)
{
    if (spot == SPOT_DIAMOND)
        return 1.0 - std::fabs(u) - std::fabs(v);
    return (std::cos(2 * PI * u) + std::cos(2 * PI * v)) / 2;
}

// The cell coordinates of (x, y) in [-0.5, 0.5), x and y in scan pixels
// (y downwards).
void cellCoordinates(const PrintScanParams &p, double x, double y, double *u, double *v)
{
    double a = p.angle * PI / 180;
    // Angles turn counter-clockwise with the rows going down the page.
    double cu = (x * std::cos(a) - y * std::sin(a)) / p.period;
    double cv = (x * std::sin(a) + y * std::cos(a)) / p.period;
    *u = cu - std::floor(cu + 0.5);
    *v = cv - std::floor(cv + 0.5);
}

// The spot function's values over a grid of the cell, sorted: a value's
// rank among them is the fraction of the cell with a higher priority.
std::vector<double> rankTable(int spot)
{
    std::vector<double> t;
    t.reserve(RANK_SAMPLES * RANK_SAMPLES);
    for (int j = 0; j < RANK_SAMPLES; ++j)
        for (int i = 0; i < RANK_SAMPLES; ++i)
            t.push_back(-spotValue(spot, (i + 0.5) / RANK_SAMPLES - 0.5, (j + 0.5) / RANK_SAMPLES - 0.5));
    std::sort(t.begin(), t.end());
    return t;
}

// The picture's darkness, bilinear between the scan pixels' centres.
double darknessAt(const uint8_t *grey, int width, int height, double x, double y)
{
    x = std::clamp(x, 0.0, width - 1.0);
    y = std::clamp(y, 0.0, height - 1.0);
    int x0 = std::min(static_cast<int>(x), width - 2 < 0 ? 0 : width - 2);
    int y0 = std::min(static_cast<int>(y), height - 2 < 0 ? 0 : height - 2);
    int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
    double fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return grey[static_cast<size_t>(yy) * width + xx] / 255.0; };
    double level = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    return 1.0 - level;
}

// The ink map (1 inked, 0 bare) on the printer grid.
std::vector<float> inkMap(const uint8_t *grey, int width, int height, const PrintScanParams &p)
{
    int s = p.printerScale;
    int pw = width * s, ph = height * s;
    std::vector<double> ranks = rankTable(p.spot);
    std::vector<float> ink(static_cast<size_t>(pw) * ph);
    for (int j = 0; j < ph; ++j)
        for (int i = 0; i < pw; ++i) {
            double x = (i + 0.5) / s - 0.5, y = (j + 0.5) / s - 0.5;
            double u, v;
            cellCoordinates(p, x, y, &u, &v);
            double key = -spotValue(p.spot, u, v);
            double threshold = (std::lower_bound(ranks.begin(), ranks.end(), key) - ranks.begin() + 0.5) /
                               static_cast<double>(ranks.size());
            ink[static_cast<size_t>(j) * pw + i] = darknessAt(grey, width, height, x, y) > threshold ? 1.0f : 0.0f;
        }
    return ink;
}

// A separable Gaussian of sigma (in pixels of the map), edges clamped.
void spread(std::vector<float> &map, int w, int h, double sigma)
{
    if (sigma <= 0)
        return;
    int r = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> k(2 * r + 1);
    double sum = 0;
    for (int i = -r; i <= r; ++i)
        sum += k[i + r] = std::exp(-i * i / (2 * sigma * sigma));
    for (double &v : k)
        v /= sum;
    std::vector<float> tmp(map.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = 0;
            for (int i = -r; i <= r; ++i)
                a += k[i + r] * map[static_cast<size_t>(y) * w + std::clamp(x + i, 0, w - 1)];
            tmp[static_cast<size_t>(y) * w + x] = static_cast<float>(a);
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double a = 0;
            for (int i = -r; i <= r; ++i)
                a += k[i + r] * tmp[static_cast<size_t>(std::clamp(y + i, 0, h - 1)) * w + x];
            map[static_cast<size_t>(y) * w + x] = static_cast<float>(a);
        }
}

// splitmix64: a small generator whose sequence is fixed by its seed.
uint64_t nextRandom(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniformOpen(uint64_t *state)
{
    return ((nextRandom(state) >> 11) + 0.5) / 9007199254740992.0;
}

double gaussianNoise(uint64_t *state)
{
    double u = uniformOpen(state), v = uniformOpen(state);
    return std::sqrt(-2 * std::log(u)) * std::cos(2 * PI * v);
}

// Steps 3 to 5: the light let through (1 - ink) averaged to the scan grid,
// with noise, as transmittance in 0..1 (no rounding yet).
std::vector<double> scanOf(std::vector<float> ink, int width, int height, const PrintScanParams &p)
{
    int s = p.printerScale;
    spread(ink, width * s, height * s, p.inkSpread * s);
    std::vector<double> out(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double a = 0;
            for (int j = 0; j < s; ++j)
                for (int i = 0; i < s; ++i)
                    a += ink[static_cast<size_t>(y * s + j) * width * s + x * s + i];
            out[static_cast<size_t>(y) * width + x] = 1.0 - a / (s * s);
        }
    return out;
}

uint8_t toByte(double level)
{
    return static_cast<uint8_t>(std::clamp(std::floor(level + 0.5), 0.0, 255.0));
}

}  // namespace

std::vector<uint8_t> simulatePrintScan(const uint8_t *grey, int width, int height, const PrintScanParams &p)
{
    std::vector<double> light = scanOf(inkMap(grey, width, height, p), width, height, p);
    uint64_t state = p.seed;
    std::vector<uint8_t> out(light.size());
    for (size_t i = 0; i < light.size(); ++i)
        out[i] = toByte(255 * light[i] + p.noise * gaussianNoise(&state));
    return out;
}

std::vector<uint8_t> simulateColourPrintScan(const uint8_t *rgb, int width, int height, const PrintScanParams &p)
{
    size_t n = static_cast<size_t>(width) * height;
    // Separation: black takes the grey component the three inks share.
    std::vector<uint8_t> ink[4];
    for (auto &v : ink)
        v.resize(n);
    for (size_t i = 0; i < n; ++i) {
        int c = 255 - rgb[3 * i], m = 255 - rgb[3 * i + 1], y = 255 - rgb[3 * i + 2];
        int k = std::min({c, m, y});
        // Each separation as a grey level (255: no ink); the coloured inks
        // take what black does not, relative to the light black leaves.
        auto rest = [k](int v) { return k == 255 ? 255 : 255 - (v - k) * 255 / (255 - k); };
        ink[0][i] = static_cast<uint8_t>(rest(c));
        ink[1][i] = static_cast<uint8_t>(rest(m));
        ink[2][i] = static_cast<uint8_t>(rest(y));
        ink[3][i] = static_cast<uint8_t>(255 - k);
    }
    const double angles[4] = {CYAN_ANGLE, MAGENTA_ANGLE, YELLOW_ANGLE, BLACK_ANGLE};
    std::vector<double> light[4];
    for (int c = 0; c < 4; ++c) {
        PrintScanParams q = p;
        q.angle = angles[c];
        light[c] = scanOf(inkMap(ink[c].data(), width, height, q), width, height, q);
    }
    // Ideal inks: cyan stops red, magenta green, yellow blue, black all.
    uint64_t state = p.seed;
    std::vector<uint8_t> out(3 * n);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            out[3 * i + c] = toByte(255 * light[c][i] * light[3][i] + p.noise * gaussianNoise(&state));
    return out;
}
