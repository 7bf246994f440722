// restore INPUT OUTPUT: restores a halftone with dehalftone's automatic
// method, or a grey scan of a printed picture (a page of more than two
// levels) by taking its screen out, the bytes `dehalftone INPUT OUTPUT`
// writes for it. The input may be a PGM, PBM, PAM, PNG or TIFF (every
// page); the output takes the form its name asks for (.png, .tif, .pgm),
// else the input's, with the input's resolution.
#include <descreen/descreen.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <utility>

// Whether a page holds more than two levels in its first rows, as the
// command tells a scan from a halftone.
bool isScan(const descreen::Page &page)
{
    const int rowsLooked = 1024;
    size_t count = static_cast<size_t>(page.width) * static_cast<size_t>(std::min(page.height, rowsLooked));
    bool seen[256] = {};
    int levels = 0;
    for (size_t i = 0; i < count && levels <= 2; ++i)
        if (!seen[page.bytes[i]])
            seen[page.bytes[i]] = true, ++levels;
    return levels > 2;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "Usage: " << argv[0] << " INPUT OUTPUT\n";
        return 2;
    }
    descreen::ImageFile file;
    descreen::Result r = descreen::readImage(argv[1], &file);
    for (size_t i = 0; r.ok() && i < file.pages.size(); ++i) {
        descreen::Page restored = file.pages[i];  // its size and resolution
        if (isScan(file.pages[i]))
            r = descreen::restoreScan(file.pages[i].view(), restored.mutableView());
        else
            r = descreen::dehalftone(file.pages[i].view(), restored.mutableView());  // kind "auto", method "learned"
        file.pages[i] = std::move(restored);
    }
    if (r.ok())
        r = descreen::writeImage(argv[2], file);
    if (!r.ok()) {
        std::cerr << "restore: " << r.message << "\n";
        return 1;
    }
    return 0;
}
