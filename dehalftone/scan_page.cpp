#include "scan_page.h"

#include <cstdio>

#include "parallel.h"

namespace {

// Pixels per inch of a resolution tag's unit (2: inch, 3: centimetre), or
// 0 when it gives none.
double pixelsPerInch(const ImageResolution &r)
{
    if (!r.present || r.x <= 0)
        return 0;
    if (r.unit == 2)
        return r.x;
    if (r.unit == 3)
        return r.x * 2.54;
    return 0;
}

// The scan and the result, held whole, must fit in the machine's memory.
IoResult checkMemory(const ScanPage &page)
{
    size_t pixels = static_cast<size_t>(page.width) * page.height * page.channels;
    if (pixels > physicalMemoryBytes() / 2)
        return IoResult{false, "a scan of " + std::to_string(page.width) + " x " + std::to_string(page.height) +
                                   " is restored whole and needs more memory than the machine has"};
    return IoResult{};
}

}  // namespace

IoResult restoreColourPage(HalftoneReader *reader, ScanPage *page)
{
    IoResult r = checkMemory(*page);
    if (!r.ok)
        return r;
    size_t bytes = static_cast<size_t>(page->width) * page->height * 3;
    page->grey.resize(bytes);
    r = readScanRows(reader, page->height, page->grey.data());
    if (!r.ok)
        return r;
    page->out.resize(bytes);
    removeColourScreens(page->grey.data(), page->width, page->height, defaultScreenFilter(), page->out.data(),
                        page->screen);
    return r;
}

IoResult restoreScanPage(HalftoneReader *reader, int leadingRows, ScanPage *page)
{
    IoResult check = checkMemory(*page);
    if (!check.ok)
        return check;
    size_t pixels = static_cast<size_t>(page->width) * page->height;
    page->grey.resize(pixels);
    IoResult r = readScanRows(reader, page->height - leadingRows,
                              page->grey.data() + static_cast<size_t>(page->width) * leadingRows);
    if (!r.ok)
        return r;
    page->screen[0] = findScreen(page->grey.data(), page->width, page->height);
    if (!page->screen[0].found) {
        page->out = page->grey;
        return r;
    }
    page->out.resize(pixels);
    removeScreen(page->grey.data(), page->width, page->height, page->screen[0], defaultScreenFilter(),
                 page->out.data());
    return r;
}

namespace {

// What -v says of one channel's screen.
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

}  // namespace

std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution)
{
    double ppi = pixelsPerInch(resolution);
    std::string text;
    if (page.channels == 3) {
        text = "dehalftone: kind: colour scan, restored channel by channel\n";
        const char *names[3] = {"red: ", "green: ", "blue: "};
        for (int c = 0; c < 3; ++c)
            text += describeScreen(names[c], page.screen[c], ppi);
    } else {
        text = "dehalftone: kind: grey scan (more than two levels), not a bilevel halftone\n";
        text += describeScreen("", page.screen[0], ppi);
        if (!page.screen[0].found)
            return text;
    }
    return text + "dehalftone: method: the screen's cell of frequencies kept, the rest taken out\n";
}
