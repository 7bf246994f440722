// Whole PGM/PPM files: FileReadPPM's checks and the pixels it delivers,
// and a write-read round trip through FileWritePPM.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "readWritePPM.h"

namespace {

// Keeps every buffer small: a header may declare any size.
constexpr long long maxSampleBytes = 1 << 16;

struct Probe {
    int type;
    int width, height, maximum;
    std::size_t pixelsAt;  // offset of the first pixel byte
};

Probe probe(const MemoryFile &file)
{
    Probe p{RAW_IMAGE, 0, 0, 0, 0};
    FILE *chan = fopen(file.path.c_str(), "rb");
    FUZZ_CHECK(chan != nullptr);
    p.type = ReadPPMFileHeader(chan, &p.width, &p.height, &p.maximum);
    p.pixelsAt = static_cast<std::size_t>(ftell(chan));
    fclose(chan);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("ppm-in");
    static MemoryFile out("ppm-out");
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    in.set(bytes);
    const Probe p = probe(in);
    const bool sized = p.width > 0 && p.height > 0;
    const int pixelSize = p.type == COLOUR_IMAGE ? 3 : 1;
    if (p.type == RAW_IMAGE || !sized ||
        static_cast<long long>(p.width) * p.height > maxSampleBytes / pixelSize) {
        // Refused before any pixel is touched, whatever size is asked for.
        if (p.type == RAW_IMAGE || !sized) {
            unsigned char sample = 0xA5;
            FUZZ_CHECK(FileReadPPM(in.path.c_str(), &sample, 1, 1) == 1);
            FUZZ_CHECK(sample == 0xA5);
        }
        return 0;
    }

    const std::size_t total = static_cast<std::size_t>(p.width) * p.height * pixelSize;
    std::vector<unsigned char> pixels(total, 0xA5);
    // A size other than the header's is refused untouched.
    FUZZ_CHECK(FileReadPPM(in.path.c_str(), pixels.data(), p.width, p.height + 1) == 1);
    FUZZ_CHECK(pixels[0] == 0xA5);

    const bool maximumAccepted = p.maximum >= 1 && p.maximum <= 255;
    const std::size_t available = bytes.size() - p.pixelsAt;
    // One request of width x pixelSize items of `height` bytes: accepted
    // when one whole item arrives; whole items are delivered in file order.
    const bool accepted = maximumAccepted && available >= static_cast<std::size_t>(p.height);
    int result = FileReadPPM(in.path.c_str(), pixels.data(), p.width, p.height);
    FUZZ_CHECK(result == (accepted ? 0 : 1));
    if (!accepted)
        return 0;
    std::size_t delivered = available / p.height * p.height;
    if (delivered > total)
        delivered = total;
    FUZZ_CHECK(std::memcmp(pixels.data(), bytes.data() + p.pixelsAt, delivered) == 0);

    // Written back: the header the writer makes and the samples, which read
    // back the same.
    Tk_PhotoImageBlock block;
    FUZZ_CHECK(InitImageInfo(&block, pixels.data(), p.type, p.width, p.height) == 0);
    FUZZ_CHECK(FileWritePPM(out.path.c_str(), &block) == 0);
    const std::string written = out.contents();
    const std::string header = std::string(p.type == COLOUR_IMAGE ? "P6" : "P5") + "\n" +
                               std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    FUZZ_CHECK(written.size() == header.size() + total);
    FUZZ_CHECK(written.compare(0, header.size(), header) == 0);
    FUZZ_CHECK(std::memcmp(written.data() + header.size(), pixels.data(), total) == 0);
    std::vector<unsigned char> again(total, 0x5A);
    FUZZ_CHECK(FileReadPPM(out.path.c_str(), again.data(), p.width, p.height) == 0);
    FUZZ_CHECK(again == pixels);
    return 0;
}
