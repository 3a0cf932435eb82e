#include "engine/database/ODBCManager.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/DefaultConfiguration.h"
#include "engine/host/EngineApp.h"
#include "engine/host/EngineConnections.h"
#include "engine/link/Transports.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/Sincroniza.h"

#include "common/TextHelpers.h"

#include <cstdio>

int main(int argc, char** argv)
{
    return tess::RunEngineProcess(argc, argv, [](tess::CDadosCarregados& configuration) {
        // Runs with the single-instance lock held, before the connections are read: a fresh
        // program folder gets a connection a terminal can use. The password is shown only here.
        tess::DefaultConfigurationResult defaults = tess::EnsureDefaultConfiguration(configuration.ProgramFolder);
        if (!defaults.Error.empty())
            std::fprintf(stderr, "TessalineEngine: %s\n", tess::ToUtf8(defaults.Error).c_str());
        if (defaults.WroteConnections)
            std::fprintf(stderr,
                         "TessalineEngine: wrote Connections.ini: connection 1 on TCP port %d, password %s "
                         "(shown only now; it is stored scrambled).\n",
                         tess::kDefaultTcpPort, tess::ToUtf8(defaults.Password).c_str());
        if (defaults.WroteProducts)
            std::fprintf(stderr, "TessalineEngine: wrote Products.ini: products NV and VT in %s/Terminals.\n",
                         tess::ToUtf8(configuration.ProgramFolder).c_str());
        tess::StartConnectionPool(configuration);
        auto dispatcher = std::make_shared<tess::CRequestDispatcher>(configuration);
        return tess::MakeConnectionRunner(configuration,
                                          tess::MakeSessionRunnerFactory(configuration, dispatcher->AsFunction()),
                                          tess::MakeTransportHooks(configuration));
    });
}
