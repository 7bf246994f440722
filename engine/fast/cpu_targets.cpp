#include "fast/cpu_targets.h"

#include <hwy/targets.h>

#include <cstdlib>
#include <strings.h>

#if HWY_ARCH_X86
#include <cpuid.h>
#endif

static bool isFallbackTarget(std::int64_t target)
{
    return target == HWY_SCALAR || target == HWY_EMU128 || target == PLAIN_FORM;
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

std::int64_t parseSimdTarget(const char *text)
{
    struct Name {
        const char *text;
        std::int64_t target;
    };
    static const Name names[] = {{"avx512", HWY_AVX3}, {"avx2", HWY_AVX2},     {"sse4", HWY_SSE4},
                                 {"ssse3", HWY_SSSE3}, {"scalar", HWY_SCALAR}, {"plain", PLAIN_FORM}};
    if (text == nullptr)
        return 0;
    for (const Name &n : names)
        if (strcasecmp(text, n.text) == 0)
            return n.target;
    return 0;
}

// The cap DESCREEN_SIMD sets, read once; 0 for none.
static std::int64_t environmentCap()
{
    static const std::int64_t cap = parseSimdTarget(std::getenv("DESCREEN_SIMD"));
    return cap;
}

// The cap useSimdTarget set, 0 while none is; and the generation, which
// starts at 1 so that a FormChoice of zero is never current.
static std::atomic<std::int64_t> testCap{0};
static std::atomic<std::uint32_t> capGeneration{1};

std::uint32_t simdCapGeneration()
{
    return capGeneration.load(std::memory_order_relaxed);
}

bool useSimdTarget(std::int64_t target)
{
    if (target != 0 && !cpuRunsTarget(target))
        return false;
    testCap.store(target, std::memory_order_relaxed);
    // 24 bits of generation, never 0: wrapping back onto a remembered one
    // would take millions of changes.
    std::uint32_t next = (simdCapGeneration() + 1) & 0xffffffu;
    capGeneration.store(next == 0 ? 1 : next, std::memory_order_relaxed);
    return true;
}

bool simdTargetAllowed(std::int64_t target)
{
    std::int64_t cap = testCap.load(std::memory_order_relaxed);
    if (cap == 0)
        cap = environmentCap();
    return target >= cap && cpuRunsTarget(target);
}

std::vector<std::int64_t> runnableSimdTargets()
{
    std::vector<std::int64_t> targets;
    for (std::int64_t bits = HWY_TARGETS; bits != 0; bits &= bits - 1) {
        std::int64_t target = bits & -bits;  // the best left: the lowest bit
        if (cpuRunsTarget(target))
            targets.push_back(target);
    }
    targets.push_back(PLAIN_FORM);
    return targets;
}
