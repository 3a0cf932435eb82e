#include "engine/host/EngineApp.h"

int main(int argc, char** argv)
{
    // The connection layer plugs in here: return its IConnectionRunner from this factory.
    return tess::RunEngineProcess(argc, argv, {});
}
