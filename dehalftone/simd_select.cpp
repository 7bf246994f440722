// The one place that picks the row functions for this CPU. Every form
// gives the values of the plain one; a form is used only where the CPU has
// its instructions.
#include "cascade.h"

bool cpuHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}

FallbackRowFn bestFallbackRow()
{
    return cpuHasAvx2() ? fallbackRowAvx2 : fallbackRowPlain;
}

TensorKernels bestTensorKernels()
{
    if (cpuHasAvx2())
        return {sobelRowAvx2, binomialRowAvx2, classRowAvx2};
    return {sobelRowPlain, binomialRowPlain, classRowPlain};
}

Stage1RowFn bestStage1Row()
{
    return cpuHasAvx2() ? stage1RowAvx2 : stage1RowPlain;
}

Stage2RowFn bestStage2Row()
{
    return cpuHasAvx2() ? stage2RowAvx2 : stage2RowPlain;
}
