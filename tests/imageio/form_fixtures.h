// Small pictures written in every form the input layer reads, made by the
// tests themselves: the netpbm forms by hand, PNG and TIFF through libpng
// and libtiff, and a hand-built TIFF for files that lie about themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A two-level picture: 0 black, 255 white, row-major.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> samples;
    bool black(int x, int y) const { return samples[static_cast<size_t>(y) * width + x] == 0; }
};

// A deterministic halftone-like picture (about two thirds white).
Picture testPicture(int width, int height, unsigned seed);

// Its binary PGM with samples 0 and 255: the form every other is measured by.
std::string asP5(const Picture &p);

std::string asP4(const Picture &p);
std::string asP1(const Picture &p);
// Plain PGM: black 0, white `white` (at most maxval).
std::string asP2(const Picture &p, int maxval, int white);
// PAM of depth 1 or 2 (the second channel an opaque alpha); white is
// stored as `white`, in two bytes when maxval is above 255.
std::string asPam(const Picture &p, int depth, int maxval, int white, const std::string &tupltype);

enum class PngKind { Grey1, Grey2, Grey4, Grey8, Grey16, GreyAlpha8, GreyAlpha16, Palette1, Palette8, Rgb8, ColourPalette };
// A pHYs chunk: x and y pixels per metre (perMetre), or their shape alone.
struct PngPhys {
    uint32_t x = 0, y = 0;
    bool perMetre = true;
};
std::string asPng(const Picture &p, PngKind kind, bool interlaced = false, const PngPhys *phys = nullptr);

struct TiffPage {
    int bits = 1;                 // 1, 2, 4, 8 or 16
    bool minIsWhite = true;
    int compression = 1;          // a libtiff COMPRESSION_ value
    bool tiled = false;
    int samplesPerPixel = 1;      // 2: grey and alpha
    float xResolution = 0;        // 0: no resolution tags
    float yResolution = 0;
    int rgb = 0;                  // 1: write the page as RGB
    bool levels = false;          // 8-bit grey: the samples as they are, not two levels
};
// One page per picture, each with the page description of the same index.
std::string asTiff(const std::vector<Picture> &pages, const std::vector<TiffPage> &kinds);

// A little-endian TIFF header with its first directory at `firstIfd`,
// followed by `rest` (directories and data, offsets counted from the file
// start). ifdEntry builds one 12-byte directory entry.
std::string tiffBytes(uint32_t firstIfd, const std::string &rest);
std::string ifdEntry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value);
std::string le16(uint16_t v);
std::string le32(uint32_t v);

// An 8-bit grey picture read back from PNG or TIFF bytes (every page of a
// TIFF), with the resolution of its first page; for the tests' checks.
struct Decoded {
    std::vector<Picture> pages;  // samples as stored, not only 0 and 255
    bool hasResolution = false;
    float xResolution = 0, yResolution = 0;
    int resolutionUnit = 0;  // TIFF's ResolutionUnit; PNG's pHYs unit (1 metre, 0 none)
    int bitsPerSample = 0;
    std::string error;  // empty when decoding worked
};
Decoded decodePng(const std::string &bytes);
Decoded decodeTiff(const std::string &bytes);
