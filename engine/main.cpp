#include "engine/host/EngineApp.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/Transports.h"
#include "engine/session/Sincroniza.h"

int main(int argc, char** argv)
{
    return tess::RunEngineProcess(argc, argv, [](tess::CDadosCarregados& configuration) {
        return tess::MakeConnectionRunner(configuration, tess::MakeSessionRunnerFactory(configuration),
                                          tess::MakeTransportHooks(configuration));
    });
}
