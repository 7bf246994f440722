#include "scan.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel.h"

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

// Two screens in one channel (a colour print's ink and black) multiply the
// light each lets through, so the channel also holds their product: peaks
// at the sums and differences of the two lattices' fundamentals (the
// rosette). For two inks of one ruling 30 degrees apart the nearest lie at
// half the screen frequency, inside both cells' pass bands, and pass
// nearly whole. Each of them that the cells pass is notched out.
// Differences of harmonics lie further out, where the cells have already
// taken them (notching them too measured worse).
constexpr int CROSS_TERMS = 1;
// Where the two cells pass less than this, a product peak needs no notch.
constexpr double CROSS_PASS_FLOOR = 0.02;
// A product peak this close to zero (in units of the screen frequency) is
// a moire of two rulings, lying on the picture itself: it is left.
constexpr double CROSS_NEAREST = 0.2;
// Sigma of a product peak's notch, in units of the screen frequency: as
// narrow as the peaks are (0.03 to 0.12 tried on pictures outside the
// measured set; 0.04 best).
constexpr double CROSS_NOTCH_WIDTH = 0.04;

struct Frequency {
    double u, v;  // cycles per pixel
};

// The product peaks of a channel's two screens that its cells pass.
std::vector<Frequency> crossPeaks(const ScreenEstimate &s, const ScreenFilterParams &p)
{
    std::vector<Frequency> peaks;
    if (!s.second || p.kind == FILTER_GAUSSIAN || p.kind == FILTER_NOTCH)
        return peaks;
    double f2 = s.fx * s.fx + s.fy * s.fy;
    for (int a = -CROSS_TERMS; a <= CROSS_TERMS; ++a)
        for (int b = -CROSS_TERMS; b <= CROSS_TERMS; ++b)
            for (int c = -CROSS_TERMS; c <= CROSS_TERMS; ++c)
                for (int d = -CROSS_TERMS; d <= CROSS_TERMS; ++d) {
                    if ((a == 0 && b == 0) || (c == 0 && d == 0))
                        continue;  // a screen's own lattice: its cell takes it out
                    double pu = a * s.fx - b * s.fy + c * s.fx2 - d * s.fy2;
                    double pv = a * s.fy + b * s.fx + c * s.fy2 + d * s.fx2;
                    pu -= std::floor(pu + 0.5);
                    pv -= std::floor(pv + 0.5);
                    if (pu * pu + pv * pv < CROSS_NEAREST * CROSS_NEAREST * f2)
                        continue;
                    if (screenResponse(s.fx, s.fy, p, pu, pv) * screenResponse(s.fx2, s.fy2, p, pu, pv) <
                        CROSS_PASS_FLOOR)
                        continue;
                    peaks.push_back(Frequency{pu, pv});
                }
    return peaks;
}

double gaussianResponse(double sigma, double u, double v)
{
    return std::exp(-2 * PI * PI * sigma * sigma * (u * u + v * v));
}

// The filter's response at frequency (u, v), cycles per pixel: to each
// screen found in turn, and to the product peaks of two (cross, from
// crossPeaks).
double screensResponse(const ScreenEstimate &s, const ScreenFilterParams &p, const std::vector<Frequency> &cross,
                       double u, double v)
{
    if (p.kind == FILTER_GAUSSIAN)
        return gaussianResponse(p.sigma, u, v);
    double h = screenResponse(s.fx, s.fy, p, u, v);
    if (!s.second)
        return h;
    h *= screenResponse(s.fx2, s.fy2, p, u, v);
    double w = CROSS_NOTCH_WIDTH * CROSS_NOTCH_WIDTH * (s.fx * s.fx + s.fy * s.fy);
    for (const Frequency &c : cross) {
        double du = u - c.u, dv = v - c.v;
        du -= std::floor(du + 0.5);
        dv -= std::floor(dv + 0.5);
        h *= 1 - std::exp(-(du * du + dv * dv) / (2 * w));
    }
    return h;
}

// The filter's response, with its share of a blur where it has one.
double response(const ScreenEstimate &s, const ScreenFilterParams &p, const std::vector<Frequency> &cross, double u,
                double v)
{
    double h = screensResponse(s, p, cross, u, v);
    if (p.blurShare <= 0)
        return h;
    return (1 - p.blurShare) * h + p.blurShare * gaussianResponse(p.blurSigma, u, v);
}

int tileSizeFor(int width, int height)
{
    int need = std::max(width, height) + 2 * SCREEN_TILE_HALO;
    int n = MIN_TILE;
    while (n < need && n < MAX_TILE)
        n *= 2;
    return n;
}

uint8_t toByte(float v)
{
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return static_cast<uint8_t>(v + 0.5f);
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

// The median power of the bins within 1.5 of radius rp.
double ringMedian(const std::vector<double> &power, int n, double rp)
{
    std::vector<double> ring;
    for (int ky = -n / 2 + 1; ky < n / 2; ++ky)
        for (int kx = -n / 2 + 1; kx < n / 2; ++kx)
            if (std::fabs(std::sqrt(static_cast<double>(kx * kx + ky * ky)) - rp) < 1.5)
                ring.push_back(power[binIndex(kx, ky, n)]);
    std::nth_element(ring.begin(), ring.begin() + static_cast<long>(ring.size() / 2), ring.end());
    return std::max(ring[ring.size() / 2], 1e-12);
}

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
            double r = std::sqrt(static_cast<double>(kx * kx + ky * ky));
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
    double median = ringMedian(power, n, std::sqrt(static_cast<double>(bx * bx + by * by)));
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

namespace {

// The rows of a page, by index: a page held whole or the band of rows held.
using RowAt = std::function<const uint8_t *(int y)>;

// The power spectrum of the n x n window at (x0, y0) (mean removed, Hann
// window), power[ky][kx].
struct WindowSpectrum {
    int n = 0;
    std::vector<double> power;
};

struct Window {
    int x0 = 0, y0 = 0;
};

// Loads a window (mean removed, under the Hann window) into dst.
void loadWindow(const RowAt &rowAt, const Window &at, int n, const std::vector<double> &hann, float *dst)
{
    double mean = 0;
    for (int j = 0; j < n; ++j) {
        const uint8_t *row = rowAt(at.y0 + j) + at.x0;
        for (int i = 0; i < n; ++i)
            mean += row[i];
    }
    mean /= static_cast<double>(n) * n;
    for (int j = 0; j < n; ++j) {
        const uint8_t *row = rowAt(at.y0 + j) + at.x0;
        for (int i = 0; i < n; ++i)
            dst[static_cast<size_t>(j) * n + i] = static_cast<float>((row[i] - mean) * hann[i] * hann[j]);
    }
}

// The spectra of one window, or of two (second not null) in one complex
// transform: the first as its real part, the second as its imaginary.
void windowSpectra(const RowAt &rowAt, int n, const Window &first, const Window *second, WindowSpectrum *a,
                   WindowSpectrum *b)
{
    std::vector<float> re(static_cast<size_t>(n) * n), im(re.size(), 0.0f), scratch;
    std::vector<double> hann(n);
    for (int i = 0; i < n; ++i)
        hann[i] = 0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / n);
    loadWindow(rowAt, first, n, hann, re.data());
    if (second != nullptr)
        loadWindow(rowAt, *second, n, hann, im.data());
    Transform t = makeTransform(n);
    transformRowsAndTranspose(t, re, im, -1, scratch);
    transformRowsAndTranspose(t, re, im, -1, scratch);
    // [ky][kx] once transposed twice.
    a->n = n;
    a->power.resize(re.size());
    if (second == nullptr) {
        for (size_t i = 0; i < a->power.size(); ++i)
            a->power[i] = static_cast<double>(re[i]) * re[i] + static_cast<double>(im[i]) * im[i];
        return;
    }
    // Z = A + iB: A(k) = (Z(k) + conj Z(-k)) / 2, B(k) = (Z(k) - conj Z(-k)) / 2i.
    b->n = n;
    b->power.resize(re.size());
    for (int ky = 0; ky < n; ++ky)
        for (int kx = 0; kx < n; ++kx) {
            size_t k = static_cast<size_t>(ky) * n + kx, m = binIndex(-kx, -ky, n);
            double zr = re[k], zi = im[k], mr = re[m], mi = im[m];
            a->power[k] = ((zr + mr) * (zr + mr) + (zi - mi) * (zi - mi)) / 4;
            b->power[k] = ((zi + mi) * (zi + mi) + (mr - zr) * (mr - zr)) / 4;
        }
}

// The screen of a window's spectrum (see findScreen).
ScreenEstimate screenOfSpectrum(const WindowSpectrum &w, bool secondScreen)
{
    ScreenEstimate e;
    int n = w.n;
    const std::vector<double> &power = w.power;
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

// How far a screen of fundamental (fx, fy) stands out in a window: the
// lesser of its two axes' strongest bins near it, over the median power at
// its radius, as strongestPeak measures a peak.
// The strongest bin next to frequency (u, v) of a window's spectrum: a
// peak's own spread under the window.
double peakNear(const WindowSpectrum &w, double u, double v)
{
    int n = w.n;
    int cx = static_cast<int>(std::lround(u * n)), cy = static_cast<int>(std::lround(v * n));
    double p = 0;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            p = std::max(p, w.power[binIndex(cx + dx, cy + dy, n)]);
    return p;
}

double contrastAt(const WindowSpectrum &w, double fx, double fy)
{
    int n = w.n;
    double r = std::hypot(fx, fy) * n;
    if (r < 1 || r > n / 2.0 - 1)
        return 0;
    return std::min(peakNear(w, fx, fy), peakNear(w, -fy, fx)) / ringMedian(w.power, n, r);
}

// A bin holds the screen where the scan's power there is this many times
// the median of its ring: a screen's peaks stand 1e4 or more above it.
constexpr double RESIDUAL_PEAK_CONTRAST = 100;
// The ring the screen's left-over peaks are looked for in, and the band of
// the picture's own detail they are weighed against, in units of the
// screen frequency: the filter's edge reaches to 1.05, and below 0.15 lies
// the picture's tone, which says nothing of its detail.
constexpr double RESIDUAL_RING_LO = 0.8, RESIDUAL_RING_HI = 1.1;
constexpr double DETAIL_LO = 0.15, DETAIL_HI = 0.6;

// screenResidual of a window's spectrum, for the filter params on screen e.
double residualOfSpectrum(const WindowSpectrum &w, const ScreenEstimate &e, const ScreenFilterParams &p)
{
    int n = w.n;
    std::vector<Frequency> cross = crossPeaks(e, p);
    // Only the bins out to the ring's outer edge are looked at.
    int reach = std::min(n / 2 - 1, static_cast<int>(RESIDUAL_RING_HI * n / e.period) + 1);
    auto radius = [&](int kx, int ky) { return std::sqrt(static_cast<double>(kx * kx + ky * ky)) / n * e.period; };
    // The power of the ring's bins, then their median.
    std::vector<double> ring;
    for (int ky = -reach; ky <= reach; ++ky)
        for (int kx = -reach; kx <= reach; ++kx) {
            double r = radius(kx, ky);
            if (r > RESIDUAL_RING_LO && r < RESIDUAL_RING_HI)
                ring.push_back(w.power[binIndex(kx, ky, n)]);
        }
    if (ring.empty())
        return 0;
    std::nth_element(ring.begin(), ring.begin() + static_cast<long>(ring.size() / 2), ring.end());
    double peak = RESIDUAL_PEAK_CONTRAST * ring[ring.size() / 2];
    double left = 0, detail = 0;
    for (int ky = -reach; ky <= reach; ++ky)
        for (int kx = -reach; kx <= reach; ++kx) {
            double r = radius(kx, ky), power = w.power[binIndex(kx, ky, n)];
            bool inRing = r > RESIDUAL_RING_LO && r < RESIDUAL_RING_HI && power > peak;
            bool inDetail = r > DETAIL_LO && r < DETAIL_HI;
            if (!inRing && !inDetail)
                continue;
            double h = response(e, p, cross, static_cast<double>(kx) / n, static_cast<double>(ky) / n);
            (inRing ? left : detail) += power * h * h;
        }
    return detail > 0 ? left / detail : 0;
}

// The spectrum of the central window of a page held whole (up to
// DETECT_WINDOW a side); false where the page is too small for one.
bool centralSpectrum(const uint8_t *grey, int width, int height, WindowSpectrum *w)
{
    int n = DETECT_WINDOW;
    while (n > std::min(width, height))
        n /= 2;
    if (n < MIN_DETECT_WINDOW)
        return false;
    RowAt rowAt = [grey, width](int y) { return grey + static_cast<size_t>(y) * width; };
    windowSpectra(rowAt, n, Window{(width - n) / 2, (height - n) / 2}, nullptr, w, nullptr);
    return true;
}

}  // namespace

ScreenEstimate findScreen(const uint8_t *grey, int width, int height, bool secondScreen)
{
    WindowSpectrum w;
    if (!centralSpectrum(grey, width, height, &w))
        return ScreenEstimate{};
    return screenOfSpectrum(w, secondScreen);
}

double productPeakStrength(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                           const ScreenFilterParams &params)
{
    std::vector<Frequency> cross = crossPeaks(screen, params);
    WindowSpectrum w;
    if (cross.empty() || !centralSpectrum(grey, width, height, &w))
        return -1;
    auto peakAt = [&w](double u, double v) { return peakNear(w, u, v); };
    double product = 0;
    for (const Frequency &c : cross)
        product = std::max(product, peakAt(c.u, c.v));
    double screens = std::sqrt(peakAt(screen.fx, screen.fy) * peakAt(screen.fx2, screen.fy2));
    return product / std::max(screens, 1e-30);
}

double screenResidual(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                      const ScreenFilterParams &params)
{
    WindowSpectrum w;
    if (!screen.found || !centralSpectrum(grey, width, height, &w))
        return 0;
    return residualOfSpectrum(w, screen, params);
}

ScreenFilterParams fallbackBlur(const ScreenEstimate &screen, const ScreenFilterParams &params)
{
    ScreenFilterParams g;
    g.kind = FILTER_GAUSSIAN;
    g.sigma = FALLBACK_BLUR_PERIODS * screen.period;
    g.linearLight = params.linearLight;
    return g;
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

namespace {

// Half the width of the blend across a seam between two tiles: each tile
// is accurate to within its halo of its input's edge, so the blend keeps
// to half of it.
constexpr int SEAM_BLEND = SCREEN_TILE_HALO / 2;
// A tile whose own peak is too weak to be a screen takes another region's
// screen where that screen stands this many times above the spectrum
// around it in the tile (a light or flat part of a printed picture shows
// its screen faintly), as a second ink's does in a colour channel.
constexpr double BORROWED_SCREEN_CONTRAST = SAME_RULING_CONTRAST_THRESHOLD;
// Two tiles' screens within these are one screen, estimated twice: the
// estimates of one screen spread by 0.15 % in period and 0.1 degree.
constexpr double SAME_SCREEN_PERIOD = 0.01, SAME_SCREEN_ANGLE = 0.5;
// The blocks within a tile on which a screen is told from none, pixels a
// side: four periods of the coarsest screen, and the step of regions the
// seams are placed at. A block has a screen found on its page where its
// two fundamentals stand this many times above the power at the same
// radius between them, the tile's own screen needing less (a light part of
// a print shows its screen faintly; a photograph's block is near 1).
constexpr int PRESENCE_BLOCK = 64, PRESENCE_FREQUENCIES = 6;
constexpr double PRESENCE_CONTRAST = 20.0, OWN_PRESENCE_CONTRAST = 4.0;
// The width over which two blocks' versions are blended about their edge:
// wide enough to hide the step, narrow enough that a region's version
// reaches close to its boundary.
constexpr int BLOCK_BLEND = 16;
// The responses kept for reuse: a page holds a few screens; a page that
// seems to hold more has each further one's response made again per tile.
constexpr int MAX_KEPT_RESPONSES = 8;
// Likewise the fallback blurs' responses: a page seldom needs it for more
// than one screen.
constexpr int MAX_KEPT_BLURS = 2;

// The angle between two screens modulo their quarter turn, degrees.
double angleBetween(double a, double b)
{
    double d = std::fmod(std::fabs(a - b), 90.0);
    return std::min(d, 90 - d);
}

}  // namespace

bool sameLattice(double periodA, double angleA, double periodB, double angleB)
{
    return std::fabs(periodA - periodB) <= SAME_SCREEN_PERIOD * periodB &&
           angleBetween(angleA, angleB) <= SAME_SCREEN_ANGLE;
}

namespace {

struct TileGrid {
    int n = 0, step = 0;  // transform size, output a side
    int columns = 0, rows = 0;
};

TileGrid tileGrid(int width, int height)
{
    TileGrid g;
    g.n = tileSizeFor(width, height);
    g.step = g.n - 2 * SCREEN_TILE_HALO;
    g.columns = (width + g.step - 1) / g.step;
    g.rows = (height + g.step - 1) / g.step;
    return g;
}

// The first and last row that the tiles of row r read (mirrored at the
// page's edges: near the bottom they reach back past the tile's own rows).
void bandRows(const TileGrid &g, int height, int r, int *lo, int *hi)
{
    *lo = height;
    *hi = -1;
    for (int j = 0; j < g.n; ++j) {
        int y = mirror(r * g.step - SCREEN_TILE_HALO + j, height);
        *lo = std::min(*lo, y);
        *hi = std::max(*hi, y);
    }
}

struct BandTile {
    int x0 = 0, y0 = 0;
    std::vector<float> data;  // n x n: the input with its halo, then the restored result
    WindowSpectrum spectrum;  // of the tile's window, until the screens are decided
    ScreenEstimate own;
    int screen = -1;  // in PageScreens::screens; -1 passed through
    bool blurred = false;  // the blur of the screen's size in place of its filter
    double residual = 0;   // screenResidual of the tile's window
    // Where the tile holds more than one region: each block's screen (-1
    // none), blocks x blocks, and the tile filtered for each screen named.
    int blocks = 0;
    std::vector<int> label;
    std::vector<int> versionScreen;
    std::vector<std::vector<float>> version;
};

// What a page's restoration keeps from band to band.
struct PageState {
    int width = 0, height = 0;
    ScreenFilterParams params;
    TileGrid grid;
    Transform transform;
    const ScreenEstimate *fixed = nullptr;  // one screen for every tile, else found per tile
    PageScreens found;
    std::vector<std::vector<float>> responses;  // per screen, made when first used
    std::vector<std::vector<float>> blurResponses;  // per screen, its fallback blur's, likewise
    std::vector<std::vector<double>> presenceTwiddles;  // per screen (see presenceOf)
    float level[256];                           // each byte's value as filtered
    float encodeAbove[255];                     // linear light: the value from which byte k + 1 is written
    std::vector<float> blend;                   // rows y0 - SEAM_BLEND .. y0 + step + SEAM_BLEND of the band
    std::vector<uint8_t> finished;
    std::vector<BandTile> tiles;  // the band's
};

// sRGB's decoding of v / 255, times 255.
double linearOf(double v)
{
    double e = v / 255;
    return 255 * (e <= 0.04045 ? e / 12.92 : std::pow((e + 0.055) / 1.055, 2.4));
}

PageState makePageState(int width, int height, const ScreenFilterParams &params, const ScreenEstimate *fixed)
{
    PageState s;
    s.width = width;
    s.height = height;
    s.params = params;
    s.grid = tileGrid(width, height);
    s.transform = makeTransform(s.grid.n);
    s.fixed = fixed;
    s.found.tileSize = s.grid.step;
    s.found.blockSize = PRESENCE_BLOCK;
    s.found.columns = s.grid.columns;
    s.found.rows = s.grid.rows;
    if (fixed != nullptr) {
        s.found.screens.push_back(*fixed);
        s.found.strongest.push_back(fixed->contrast);
    }
    for (int v = 0; v < 256; ++v)
        s.level[v] = static_cast<float>(params.linearLight ? linearOf(v) : v);
    for (int k = 0; k < 255; ++k)
        s.encodeAbove[k] = static_cast<float>(linearOf(k + 0.5));
    s.blend.assign(static_cast<size_t>(s.grid.step + 2 * SEAM_BLEND) * width, 0.0f);
    // Every slot made now, so that a response's place stays put while the
    // tiles that use it are filtered.
    s.responses.resize(MAX_KEPT_RESPONSES);
    s.blurResponses.resize(MAX_KEPT_BLURS);
    return s;
}

uint8_t encode(const PageState &s, float v)
{
    if (!s.params.linearLight)
        return toByte(v);
    return static_cast<uint8_t>(std::upper_bound(s.encodeAbove, s.encodeAbove + 255, v) - s.encodeAbove);
}

// Loads a tile's input (with its halo, mirrored at the page's edges).
void loadTile(const PageState &s, const RowAt &rowAt, BandTile &t)
{
    int n = s.grid.n;
    std::vector<int> column(n);
    for (int i = 0; i < n; ++i)
        column[i] = mirror(t.x0 - SCREEN_TILE_HALO + i, s.width);
    t.data.resize(static_cast<size_t>(n) * n);
    for (int j = 0; j < n; ++j) {
        const uint8_t *row = rowAt(mirror(t.y0 - SCREEN_TILE_HALO + j, s.height));
        float *dst = t.data.data() + static_cast<size_t>(j) * n;
        for (int i = 0; i < n; ++i)
            dst[i] = s.level[row[column[i]]];
    }
}

// The window a tile's screen is looked for in: up to DETECT_WINDOW a side,
// centred on the tile's output, within the page's columns and the rows the
// band holds (lo to hi), so that a sliver of a tile at the page's edge is
// judged on the rows and columns beside it. Its side is 0 where the band
// is too small for one.
int tileWindow(const PageState &s, int lo, int hi, const BandTile &t, Window *at)
{
    int n = DETECT_WINDOW;
    while (n > std::min(s.width, hi - lo + 1))
        n /= 2;
    if (n < MIN_DETECT_WINDOW)
        return 0;
    int cx = t.x0 + std::min(s.grid.step, s.width - t.x0) / 2;
    int cy = t.y0 + std::min(s.grid.step, s.height - t.y0) / 2;
    at->x0 = std::clamp(cx - n / 2, 0, s.width - n);
    at->y0 = std::clamp(cy - n / 2, lo, hi + 1 - n);
    return n;
}

// Looks at the windows of tiles 2k and 2k + 1 of a band, in one transform.
void lookAtTiles(const PageState &s, const RowAt &rowAt, int lo, int hi, std::vector<BandTile> &tiles, int k)
{
    Window a, b;
    BandTile &first = tiles[2 * k];
    int n = tileWindow(s, lo, hi, first, &a);
    if (n == 0)
        return;
    bool pair = 2 * k + 1 < static_cast<int>(tiles.size());
    BandTile *second = pair ? &tiles[2 * k + 1] : nullptr;
    if (pair)
        tileWindow(s, lo, hi, *second, &b);
    windowSpectra(rowAt, n, a, pair ? &b : nullptr, &first.spectrum, pair ? &second->spectrum : nullptr);
    first.own = screenOfSpectrum(first.spectrum, false);
    if (pair)
        second->own = screenOfSpectrum(second->spectrum, false);
}

// The windowed twiddles presenceOf takes for screen e: for each of its
// frequencies, along x then along y, the cosines and then the negated
// sines under a Hann window.
std::vector<double> presenceTwiddles(const ScreenEstimate &e)
{
    constexpr int B = PRESENCE_BLOCK;
    const double turns[PRESENCE_FREQUENCIES] = {0, 90, 30, 60, -30, -60};
    std::vector<double> w;
    for (double degrees : turns) {
        double a = degrees * PI / 180;
        double u = e.fx * std::cos(a) - e.fy * std::sin(a), v = e.fx * std::sin(a) + e.fy * std::cos(a);
        for (double f : {u, v}) {
            for (int i = 0; i < B; ++i)
                w.push_back((0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / B)) * std::cos(2 * PI * f * i));
            for (int i = 0; i < B; ++i)
                w.push_back(-(0.5 - 0.5 * std::cos(2 * PI * (i + 0.5) / B)) * std::sin(2 * PI * f * i));
        }
    }
    return w;
}

int sameScreen(const PageScreens &f, const ScreenEstimate &e)
{
    for (size_t i = 0; i < f.screens.size(); ++i)
        if (sameLattice(e.period, e.angle, f.screens[i].period, f.screens[i].angle))
            return static_cast<int>(i);
    return -1;
}

// Gives each tile of a band its screen, in the tiles' order: its own where
// it found one (the page's estimate of that screen where another tile
// found it first), else the screen of the page's found so far that stands
// out most in it, if any stands out enough, else none.
void decideScreens(PageState &s, std::vector<BandTile> &tiles)
{
    PageScreens &f = s.found;
    for (BandTile &t : tiles) {
        if (s.fixed != nullptr) {
            t.screen = 0;
            continue;
        }
        f.strongestContrast = std::max(f.strongestContrast, t.own.contrast);
        if (!t.own.found)
            continue;
        t.screen = sameScreen(f, t.own);
        if (t.screen < 0) {
            t.screen = static_cast<int>(f.screens.size());
            f.screens.push_back(t.own);
            f.strongest.push_back(0);
            s.presenceTwiddles.push_back(presenceTwiddles(t.own));
        }
        f.strongest[t.screen] = std::max(f.strongest[t.screen], t.own.contrast);
    }
    for (BandTile &t : tiles) {
        bool borrowed = false;
        if (t.screen < 0 && t.spectrum.n > 0) {
            double best = BORROWED_SCREEN_CONTRAST;
            for (size_t i = 0; i < f.screens.size(); ++i) {
                double c = contrastAt(t.spectrum, f.screens[i].fx, f.screens[i].fy);
                if (c >= best) {
                    best = c;
                    t.screen = static_cast<int>(i);
                    borrowed = true;
                }
            }
        }
        f.tile.push_back(t.screen);
        f.borrowed.push_back(borrowed);
    }
}

// The response to screen e in the layout the data has after the forward
// transform: transposed, [kx][ky], and scaled for the unscaled inverse.
std::vector<float> tileResponse(const PageState &s, const ScreenEstimate &e, const ScreenFilterParams &params)
{
    int n = s.grid.n;
    std::vector<float> h(static_cast<size_t>(n) * n);
    float scale = 1.0f / (static_cast<float>(n) * n);
    std::vector<Frequency> cross = crossPeaks(e, params);
    for (int kx = 0; kx < n; ++kx)
        for (int ky = 0; ky < n; ++ky)
            h[static_cast<size_t>(kx) * n + ky] =
                static_cast<float>(response(e, params, cross, frequencyOf(kx, n), frequencyOf(ky, n))) * scale;
    return h;
}

// Filters one tile, or two with the same screen (the response is real and
// even, so the real and imaginary parts of one transform are filtered
// apart), in place.
void filterTiles(const PageState &s, const std::vector<float> &h, std::vector<float> &re, std::vector<float> *second)
{
    const Transform &t = s.transform;
    int n = t.n;
    // Kept by each thread from tile to tile: a page's tiles are all of one size.
    thread_local std::vector<float> zeros, scratch;
    if (second == nullptr)
        zeros.assign(re.size(), 0.0f);
    std::vector<float> &im = second != nullptr ? *second : zeros;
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
}

// The filter a tile's screen takes: the page's, or the fallback blur.
ScreenFilterParams filterFor(const PageState &s, int screen, bool blurred)
{
    return blurred ? fallbackBlur(s.found.screens[screen], s.params) : s.params;
}

// The kept response of a screen's filter (or its fallback blur), made on
// first use; null for a screen past those kept, whose response is made
// again each time.
const std::vector<float> *keptResponse(PageState &s, int screen, bool blurred)
{
    std::vector<std::vector<float>> &kept = blurred ? s.blurResponses : s.responses;
    size_t most = blurred ? MAX_KEPT_BLURS : MAX_KEPT_RESPONSES;
    if (static_cast<size_t>(screen) >= most)
        return nullptr;
    if (kept[screen].empty())
        kept[screen] = tileResponse(s, s.found.screens[screen], filterFor(s, screen, blurred));
    return &kept[screen];
}

// Filters the band's tiles for their screens: two of one filter a
// transform, the transforms spread over the threads. A tile of one screen
// is filtered in place (by the fallback blur where it took it), one of
// several regions once for each.
void filterBand(PageState &s, std::vector<BandTile> &tiles, int threads)
{
    struct Unit {
        int tile, version;  // version -1: the tile's data in place
    };
    struct Job {
        Unit a, b;  // b's tile -1 for one alone
        int screen;
        bool blurred;
        const std::vector<float> *h;
    };
    std::vector<Job> jobs;
    // Per screen and filter (its own, its blur): the job waiting for a second tile.
    std::vector<int> open(2 * s.found.screens.size(), -1);
    auto add = [&](Unit u, int screen, bool blurred) {
        int &waiting = open[2 * static_cast<size_t>(screen) + (blurred ? 1 : 0)];
        if (waiting >= 0) {
            jobs[waiting].b = u;
            waiting = -1;
        } else {
            waiting = static_cast<int>(jobs.size());
            jobs.push_back({u, Unit{-1, -1}, screen, blurred, keptResponse(s, screen, blurred)});
        }
    };
    for (int c = 0; c < static_cast<int>(tiles.size()); ++c) {
        BandTile &t = tiles[c];
        if (!t.versionScreen.empty()) {
            t.version.assign(t.versionScreen.size(), t.data);
            for (size_t v = 0; v < t.versionScreen.size(); ++v)
                add(Unit{c, static_cast<int>(v)}, t.versionScreen[v], false);
        } else if (t.screen >= 0) {
            add(Unit{c, -1}, t.screen, t.blurred);
        }
    }
    auto dataOf = [&](Unit u) -> std::vector<float> & {
        return u.version < 0 ? tiles[u.tile].data : tiles[u.tile].version[u.version];
    };
    runBands(static_cast<int>(jobs.size()), threads, [&](int j) {
        const Job &job = jobs[j];
        std::vector<float> made;
        if (job.h == nullptr)
            made = tileResponse(s, s.found.screens[job.screen], filterFor(s, job.screen, job.blurred));
        filterTiles(s, job.h != nullptr ? *job.h : made, dataOf(job.a), job.b.tile >= 0 ? &dataOf(job.b) : nullptr);
    });
}

// Whether a tile of one screen takes the fallback blur: what its filter
// would leave in, judged on the tile's window (a tile of several regions
// keeps its filters: its window mixes them). The window's spectrum is let
// go here.
void judgeResidual(const PageState &s, BandTile &t)
{
    if (t.screen >= 0 && t.versionScreen.empty() && t.spectrum.n > 0) {
        t.residual = residualOfSpectrum(t.spectrum, s.found.screens[t.screen], s.params);
        t.blurred = t.residual > SCREEN_RESIDUAL_LIMIT;
    }
    t.spectrum = WindowSpectrum{};
}

// The strength of screen e in a block of side PRESENCE_BLOCK at (bx, by)
// of a tile's data: the lesser power of its two fundamentals over the mean
// power at four frequencies of the same radius 30 and 60 degrees away
// from them (where the screen's lattice has none), under a Hann window.
double presenceOf(const PageState &s, const float *data, int bx, int by, int screen)
{
    const std::vector<double> &w = s.presenceTwiddles[screen];
    constexpr int B = PRESENCE_BLOCK, F = PRESENCE_FREQUENCIES, LANES = 8;
    int n = s.grid.n;
    double mean = 0;
    for (int y = 0; y < B; ++y)
        for (int x = 0; x < B; ++x)
            mean += data[static_cast<size_t>(by + y) * n + bx + x];
    mean /= B * B;
    double re[F] = {}, im[F] = {}, g[B];
    for (int y = 0; y < B; ++y) {
        const float *row = data + static_cast<size_t>(by + y) * n + bx;
        for (int x = 0; x < B; ++x)
            g[x] = row[x] - mean;
        for (int k = 0; k < F; ++k) {
            // Per frequency: the windowed cosines and sines along x, then along y.
            const double *cosx = w.data() + static_cast<size_t>(k) * 4 * B, *sinx = cosx + B;
            const double *cosy = sinx + B, *siny = cosy + B;
            // Lanes of partial sums, added in a fixed order.
            double lr[LANES] = {}, li[LANES] = {};
            for (int x = 0; x < B; x += LANES)
                for (int l = 0; l < LANES; ++l) {
                    lr[l] += g[x + l] * cosx[x + l];
                    li[l] += g[x + l] * sinx[x + l];
                }
            double rr = 0, ri = 0;
            for (int l = 0; l < LANES; ++l) {
                rr += lr[l];
                ri += li[l];
            }
            re[k] += rr * cosy[y] - ri * siny[y];
            im[k] += rr * siny[y] + ri * cosy[y];
        }
    }
    double power[F];
    for (int k = 0; k < F; ++k)
        power[k] = re[k] * re[k] + im[k] * im[k];
    double reference = (power[2] + power[3] + power[4] + power[5]) / 4;
    return std::min(power[0], power[1]) / std::max(reference, 1e-9);
}

// Gives each block of a tile the screen, of those the tile and its
// neighbours found, that shows in it (the tile's own needs less), or none;
// a tile whose blocks differ is then filtered for each screen they name.
void labelBlocks(const PageState &s, int r, int c, const std::vector<int> &decided, BandTile &t)
{
    const TileGrid &g = s.grid;
    std::vector<int> candidates;
    bool alike = t.own.found;  // the tile found its screen, and its neighbours have it too
    auto consider = [&](int screen) {
        alike = alike && screen == t.screen;
        if (screen >= 0 && std::find(candidates.begin(), candidates.end(), screen) == candidates.end())
            candidates.push_back(screen);
    };
    consider(t.screen);
    for (int dc = -1; dc <= 1; ++dc) {
        if (c + dc < 0 || c + dc >= g.columns)
            continue;
        consider(decided[c + dc]);
        if (r > 0)
            consider(s.found.tile[static_cast<size_t>(r - 1) * g.columns + c + dc]);
    }
    if (candidates.empty())
        return;
    int across = (std::min(g.step, s.width - t.x0) + PRESENCE_BLOCK - 1) / PRESENCE_BLOCK;
    int down = (std::min(g.step, s.height - t.y0) + PRESENCE_BLOCK - 1) / PRESENCE_BLOCK;
    auto labelOf = [&](int i, int j) {
        int label = -1;
        double best = 0;
        for (int screen : candidates) {
            double p = presenceOf(s, t.data.data(), SCREEN_TILE_HALO + i * PRESENCE_BLOCK,
                                  SCREEN_TILE_HALO + j * PRESENCE_BLOCK, screen);
            double needed = screen == t.screen ? OWN_PRESENCE_CONTRAST : PRESENCE_CONTRAST;
            if (p >= needed && p / needed > best) {
                best = p / needed;
                label = screen;
            }
        }
        return label;
    };
    // A tile alike its neighbours is one region unless one begins in it
    // from the band below, not yet seen, which its last row of blocks
    // shows: looking at every block there would cost a tenth of the
    // restoration, and finds more only where a region smaller than a tile
    // lies inside a printed picture.
    if (alike) {
        bool one = true;
        for (int i = 0; one && r + 1 < g.rows && i < across; ++i)
            one = labelOf(i, down - 1) == t.screen;
        if (one)
            return;
    }
    t.blocks = std::max(across, down);
    t.label.assign(static_cast<size_t>(t.blocks) * t.blocks, -1);
    for (int j = 0; j < t.blocks; ++j)
        for (int i = 0; i < t.blocks; ++i) {
            // Blocks past the page's edge take the label of the last within it.
            int bi = std::min(i, across - 1), bj = std::min(j, down - 1);
            t.label[static_cast<size_t>(j) * t.blocks + i] =
                bi != i || bj != j ? t.label[static_cast<size_t>(bj) * t.blocks + bi] : labelOf(i, j);
        }
    bool mixed = std::any_of(t.label.begin(), t.label.end(), [&](int l) { return l != t.label[0]; });
    if (!mixed) {
        t.screen = t.label[0];
        t.label.clear();
        return;
    }
    for (int l : t.label)
        if (l >= 0 && std::find(t.versionScreen.begin(), t.versionScreen.end(), l) == t.versionScreen.end())
            t.versionScreen.push_back(l);
}

// A tile of several regions: each pixel of its output (and of the blend
// beyond it) takes its block's version (the input where the block has no
// screen), mixed near the block's edges with its neighbours', so that the
// regions meet smoothly.
void composeTile(const PageState &s, BandTile &t)
{
    int n = s.grid.n, b = t.blocks;
    std::vector<float> out(t.data.size());
    auto versionOf = [&](int label) -> const float * {
        if (label < 0)
            return t.data.data();
        size_t v = std::find(t.versionScreen.begin(), t.versionScreen.end(), label) - t.versionScreen.begin();
        return t.version[v].data();
    };
    // Each block's own version, blended with its neighbour's over the
    // BLOCK_BLEND pixels about their edge.
    auto place = [&](int p, int *i0, int *i1, float *f) {
        int offset = p - SCREEN_TILE_HALO;
        int i = offset >= 0 ? offset / PRESENCE_BLOCK : -1, o = offset - i * PRESENCE_BLOCK;
        *i0 = *i1 = i;
        *f = 0;
        if (o < BLOCK_BLEND / 2) {
            *i0 = i - 1;
            *f = 0.5f + (static_cast<float>(o) + 0.5f) / BLOCK_BLEND;
        } else if (o >= PRESENCE_BLOCK - BLOCK_BLEND / 2) {
            *i1 = i + 1;
            *f = 0.5f - (static_cast<float>(PRESENCE_BLOCK - o) - 0.5f) / BLOCK_BLEND;
        }
        *i0 = std::clamp(*i0, 0, b - 1);
        *i1 = std::clamp(*i1, 0, b - 1);
    };
    for (int y = SCREEN_TILE_HALO - SEAM_BLEND; y < n - SCREEN_TILE_HALO + SEAM_BLEND; ++y) {
        int j0, j1;
        float fy;
        place(y, &j0, &j1, &fy);
        for (int x = SCREEN_TILE_HALO - SEAM_BLEND; x < n - SCREEN_TILE_HALO + SEAM_BLEND; ++x) {
            int i0, i1;
            float fx;
            place(x, &i0, &i1, &fx);
            size_t at = static_cast<size_t>(y) * n + x;
            auto v = [&](int i, int j) { return versionOf(t.label[static_cast<size_t>(j) * b + i])[at]; };
            out[at] = (1 - fy) * ((1 - fx) * v(i0, j0) + fx * v(i1, j0)) + fy * ((1 - fx) * v(i0, j1) + fx * v(i1, j1));
        }
    }
    t.data.swap(out);
    t.version.clear();
}

// A tile's share of position p across the seams at start (with a tile
// before) and start + step (with one after): a ramp over the SEAM_BLEND
// either side of each, 1 between.
float seamWeight(int p, int start, int step, bool before, bool after)
{
    constexpr float width = 2 * SEAM_BLEND;
    if (before && p < start + SEAM_BLEND)
        return (static_cast<float>(p - (start - SEAM_BLEND)) + 0.5f) / width;
    if (after && p >= start + step - SEAM_BLEND)
        return 1 - (static_cast<float>(p - (start + step - SEAM_BLEND)) + 0.5f) / width;
    return 1;
}

// Adds each tile's output, weighted across its seams, to the band's blend
// rows, in the tiles' order.
void blendBand(PageState &s, int r, const std::vector<BandTile> &tiles)
{
    const TileGrid &g = s.grid;
    int n = g.n, top = r * g.step - SEAM_BLEND;
    bool above = r > 0, below = r + 1 < g.rows;
    for (int c = 0; c < g.columns; ++c) {
        const BandTile &t = tiles[c];
        bool left = c > 0, right = c + 1 < g.columns;
        int xs = left ? t.x0 - SEAM_BLEND : 0, xe = right ? t.x0 + g.step + SEAM_BLEND : s.width;
        int ys = above ? t.y0 - SEAM_BLEND : 0, ye = below ? t.y0 + g.step + SEAM_BLEND : s.height;
        xe = std::min(xe, s.width);
        ye = std::min(ye, s.height);
        std::vector<float> wx(xe - xs);
        for (int x = xs; x < xe; ++x)
            wx[x - xs] = seamWeight(x, t.x0, g.step, left, right);
        for (int y = ys; y < ye; ++y) {
            float wy = seamWeight(y, t.y0, g.step, above, below);
            float *dst = s.blend.data() + static_cast<size_t>(y - top) * s.width;
            const float *src = t.data.data() + static_cast<size_t>(y - t.y0 + SCREEN_TILE_HALO) * n +
                               SCREEN_TILE_HALO - t.x0;
            for (int x = xs; x < xe; ++x)
                dst[x] += wy * wx[x - xs] * src[x];
        }
    }
}

// Restores band r: loads and looks at its tiles, decides their screens,
// filters and blends them, and writes the rows it finishes (all but those
// of the seam below, which the next band adds to).
bool restoreBand(PageState &s, int r, const RowAt &rowAt, int lo, int hi, int threads, const ScanRowSink &sink)
{
    const TileGrid &g = s.grid;
    // The tiles' buffers are kept from band to band.
    std::vector<BandTile> &tiles = s.tiles;
    tiles.resize(g.columns);
    runBands(g.columns, threads, [&](int c) {
        BandTile &t = tiles[c];
        std::vector<float> data;
        data.swap(t.data);
        t = BandTile{};
        t.data.swap(data);
        t.x0 = c * g.step;
        t.y0 = r * g.step;
        loadTile(s, rowAt, t);
    });
    if (s.fixed == nullptr)
        runBands((g.columns + 1) / 2, threads, [&](int k) { lookAtTiles(s, rowAt, lo, hi, tiles, k); });
    decideScreens(s, tiles);
    if (s.fixed == nullptr) {
        std::vector<int> decided;
        for (const BandTile &t : tiles)
            decided.push_back(t.screen);
        runBands(g.columns, threads, [&](int c) { labelBlocks(s, r, c, decided, tiles[c]); });
        runBands(g.columns, threads, [&](int c) { judgeResidual(s, tiles[c]); });
    }
    for (const BandTile &t : tiles) {
        s.found.residual.push_back(t.residual);
        s.found.blurred.push_back(t.blurred);
        s.found.blurredTiles += t.blurred ? 1 : 0;
    }
    for (const BandTile &t : tiles)
        s.found.mixedTiles += t.versionScreen.empty() ? 0 : 1;
    filterBand(s, tiles, threads);
    runBands(g.columns, threads, [&](int c) {
        if (!tiles[c].versionScreen.empty())
            composeTile(s, tiles[c]);
    });
    blendBand(s, r, tiles);
    int top = r * g.step - SEAM_BLEND;
    int first = std::max(0, top), end = r + 1 < g.rows ? (r + 1) * g.step - SEAM_BLEND : s.height;
    s.finished.resize(static_cast<size_t>(end - first) * s.width);
    const float *src = s.blend.data() + static_cast<size_t>(first - top) * s.width;
    for (size_t i = 0; i < s.finished.size(); ++i)
        s.finished[i] = encode(s, src[i]);
    if (!sink(end - first, s.finished.data()))
        return false;
    // The seam below becomes the top of the next band's rows.
    size_t kept = static_cast<size_t>(2 * SEAM_BLEND) * s.width;
    std::copy(s.blend.end() - static_cast<long>(kept), s.blend.end(), s.blend.begin());
    std::fill(s.blend.begin() + static_cast<long>(kept), s.blend.end(), 0.0f);
    return true;
}

// The rows the page's restoration holds at once: the most any band reads.
int heldRows(const TileGrid &g, int height)
{
    int most = 0;
    for (int r = 0; r < g.rows; ++r) {
        int lo = 0, hi = 0;
        bandRows(g, height, r, &lo, &hi);
        most = std::max(most, hi - lo + 1);
    }
    return most;
}

// Runs the bands in order; ensure(hi) makes rows up to hi available.
bool restoreBands(PageState &s, int threads, const std::function<bool(int)> &ensure, const RowAt &rowAt,
                  const ScanRowSink &sink)
{
    for (int r = 0; r < s.grid.rows; ++r) {
        int lo = 0, hi = 0;
        bandRows(s.grid, s.height, r, &lo, &hi);
        if (!ensure(hi) || !restoreBand(s, r, rowAt, lo, hi, threads, sink))
            return false;
    }
    return true;
}

// Restores a page held whole.
void restoreHeldPage(PageState &s, const uint8_t *grey, int threads, uint8_t *out)
{
    size_t written = 0;
    RowAt rowAt = [grey, &s](int y) { return grey + static_cast<size_t>(y) * s.width; };
    auto sink = [out, &written, &s](int count, const uint8_t *rows) {
        size_t bytes = static_cast<size_t>(count) * s.width;
        std::copy(rows, rows + bytes, out + written);
        written += bytes;
        return true;
    };
    restoreBands(s, threads, [](int) { return true; }, rowAt, sink);
}

}  // namespace

size_t scanWorkingBytes(int width, int height, int threads)
{
    TileGrid g = tileGrid(width, height);
    size_t w = static_cast<size_t>(width), tile = static_cast<size_t>(g.n) * g.n * sizeof(float);
    size_t window = static_cast<size_t>(DETECT_WINDOW) * DETECT_WINDOW;
    size_t rows = static_cast<size_t>(heldRows(g, height)) * w;                        // the band read
    size_t blend = static_cast<size_t>(g.step + 2 * SEAM_BLEND) * w * (sizeof(float) + 1);  // and written
    size_t tiles = static_cast<size_t>(g.columns) * (tile + window * sizeof(double));      // and spectra
    size_t work = static_cast<size_t>(std::max(1, threads)) * (2 * tile + window * 3 * sizeof(float));
    return rows + blend + tiles + work + (MAX_KEPT_RESPONSES + MAX_KEPT_BLURS) * tile;
}

bool streamScreens(int width, int height, const ScreenFilterParams &params, int threads,
                   const ScanRowSource &source, const ScanRowSink &sink, PageScreens *found)
{
    PageState s = makePageState(width, height, params, nullptr);
    // The rows read so far, the last `held` of them in a ring.
    int held = heldRows(s.grid, height), read = 0;
    std::vector<uint8_t> ring(static_cast<size_t>(held) * width);
    auto ensure = [&](int hi) {
        while (read <= hi) {
            int slot = read % held, count = std::min(hi + 1 - read, held - slot);
            if (!source(count, ring.data() + static_cast<size_t>(slot) * width))
                return false;
            read += count;
        }
        return true;
    };
    RowAt rowAt = [&](int y) { return ring.data() + static_cast<size_t>(y % held) * width; };
    bool ok = restoreBands(s, threads, ensure, rowAt, sink);
    *found = std::move(s.found);
    return ok;
}

void removeScreens(const uint8_t *grey, int width, int height, const ScreenFilterParams &params, int threads,
                   uint8_t *out, PageScreens *found)
{
    PageState s = makePageState(width, height, params, nullptr);
    restoreHeldPage(s, grey, threads, out);
    *found = std::move(s.found);
}

void removeScreen(const uint8_t *grey, int width, int height, const ScreenEstimate &screen,
                  const ScreenFilterParams &params, uint8_t *out, int threads)
{
    PageState s = makePageState(width, height, params, &screen);
    restoreHeldPage(s, grey, threads, out);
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
