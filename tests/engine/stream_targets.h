// Runs a test body on every form of the stream kernels this machine can
// run, so that each instruction set's code is compared, not only the best.
#pragma once

#include "fast/stream_kernels.h"

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include <cstdint>
#include <vector>

// Runs body once for every instruction set compiled in and supported here,
// as Highway's own CPU check finds them, with the kernels forced to it.
template <typename Body>
void forEveryTarget(const Body &body)
{
    std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int64_t target : targets) {
        SCOPED_TRACE(hwy::TargetName(target));
        ASSERT_TRUE(useStreamKernelTarget(target));
        ASSERT_STREQ(streamKernelTarget(), hwy::TargetName(target));
        body();
    }
    ASSERT_TRUE(useStreamKernelTarget(0));
}
