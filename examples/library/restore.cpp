// restore INPUT OUTPUT: restores a halftone with dehalftone's automatic
// method, the bytes `dehalftone INPUT OUTPUT` writes for it. The input may
// be a PGM, PBM, PAM, PNG or TIFF (every page); the output takes the form
// its name asks for (.png, .tif, .pgm), else the input's, with the input's
// resolution.
#include <descreen/descreen.h>

#include <cstddef>
#include <iostream>
#include <utility>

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
