// dehalftone's whole run in process, on a picture file the fuzzer makes
// (mostly a small PGM of its bytes, now and then anything at all) and the
// options it chooses, with the shipped models. A run ends with status 0 or
// 1; one that succeeds on a PGM writes a PGM of the same size, and its
// bytes are the same whatever the thread count.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_form_check.h"
#include "run.h"

namespace {

// Larger pictures are valid but slow: such inputs are kept small.
constexpr unsigned maxSide = 48;
// A file of any bytes may declare any legal size and number of pages,
// which dehalftone reads whole: beyond these it is skipped.
constexpr long long maxFilePixels = 1 << 14;
constexpr int maxFilePages = 4;

// The models, read once per process and shared by every input: reading
// their 5.5 MB for each input held the target to 6 inputs a second.
LoadedModels models;

std::string picture(FuzzReader &fuzz, int *width, int *height)
{
    if (fuzz.below(8) == 0) {
        *width = *height = -1;
        return fuzz.rest();
    }
    *width = 1 + static_cast<int>(fuzz.below(maxSide));
    *height = 1 + static_cast<int>(fuzz.below(maxSide));
    std::string pixels = fuzz.bytes(static_cast<size_t>(*width) * *height);
    // Mostly whole pictures; a short one now and then.
    if (pixels.size() < static_cast<size_t>(*width) * *height && fuzz.below(2) == 0)
        pixels.resize(static_cast<size_t>(*width) * *height, '\xff');
    return "P5\n" + std::to_string(*width) + " " + std::to_string(*height) + "\n255\n" + pixels;
}

int runWith(const std::vector<std::string> &args)
{
    std::vector<std::string> keep = args;
    std::vector<char *> argv;
    for (std::string &a : keep)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = -1;
    auto body = [&] { status = dehalftoneMainWith(static_cast<int>(keep.size()), argv.data(), models); };
    if (!runTrappingExit(body, &status))
        return status;
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static MemoryFile input("dehalftone-in");
    static MemoryFile output("dehalftone-out");
    static const char *const kinds[] = {"auto", "error-diffusion", "dispersed", "clustered"};
    FuzzReader fuzz{data, size};
    std::vector<std::string> args{"dehalftone", "--models", DEHALFTONE_MODELS_DIR};
    args.push_back("--kind");
    args.push_back(kinds[fuzz.below(4)]);
    bool classic = fuzz.below(4) == 0;
    if (classic)
        args.push_back("--method=classic");
    int width = 0, height = 0;
    input.set(picture(fuzz, &width, &height));
    if (width < 0 && !declaresAtMost(input, maxFilePixels, maxFilePages))
        return 0;
    args.push_back(input.path);
    args.push_back(output.path);

    std::vector<std::string> one = args, three = args;
    one.insert(one.begin() + 1, {"--threads", "1"});
    three.insert(three.begin() + 1, {"--threads", "3"});
    output.set("");
    int status = runWith(one);
    FUZZ_CHECK(status == 0 || status == 1);
    if (status != 0 || width < 0)
        return 0;
    std::string first = output.contents();
    std::string header = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    FUZZ_CHECK(first.size() == header.size() + static_cast<size_t>(width) * height);
    FUZZ_CHECK(first.compare(0, header.size(), header) == 0);
    output.set("");
    FUZZ_CHECK(runWith(three) == 0);
    FUZZ_CHECK(output.contents() == first);
    return 0;
}
