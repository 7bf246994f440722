// The one place that picks the stage-2 row function for this CPU. Every
// form gives the bytes of stage2RowPlain; a form is used only where the CPU
// has its instructions.
#include "cascade.h"

bool cpuHasAvx2()
{
    return __builtin_cpu_supports("avx2");
}

Stage2RowFn bestStage2Row()
{
    return cpuHasAvx2() ? stage2RowAvx2 : stage2RowPlain;
}
