// Measures the scan restoration on simulated print-and-scan pairs: for each
// picture (its central crop), each screen period and angle, the best
// Gaussian blur (a sweep of sigma), a notch filter at the screen found, and
// the restoration's filters; prints the PSNR of each and their means.
//
//   scan_measure [--crop N] [--period P] [--tune] picture.pgm...
//
//   scan_measure --simulate PERIOD ANGLE in.pgm out.pgm [restored.pgm]
//
// writes the simulated scan of in.pgm (and its restoration) instead.
//
//   scan_measure --colour picture...
//
// measures colour print-and-scan pairs (CMYK at their customary angles)
// channel by channel instead (a picture in any colour form dehalftone
// reads, or heavy:grey.pgm and mixed:grey.pgm, colour pictures built from
// a grey one: see builtColourPlanes), and
//
//   scan_measure --simulate-colour PERIOD in out.ppm
//
// writes the simulated colour scan of in as P6.
//
// --tune also sweeps the restoration filter's parameters and prints the
// mean of each setting, best last (the settings were chosen this way on
// samples/camera.pgm).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image_input.h"
#include "print_scan.h"
#include "readWritePPM.h"
#include "scan.h"
#include "colour_input.h"
#include "scan_colour.h"

namespace {

// One plane of samples, row by row without padding, so the sample at column x of row y is grey[y *
// width + x]. The colour modes use it for a single channel as well.
struct Picture {
    std::string name;
    int width = 0, height = 0;
    std::vector<uint8_t> grey;
};

// Reads a whole picture as grey levels and refuses PPM and raw input. The input is closed on
// success and on failure alike. After a failure p may hold a size and some of the rows, so callers
// use it only when the result is true.
bool readGrey(const char *path, Picture *p)
{
    ImageInput *in = openImageInput(path);
    if (in == nullptr)
        return false;
    int w = 0, h = 0;
    int form = probeImageInput(in, &w, &h);
    bool ok = form != IMAGE_REFUSED && form != FORM_PPM && form != FORM_RAW;
    if (ok) {
        setImageInputGreyLevels(in, true);
        // The size is passed on as height, then width, the reverse of the order the probe gives it
        // in.
        if (form == FORM_PGM)
            setRawImageSize(in, h, w);
        p->name = path;
        p->width = imageInputWidth(in);
        p->height = imageInputHeight(in);
        p->grey.resize(static_cast<size_t>(p->width) * p->height);
        // The first row that comes back short ends the loop and fails the whole read, so a
        // truncated picture is never measured with blank rows at its foot.
        for (int y = 0; ok && y < p->height; ++y)
            ok = readImageRow(in, p->grey.data() + static_cast<size_t>(y) * p->width) == p->width;
    }
    closeImageInput(in);
    return ok;
}

// Each side is cut to size on its own, so a picture smaller than that keeps its full side and the
// crop need not be square. A 512 x 301 picture cropped to 256 starts at column 128 and row 22, an
// odd remainder being rounded down.
Picture centralCrop(const Picture &p, int size)
{
    Picture c;
    c.name = p.name;
    c.width = std::min(size, p.width);
    c.height = std::min(size, p.height);
    int x0 = (p.width - c.width) / 2, y0 = (p.height - c.height) / 2;
    for (int y = 0; y < c.height; ++y)
        c.grey.insert(c.grey.end(), p.grey.begin() + static_cast<long>(y0 + y) * p.width + x0,
                      p.grey.begin() + static_cast<long>(y0 + y) * p.width + x0 + c.width);
    return c;
}

// The result is compared with the original, not with the scan, over out.size() samples. So orig
// and scan must have the same dimensions.
double filtered(const Picture &orig, const std::vector<uint8_t> &scan, const ScreenEstimate &s,
                const ScreenFilterParams &f)
{
    std::vector<uint8_t> out(scan.size());
    removeScreen(scan.data(), orig.width, orig.height, s, f, out.data());
    return psnr(orig.grey.data(), out.data(), out.size());
}

// The restoration dehalftone gives: screens found region by region.
double restoredAsThePageIs(const Picture &orig, const std::vector<uint8_t> &scan, PageScreens &found)
{
    // Unlike filtered, this takes no estimate from the caller: removeScreens finds the screens
    // itself and leaves them, with the residuals and tile counts, in found for the caller to
    // print.
    std::vector<uint8_t> out(scan.size());
    removeScreens(scan.data(), orig.width, orig.height, defaultScreenFilter(), 1, out.data(), &found);
    return psnr(orig.grey.data(), out.data(), out.size());
}

// The sigma is picked by comparing with the original, which a real restoration does not have, so
// this is the mark to beat and not a usable method. It tries 36 widths, 0.5 to 4.0 pixels in steps
// of 0.1.
double bestGaussian(const Picture &orig, const std::vector<uint8_t> &scan, const ScreenEstimate &s,
                    double *sigmaPtr)
{
    // Any PSNR from 0 up beats this start. The comparison below is strict, so of equal results the
    // smaller sigma stays. sigmaPtr is written only on an improvement, which is why callers set
    // their sigma to 0 first.
    double best = -1;
    // The limit lies a little above 4.0 because the repeated addition of 0.1 is not exact; with
    // 4.0 itself as the limit, rounding could drop the last width.
    for (double sigma = 0.5; sigma <= 4.01; sigma += 0.1) {
        ScreenFilterParams g;
        g.kind = FILTER_GAUSSIAN;
        g.sigma = sigma;
        double q = filtered(orig, scan, s, g);
        if (q > best) {
            best = q;
            *sigmaPtr = sigma;
        }
    }
    return best;
}

// The grid has 2 kinds x 4 cutoffs x 3 transitions x 3 boosts = 72 settings, and --tune filters
// every scan once with each of them. A value added to one list multiplies the running time
// accordingly.
std::vector<ScreenFilterParams> tuningGrid()
{
    std::vector<ScreenFilterParams> grid;
    for (int kind : {FILTER_CELL, FILTER_RADIAL})
        for (double cutoff : {0.6, 0.7, 0.8, 0.9})
            for (double transition : {0.3, 0.5, 0.7})
                for (double boost : {0.0, 0.25, 0.5})
                for (bool notched : {false}) {
                    ScreenFilterParams f;
                    f.kind = kind;
                    f.notched = notched;
                    f.cutoff = cutoff;
                    f.transition = transition;
                    f.boost = boost;
                    grid.push_back(f);
                }
    return grid;
}

bool writeGrey(const char *path, int width, int height, std::vector<uint8_t> &grey)
{
    // Both calls return 0 on success, and the file is written only if the block was set up.
    Tk_PhotoImageBlock block;
    return InitImageInfo(&block, grey.data(), GREY_IMAGE, width, height) == 0 && FileWritePPM(path, &block) == 0;
}

// A colour picture in any form the colour unit reads, whole.
bool readColour(const char *path, ColourPicture *p)
{
    ImageInput *in = openImageInput(path);
    if (in == nullptr)
        return false;
    // The reader's result is a message that is empty when all went well. The channel count is
    // looked at last, once the picture has been read, and turns away a grey picture, which has no
    // three planes to give.
    bool ok = probeColourInput(in, p) != FORM_RAW && readColourPicture(in, size_t{1} << 32, p).empty() &&
              p->channels >= 3;
    closeImageInput(in);
    return ok;
}

// The central crop of a colour picture, as three grey planes.
bool readColourPlanes(const char *path, int crop, Picture planes[3])
{
    ColourPicture p;
    if (!readColour(path, &p))
        return false;
    for (int c = 0; c < 3; ++c) {
        Picture whole;
        whole.name = path;
        whole.width = p.width;
        whole.height = p.height;
        // The samples are interleaved, so a channel is every p.channels-th one from c on: blue of
        // a four-channel picture is samples 2, 6, 10 and so on. Alpha is never reached, as c stops
        // at 2.
        for (size_t i = c; i < p.samples.size(); i += p.channels)
            whole.grey.push_back(p.samples[i]);
        planes[c] = centralCrop(whole, crop);
    }
    return true;
}

// Colour pictures built from a grey one (the central crop of side crop),
// named "heavy:grey.pgm" and "mixed:grey.pgm": heavy ink everywhere (red
// 80 + 0.4 v, green 255 - v / 2, blue 64 + v / 2, so that cyan, yellow
// and black are all heavy), or the grey picture as red, turned on its
// diagonal as green and mirrored as blue.
bool builtColourPlanes(const std::string &arg, int crop, Picture planes[3])
{
    bool heavy = arg.rfind("heavy:", 0) == 0;
    Picture g;
    // Both prefixes are six characters long, which substr(6) relies on. False means either no
    // prefix or a grey picture that cannot be read; measureColour then tries the whole argument as
    // a path.
    if ((!heavy && arg.rfind("mixed:", 0) != 0) || !readGrey(arg.substr(6).c_str(), &g))
        return false;
    g = centralCrop(g, crop);
    int w = g.width, h = g.height;
    for (int c = 0; c < 3; ++c) {
        planes[c].name = arg;
        planes[c].width = w;
        planes[c].height = h;
        planes[c].grey.resize(g.grey.size());
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = static_cast<size_t>(y) * w + x;
            int v = g.grey[i];
            if (heavy) {
                // For v from 0 to 255 red runs from 80 to 182, green from 255 down to 128 and blue
                // from 64 to 191, so no cast overflows a byte. Green falls where the other two
                // rise.
                planes[0].grey[i] = static_cast<uint8_t>(80 + 0.4 * v);
                planes[1].grey[i] = static_cast<uint8_t>(255 - v / 2);
                planes[2].grey[i] = static_cast<uint8_t>(64 + v / 2);
            } else {
                // The turned sample is row x, column y, which exists only if x is below the height
                // and y below the width. In a 512 x 300 crop the pixel at x = 400 has no such
                // partner and green keeps its own value there.
                bool square = x < h && y < w;
                planes[0].grey[i] = static_cast<uint8_t>(v);
                planes[1].grey[i] = square ? g.grey[static_cast<size_t>(x) * w + y] : static_cast<uint8_t>(v);
                planes[2].grey[i] = g.grey[static_cast<size_t>(y) * w + w - 1 - x];
            }
        }
    return true;
}

// The simulated colour scan of a picture, as P6.
int simulateColour(int argc, char **argv)
{
    ColourPicture p;
    // The count is tested first, so argv[3] is touched only when it was given. Too few arguments
    // and an unreadable picture both end in the usage line.
    if (argc < 5 || !readColour(argv[3], &p)) {
        fprintf(stderr, "scan_measure: --simulate-colour PERIOD in out.ppm\n");
        return 1;
    }
    std::vector<uint8_t> rgb;
    // Only the first three samples of each pixel are kept: the simulation and the P6 file take
    // packed red, green and blue, and a fourth channel would shift everything after it.
    for (size_t i = 0; i < p.samples.size(); i += p.channels)
        rgb.insert(rgb.end(), p.samples.begin() + static_cast<long>(i), p.samples.begin() + static_cast<long>(i) + 3);
    PrintScanParams sp;
    sp.period = atof(argv[2]);
    std::vector<uint8_t> scan = simulateColourPrintScan(rgb.data(), p.width, p.height, sp);
    Tk_PhotoImageBlock block;
    return InitImageInfo(&block, scan.data(), COLOUR_IMAGE, p.width, p.height) == 0 && FileWritePPM(argv[4], &block) == 0
               ? 0
               : 1;
}

// Every argument after the mode is a picture, cut to 512 pixels a side. Each is simulated and
// restored in colour at five periods, and then each channel is judged alone against the best
// Gaussian for that channel. One unreadable picture ends the run before the means are printed.
int measureColour(int argc, char **argv)
{
    double sumGauss = 0, sumOurs = 0, worst = 1e9;
    int cases = 0;
    // Per channel: the gains' sum, the least, and the count below the Gaussian.
    double channelSum[3] = {}, channelLeast[3] = {1e9, 1e9, 1e9};
    int channelBelow[3] = {}, channelCases[3] = {}, blended = 0;
    for (int i = 2; i < argc; ++i) {
        Picture planes[3];
        if (!builtColourPlanes(argv[i], 512, planes) && !readColourPlanes(argv[i], 512, planes)) {
            fprintf(stderr, "scan_measure: cannot read '%s' as a colour picture\n", argv[i]);
            return 1;
        }
        int w = planes[0].width, h = planes[0].height;
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        // Interleaves the three planes: k % 3 picks the plane and k / 3 the pixel, so byte 7 is
        // green of pixel 2.
        for (size_t k = 0; k < rgb.size(); ++k)
            rgb[k] = planes[k % 3].grey[k / 3];
        for (double period : {4.0, 5.0, 6.0, 7.0, 8.5}) {
            PrintScanParams sp;
            sp.period = period;
            std::vector<uint8_t> scan = simulateColourPrintScan(rgb.data(), w, h, sp), out(rgb.size());
            ColourChannelScreen found[3];
            // The three channels have to be restored in one call, since the decision to blend one
            // depends on the screen all of them share.
            removeColourScreens(scan.data(), w, h, 3, defaultScreenFilter(), out.data(), found);
            ScreenEstimate screens[3] = {found[0].screen, found[1].screen, found[2].screen};
            for (int c = 0; c < 3; ++c) {
                std::vector<uint8_t> channelScan, channelOut;
                for (size_t k = c; k < scan.size(); k += 3) {
                    channelScan.push_back(scan[k]);
                    channelOut.push_back(out[k]);
                }
                double sigma = 0;
                double g = bestGaussian(planes[c], channelScan, screens[c], &sigma);
                double o = psnr(planes[c].grey.data(), channelOut.data(), channelOut.size());
                // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the
                // whole name is kept. With a slash a prefix goes too: heavy:dir/a.pgm is shown as
                // a.pgm.
                std::string shown = std::string(argv[i]).substr(std::string(argv[i]).find_last_of('/') + 1);
                // A product of -1.000 means that it was not measured, because no screen was found
                // in the channel.
                printf("%-20s period %4.1f %c: screens %d (%.1f, %.1f degrees), product %.3f%s, Gaussian %.2f "
                       "(sigma %.1f), restoration %.2f, gain %+.2f, residual %.3f%s\n",
                       shown.c_str(), period, "RGB"[c], 1 + screens[c].second, screens[c].angle,
                       screens[c].second ? screens[c].angle2 : 0.0, found[c].productStrength,
                       found[c].blended ? " blended" : "", g, sigma, o, o - g, found[c].residual,
                       found[c].blurred ? " blurred" : "");
                sumGauss += g;
                sumOurs += o;
                worst = std::min(worst, o - g);
                ++cases;
                // The gains are averaged in decibels, each channel of each scan weighing the same.
                // Below, an exact tie with the Gaussian does not count as below it.
                channelSum[c] += o - g;
                channelLeast[c] = std::min(channelLeast[c], o - g);
                channelBelow[c] += o < g;
                ++channelCases[c];
                blended += found[c].blended;
            }
        }
    }
    for (int c = 0; c < 3; ++c)
        if (channelCases[c] > 0)
            printf("%s: gain %+.2f dB mean, least %+.2f dB, %d of %d below the Gaussian\n",
                   c == 0 ? "red" : c == 1 ? "green" : "blue", channelSum[c] / channelCases[c], channelLeast[c],
                   channelBelow[c], channelCases[c]);
    printf("mean over %d channels (%d blended with a blur): Gaussian %.2f, restoration %.2f dB; gain %+.2f dB, "
           "least %+.2f dB\n",
           cases, blended, sumGauss / cases, sumOurs / cases, (sumOurs - sumGauss) / cases, worst);
    return 0;
}

// The arguments are period, angle, input, scan and, if wanted, the restoration, at argv[2] to
// argv[6]. The picture is taken whole, without a crop, and nothing is measured.
int simulate(int argc, char **argv)
{
    Picture p;
    if (argc < 6 || !readGrey(argv[4], &p)) {
        fprintf(stderr, "scan_measure: --simulate PERIOD ANGLE in.pgm out.pgm [restored.pgm]\n");
        return 1;
    }
    PrintScanParams sp;
    sp.period = atof(argv[2]);
    sp.angle = atof(argv[3]);
    std::vector<uint8_t> scan = simulatePrintScan(p.grey.data(), p.width, p.height, sp);
    if (!writeGrey(argv[5], p.width, p.height, scan))
        return 1;
    if (argc < 7)
        return 0;
    std::vector<uint8_t> out(scan.size());
    PageScreens found;
    removeScreens(scan.data(), p.width, p.height, defaultScreenFilter(), 1, out.data(), &found);
    return writeGrey(argv[6], p.width, p.height, out) ? 0 : 1;
}

}  // namespace

// A mode is recognised only as the first argument; otherwise the arguments are options and grey
// pictures, and each picture is scanned at every period and angle.
int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--simulate") == 0)
        return simulate(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--colour") == 0)
        return measureColour(argc, argv);
    if (argc > 1 && strcmp(argv[1], "--simulate-colour") == 0)
        return simulateColour(argc, argv);
    int crop = 256;
    bool tune = false;
    double onlyPeriod = 0;
    std::vector<Picture> pictures;
    for (int i = 1; i < argc; ++i) {
        // An option counts only if a value follows it; as the last argument it would be taken for
        // a picture name.
        if (strcmp(argv[i], "--crop") == 0 && i + 1 < argc) {
            crop = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--period") == 0 && i + 1 < argc) {
            onlyPeriod = atof(argv[++i]);
        } else if (strcmp(argv[i], "--tune") == 0) {
            tune = true;
        } else {
            Picture p;
            if (!readGrey(argv[i], &p)) {
                fprintf(stderr, "scan_measure: cannot read '%s' as a grey picture\n", argv[i]);
                return 1;
            }
            // The crop is made at once, so --crop holds for the pictures named after it and those
            // before keep the earlier size. --period and --tune hold for all of them, wherever
            // they stand.
            pictures.push_back(centralCrop(p, crop));
        }
    }
    const double periods[] = {4, 5, 6, 7, 8.5};
    const double angles[] = {0, 15, 45, 75};
    std::vector<ScreenFilterParams> grid = tune ? tuningGrid() : std::vector<ScreenFilterParams>{};
    std::vector<double> gridSum(grid.size(), 0);
    double sumGauss = 0, sumNotch = 0, sumOurs = 0, worst = 1e9;
    int cases = 0, missed = 0;
    ScreenFilterParams notch;
    notch.kind = FILTER_NOTCH;
    printf("%-28s %6s %5s | %6s %5s | %7s %6s | %7s %7s %7s | %8s %s\n", "picture", "period", "angle", "found",
           "angle", "gauss", "sigma", "notch", "ours", "gain", "residual", "blurred");
    for (const Picture &pic : pictures)
        for (double period : periods)
            for (double angle : angles) {
                // The comparison is exact, which works because atof gives the same double as the
                // literal in the list, 8.5 included. A period not in the list matches no scan.
                if (onlyPeriod > 0 && period != onlyPeriod)
                    continue;
                PrintScanParams sp;
                sp.period = period;
                sp.angle = angle;
                // The seed is the scan's number in this run, so the same command repeats the same
                // scans. It shifts when scans are skipped: the first picture at period 5 and angle
                // 0 has seed 5 in a full run but seed 1 with --period 5.
                sp.seed = static_cast<uint64_t>(cases + 1);
                std::vector<uint8_t> scan = simulatePrintScan(pic.grey.data(), pic.width, pic.height, sp);
                // This one estimate for the whole crop serves the Gaussian, the notch and the
                // tuning grid, and the count of missed screens. The restoration below finds its
                // own by region, so it may have a screen where this has none.
                ScreenEstimate s = findScreen(scan.data(), pic.width, pic.height);
                missed += !s.found;
                double sigma = 0;
                double g = bestGaussian(pic, scan, s, &sigma);
                double n = filtered(pic, scan, s, notch);
                PageScreens found;
                double o = restoredAsThePageIs(pic, scan, found);
                // max_element of an empty range gives its end, which must not be dereferenced.
                double residual = found.residual.empty()
                                      ? 0
                                      : *std::max_element(found.residual.begin(), found.residual.end());
                for (size_t k = 0; k < grid.size(); ++k)
                    gridSum[k] += filtered(pic, scan, s, grid[k]);
                std::string shown = pic.name.substr(pic.name.find_last_of('/') + 1);
                printf("%-28s %6.1f %5.0f | %6.2f %5.1f | %7.2f %6.1f | %7.2f %7.2f %+7.2f | %8.3f %d/%zu\n",
                       shown.c_str(), period, angle, s.period, s.angle, g, sigma, n, o, o - g, residual,
                       found.blurredTiles, found.tile.size());
                sumGauss += g;
                sumNotch += n;
                sumOurs += o;
                worst = std::min(worst, o - g);
                ++cases;
            }
    printf("mean over %d scans (%d without a screen found): Gaussian %.2f, notch %.2f, restoration %.2f dB; "
           "gain %+.2f dB, least %+.2f dB\n",
           cases, missed, sumGauss / cases, sumNotch / cases, sumOurs / cases, (sumOurs - sumGauss) / cases, worst);
    if (tune) {
        // Indices are sorted in place of the settings, so that grid and gridSum stay matched.
        // Every setting saw the same scans, so the order of the sums is the order of the means.
        std::vector<size_t> order(grid.size());
        for (size_t k = 0; k < order.size(); ++k)
            order[k] = k;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return gridSum[a] < gridSum[b]; });
        for (size_t k : order)
            printf("%s%s cutoff %.2f transition %.2f boost %.2f: %.3f dB\n",
                   grid[k].kind == FILTER_CELL ? "cell  " : "radial", grid[k].notched ? " notched" : "",
                   grid[k].cutoff, grid[k].transition, grid[k].boost, gridSum[k] / cases);
    }
    return 0;
}
