// eddescreen's whole run on a file and size arguments the fuzzer chooses,
// in process: eddescreen_main as the program runs it, its exit() trapped.
// Each run is checked against what the command line and the input layer's
// probe allow: a refused run exits with 255 and leaves the input as it
// was; a completed one writes the header it should and, for every pixel,
// what the plain filter gives on the whole picture with mirrored borders.
// For raw and P5 input the picture is rebuilt from the bytes as the row
// window reads them (a short input repeats what the row before left in
// place); other netpbm forms are decoded by the input layer first. PNG and
// TIFF results are only required to come from a completed run.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "eddescreen.h"
#include "edfilter_steps.h"
#include "fuzz_support.h"
#include "image_input.h"
#include "readWritePPM.h"

namespace {

// Larger pictures are valid but slow: such inputs are skipped.
constexpr long long maxPixels = 1 << 12;

// A size argument: mostly small numbers, now and then a text that is
// refused or wraps, or arbitrary bytes.
std::string sizeArgument(FuzzReader &fuzz)
{
    static const char *const odd[] = {"65536", "32762", "32761", "40000", "-5", "abc", "", " 12", "+9x", "70000"};
    switch (fuzz.below(8)) {
    case 6:
        return odd[fuzz.below(sizeof odd / sizeof odd[0])];
    case 7: {
        std::string s = fuzz.bytes(fuzz.below(8));
        return s.substr(0, s.find('\0'));
    }
    default:
        return std::to_string(static_cast<int>(fuzz.below(72)) - 2);
    }
}

int reflect(int q, int n)
{
    return q < 0 ? -q : q > n - 1 ? 2 * n - 2 - q : q;
}

// The picture as the row window receives it from the pixel bytes.
std::vector<std::vector<pixel>> receivedRows(const std::string &pixels, int xsize, int ysize)
{
    std::vector<std::vector<pixel>> rows(static_cast<std::size_t>(ysize));
    std::size_t at = 0;
    for (int r = 0; r < ysize; r++) {
        rows[r] = r < 4 ? std::vector<pixel>(static_cast<std::size_t>(xsize), 0) : rows[r - 1];
        for (int c = 0; c < xsize && at < pixels.size(); c++)
            rows[r][c] = static_cast<pixel>(pixels[at++]);
    }
    return rows;
}

std::string referenceOutput(const std::string &pixels, int xsize, int ysize)
{
    const std::vector<std::vector<pixel>> rows = receivedRows(pixels, xsize, ysize);
    const int xpadsize = xsize + 6;
    std::vector<pixel> window(7 * static_cast<std::size_t>(xpadsize));
    std::string out;
    for (int r = 0; r < ysize; r++) {
        for (int i = 0; i < 7; i++)
            for (int k = 0; k < xpadsize; k++)
                window[i * xpadsize + k] = rows[reflect(r - 3 + i, ysize)][reflect(k - 3, xsize)];
        for (int c = 0; c < xsize; c++)
            out += static_cast<char>(filter_pixel_plain(window.data(), xpadsize, c));
    }
    return out;
}

bool inRange(int xsize, int ysize)
{
    return xsize >= MIN_SIZE && xsize <= MAX_XSIZE && ysize >= MIN_SIZE && ysize <= MAX_YSIZE;
}

// What the input layer says of the input, as eddescreen's header step asks.
struct Probe {
    int form;
    int width, height, maxval;
    bool readFailed;
    std::size_t pixelsAt;     // codec forms: where the pixel bytes start
    std::string decodedRows;  // decoded forms: the first page's rows
    bool decodeFailed;
    bool morePages;
};

Probe probe(const MemoryFile &file)
{
    Probe p{IMAGE_REFUSED, 0, 0, 0, false, 0, "", false, false};
    ImageInput *in = openImageInput(file.path.c_str());
    FUZZ_CHECK(in != nullptr);
    p.form = probeImageInput(in, &p.width, &p.height);
    p.maxval = imageInputMaxval(in);
    p.readFailed = imageInputReadFailed(in);
    const bool decoded = p.form != IMAGE_REFUSED && p.form != FORM_RAW && p.form != FORM_PGM &&
                         p.form != FORM_PPM;
    if (decoded && inRange(p.width, p.height) && static_cast<long long>(p.width) * p.height <= maxPixels) {
        std::string row(static_cast<std::size_t>(p.width), '\0');
        for (int r = 0; r < p.height && !p.decodeFailed; r++) {
            if (readImageRow(in, reinterpret_cast<unsigned char *>(row.data())) < 0)
                p.decodeFailed = true;
            p.decodedRows += row;
        }
        p.morePages = !p.decodeFailed && nextImagePage(in) != 0;
    }
    closeImageInput(in);
    if (p.form == FORM_PGM) {
        FILE *chan = fopen(file.path.c_str(), "rb");
        int ignored = 0;
        ReadPPMFileHeader(chan, &ignored, &ignored, &ignored);
        p.pixelsAt = static_cast<std::size_t>(ftell(chan));
        fclose(chan);
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile in("eddescreen-in");
    static MemoryFile out("eddescreen-out");
    FuzzReader fuzz{data, size};
    // 0 and 4: a wrong argument count; 1 to 3: no size, xsize, both.
    const int form = static_cast<int>(fuzz.below(5));
    const bool outputIsInput = fuzz.below(16) == 0;
    std::vector<std::string> args{"eddescreen", in.path, outputIsInput ? in.path : out.path};
    const std::string xArg = sizeArgument(fuzz);
    const std::string yArg = sizeArgument(fuzz);
    if (form >= 2)
        args.push_back(xArg);
    if (form >= 3)
        args.push_back(yArg);
    if (form == 4)
        args.push_back("8");
    if (form == 0)
        args.resize(2);
    const std::string bytes = fuzz.rest();
    in.set(bytes);
    out.set("");

    // What the command line and the input settle, before running.
    bool refused = form == 0 || form == 4 || outputIsInput;
    int xsize = form >= 2 ? parse_size(xArg.c_str()) : 512;
    int ysize = form >= 3 ? parse_size(yArg.c_str()) : 512;
    if (xsize == 0 || ysize == 0)
        refused = true;
    const Probe p = probe(in);
    if (p.form == IMAGE_REFUSED || p.readFailed || p.form == FORM_PPM ||
        (p.form == FORM_PGM && p.maxval > 255))
        refused = true;
    if (p.form != FORM_RAW) {
        xsize = p.width;
        ysize = p.height;
    }
    if (!inRange(xsize, ysize))
        refused = true;
    if (!refused && static_cast<long long>(xsize) * ysize > maxPixels)
        return 0;
    if (!refused && p.decodeFailed)
        refused = true;
    // Only the first page of a several-page input is rebuilt here.
    const bool checkPixels = outputFormFor(p.form) == FORM_RAW || outputFormFor(p.form) == FORM_PGM;
    if (!refused && p.morePages)
        return 0;

    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = 0;
    int result = INT_MIN;
    const bool exited = runTrappingExit(
        [&] { result = eddescreen_main(static_cast<int>(args.size()), argv.data()); }, &status);

    FUZZ_CHECK(in.contents() == bytes);  // the input is never touched
    if (refused) {
        FUZZ_CHECK(exited && status == -1);
        return 0;
    }
    FUZZ_CHECK(!exited && result == 0);
    if (!checkPixels)
        return 0;
    std::string expected;
    if (p.form != FORM_RAW)
        expected = "P5\n" + std::to_string(xsize) + " " + std::to_string(ysize) + "\n255\n";
    const std::string pixels = p.form == FORM_RAW ? bytes : p.form == FORM_PGM ? bytes.substr(p.pixelsAt) : p.decodedRows;
    expected += referenceOutput(pixels, xsize, ysize);
    FUZZ_CHECK(out.contents() == expected);
    return 0;
}
