#include "engine/services/ImageMemory.h"

namespace tess
{

CMemoryBudget& PrintImageMemory()
{
    static CMemoryBudget budget(kDefaultPrintImageMemoryMiB * 1024 * 1024);
    return budget;
}

} // namespace tess
