#include "dehalftone_io.h"

#include <cstdio>

#include "readWritePPM.h"

namespace {

std::string shownName(const std::string &path)
{
    return path == "-" ? std::string("standard input") : "'" + path + "'";
}

std::string readFrom(FILE *f, const std::string &path, Halftone *picture)
{
    int width = 0, height = 0, maxval = 0;
    int type = ReadPPMFileHeader(f, &width, &height, &maxval);
    if (type == COLOUR_IMAGE)
        return shownName(path) + " is a colour picture; a halftone has one channel";
    if (type != GREY_IMAGE)
        return shownName(path) + " is not a binary PGM (P5) picture";
    if (width <= 0 || height <= 0)
        return shownName(path) + " has a width or height of 0 or less";
    if (maxval < 1 || maxval > 255)
        return shownName(path) + " has maximum value " + std::to_string(maxval) + " (1 to 255 are read)";
    size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    picture->width = width;
    picture->height = height;
    picture->bits.resize(n);
    if (fread(picture->bits.data(), 1, n, f) != n)
        return shownName(path) + " ends before its last pixel";
    for (uint8_t &b : picture->bits)
        b = b != 0;
    return "";
}

}  // namespace

std::string readHalftone(const std::string &path, Halftone *picture)
{
    if (path == "-")
        return readFrom(stdin, path, picture);
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "cannot open '" + path + "' for reading";
    std::string why = readFrom(f, path, picture);
    fclose(f);
    return why;
}

std::string writeGrey(const std::string &path, int width, int height, const std::vector<uint8_t> &grey)
{
    bool toStdout = path == "-";
    FILE *f = toStdout ? stdout : fopen(path.c_str(), "wb");
    std::string name = toStdout ? std::string("standard output") : "'" + path + "'";
    if (f == nullptr)
        return "cannot open " + name + " for writing";
    Tk_PhotoImageBlock block;
    InitImageInfo(&block, nullptr, GREY_IMAGE, width, height);
    FileWritePPMHeader(f, &block);
    bool ok = fwrite(grey.data(), 1, grey.size(), f) == grey.size();
    ok = fflush(f) == 0 && ferror(f) == 0 && ok;
    if (!toStdout)
        ok = fclose(f) == 0 && ok;
    if (!ok)
        return "error writing " + name;
    return "";
}
