// Which of the instruction sets that the vector kernels are compiled for
// this CPU can run. The programs choose among their compiled forms with
// this check rather than with Highway's own dispatch: that lives in
// Highway's shared library, whose start-up code spends several
// milliseconds timing the clock in every process that loads it, longer than
// a whole run on a small picture. Only Highway's headers are used.
#pragma once

#include <cstdint>

// Whether this CPU and its operating system can run code compiled for the
// Highway target bit `target`: HWY_AVX3, HWY_AVX2, HWY_SSE4 and HWY_SSSE3
// by the features Highway compiles each for; the fallback targets
// (HWY_SCALAR, HWY_EMU128) always; any other target never. Safe to call
// before static constructors have run and from several threads at once.
bool cpuRunsTarget(std::int64_t target);
