// The one place that picks the stage-2 row function for this CPU.
#include "cascade.h"

Stage2RowFn bestStage2Row()
{
    return stage2RowPlain;
}
