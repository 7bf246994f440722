#include "fast/cpu_targets.h"

#include <hwy/targets.h>

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

static bool isFallbackTarget(std::int64_t target)
{
    return target == HWY_SCALAR || target == HWY_EMU128;
}

#if HWY_ARCH_X86
// CPUID leaf 1, ECX bit 29, asked directly: not every compiler's
// __builtin_cpu_supports knows "f16c" (clang 14 does not). The AVX check
// already covers the operating system's part.
static bool cpuHasF16c()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 29)) != 0;
}
#endif

bool cpuRunsTarget(std::int64_t target)
{
#if HWY_ARCH_X86
    __builtin_cpu_init();  // may be called before the constructors ran
    switch (target) {
    case HWY_AVX3:
        return cpuRunsTarget(HWY_AVX2) && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw");
    case HWY_AVX2:
        return cpuRunsTarget(HWY_SSE4) && __builtin_cpu_supports("avx") &&
               __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("fma") && cpuHasF16c();
    case HWY_SSE4:
        return cpuRunsTarget(HWY_SSSE3) && __builtin_cpu_supports("sse4.1") &&
               __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") &&
               __builtin_cpu_supports("aes");
    case HWY_SSSE3:
        return __builtin_cpu_supports("sse2") && __builtin_cpu_supports("ssse3");
    default:
        return isFallbackTarget(target);
    }
#else
    return isFallbackTarget(target);
#endif
}
