// The one place where every program's vector kernels are chosen: which of
// the instruction sets they are compiled for this CPU can run, and which
// one each family of kernels uses. A family (the engine's stream kernels,
// eddescreen's filter, dehalftone's row kernels) lists its compiled forms
// in a table, best first, each tagged with its Highway target bit, and asks
// formInUse for the one to call; the table's last form runs anywhere.
//
// The choice is made here rather than by Highway's own dispatch: that
// lives in Highway's shared library, whose start-up code spends several
// milliseconds timing the clock in every process that loads it, longer
// than a whole run on a small picture. Only Highway's headers are used.
//
// Every form gives the same bytes, so the choice changes only the speed.
// The environment variable DESCREEN_SIMD caps it, so that any machine can
// run the programs on its slower forms too: "avx512", "avx2", "sse4",
// "ssse3" or "scalar" (the vector code built one lane wide) is the best
// instruction set allowed; "plain" allows only the plain forms, written
// without vectors (a family that has none uses its last form, its scalar
// build). Case is ignored; any other value is ignored.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// The tag of a plain form: worse than every Highway target (Highway gives
// the better targets the lower bits), and run on every CPU.
constexpr std::int64_t PLAIN_FORM = std::numeric_limits<std::int64_t>::max();

// Whether this CPU and its operating system can run code compiled for the
// Highway target bit `target`: HWY_AVX3, HWY_AVX2, HWY_SSE4 and HWY_SSSE3
// by the features Highway compiles each for; the fallback targets
// (HWY_SCALAR, HWY_EMU128) and PLAIN_FORM always; any other target never.
// Safe to call before static constructors have run and from several
// threads at once.
bool cpuRunsTarget(std::int64_t target);

// The Highway target (or PLAIN_FORM) for a value of DESCREEN_SIMD, or 0 for
// null or any text that names none.
std::int64_t parseSimdTarget(const char *text);

// Caps every family of kernels at `target` from now on: each then uses the
// best of its forms that is no better than target and that the CPU runs.
// 0 brings back the cap DESCREEN_SIMD sets (none without it). False,
// changing nothing, when the CPU cannot run target. For tests and
// benchmarks; not to be called while kernels run.
bool useSimdTarget(std::int64_t target);

// The instruction sets the kernels are built for that this CPU runs, best
// first, PLAIN_FORM last: what a test runs every family on.
std::vector<std::int64_t> runnableSimdTargets();

// Whether a family may use a form built for target now: the CPU runs it and
// the cap allows it.
bool simdTargetAllowed(std::int64_t target);

// A number that changes whenever the cap changes, so that a family knows
// when to choose again.
std::uint32_t simdCapGeneration();

// A family's choice among its forms, remembered until the cap changes: the
// generation it was made in and the form's index, in one word so that
// threads reading it together see a consistent pair. Zero: none made.
struct FormChoice {
    std::atomic<std::uint32_t> made{0};
};

// The form of forms (best first, the last one run anywhere) that the family
// uses now: the first that simdTargetAllowed, else the last. Each Form has
// a member `target`.
template <typename Form, std::size_t N>
const Form &formInUse(FormChoice &choice, const Form (&forms)[N])
{
    static_assert(N >= 1 && N < 256, "a form's index is kept in 8 bits");
    std::uint32_t generation = simdCapGeneration();
    std::uint32_t made = choice.made.load(std::memory_order_relaxed);
    if (made >> 8 != generation) {
        // Threads that get here together all make the same choice.
        std::size_t i = 0;
        while (i + 1 < N && !simdTargetAllowed(forms[i].target))
            ++i;
        made = generation << 8 | static_cast<std::uint32_t>(i);
        choice.made.store(made, std::memory_order_relaxed);
    }
    return forms[made & 0xff];
}
