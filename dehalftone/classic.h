// The fixed filters of the two older programs, for --method classic: the
// gradient-adaptive stream of eddescreen for error diffusion, and the
// engine's filter chain (type 2 or 3, with the settings the guide
// recommends) for the two screens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The engine settings for the screens: threshold 0 keeps every edge the
// binary median confirms, and the gains are the ones that restore the most.
constexpr int CLASSIC_THRESHOLD = 0;
constexpr int CLASSIC_GAIN_DISPERSED = 10;
constexpr int CLASSIC_GAIN_CLUSTERED = 15;

// The working memory restoreClassic takes beyond the picture and its
// result: the error-diffusion filter's row window, or the engine's rows;
// 0 for a size the filter refuses.
size_t classicWorkingBytes(int kind, int width, int height, int threads);

// Restores a width x height 0/1 halftone of the given kind (KIND_ERROR_DIFFUSION,
// KIND_DISPERSED or KIND_CLUSTERED) into out. Returns an empty string, or
// the reason it cannot (a picture outside the sizes the filter takes, no
// memory). threads is the number of worker threads; the bytes are the
// same for any.
std::string restoreClassic(int kind, const std::vector<uint8_t> &h, int width, int height, int threads,
                           std::vector<uint8_t> &out);
