// The learned restoration: stage 1 against a direct reading of its
// definition, every vector form of the row kernels against the plain one,
// thread counts, the screen projection and pictures of awkward sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cascade.h"
#include "dehalftone_io.h"
#include "fallback.h"
#include "detect.h"
#include "fast/cpu_targets.h"
#include "model.h"
#include "screens.h"
#include "test_support.h"

namespace {

const Model &shippedModel(const char *file)
{
    static std::vector<std::pair<std::string, Model>> loaded;
    for (auto &m : loaded)
        if (m.first == file)
            return m.second;
    Model m;
    std::string why = readModelFile(std::string(DEHALFTONE_MODELS_DIR) + "/" + file, &m);
    EXPECT_EQ(why, "");
    loaded.emplace_back(file, std::move(m));
    return loaded.back().second;
}

Halftone sample(const std::string &name)
{
    Halftone h;
    EXPECT_EQ(readHalftone(samplePath(name), &h), "");
    return h;
}

std::vector<uint8_t> randomBits(int w, int h, unsigned seed, double on = 0.5)
{
    std::mt19937 rng(seed);
    std::bernoulli_distribution bit(on);
    std::vector<uint8_t> v(static_cast<size_t>(w) * h);
    for (uint8_t &b : v)
        b = bit(rng);
    return v;
}

// Stage 1 as its definition reads, pixel by pixel.
int32_t stage1Reference(const Model &m, const ScreenPlacement &p, const std::vector<uint8_t> &h, int w,
                        int ht, int y, int x)
{
    int r = static_cast<int>(m.fallbackTaps.size()) / 2;
    int64_t full = 0;
    for (int a = 0; a <= 2 * r; ++a)
        for (int b = 0; b <= 2 * r; ++b)
            full += int64_t{m.fallbackTaps[a]} * m.fallbackTaps[b] *
                    h[static_cast<size_t>(reflectIndex(y + a - r, ht)) * w + reflectIndex(x + b - r, w)];
    int64_t total = int64_t{4096} * 4096;
    int32_t g = static_cast<int32_t>((full * 255 * 256 + total / 2) / total);
    int32_t sum = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            int oy = y - i, ox = x - j;
            uint32_t row = 0;
            if (oy >= 0 && ox >= 0 && oy + 3 < ht && ox + 3 < w) {
                uint32_t code = 0;
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b)
                        code |= static_cast<uint32_t>(h[static_cast<size_t>(oy + a) * w + ox + b]) << (4 * a + b);
                uint32_t phase = m.phases == 1 ? 0 : ((oy + p.phaseY) & 7) * 8 + ((ox + p.phaseX) & 7);
                auto at = std::lower_bound(m.keys.begin(), m.keys.end(), phase * CODES + code);
                if (at != m.keys.end() && *at == phase * CODES + code)
                    row = static_cast<uint32_t>(at - m.keys.begin()) + 1;
            }
            sum += row ? tableValue(m, row, 4 * i + j) : g;
        }
    return sum;
}

TEST(Stage1, MatchesItsDefinitionOnWholePicturesAndBands)
{
    struct Case {
        const char *model;
        int w, h, phaseY, phaseX;
    };
    const Case cases[] = {
        {"error-diffusion.dhm", 37, 29, 0, 0}, {"dispersed.dhm", 40, 33, 3, 6},
        {"clustered.dhm", 31, 41, 7, 1},       {"clustered.dhm", 3, 9, 0, 0},
        {"error-diffusion.dhm", 1, 1, 0, 0},   {"dispersed.dhm", 2, 17, 5, 5},
    };
    for (const Case &c : cases) {
        const Model &m = shippedModel(c.model);
        ScreenPlacement p{m.phases == 1 ? -1 : SCREEN_BAYER, c.phaseY, c.phaseX};
        // Half of the windows come from a real screen, so many are in the table.
        std::vector<uint8_t> h = randomBits(c.w, c.h, 7);
        const ScreenMatrix &sm = screenMatrix(m.kind == 3 ? SCREEN_CLUSTER : SCREEN_BAYER);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w / 2; ++x)
                h[static_cast<size_t>(y) * c.w + x] = 128 >= screenThreshold(sm[(y + c.phaseY) & 7][(x + c.phaseX) & 7]);
        std::vector<int32_t> whole(static_cast<size_t>(c.w) * c.h);
        stage1Rows(m, p, h.data(), c.w, c.h, 0, c.h, whole.data());
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                ASSERT_EQ(whole[static_cast<size_t>(y) * c.w + x], stage1Reference(m, p, h, c.w, c.h, y, x))
                    << c.model << " " << c.w << "x" << c.h << " at " << y << "," << x;
        int r0 = c.h / 3, r1 = std::min(c.h, r0 + 4);
        std::vector<int32_t> band(static_cast<size_t>(c.w) * (r1 - r0));
        stage1Rows(m, p, h.data(), c.w, c.h, r0, r1, band.data());
        EXPECT_TRUE(std::equal(band.begin(), band.end(), whole.begin() + static_cast<ptrdiff_t>(r0) * c.w));
    }
}

TEST(ReflectIndex, MirrorsWithoutRepeatingTheEdge)
{
    struct Case {
        int q, n, want;
    };
    for (Case c : {Case{-1, 5, 1}, Case{5, 5, 3}, Case{-4, 5, 4}, Case{8, 5, 0}, Case{9, 5, 1}, Case{-3, 2, 1},
                   Case{7, 1, 0}, Case{-6, 3, 2}, Case{2, 3, 2}})
        EXPECT_EQ(reflectIndex(c.q, c.n), c.want) << c.q << " in " << c.n;
}

// Runs body once for every form of the row kernels this machine runs, each
// vector instruction set and then the plain forms, with the kernels forced
// to it.
template <typename Body>
void forEveryForm(const Body &body)
{
    for (int64_t target : runnableSimdTargets()) {
        ASSERT_TRUE(useSimdTarget(target));
        SCOPED_TRACE(rowKernelTarget());
        body();
    }
    ASSERT_TRUE(useSimdTarget(0));
}

// The width of a trial's row: first the widths at and around the multiples
// of every vector's lane count (1 to 16) and of stage 2's blocks of pixels,
// where a form's whole vectors end and the plain form takes the tail; then
// random ones up to most.
int trialWidth(int trial, std::mt19937 &rng, int most)
{
    const int edges[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49};
    if (trial < static_cast<int>(std::size(edges)))
        return edges[trial];
    return 1 + static_cast<int>(rng() % static_cast<unsigned>(most));
}

// A model of random filter weights and no tables: what stage 2 reads.
Model randomWeights(std::mt19937 &rng)
{
    std::uniform_real_distribution<float> weight(-3.0f, 3.0f);
    Model m;
    m.weights.resize(static_cast<size_t>(CLASS_COUNT) * TAP_COUNT);
    for (float &w : m.weights)
        w = weight(rng);
    return m;
}

// Random weights laid out as a model's, random halftone rows (the padding
// too) and estimates.
TEST(Stage2, EveryFormGivesThePlainFormsBits)
{
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> estimate(0, 255 * 4096);
    Model m = randomWeights(rng);
    Cascade cascade = prepareCascade(m);
    for (int trial = 0; trial < 200; ++trial) {
        int width = trialWidth(trial, rng, 300);
        std::vector<std::vector<float>> hr(11), er(5);
        const float *hp[11], *ep[5];
        for (int r = 0; r < 11; ++r) {
            hr[r].resize(static_cast<size_t>(width) + HALFTONE_PAD_LEFT + HALFTONE_PAD_RIGHT);
            for (float &v : hr[r])
                v = static_cast<float>(rng() & 1);
            hp[r] = hr[r].data();
        }
        for (int r = 0; r < 5; ++r) {
            er[r].resize(static_cast<size_t>(width) + ESTIMATE_PAD_LEFT + ESTIMATE_PAD_RIGHT);
            for (float &v : er[r])
                v = static_cast<float>(estimate(rng)) * (1.0f / 4096.0f);
            ep[r] = er[r].data();
        }
        std::vector<uint16_t> classes(static_cast<size_t>(width));
        for (uint16_t &c : classes)
            c = static_cast<uint16_t>(rng() % CLASS_COUNT);
        std::vector<float> plain(static_cast<size_t>(width));
        stage2RowPlain(stage2Weights(cascade, stage2RowPlain), width, hp, ep, classes.data(), plain.data());
        forEveryForm([&] {
            std::vector<float> fast(static_cast<size_t>(width));
            Stage2RowFn fn = bestStage2Row();
            fn(stage2Weights(cascade, fn), width, hp, ep, classes.data(), fast.data());
            ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)), 0) << "trial " << trial;
        });
    }
}

// Random weights and a tile of random halftone and estimate rows: every
// grouped form gives each pixel of the tile the bits the plain row form
// gives it, whatever the classes' mix and the count of a class (0 to the
// whole tile, around the blocks of pixels summed together).
TEST(Stage2, EveryGroupedFormGivesThePlainRowFormsBits)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> estimate(0, 255 * 4096);
    Model m = randomWeights(rng);
    Cascade cascade = prepareCascade(m);
    for (int trial = 0; trial < 60; ++trial) {
        int width = trial < 20 ? trialWidth(trial, rng, STAGE2_TILE) : 1 + static_cast<int>(rng() % STAGE2_TILE);
        int rows = 1 + static_cast<int>(rng() % RESTORE_BAND_ROWS);
        // Few classes on some trials, so that a class has many pixels.
        int classCount = trial % 3 == 0 ? 1 + static_cast<int>(rng() % 3) : CLASS_COUNT;
        std::vector<float> hf(static_cast<size_t>(rows + 10) * STAGE2_STRIDE);
        std::vector<float> ef(static_cast<size_t>(rows + 4) * STAGE2_STRIDE);
        for (float &v : hf)
            v = static_cast<float>(rng() & 1);
        // The same halftone as the grouped forms read it.
        std::vector<uint32_t> masks(hf.size());
        for (size_t i = 0; i < hf.size(); ++i)
            masks[i] = hf[i] != 0.0f ? HALFTONE_SET : 0u;
        for (float &v : ef)
            v = static_cast<float>(estimate(rng)) * (1.0f / 4096.0f);
        std::vector<uint16_t> classes(static_cast<size_t>(rows) * width);
        for (uint16_t &c : classes)
            c = static_cast<uint16_t>(rng() % classCount * (CLASS_COUNT / classCount));
        std::vector<float> plain(static_cast<size_t>(rows) * STAGE2_STRIDE);
        for (int y = 0; y < rows; ++y) {
            const float *hp[11], *ep[5];
            for (int r = 0; r < 11; ++r)
                hp[r] = hf.data() + static_cast<size_t>(y + r) * STAGE2_STRIDE;
            for (int r = 0; r < 5; ++r)
                ep[r] = ef.data() + static_cast<size_t>(y + r) * STAGE2_STRIDE;
            stage2RowPlain(stage2Weights(cascade, stage2RowPlain), width, hp, ep,
                           classes.data() + static_cast<size_t>(y) * width,
                           plain.data() + static_cast<size_t>(y) * STAGE2_STRIDE);
        }
        // The pixels of each class in turn, as the restoration groups them.
        std::vector<std::vector<uint32_t>> byClass(CLASS_COUNT);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < width; ++x)
                byClass[classes[static_cast<size_t>(y) * width + x]].push_back(
                    static_cast<uint32_t>(y * STAGE2_STRIDE + x));
        forEveryForm([&] {
            std::vector<float> fast(plain.size());
            Stage2GroupFn fn = bestStage2Group();
            for (int k = 0; k < CLASS_COUNT; ++k)
                fn(stage2Weights(cascade, fn), k, masks.data(), ef.data(), byClass[k].data(),
                   static_cast<int>(byClass[k].size()), fast.data());
            ASSERT_EQ(std::memcmp(plain.data(), fast.data(), plain.size() * sizeof(float)), 0)
                << "trial " << trial << ", " << width << " x " << rows;
        });
    }
}

// Random residuals at their extremes among others, on rows of every
// length around the vectors' lanes, and blocks long enough that the sums
// must leave 32 bits on the way: every form gives the exact sum.
TEST(ResidualProducts, EveryFormGivesTheExactSum)
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> residual(-64, 64);
    for (int trial = 0; trial < 80; ++trial) {
        int n = trialWidth(trial, rng, 300);
        int rows = trial % 10 == 9 ? RESIDUAL_RUN / n + 3 : 1 + static_cast<int>(rng() % 5);
        size_t stride = static_cast<size_t>(n) + rng() % 4;
        std::vector<int16_t> a(stride * rows + RESIDUAL_PAD), b(a.size());
        // All at +-64 on some trials, the largest products the sums meet.
        bool extreme = trial % 4 == 0;
        for (size_t i = 0; i < a.size(); ++i) {
            a[i] = static_cast<int16_t>(extreme ? 64 : residual(rng));
            b[i] = static_cast<int16_t>(extreme ? 64 : residual(rng));
        }
        int64_t want = 0;
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < n; ++x)
                want += int64_t{a[y * stride + x]} * b[y * stride + x];
        EXPECT_EQ(residualProductsPlain(a.data(), b.data(), stride, rows, n), want) << "trial " << trial;
        forEveryForm([&] {
            ASSERT_EQ(bestResidualProducts()(a.data(), b.data(), stride, rows, n), want)
                << "trial " << trial << ", " << rows << " rows of " << n;
        });
    }
}

// Random table values (the largest among them), random window rows (0,
// not found, among them) and stand-ins.
TEST(Stage1, EveryFormGivesThePlainFormsValues)
{
    std::mt19937 rng(5);
    constexpr int tableRows = 1000;
    std::vector<uint16_t> values(static_cast<size_t>(tableRows) * 16);
    for (size_t k = 16; k < values.size(); ++k)
        values[k] = static_cast<uint16_t>(rng() % 8 == 0 ? MAX_TABLE_VALUE : rng() % (MAX_TABLE_VALUE + 1));
    std::uniform_int_distribution<int32_t> fallback(0, 255 * 256);
    for (int trial = 0; trial < 300; ++trial) {
        int width = trialWidth(trial, rng, 100);
        std::vector<std::vector<uint32_t>> rows(4, std::vector<uint32_t>(static_cast<size_t>(width) + 3));
        const uint32_t *w[4];
        for (int i = 0; i < 4; ++i) {
            for (uint32_t &v : rows[i])
                v = rng() % 3 == 0 ? 0u : static_cast<uint32_t>(rng() % tableRows);
            w[i] = rows[i].data() + 3;
        }
        std::vector<int32_t> fb(static_cast<size_t>(width));
        for (int32_t &v : fb)
            v = fallback(rng);
        std::vector<int32_t> plain(static_cast<size_t>(width));
        stage1RowPlain(values.data(), w, fb.data(), width, plain.data());
        forEveryForm([&] {
            std::vector<int32_t> fast(static_cast<size_t>(width));
            bestStage1Row()(values.data(), w, fb.data(), width, fast.data());
            ASSERT_EQ(plain, fast) << "trial " << trial << ", width " << width;
        });
    }
}

// Random taps and rows, of either sign so that the rounding toward zero of
// the turn into grey shows on both sides, for both passes.
TEST(Stage1, EveryFallbackPassGivesThePlainPassesValues)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> tap(-4096, 4096), value(-4096, 4096);
    for (int trial = 0; trial < 300; ++trial) {
        int width = trialWidth(trial, rng, 40);
        int count = 1 + static_cast<int>(rng() % (2 * MAX_FALLBACK_RADIUS + 1));
        std::vector<int32_t> taps(static_cast<size_t>(count));
        for (int32_t &t : taps)
            t = tap(rng);
        std::vector<std::vector<int32_t>> rows(static_cast<size_t>(count), std::vector<int32_t>(width));
        const int32_t *in[2 * MAX_FALLBACK_RADIUS + 1];
        for (int t = 0; t < count; ++t) {
            for (int32_t &v : rows[t])
                v = value(rng);
            in[t] = rows[t].data();
        }
        for (bool toGrey : {false, true}) {
            std::vector<int32_t> plain(static_cast<size_t>(width));
            fallbackRowPlain(taps.data(), count, in, width, toGrey, plain.data());
            forEveryForm([&] {
                std::vector<int32_t> fast(static_cast<size_t>(width));
                bestFallbackRow()(taps.data(), count, in, width, toGrey, fast.data());
                ASSERT_EQ(plain, fast) << "trial " << trial << (toGrey ? ", into grey" : "");
            });
        }
    }
}

// The Gaussian of the guard and the screens, by every form of the row pass:
// the bytes of its definition (integer sums of taps by 0/1 samples,
// reflected at the edges), on pictures shorter and narrower than its
// window, widths around the lanes, every row and every fourth.
TEST(Gaussian, EveryFormGivesTheBytesOfItsDefinition)
{
    std::mt19937 rng(11);
    for (int tenths : {10, 24, 57, 80}) {
        GaussianTaps g = gaussianTaps(tenths);
        int r = static_cast<int>(g.taps.size()) / 2;
        int64_t total = int64_t{g.sum} * g.sum;
        for (int trial = 0; trial < 24; ++trial) {
            int width = trialWidth(trial, rng, 70);
            int height = 1 + static_cast<int>(rng() % 60);
            std::vector<uint8_t> bits(static_cast<size_t>(width) * height);
            for (uint8_t &b : bits)
                b = static_cast<uint8_t>(rng() & 1);
            HalftoneRows h{bits.data(), width, height, height};
            for (int step : {1, 4}) {
                std::vector<uint8_t> want;
                for (int y = 0; y < height; y += step)
                    for (int x = 0; x < width; ++x) {
                        int64_t acc = 0;
                        for (int i = -r; i <= r; ++i)
                            for (int j = -r; j <= r; ++j)
                                acc += int64_t{g.taps[i + r]} * g.taps[j + r] *
                                       bits[static_cast<size_t>(reflectIndex(y + i, height)) * width +
                                            reflectIndex(x + j, width)];
                        want.push_back(static_cast<uint8_t>((255 * acc + total / 2) / total));
                    }
                forEveryForm([&] {
                    std::vector<uint8_t> got(want.size());
                    gaussianRows(g, h, 0, height, got.data(), step);
                    ASSERT_EQ(got, want) << "sigma " << tenths << " " << width << "x" << height << " step " << step;
                });
                std::vector<uint8_t> plain(want.size());
                gaussianRowsBy(fallbackRowPlain, g, h, 0, height, plain.data(), step);
                ASSERT_EQ(plain, want) << "plain, sigma " << tenths << " " << width << "x" << height;
                // Columns alone, at the edges, inside and one wide: those
                // columns of the whole rows, and nothing else written.
                for (auto [x0, x1] : {std::pair{0, width}, std::pair{0, 1}, std::pair{width - 1, width},
                                      std::pair{width / 3, width / 2 + 1}, std::pair{1, width - 1}}) {
                    if (x0 >= x1)
                        continue;
                    for (FallbackRowFn pass : {bestFallbackRow(), fallbackRowPlain}) {
                        constexpr uint8_t UNTOUCHED = 77;
                        std::vector<uint8_t> got(want.size(), UNTOUCHED), expected(want.size(), UNTOUCHED);
                        gaussianColumnsBy(pass, g, h, 0, height, x0, x1, got.data(), step);
                        for (size_t i = 0; i < want.size(); ++i)
                            if (static_cast<int>(i % width) >= x0 && static_cast<int>(i % width) < x1)
                                expected[i] = want[i];
                        ASSERT_EQ(got, expected) << "columns " << x0 << " .. " << x1 << ", sigma " << tenths << " "
                                                 << width << "x" << height << " step " << step;
                    }
                }
            }
        }
    }
}

// Tensors of small whole numbers, so that zeros, ties on the angle edges
// and sums exactly on the bin edges come often, mixed with large ones.
TEST(Classes, EveryFormGivesThePlainFormsClasses)
{
    Model m;
    m.strengthEdges[0] = 2.0;
    m.strengthEdges[1] = 5.0;
    m.coherenceEdges[0] = 0.25;
    m.coherenceEdges[1] = 0.5;
    m.levelEdges[0] = 3.0;
    m.levelEdges[1] = 6.0;
    m.levelEdges[2] = 9.0;
    std::mt19937 rng(9);
    auto tensor = [&](bool square) {
        double v = rng() % 4 == 0 ? static_cast<double>(rng() % (1u << 30)) * 4096.0 : static_cast<double>(rng() % 7);
        return square || rng() % 2 == 0 ? v : -v;
    };
    for (int trial = 0; trial < 300; ++trial) {
        int width = trialWidth(trial, rng, 40);
        std::vector<double> xx(static_cast<size_t>(width)), xy(xx), yy(xx);
        std::vector<int32_t> est(static_cast<size_t>(width));
        for (int x = 0; x < width; ++x) {
            xx[x] = tensor(true);
            xy[x] = tensor(false);
            yy[x] = tensor(true);
            est[x] = static_cast<int32_t>(rng() % 12);
        }
        std::vector<uint16_t> plain(static_cast<size_t>(width));
        classRowPlain(m, xx.data(), xy.data(), yy.data(), est.data(), width, plain.data());
        forEveryForm([&] {
            std::vector<uint16_t> fast(static_cast<size_t>(width));
            bestTensorKernels().classes(m, xx.data(), xy.data(), yy.data(), est.data(), width, fast.data());
            ASSERT_EQ(plain, fast) << "trial " << trial;
        });
    }
}

// Random whole numbers of the size the estimates and their products reach
// (every sum exact), for the gradients and the smoothing.
TEST(Classes, EveryTensorRowGivesThePlainRowsValues)
{
    std::mt19937 rng(11);
    auto whole = [&](unsigned range) { return static_cast<double>(rng() % range); };
    for (int trial = 0; trial < 200; ++trial) {
        int width = trialWidth(trial, rng, 40);
        std::vector<std::vector<double>> in(5, std::vector<double>(static_cast<size_t>(width) + 2));
        for (std::vector<double> &row : in)
            for (double &v : row)
                v = whole(255 * 4096 + 1);
        std::vector<std::vector<double>> plain(3, std::vector<double>(width));
        double *p[3] = {plain[0].data(), plain[1].data(), plain[2].data()};
        sobelRowPlain(in[0].data(), in[1].data(), in[2].data(), width, p);
        forEveryForm([&] {
            std::vector<std::vector<double>> fast(3, std::vector<double>(width));
            double *f[3] = {fast[0].data(), fast[1].data(), fast[2].data()};
            bestTensorKernels().sobel(in[0].data(), in[1].data(), in[2].data(), width, f);
            ASSERT_EQ(plain, fast) << "gradients, trial " << trial;
        });
        for (std::vector<double> &row : in)
            for (double &v : row)
                v = whole(1u << 31) * 4096.0;
        const double *rows[5] = {in[0].data(), in[1].data(), in[2].data(), in[3].data(), in[4].data()};
        binomialRowPlain(rows, width, plain[0].data());
        forEveryForm([&] {
            std::vector<double> fast(static_cast<size_t>(width));
            bestTensorKernels().binomial(rows, width, fast.data());
            ASSERT_EQ(plain[0], fast) << "smoothing, trial " << trial;
        });
    }
}

// The classes as their definition reads, on the whole picture: the
// gradients of the estimate reflected at the edges, their products, each
// product smoothed along the row (reflected products past the edges) and
// then down the column (reflected rows).
std::vector<uint16_t> classesByDefinition(const Model &m, const std::vector<int32_t> &e, int w, int ht)
{
    auto at = [&](int y, int x) {
        return static_cast<double>(e[static_cast<size_t>(reflectIndex(y, ht)) * w + reflectIndex(x, w)]);
    };
    std::vector<double> p[3], across[3];
    for (int q = 0; q < 3; ++q) {
        p[q].resize(e.size());
        across[q].resize(e.size());
    }
    for (int y = 0; y < ht; ++y)
        for (int x = 0; x < w; ++x) {
            double gx = (at(y - 1, x + 1) + 2.0 * at(y, x + 1) + at(y + 1, x + 1)) -
                        (at(y - 1, x - 1) + 2.0 * at(y, x - 1) + at(y + 1, x - 1));
            double gy = (at(y + 1, x - 1) + 2.0 * at(y + 1, x) + at(y + 1, x + 1)) -
                        (at(y - 1, x - 1) + 2.0 * at(y - 1, x) + at(y - 1, x + 1));
            size_t i = static_cast<size_t>(y) * w + x;
            p[0][i] = gx * gx;
            p[1][i] = gx * gy;
            p[2][i] = gy * gy;
        }
    const double taps[5] = {1.0, 4.0, 6.0, 4.0, 1.0};
    std::vector<double> j[3];
    for (int q = 0; q < 3; ++q) {
        j[q].assign(e.size(), 0.0);
        for (int y = 0; y < ht; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 5; ++k)
                    across[q][static_cast<size_t>(y) * w + x] +=
                        taps[k] * p[q][static_cast<size_t>(y) * w + reflectIndex(x + k - 2, w)];
        for (int y = 0; y < ht; ++y)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 5; ++k)
                    j[q][static_cast<size_t>(y) * w + x] +=
                        taps[k] * across[q][static_cast<size_t>(reflectIndex(y + k - 2, ht)) * w + x];
    }
    std::vector<uint16_t> classes(e.size());
    classRowPlain(m, j[0].data(), j[1].data(), j[2].data(), e.data(), static_cast<int>(e.size()), classes.data());
    return classes;
}

// The classes of a band come from strips of columns; on widths about the
// strips' edges and narrower than the filters, for bands inside the
// picture and at its top and bottom, every form gives the definition's.
TEST(Classes, StripsGiveTheWholePicturesClasses)
{
    const Model &m = shippedModel("dispersed.dhm");
    std::mt19937 rng(17);
    for (int w : {1, 2, 3, 5, TENSOR_STRIP - 1, TENSOR_STRIP, TENSOR_STRIP + 1, 2 * TENSOR_STRIP + 3}) {
        const int ht = 13;
        std::vector<int32_t> e(static_cast<size_t>(w) * ht);
        // Smooth runs with steps, so that every strength, coherence and
        // angle comes up.
        for (size_t i = 0; i < e.size(); ++i)
            e[i] = static_cast<int32_t>(rng() % 4 == 0 ? rng() % (255 * 4096 + 1) : (i % 37) * 20000);
        std::vector<uint16_t> want = classesByDefinition(m, e, w, ht);
        forEveryForm([&] {
            struct Band {
                int y0, y1;
            };
            for (Band b : {Band{0, ht}, Band{0, 4}, Band{5, 9}, Band{10, ht}}) {
                // The estimate rows the band reads: three either side.
                int e0 = std::max(0, b.y0 - 3), e1 = std::min(ht, b.y1 + 3);
                std::vector<int32_t> rows(e.begin() + static_cast<ptrdiff_t>(e0) * w,
                                          e.begin() + static_cast<ptrdiff_t>(e1) * w);
                std::vector<uint16_t> got(static_cast<size_t>(b.y1 - b.y0) * w);
                classRows(m, rows.data(), e0, w, ht, b.y0, b.y1, got.data());
                ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<ptrdiff_t>(b.y0) * w))
                    << "width " << w << ", rows " << b.y0 << " to " << b.y1;
            }
        });
    }
}

struct RunCase {
    const char *model;
    int screen;
};

std::vector<uint8_t> restore(const RunCase &r, const std::vector<uint8_t> &h, int w, int ht, int threads,
                             int phaseY = 0, int phaseX = 0)
{
    const Model &m = shippedModel(r.model);
    Cascade c = prepareCascade(m);
    std::vector<uint8_t> out(h.size(), 77);
    restoreLearned(c, ScreenPlacement{r.screen, phaseY, phaseX}, h.data(), w, ht, threads, out.data());
    return out;
}

const RunCase runs[] = {{"error-diffusion.dhm", -1}, {"dispersed.dhm", SCREEN_BAYER}, {"clustered.dhm", SCREEN_CLUSTER}};

TEST(Restore, SameBytesForEveryThreadCount)
{
    const char *files[] = {"camera_fs.pgm", "camera_bayer8.pgm", "camera_cluster8.pgm"};
    for (int k = 0; k < 3; ++k) {
        Halftone h = sample(files[k]);
        std::vector<uint8_t> one = restore(runs[k], h.bits, h.width, h.height, 1);
        for (int t : {2, 3, 8, 64})
            EXPECT_EQ(restore(runs[k], h.bits, h.width, h.height, t), one) << files[k] << " threads " << t;
    }
}

TEST(Restore, AwkwardSizesGiveEveryByteTheSameWayOnAnyThreadCount)
{
    struct Size {
        int w, h;
    };
    for (const RunCase &r : runs)
        for (Size s : {Size{1, 1}, Size{1, 7}, Size{7, 1}, Size{2, 3}, Size{4, 4}, Size{5, 130}, Size{131, 6}}) {
            std::vector<uint8_t> h = randomBits(s.w, s.h, static_cast<unsigned>(s.w * 100 + s.h));
            std::vector<uint8_t> one = restore(r, h, s.w, s.h, 1);
            EXPECT_EQ(restore(r, h, s.w, s.h, 5), one) << r.model << " " << s.w << "x" << s.h;
        }
}

// Heights a row short of, on and a row past the first three band ends, in
// two widths taken in turn, so that the working rows each thread keeps
// from band to band hold a wider picture's rows when a narrower one comes.
TEST(Restore, HeightsAroundTheBandEndsGiveTheSameBytesOnAnyThreadCount)
{
    for (const RunCase &r : runs)
        for (int bandEnds : {1, 2, 3})
            for (int past : {-1, 0, 1}) {
                const int ht = bandEnds * RESTORE_BAND_ROWS + past;
                for (int w : {45, 23}) {
                    std::vector<uint8_t> h = randomBits(w, ht, static_cast<unsigned>(w * 1000 + ht), 0.45);
                    std::vector<uint8_t> one = restore(r, h, w, ht, 1, 3, 5);
                    for (int threads : {2, 3, 7})
                        EXPECT_EQ(restore(r, h, w, ht, threads, 3, 5), one)
                            << r.model << " " << w << "x" << ht << " on " << threads << " threads";
                }
            }
}

TEST(Restore, ScreenResultsKeepToTheThresholds)
{
    const char *files[] = {"camera_bayer8.pgm", "camera_cluster8.pgm"};
    for (int k = 0; k < 2; ++k) {
        Halftone h = sample(files[k]);
        // Moved by a phase the picture does not have, the projection still holds.
        for (int phase : {0, 3}) {
            std::vector<uint8_t> out = restore(runs[k + 1], h.bits, h.width, h.height, 2, phase, phase);
            const ScreenMatrix &sm = screenMatrix(runs[k + 1].screen);
            for (int y = 0; y < h.height; ++y)
                for (int x = 0; x < h.width; ++x) {
                    size_t i = static_cast<size_t>(y) * h.width + x;
                    int t = screenThreshold(sm[(y + phase) & 7][(x + phase) & 7]);
                    if (h.bits[i])
                        ASSERT_GE(out[i], t) << files[k] << " at " << y << "," << x;
                    else
                        ASSERT_LT(out[i], t) << files[k] << " at " << y << "," << x;
                }
        }
    }
}

// The restoration as its definition reads, row by row on the whole
// picture: stage 1, the classes, stage 2's plain row form on padded rows,
// rounding and, for a screen, the projection.
std::vector<uint8_t> restoreByRows(const Cascade &c, const ScreenPlacement &p, const std::vector<uint8_t> &h, int w,
                                   int ht)
{
    const Model &m = *c.model;
    std::vector<int32_t> e(h.size());
    stage1Rows(m, p, h.data(), w, ht, 0, ht, e.data());
    std::vector<uint16_t> classes(h.size());
    classRows(m, e.data(), 0, w, ht, 0, ht, classes.data());
    auto paddedRows = [&](int count, int pad, int stride, int first, auto value) {
        std::vector<float> rows(static_cast<size_t>(count) * stride, 0.0f);
        for (int k = 0; k < count; ++k)
            for (int x = -pad; x < w + pad; ++x)
                rows[static_cast<size_t>(k) * stride + x + pad] =
                    value(reflectIndex(first + k, ht), reflectIndex(x, w));
        return rows;
    };
    std::vector<uint8_t> out(h.size());
    std::vector<float> sums(static_cast<size_t>(w));
    for (int y = 0; y < ht; ++y) {
        int hs = w + HALFTONE_PAD_LEFT + HALFTONE_PAD_RIGHT, es = w + ESTIMATE_PAD_LEFT + ESTIMATE_PAD_RIGHT;
        std::vector<float> hr = paddedRows(11, HALFTONE_PAD_LEFT, hs, y - 5, [&](int q, int x) {
            return static_cast<float>(h[static_cast<size_t>(q) * w + x]);
        });
        std::vector<float> er = paddedRows(5, ESTIMATE_PAD_LEFT, es, y - 2, [&](int q, int x) {
            return static_cast<float>(e[static_cast<size_t>(q) * w + x]) * (1.0f / 4096.0f);
        });
        const float *hp[11], *ep[5];
        for (int r = 0; r < 11; ++r)
            hp[r] = hr.data() + static_cast<size_t>(r) * hs;
        for (int r = 0; r < 5; ++r)
            ep[r] = er.data() + static_cast<size_t>(r) * es;
        stage2RowPlain(c.lanes.data(), w, hp, ep, classes.data() + static_cast<size_t>(y) * w, sums.data());
        for (int x = 0; x < w; ++x) {
            float v = sums[x] + 0.5f;
            int q = !(v >= 0.0f) ? 0 : !(v < 256.0f) ? 255 : static_cast<int>(v);
            if (p.screen >= 0) {
                int t = screenThreshold(screenMatrix(p.screen)[(y + p.phaseY) & 7][(x + p.phaseX) & 7]);
                q = h[static_cast<size_t>(y) * w + x] ? std::max(q, t) : std::min(q, t - 1);
            }
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(q);
        }
    }
    return out;
}

// Stage 2 takes a band's pixels a tile of columns at a time, grouped by
// class: on widths about the tiles' edges, with every model's tables and
// random weights (the bytes must not hang on the weights trained), every
// form and thread count gives the row-by-row bytes.
TEST(Restore, TilesGroupedByClassGiveTheRowByRowBytes)
{
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> weight(-0.5f, 0.5f);
    for (const RunCase &r : runs) {
        Model m = shippedModel(r.model);
        for (float &w : m.weights)
            w = weight(rng);
        // Bias the constant so that the sums spread over the grey levels.
        for (int k = 0; k < CLASS_COUNT; ++k)
            m.weights[static_cast<size_t>(k) * TAP_COUNT + TAP_COUNT - 1] = 128.0f;
        Cascade c = prepareCascade(m);
        ScreenPlacement placement{r.screen, 3, 5};
        for (int w : {STAGE2_TILE - 1, STAGE2_TILE + 1, 2 * STAGE2_TILE + 3}) {
            int ht = RESTORE_BAND_ROWS + 7;
            std::vector<uint8_t> h = randomBits(w, ht, static_cast<unsigned>(w * 7 + ht), 0.45);
            std::vector<uint8_t> want = restoreByRows(c, placement, h, w, ht);
            forEveryForm([&] {
                for (int threads : {1, 2, 7}) {
                    std::vector<uint8_t> got(h.size(), 77);
                    restoreLearned(c, placement, h.data(), w, ht, threads, got.data());
                    ASSERT_EQ(got, want) << r.model << " " << w << " x " << ht << " on " << threads << " threads";
                }
            });
        }
    }
}

// A page restored block by block from a ring of rows, the ring no larger
// than a block with the halo on both sides and filled as a stream fills it,
// gives the whole picture's bytes: a band that reached a row outside its
// halo would read a row the ring has already dropped or not yet read.
TEST(Restore, RingOfRowsGivesTheWholePicturesBytes)
{
    struct Case {
        int w, h, block;
    };
    // Heights that end on a block, one row past one, and a block of one
    // row; every ring holds just a block and the halo on both sides.
    const Case cases[] = {{37, 5 * 64, 64}, {37, 5 * 64 + 1, 64}, {9, 3 * RESTORE_HALO + 5, 1}, {70, 203, 96}};
    for (const RunCase &r : runs)
        for (const Case &c : cases) {
            std::vector<uint8_t> h = randomBits(c.w, c.h, static_cast<unsigned>(c.w + c.h), 0.4);
            std::vector<uint8_t> whole = restore(r, h, c.w, c.h, 1, 3, 5);
            Cascade cascade = prepareCascade(shippedModel(r.model));
            int ringRows = c.block + 2 * RESTORE_HALO;
            for (int threads : {1, 2, 3, 7}) {
                // Rows the ring does not hold read as set bits of 7, which
                // would change the bytes of any band that read them.
                std::vector<uint8_t> ring(static_cast<size_t>(ringRows) * c.w, 7);
                std::vector<uint8_t> streamed, block(static_cast<size_t>(c.block) * c.w);
                int read = 0;
                for (int y0 = 0; y0 < c.h; y0 += c.block) {
                    int y1 = std::min(c.h, y0 + c.block);
                    for (; read < std::min(c.h, y1 + RESTORE_HALO); ++read)
                        std::memcpy(ring.data() + static_cast<size_t>(read % ringRows) * c.w,
                                    h.data() + static_cast<size_t>(read) * c.w, c.w);
                    restoreLearnedRows(cascade, ScreenPlacement{r.screen, 3, 5},
                                       HalftoneRows{ring.data(), c.w, c.h, ringRows}, y0, y1, threads, block.data());
                    streamed.insert(streamed.end(), block.begin(), block.begin() + (y1 - y0) * c.w);
                }
                EXPECT_EQ(streamed, whole) << r.model << " " << c.w << "x" << c.h << " in blocks of " << c.block
                                           << " on " << threads << " threads";
            }
        }
}

}  // namespace
