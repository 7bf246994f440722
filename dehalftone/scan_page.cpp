/*
 * Carries a page of a grey scan from its reader to its output with the print screens taken out,
 * and puts the findings into words. restoreScanPage hands streamScreens a source of rows and a
 * sink for them, and an error on either side ends up in the one result it returns. It leaves the
 * regions and the most used screen in the ScanPage, which describeScanPage reads, so the
 * restoration has to come first. The report takes one form for a page with a single screen
 * throughout or none, and another for a page whose tiles differ.
 */
#include "scan_page.h"

#include <algorithm>
#include <cstdio>

#include "parallel.h"

// Returns 0 where the resolution is missing or its unit is neither of the two handled, and callers
// then leave out the lines per inch. Only the horizontal value is used.
double pixelsPerInch(const ImageResolution &r)
{
    if (!r.present || r.x <= 0)
        return 0;
    if (r.unit == 2)
        return r.x;
    // Unit 3 counts pixels per centimetre: 118.11 of them are 300 per inch.
    if (r.unit == 3)
        return r.x * 2.54;
    return 0;
}

ScreenFilterParams scanFilterFor(bool linear)
{
    ScreenFilterParams p = defaultScreenFilter();
    p.linearLight = linear;
    return p;
}

namespace {

// The screen most tiles used, for a summary.
ScreenEstimate mostUsedScreen(const PageScreens &f)
{
    // Each tile votes for its screen by index, and -1 is no vote. Tiles 0, 1, 1, -1 give counts 1
    // and 2, so screen 1 is taken; on a tie max_element returns the first.
    std::vector<int> count(f.screens.size(), 0);
    for (int s : f.tile)
        if (s >= 0)
            ++count[s];
    if (count.empty()) {
        ScreenEstimate none;
        // With no screen on the page the strongest contrast still goes along, as describeScreen
        // prints it to show how near the page came to having one.
        none.contrast = f.strongestContrast;
        return none;
    }
    size_t most = std::max_element(count.begin(), count.end()) - count.begin();
    ScreenEstimate e = f.screens[most];
    e.contrast = f.strongest[most];
    return e;
}

}  // namespace

// The page must come with its size set and with grey holding the rows already read, in whole rows.
// Those rows are used up and freed here. The memory check comes before any reading or writing, so
// a refused page leaves the output unstarted.
IoResult restoreScanPage(HalftoneReader *reader, const PageOutput &out, int threads, bool linear, ScanPage *page)
{
    if (scanWorkingBytes(page->width, page->height, threads) > physicalMemoryBytes() / 2)
        return IoResult{false, "a scan of " + std::to_string(page->width) + " x " + std::to_string(page->height) +
                                   " needs more memory than the machine has"};
    IoResult r;
    size_t served = 0, width = static_cast<size_t>(page->width);
    // The leading rows first, let go once served, then the reader's.
    auto source = [&](int count, uint8_t *rows) {
        // With a width of 100 and 8 leading rows, a first call for 5 rows takes 500 bytes from
        // grey; the second takes the remaining 300 and reads 2 rows from the reader, placed after
        // them.
        size_t wanted = static_cast<size_t>(count) * width, taken = std::min(wanted, page->grey.size() - served);
        std::copy(page->grey.begin() + static_cast<long>(served),
                  page->grey.begin() + static_cast<long>(served + taken), rows);
        served += taken;
        // The swap gives the memory back, which clear would not promise. The comma keeps the reset
        // of served under the same condition: were it left at 800 with grey empty, the unsigned
        // subtraction above would wrap round to a huge count.
        if (served == page->grey.size())
            std::vector<uint8_t>().swap(page->grey), served = 0;
        if (taken < wanted)
            r = readScanRows(reader, static_cast<int>((wanted - taken) / width), rows + taken);
        return r.ok;
    };
    bool started = false;
    auto sink = [&](int count, const uint8_t *rows) {
        // The output is started with the first finished rows, so a read that fails before then
        // does not start it. If the start fails, r keeps its error and nothing is written.
        if (!started) {
            r = out.start(page->width, page->height);
            started = true;
        }
        if (r.ok)
            r = out.write(page->width, count, rows);
        return r.ok;
    };
    streamScreens(page->width, page->height, scanFilterFor(linear), threads, source, sink, &page->regions);
    page->screen = mostUsedScreen(page->regions);
    return r;
}

// channel is put straight before the wording, so it has to bring its own separator, or be empty
// for a grey page. A page at 300 pixels per inch with a period of 6 pixels is reported as 50 lines
// per inch.
std::string describeScreen(const char *channel, const ScreenEstimate &s, double ppi)
{
    char line[256];
    if (!s.found) {
        snprintf(line, sizeof line,
                 "dehalftone: %sno print screen found (strongest peak %.1f times the spectrum around it); it "
                 "passes through unchanged\n",
                 channel, s.contrast);
        return line;
    }
    std::string text;
    for (int k = 0; k < (s.second ? 2 : 1); ++k) {
        double period = k == 0 ? s.period : s.period2, angle = k == 0 ? s.angle : s.angle2;
        snprintf(line, sizeof line,
                 "dehalftone: %sscreen: period %.2f pixels, angle %.1f degrees (peak %.0f times the spectrum "
                 "around it)\n",
                 channel, period, angle, k == 0 ? s.contrast : s.contrast2);
        text += line;
        if (ppi > 0) {
            snprintf(line, sizeof line, "dehalftone: %sscreen: %.0f lines per inch at %.0f pixels per inch\n",
                     channel, ppi / period, ppi);
            text += line;
        }
    }
    return text;
}

namespace {

// Whether every tile of the page has the one screen.
bool oneScreen(const PageScreens &f)
{
    return f.screens.size() == 1 && std::find(f.tile.begin(), f.tile.end(), -1) == f.tile.end();
}

// What -v says of a page whose tiles differ: each screen with the tiles
// that have it and the pixels they span, the tiles passed through, and a
// map of the tiles, a letter a screen.
std::string describeRegions(const PageScreens &f, int width, int height, double ppi)
{
    size_t tiles = f.tile.size();
    std::string text = "dehalftone: screens by region, in tiles of " + std::to_string(f.tileSize) + " x " +
                       std::to_string(f.tileSize) + " pixels (" + std::to_string(f.columns) + " across, " +
                       std::to_string(f.rows) + " down)\n";
    char line[320];
    // The round past the last screen gathers the tiles without one, marked -1. A screen that no
    // tile uses is skipped but keeps its index, so the letters here agree with those in the map
    // below.
    for (size_t s = 0; s <= f.screens.size(); ++s) {
        int wanted = s < f.screens.size() ? static_cast<int>(s) : -1;
        // The bounds start inside out, so the first matching tile sets both ends of each.
        int count = 0, borrowed = 0, c0 = f.columns, c1 = -1, r0 = f.rows, r1 = -1;
        for (size_t t = 0; t < tiles; ++t)
            if (f.tile[t] == wanted) {
                // Tiles are numbered row by row: with 5 columns tile 7 is column 2 of row 1.
                int c = static_cast<int>(t) % f.columns, r = static_cast<int>(t) / f.columns;
                ++count;
                borrowed += f.borrowed[t] ? 1 : 0;
                c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
            }
        if (count == 0)
            continue;
        // The last column is inclusive and cut at the page's edge: tile column 3 of 256 pixels on
        // a page 1000 wide ends at 999, not 1023. The span is a bounding box, so tiles of other
        // screens may lie within it.
        int x0 = c0 * f.tileSize, x1 = std::min(width, (c1 + 1) * f.tileSize) - 1;
        int y0 = r0 * f.tileSize, y1 = std::min(height, (r1 + 1) * f.tileSize) - 1;
        if (wanted < 0) {
            snprintf(line, sizeof line,
                     "dehalftone: no print screen in %d of %zu tiles (within columns %d-%d, rows %d-%d); they pass "
                     "through unchanged but for blocks of a neighbour's screen\n",
                     count, tiles, x0, x1, y0, y1);
            text += line;
            continue;
        }
        const ScreenEstimate &e = f.screens[s];
        snprintf(line, sizeof line,
                 "dehalftone: screen %c: period %.2f pixels, angle %.1f degrees (peak %.0f times the spectrum around "
                 "it) in %d of %zu tiles, %d of them by a weak peak (within columns %d-%d, rows %d-%d)\n",
                 static_cast<char>('a' + s % 26), e.period, e.angle, f.strongest[s], count, tiles, borrowed, x0, x1,
                 y0, y1);
        text += line;
        if (ppi > 0) {
            snprintf(line, sizeof line, "dehalftone: screen %c: %.0f lines per inch at %.0f pixels per inch\n",
                     static_cast<char>('a' + s % 26), ppi / e.period, ppi);
            text += line;
        }
    }
    if (f.mixedTiles > 0) {
        snprintf(line, sizeof line,
                 "dehalftone: %d tiles hold more than one region, told apart in blocks of %d x %d pixels\n",
                 f.mixedTiles, f.blockSize, f.blockSize);
        text += line;
    }
    text += "dehalftone: tiles, row by row (a letter a screen, . none):";
    for (size_t t = 0; t < tiles; ++t) {
        // A space opens each row of tiles, so two rows of three may read aa. bbb. After z the
        // letters begin again at a.
        text += t % static_cast<size_t>(f.columns) == 0 ? " " : "";
        text += f.tile[t] < 0 ? '.' : static_cast<char>('a' + f.tile[t] % 26);
    }
    return text + "\n";
}

}  // namespace

std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution)
{
    double ppi = pixelsPerInch(resolution);
    std::string text = "dehalftone: kind: grey scan (more than two levels), not a bilevel halftone\n";
    const PageScreens &f = page.regions;
    bool none = f.screens.empty();
    text += none || oneScreen(f) ? describeScreen("", page.screen, ppi) : describeRegions(f, page.width, page.height, ppi);
    if (none)
        return text;
    text += "dehalftone: method: the screen's cell of frequencies kept, the rest taken out\n";
    if (f.blurredTiles > 0) {
        char line[256];
        // The largest residual is read without a test for an empty list, so residual must hold
        // values whenever blurredTiles is above 0.
        snprintf(line, sizeof line,
                 "dehalftone: %d of %zu tiles took a Gaussian of %.2f periods of their screen in place of the "
                 "filter, which would leave the screen in (at most %.3f of the picture's detail)\n",
                 f.blurredTiles, f.tile.size(), FALLBACK_BLUR_PERIODS,
                 *std::max_element(f.residual.begin(), f.residual.end()));
        text += line;
    }
    return text;
}
