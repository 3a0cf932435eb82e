#include "engine/host/EngineApp.h"
#include "engine/host/EngineConnections.h"

int main(int argc, char** argv)
{
    // The session core plugs its session object in here; until then an accepted terminal's
    // session ends at once (the connection and its status rows still run).
    return tess::RunEngineProcess(argc, argv, [](tess::CDadosCarregados& configuration) {
        return tess::MakeConnectionRunner(configuration, tess::SessionRunnerFactory{});
    });
}
