// make_halftone: writes the benchmarks' synthetic halftone as a PGM file, so
// that the programs can be timed on it from the shell:
//   make_halftone fs|bayer|cluster rows columns out.pgm
#include "synthetic_halftone.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "Usage: %s fs|bayer|cluster rows columns out.pgm\n", argv[0]);
        return 1;
    }
    HalftoneKind kind = HalftoneKind::errorDiffusion;
    if (std::strcmp(argv[1], "bayer") == 0)
        kind = HalftoneKind::dispersedDither;
    else if (std::strcmp(argv[1], "cluster") == 0)
        kind = HalftoneKind::clusteredDither;
    else if (std::strcmp(argv[1], "fs") != 0) {
        std::fprintf(stderr, "Unknown kind '%s': use fs, bayer or cluster.\n", argv[1]);
        return 1;
    }
    // A page beyond this is no benchmark input worth making in memory.
    constexpr long maxSide = 65536;
    long rows = std::strtol(argv[2], nullptr, 10);
    long columns = std::strtol(argv[3], nullptr, 10);
    if (rows < 1 || columns < 1 || rows > maxSide || columns > maxSide) {
        std::fprintf(stderr, "Rows and columns must be from 1 to %ld.\n", maxSide);
        return 1;
    }
    std::vector<unsigned char> page =
        makeHalftone(static_cast<int>(rows), static_cast<int>(columns), kind);
    std::FILE *out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "Cannot create '%s'.\n", argv[4]);
        return 1;
    }
    std::fprintf(out, "P5\n%ld %ld\n255\n", columns, rows);
    bool written = std::fwrite(page.data(), 1, page.size(), out) == page.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "Cannot write '%s'.\n", argv[4]);
        return 1;
    }
    return 0;
}
