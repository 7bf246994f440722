#include "scan_page.h"

#include <cstdio>

#include "byte_image.h"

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

}  // namespace

IoResult restoreScanPage(HalftoneReader *reader, int leadingRows, ScanPage *page)
{
    size_t pixels = static_cast<size_t>(page->width) * page->height;
    if (pixels > physicalMemoryBytes() / 2)
        return IoResult{false, "a scan of " + std::to_string(page->width) + " x " + std::to_string(page->height) +
                                   " is restored whole and needs more memory than the machine has"};
    page->grey.resize(pixels);
    IoResult r = readScanRows(reader, page->height - leadingRows,
                              page->grey.data() + static_cast<size_t>(page->width) * leadingRows);
    if (!r.ok)
        return r;
    page->screen = findScreen(page->grey.data(), page->width, page->height);
    if (!page->screen.found) {
        page->out = page->grey;
        return r;
    }
    page->out.resize(pixels);
    removeScreen(page->grey.data(), page->width, page->height, page->screen, defaultScreenFilter(),
                 page->out.data());
    return r;
}

std::string describeScanPage(const ScanPage &page, const ImageResolution &resolution)
{
    char line[256];
    std::string text = "dehalftone: kind: grey scan (more than two levels), not a bilevel halftone\n";
    const ScreenEstimate &s = page.screen;
    if (!s.found) {
        snprintf(line, sizeof line,
                 "dehalftone: no print screen found (strongest peak %.1f times the spectrum around it); the scan "
                 "passes through unchanged\n",
                 s.contrast);
        return text + line;
    }
    snprintf(line, sizeof line, "dehalftone: screen: period %.2f pixels, angle %.1f degrees (peak %.0f times the "
                                "spectrum around it)\n",
             s.period, s.angle, s.contrast);
    text += line;
    double ppi = pixelsPerInch(resolution);
    if (ppi > 0) {
        snprintf(line, sizeof line, "dehalftone: screen: %.0f lines per inch at %.0f pixels per inch\n",
                 ppi / s.period, ppi);
        text += line;
    }
    return text + "dehalftone: method: the screen's cell of frequencies kept, the rest taken out\n";
}
