// The shared dispatch: the names DESCREEN_SIMD takes, the targets a test
// runs, and the cap choosing a family's form.
#include "fast/cpu_targets.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(SimdDispatch, NamesOfTheCap)
{
    struct Case {
        const char *text;
        int64_t target;
    };
    const Case cases[] = {
        {"avx512", HWY_AVX3}, {"AVX2", HWY_AVX2},     {"sse4", HWY_SSE4}, {"Ssse3", HWY_SSSE3},
        {"scalar", HWY_SCALAR}, {"plain", PLAIN_FORM}, {"PLAIN", PLAIN_FORM},
        {"", 0},              {"avx", 0},             {"plain ", 0},      {"1", 0},
        {nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseSimdTarget(c.text), c.target) << (c.text ? c.text : "(null)");
}

TEST(SimdDispatch, RunnableTargetsBestFirstThePlainFormsLast)
{
    std::vector<int64_t> targets = runnableSimdTargets();
    ASSERT_GE(targets.size(), 2u);  // at least the scalar build and the plain forms
    EXPECT_EQ(targets.back(), PLAIN_FORM);
    for (size_t i = 0; i + 1 < targets.size(); ++i) {
        EXPECT_LT(targets[i], targets[i + 1]);
        EXPECT_TRUE(cpuRunsTarget(targets[i]));
    }
    // Every target Highway's own check finds is among them.
    for (int64_t target : hwy::SupportedAndGeneratedTargets())
        EXPECT_NE(std::find(targets.begin(), targets.end(), target), targets.end()) << hwy::TargetName(target);
}

struct FakeForm {
    int64_t target;
};

// A family with a hole (no SSE4 form): a cap at a form it lacks gives the
// next one below; a cap below its last gives the last.
TEST(SimdDispatch, CapChoosesTheBestFormNoBetterThanIt)
{
    static const FakeForm forms[] = {{HWY_AVX3}, {HWY_AVX2}, {HWY_SSSE3}, {HWY_SCALAR}};
    FormChoice choice;
    std::vector<int64_t> targets = runnableSimdTargets();
    for (int64_t cap : targets) {
        SCOPED_TRACE(cap == PLAIN_FORM ? "plain" : hwy::TargetName(cap));
        ASSERT_TRUE(useSimdTarget(cap));
        const FakeForm &in = formInUse(choice, forms);
        const FakeForm *want = &forms[3];
        for (const FakeForm &f : forms)
            if (f.target >= cap && cpuRunsTarget(f.target)) {
                want = &f;
                break;
            }
        EXPECT_EQ(&in, want);
        EXPECT_EQ(&formInUse(choice, forms), want) << "the remembered choice";
    }
    // Without a cap (the tests run without DESCREEN_SIMD), the best the CPU runs.
    ASSERT_TRUE(useSimdTarget(0));
    const FakeForm *best = &forms[0];
    while (!cpuRunsTarget(best->target))
        ++best;
    EXPECT_EQ(&formInUse(choice, forms), best);
    EXPECT_FALSE(useSimdTarget(int64_t{1} << 40)) << "no such target";
}

}  // namespace
