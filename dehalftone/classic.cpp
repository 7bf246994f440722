#include "classic.h"

#include <cstdio>

#include "detect.h"
#include "eddescreen.h"
#include "inverse_halftone.h"

namespace {

// eddescreen's stream reads and writes C streams: the picture in memory is
// handed to it as one and the result collected from another.
bool errorDiffusionTakes(int width, int height)
{
    return width >= MIN_SIZE && width <= MAX_XSIZE && height >= MIN_SIZE && height <= MAX_YSIZE;
}

std::string errorDiffusion(const std::vector<uint8_t> &h, int width, int height, int threads,
                           std::vector<uint8_t> &out)
{
    if (!errorDiffusionTakes(width, height))
        return "the classic error-diffusion filter takes " + std::to_string(MIN_SIZE) + " to " +
               std::to_string(MAX_XSIZE) + " columns and " + std::to_string(MIN_SIZE) + " to " +
               std::to_string(MAX_YSIZE) + " rows";
    FILE *in = fmemopen(const_cast<uint8_t *>(h.data()), h.size(), "rb");
    FILE *res = tmpfile();
    if (in == nullptr || res == nullptr) {
        if (in != nullptr)
            fclose(in);
        if (res != nullptr)
            fclose(res);
        return "cannot set up the classic error-diffusion filter";
    }
    int16_t xsize = static_cast<int16_t>(width);
    int16_t ysize = static_cast<int16_t>(height);
    std::vector<pixel> window(stream_window_bytes(xsize, ysize, threads));
    stream_inverse_halftone(in, res, xsize, ysize, window.data(), threads);
    fclose(in);
    rewind(res);
    out.resize(h.size());
    bool ok = fread(out.data(), 1, out.size(), res) == out.size();
    fclose(res);
    return ok ? "" : "the classic error-diffusion filter's result could not be read back";
}

}  // namespace

size_t classicWorkingBytes(int kind, int width, int height, int threads)
{
    if (kind != KIND_ERROR_DIFFUSION)
        return inverseHalftoneWorkingBytes(height, width);
    if (!errorDiffusionTakes(width, height))
        return 0;
    return stream_window_bytes(static_cast<int16_t>(width), static_cast<int16_t>(height), threads);
}

std::string restoreClassic(int kind, const std::vector<uint8_t> &h, int width, int height, int threads,
                           std::vector<uint8_t> &out)
{
    if (kind == KIND_ERROR_DIFFUSION)
        return errorDiffusion(h, width, height, threads, out);
    int type = kind == KIND_DISPERSED ? DISPERSED_DITHER : CLUSTERED_DITHER;
    int gain = kind == KIND_DISPERSED ? CLASSIC_GAIN_DISPERSED : CLASSIC_GAIN_CLUSTERED;
    if (width < MIN_IMAGE_SIZE || height < MIN_IMAGE_SIZE)
        return "the classic filters take pictures of at least " + std::to_string(MIN_IMAGE_SIZE) + " x " +
               std::to_string(MIN_IMAGE_SIZE);
    out.resize(h.size());
    double r = inverseHalftone(h.data(), out.data(), height, width, gain, CLASSIC_THRESHOLD, 0, type);
    if (r < 0.0)
        return "the classic filter could not get its working memory";
    return "";
}
