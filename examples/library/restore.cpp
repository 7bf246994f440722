// restore INPUT OUTPUT: restores a binary PGM (P5) halftone with
// dehalftone's automatic method and writes the result as a P5, the bytes
// `dehalftone INPUT OUTPUT` writes for it.
#include <descreen/descreen.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The next header number of a PGM, past blanks and comments.
bool headerNumber(const std::string &data, size_t &at, long &value)
{
    for (;;) {
        while (at < data.size() && std::isspace(static_cast<unsigned char>(data[at])))
            ++at;
        if (at < data.size() && data[at] == '#') {
            while (at < data.size() && data[at] != '\n')
                ++at;
            continue;
        }
        break;
    }
    size_t start = at;
    value = 0;
    while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])) && value < 1000000)
        value = value * 10 + (data[at++] - '0');
    return at > start;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
};

bool readPgm(const char *path, Picture &p)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 2;
    long width = 0, height = 0, maximum = 0;
    if (data.compare(0, 2, "P5") != 0 || !headerNumber(data, at, width) || !headerNumber(data, at, height) ||
        !headerNumber(data, at, maximum) || width < 1 || height < 1 || maximum < 1 || maximum > 255)
        return false;
    ++at;  // the one blank after the maximum
    size_t size = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (data.size() < at + size)
        return false;
    p.width = static_cast<int>(width);
    p.height = static_cast<int>(height);
    p.bytes.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                   data.begin() + static_cast<std::ptrdiff_t>(at + size));
    return true;
}

bool writePgm(const char *path, const Picture &p)
{
    FILE *out = std::fopen(path, "wb");
    if (out == nullptr)
        return false;
    std::fprintf(out, "P5\n%d %d\n255\n", p.width, p.height);
    bool written = std::fwrite(p.bytes.data(), 1, p.bytes.size(), out) == p.bytes.size();
    return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::cerr << "Usage: " << argv[0] << " INPUT.pgm OUTPUT.pgm\n";
        return 2;
    }
    Picture halftone, restored;
    if (!readPgm(argv[1], halftone)) {
        std::cerr << argv[1] << ": not a binary PGM\n";
        return 1;
    }
    restored = halftone;
    descreen::ImageView in{halftone.width, halftone.height, halftone.width, halftone.bytes.data()};
    descreen::MutableImageView out{restored.width, restored.height, restored.width, restored.bytes.data()};
    descreen::Result r = descreen::dehalftone(in, out);  // kind "auto", method "learned"
    if (!r.ok()) {
        std::cerr << "restore: " << r.message << "\n";
        return 1;
    }
    if (!writePgm(argv[2], restored)) {
        std::cerr << argv[2] << ": cannot be written\n";
        return 1;
    }
    return 0;
}
