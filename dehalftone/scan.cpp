#include "scan.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;
// The largest detection window and tile: 256 gives 128 periods of the
// coarsest screen's harmonics to tell apart; 512 keeps the halo's share of
// a tile small.
constexpr int DETECT_WINDOW = 256, MIN_DETECT_WINDOW = 32;
constexpr int MAX_TILE = 512, MIN_TILE = 128;
// Harmonics of the screen that the notch filter takes out, along each
// axis of its lattice.
constexpr int NOTCH_HARMONICS = 4;

// An in-place radix-2 transform of n (a power of two) complex floats held
// as separate real and imaginary rows. Sign -1 forward, +1 inverse
// (unscaled). The twiddles come from double cosines rounded to float.
struct Transform {
    int n = 0;
    // The twiddles of each stage in the order its butterflies take them:
    // for the stage of length len, len / 2 of them from offset len / 2 - 1.
    std::vector<float> cosine, sine;
    std::vector<int> reversed;
};

Transform makeTransform(int n)
{
    Transform t;
    t.n = n;
    for (int len = 2; len <= n; len <<= 1)
        for (int k = 0; k < len / 2; ++k) {
            t.cosine.push_back(static_cast<float>(std::cos(2 * PI * k / len)));
            t.sine.push_back(static_cast<float>(std::sin(2 * PI * k / len)));
        }
    t.reversed.resize(n);
    int bits = 0;
    while ((1 << bits) < n)
        ++bits;
    for (int i = 0; i < n; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        t.reversed[i] = r;
    }
    return t;
}

void transform(const Transform &t, float *re, float *im, int sign)
{
    int n = t.n;
    for (int i = 0; i < n; ++i) {
        int r = t.reversed[i];
        if (r > i) {
            std::swap(re[i], re[r]);
            std::swap(im[i], im[r]);
        }
    }
    // The first stage's only twiddle is 1.
    for (int a = 0; a < n; a += 2) {
        float xr = re[a + 1], xi = im[a + 1];
        re[a + 1] = re[a] - xr;
        im[a + 1] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
    }
    for (int len = 4; len <= n; len <<= 1) {
        int half = len / 2;
        const float *cs = t.cosine.data() + half - 1, *sn = t.sine.data() + half - 1;
        for (int start = 0; start < n; start += len) {
            float *ar = re + start, *ai = im + start, *br = ar + half, *bi = ai + half;
            for (int k = 0; k < half; ++k) {
                float c = cs[k], s = sign * sn[k];
                float xr = br[k] * c - bi[k] * s;
                float xi = br[k] * s + bi[k] * c;
                br[k] = ar[k] - xr;
                bi[k] = ai[k] - xi;
                ar[k] += xr;
                ai[k] += xi;
            }
        }
    }
}

// Edge of the blocks a transposition moves, so that both the rows read and
// the rows written stay in the cache.
constexpr int TRANSPOSE_BLOCK = 16;

// Transforms every row of an n x n array, then transposes it.
void transformRowsAndTranspose(const Transform &t, std::vector<float> &re, std::vector<float> &im, int sign,
                               std::vector<float> &scratch)
{
    int n = t.n;
    for (int y = 0; y < n; ++y)
        transform(t, re.data() + static_cast<size_t>(y) * n, im.data() + static_cast<size_t>(y) * n, sign);
    for (std::vector<float> *a : {&re, &im}) {
        scratch.resize(a->size());
        const float *src = a->data();
        float *dst = scratch.data();
        int block = std::min(TRANSPOSE_BLOCK, n);
        for (int y0 = 0; y0 < n; y0 += block)
            for (int x0 = 0; x0 < n; x0 += block)
                for (int y = y0; y < y0 + block; ++y)
                    for (int x = x0; x < x0 + block; ++x)
                        dst[static_cast<size_t>(x) * n + y] = src[static_cast<size_t>(y) * n + x];
        a->swap(scratch);
    }
}

// The signed frequency of bin k of n, cycles per pixel.
double frequencyOf(int k, int n)
{
    return (k < n / 2 ? k : k - n) / static_cast<double>(n);
}

// Mirrors a coordinate into 0..size-1 (the edge pixel repeated once).
int mirror(int i, int size)
{
    if (size == 1)
        return 0;
    int period = 2 * size;
    i %= period;
    if (i < 0)
        i += period;
    return i < size ? i : period - 1 - i;
}

// A raised-cosine edge: 1 below the cutoff's lower side, 0 above its upper.
double edge(double t, double cutoff, double transition)
{
    double lo = cutoff * (1 - transition), hi = cutoff * (1 + transition);
    if (t <= lo)
        return 1;
    if (t >= hi)
        return 0;
    return 0.5 + 0.5 * std::cos(PI * (t - lo) / (hi - lo));
}

double notches(double fx, double fy, const ScreenFilterParams &p, double u, double v);

// The response to one screen of fundamental (fx, fy) at frequency (u, v),
// cycles per pixel.
double screenResponse(double fx, double fy, const ScreenFilterParams &p, double u, double v)
{
    double f2 = fx * fx + fy * fy;
    double r2 = (u * u + v * v) / f2;  // squared, in units of the screen frequency
    if (p.kind == FILTER_NOTCH)
        return notches(fx, fy, p, u, v);
    double h = (1 + p.boost * r2) * (p.notched ? notches(fx, fy, p, u, v) : 1.0);
    if (p.kind == FILTER_RADIAL)
        return h * edge(std::sqrt(r2), p.cutoff, p.transition);
    // Coordinates along the lattice's two axes, in units of its step.
    double a = (u * fx + v * fy) / f2, b = (-u * fy + v * fx) / f2;
    return h * edge(std::fabs(a), p.cutoff, p.transition) * edge(std::fabs(b), p.cutoff, p.transition);
}

// Notches at the screen's frequencies and their harmonics.
double notches(double fx, double fy, const ScreenFilterParams &p, double u, double v)
{
    double f2 = fx * fx + fy * fy;
    double h = 1;
    for (int m = -NOTCH_HARMONICS; m <= NOTCH_HARMONICS; ++m)
        for (int n = -NOTCH_HARMONICS; n <= NOTCH_HARMONICS; ++n) {
            if (m == 0 && n == 0)
                continue;
            // The harmonic, folded into the sampled band as the scan aliases it.
            double pu = m * fx - n * fy, pv = m * fy + n * fx;
            pu -= std::floor(pu + 0.5);
            pv -= std::floor(pv + 0.5);
            // A harmonic that the sampling folds onto the picture's own low
            // frequencies (at period 4, the fourth lands on zero) is left:
            // a notch there would take the picture out with it.
            if (pu * pu + pv * pv < 0.25 * f2)
                continue;
            double du = u - pu, dv = v - pv;
            du -= std::floor(du + 0.5);
            dv -= std::floor(dv + 0.5);
            double w = p.notchWidth * p.notchWidth * f2;
            h *= 1 - std::exp(-(du * du + dv * dv) / (2 * w));
        }
    return h;
}

// The filter's response at frequency (u, v), cycles per pixel: to each
// screen found in turn.
double response(const ScreenEstimate &s, const ScreenFilterParams &p, double u, double v)
{
    if (p.kind == FILTER_GAUSSIAN)
        return std::exp(-2 * PI * PI * p.sigma * p.sigma * (u * u + v * v));
    double h = screenResponse(s.fx, s.fy, p, u, v);
    return s.second ? h * screenResponse(s.fx2, s.fy2, p, u, v) : h;
}

int tileSizeFor(int width, int height)
{
    int need = std::max(width, height) + 2 * SCREEN_TILE_HALO;
    int n = MIN_TILE;
    while (n < need && n < MAX_TILE)
        n *= 2;
    return n;
}

struct Tile {
    int x0, y0;  // first output pixel
};

// Loads a tile's input (with its halo, mirrored at the page's edges).
void loadTile(const uint8_t *grey, int width, int height, int n, const Tile &t, float *dst)
{
    for (int j = 0; j < n; ++j) {
        const uint8_t *row = grey + static_cast<size_t>(mirror(t.y0 - SCREEN_TILE_HALO + j, height)) * width;
        for (int i = 0; i < n; ++i)
            dst[static_cast<size_t>(j) * n + i] = row[mirror(t.x0 - SCREEN_TILE_HALO + i, width)];
    }
}

uint8_t toByte(float v)
{
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

void storeTile(const float *src, int n, int step, int width, int height, const Tile &t, uint8_t *out)
{
    for (int j = 0; j < step && t.y0 + j < height; ++j)
        for (int i = 0; i < step && t.x0 + i < width; ++i)
            out[static_cast<size_t>(t.y0 + j) * width + t.x0 + i] =
                toByte(src[static_cast<size_t>(j + SCREEN_TILE_HALO) * n + i + SCREEN_TILE_HALO]);
}

// Bins set aside around each frequency of a screen found, on each side:
// the peak's own spread under the window.
constexpr int MASK_REACH = 2;
// A second screen at the first one's period (within this fraction) is
// taken from a peak this many times the spectrum around it: a colour
// channel's second ink (black under cyan, say) stands out less than its
// own, and a photograph's texture seldom peaks at just that radius.
constexpr double SAME_RULING_TOLERANCE = 0.04, SAME_RULING_CONTRAST_THRESHOLD = 8.0;

size_t binIndex(int kx, int ky, int n)
{
    return static_cast<size_t>(((ky % n) + n) % n) * n + ((kx % n) + n) % n;
}

struct Peak {
    double power = 0;
    // The peak's power over the median at its radius, and the same for the
    // strongest bin next to the peak a quarter turn away. A clustered
    // screen has both (its dots repeat along two axes); the stripes of a
    // photograph's texture (a staircase, shutters, a cup's rim) only one.
    // The lesser of the two is what counts.
    double contrast = 0;
    double fx = 0, fy = 0;  // cycles per pixel, refined within the bin
};

// The strongest bin not set aside in the band of screen frequencies, on
// the half plane ky >= 0 (the spectrum of a real picture is symmetric),
// with its power over the median at its radius, refined by a parabola
// through the log power of its neighbours on each axis.
Peak strongestPeak(const std::vector<double> &power, const std::vector<bool> &masked, int n)
{
    auto at = [&](int kx, int ky) { return power[binIndex(kx, ky, n)]; };
    double rmin = n / MAX_SCREEN_PERIOD, rmax = n / MIN_SCREEN_PERIOD;
    Peak p;
    int bx = 0, by = 0;
    for (int ky = 0; ky <= n / 2; ++ky)
        for (int kx = -n / 2 + 1; kx < n / 2; ++kx) {
            double r = std::hypot(kx, ky);
            if (r < rmin || r > rmax || (ky == 0 && kx < 0) || masked[binIndex(kx, ky, n)])
                continue;
            if (at(kx, ky) > p.power) {
                p.power = at(kx, ky);
                bx = kx;
                by = ky;
            }
        }
    if (p.power <= 0)
        return p;
    double rp = std::hypot(bx, by);
    std::vector<double> ring;
    for (int ky = -n / 2 + 1; ky < n / 2; ++ky)
        for (int kx = -n / 2 + 1; kx < n / 2; ++kx)
            if (std::fabs(std::hypot(kx, ky) - rp) < 1.5)
                ring.push_back(at(kx, ky));
    std::nth_element(ring.begin(), ring.begin() + static_cast<long>(ring.size() / 2), ring.end());
    double median = std::max(ring[ring.size() / 2], 1e-12);
    double cross = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            cross = std::max(cross, at(-by + dx, bx + dy));
    p.contrast = std::min(p.power, cross) / median;
    auto offset = [](double l, double c, double r) {
        double lc = std::log(std::max(c, 1e-30)), ll = std::log(std::max(l, 1e-30)),
               lr = std::log(std::max(r, 1e-30));
        double d = ll - 2 * lc + lr;
        return d < 0 ? std::clamp(0.5 * (ll - lr) / d, -0.5, 0.5) : 0.0;
    };
    p.fx = (bx + offset(at(bx - 1, by), p.power, at(bx + 1, by))) / n;
    p.fy = (by + offset(at(bx, by - 1), p.power, at(bx, by + 1))) / n;
    return p;
}

// The screen's angle, degrees counter-clockwise from the rows (y up), in
// [-0.05, 89.95): a clustered screen repeats every quarter turn, and one
// at 89.99 degrees is shown as 0.
double screenAngle(double fx, double fy)
{
    double degrees = std::atan2(-fy, fx) * 180 / PI;
    double a = std::fmod(std::fmod(degrees, 90.0) + 90.0, 90.0);
    return a >= 89.95 ? a - 90 : a;
}

}  // namespace

bool hasGreyLevels(const uint8_t *pixels, size_t count)
{
    bool seen[256] = {};
    int levels = 0;
    for (size_t i = 0; i < count; ++i)
        if (!seen[pixels[i]]) {
            seen[pixels[i]] = true;
            if (++levels > 2)
                return true;
        }
    return false;
}

ScreenEstimate findScreen(const uint8_t *grey, int width, int height, bool secondScreen)
{
    ScreenEstimate e;
    int n = DETECT_WINDOW;
    while (n > std::min(width, height))
        n /= 2;
    if (n < MIN_DETECT_WINDOW)
        return e;
    int x0 = (width - n) / 2, y0 = (height - n) / 2;
    double mean = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            mean += grey[static_cast<size_t>(y0 + j) * width + x0 + i];
    mean /= static_cast<double>(n) * n;
    std::vector<float> re(static_cast<size_t>(n) * n), im(re.size(), 0.0f), scratch;
    std::vector<double> hann(n);
    for (int i = 0; i < n; ++i)
        hann[i] = 0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            re[static_cast<size_t>(j) * n + i] =
                static_cast<float>((grey[static_cast<size_t>(y0 + j) * width + x0 + i] - mean) * hann[i] * hann[j]);
    Transform t = makeTransform(n);
    transformRowsAndTranspose(t, re, im, -1, scratch);
    transformRowsAndTranspose(t, re, im, -1, scratch);
    // power[ky][kx] once transposed twice.
    std::vector<double> power(re.size());
    for (size_t i = 0; i < power.size(); ++i)
        power[i] = static_cast<double>(re[i]) * re[i] + static_cast<double>(im[i]) * im[i];
    std::vector<bool> masked(power.size(), false);
    Peak first = strongestPeak(power, masked, n);
    if (first.power <= 0)
        return e;
    e.fx = first.fx;
    e.fy = first.fy;
    e.contrast = first.contrast;
    e.period = 1 / std::hypot(e.fx, e.fy);
    e.angle = screenAngle(e.fx, e.fy);
    e.found = e.contrast >= SCREEN_CONTRAST_THRESHOLD;
    if (!secondScreen || !e.found)
        return e;
    // Set the first screen's frequencies and harmonics aside, then look
    // again.
    for (int m = -NOTCH_HARMONICS; m <= NOTCH_HARMONICS; ++m)
        for (int k = -NOTCH_HARMONICS; k <= NOTCH_HARMONICS; ++k) {
            int cx = static_cast<int>(std::lround((m * e.fx - k * e.fy) * n));
            int cy = static_cast<int>(std::lround((m * e.fy + k * e.fx) * n));
            for (int dy = -MASK_REACH; dy <= MASK_REACH; ++dy)
                for (int dx = -MASK_REACH; dx <= MASK_REACH; ++dx)
                    masked[binIndex(cx + dx, cy + dy, n)] = true;
        }
    Peak next = strongestPeak(power, masked, n);
    e.contrast2 = next.contrast;
    e.fx2 = next.fx;
    e.fy2 = next.fy;
    // The inks of a print share their ruling: a peak at the first's period
    // needs less to count as a screen than one anywhere else.
    double period = 1 / std::hypot(next.fx, next.fy);
    bool sameRuling = std::fabs(period - e.period) <= SAME_RULING_TOLERANCE * e.period;
    if (next.contrast >= (sameRuling ? SAME_RULING_CONTRAST_THRESHOLD : SCREEN_CONTRAST_THRESHOLD)) {
        e.second = true;
        e.fx2 = next.fx;
        e.fy2 = next.fy;
        e.period2 = 1 / std::hypot(next.fx, next.fy);
        e.angle2 = screenAngle(next.fx, next.fy);
    }
    return e;
}

ScreenFilterParams defaultScreenFilter()
{
    // The best mean of the settings tried on samples/camera.pgm (see
    // scan_measure --tune): the cell's pass band out to 0.35 of the way to
    // the screen frequency, falling off by a raised cosine to 1.05. A
    // round band, a gain within the band and notches on top each did
    // worse.
    ScreenFilterParams p;
    p.kind = FILTER_CELL;
    p.cutoff = 0.7;
    p.transition = 0.5;
    return p;
}

void removeScreen(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                  const ScreenFilterParams &params, uint8_t *out)
{
    int n = tileSizeFor(width, height);
    int step = n - 2 * SCREEN_TILE_HALO;
    Transform t = makeTransform(n);
    // The response in the layout the data has after the forward transform:
    // transposed, [kx][ky], and scaled for the unscaled inverse.
    std::vector<float> h(static_cast<size_t>(n) * n);
    float scale = 1.0f / (static_cast<float>(n) * n);
    for (int kx = 0; kx < n; ++kx)
        for (int ky = 0; ky < n; ++ky)
            h[static_cast<size_t>(kx) * n + ky] =
                static_cast<float>(response(screen, params, frequencyOf(kx, n), frequencyOf(ky, n))) * scale;
    std::vector<Tile> tiles;
    for (int y0 = 0; y0 < height; y0 += step)
        for (int x0 = 0; x0 < width; x0 += step)
            tiles.push_back(Tile{x0, y0});
    std::vector<float> re(static_cast<size_t>(n) * n), im(re.size()), scratch;
    // Two tiles a transform: the response is real and even, so the real
    // and imaginary parts are filtered apart.
    for (size_t k = 0; k < tiles.size(); k += 2) {
        loadTile(grey, width, height, n, tiles[k], re.data());
        if (k + 1 < tiles.size())
            loadTile(grey, width, height, n, tiles[k + 1], im.data());
        else
            std::fill(im.begin(), im.end(), 0.0f);
        transformRowsAndTranspose(t, re, im, -1, scratch);
        for (int kx = 0; kx < n; ++kx)
            transform(t, re.data() + static_cast<size_t>(kx) * n, im.data() + static_cast<size_t>(kx) * n, -1);
        for (size_t i = 0; i < h.size(); ++i) {
            re[i] *= h[i];
            im[i] *= h[i];
        }
        transformRowsAndTranspose(t, re, im, 1, scratch);
        for (int y = 0; y < n; ++y)
            transform(t, re.data() + static_cast<size_t>(y) * n, im.data() + static_cast<size_t>(y) * n, 1);
        storeTile(re.data(), n, step, width, height, tiles[k], out);
        if (k + 1 < tiles.size())
            storeTile(im.data(), n, step, width, height, tiles[k + 1], out);
    }
}

void removeColourScreens(const uint8_t *rgb, int width, int height, const ScreenFilterParams &params, uint8_t *out,
                         ScreenEstimate screens[3])
{
    size_t n = static_cast<size_t>(width) * height;
    std::vector<uint8_t> channel(n), restored(n);
    for (int c = 0; c < 3; ++c) {
        for (size_t i = 0; i < n; ++i)
            channel[i] = rgb[3 * i + c];
        screens[c] = findScreen(channel.data(), width, height, true);
        if (screens[c].found)
            removeScreen(channel.data(), width, height, screens[c], params, restored.data());
        else
            restored = channel;
        for (size_t i = 0; i < n; ++i)
            out[3 * i + c] = restored[i];
    }
}

double psnr(const uint8_t *a, const uint8_t *b, size_t count)
{
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0)
        return 99.0;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / sum);
}
