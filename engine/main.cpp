#include "engine/database/ODBCManager.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/DefaultConfiguration.h"
#include "engine/host/EngineApp.h"
#include "engine/host/EngineConnections.h"
#include "engine/link/Transports.h"
#include "engine/services/AppendJournal.h"
#include "engine/session/ProductConfig.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/Sincroniza.h"

#include "common/TextHelpers.h"

#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv)
{
    return tess::RunEngineProcess(argc, argv, [](tess::CDadosCarregados& configuration) {
        // Runs with the single-instance lock held, before the connections are read. A fresh
        // program folder started from a desktop gets a connection a terminal can use; a service
        // never writes them (there, no Connections.ini means no connections).
        const std::string folder = tess::ToUtf8(configuration.ProgramFolder);
        if (configuration.ServiceMode) {
            if (::access((folder + "/Connections.ini").c_str(), F_OK) != 0)
                std::fprintf(stderr,
                             "TessalineEngine: no Connections.ini in %s: no connections are served (add one with "
                             "the operator's program's connections editor, or start the engine once from the "
                             "desktop).\n",
                             folder.c_str());
        } else {
            tess::DefaultConfigurationResult defaults = tess::EnsureDefaultConfiguration(configuration.ProgramFolder);
            if (!defaults.Error.empty())
                std::fprintf(stderr, "TessalineEngine: %s\n", tess::ToUtf8(defaults.Error).c_str());
            if (defaults.WroteConnections) {
                // Shown on a terminal only: stderr that is not one may be kept in a journal.
                if (::isatty(STDERR_FILENO))
                    std::fprintf(stderr,
                                 "TessalineEngine: wrote Connections.ini: connection 1 on TCP port %d, password %s "
                                 "(shown only now; it is stored scrambled).\n",
                                 tess::kDefaultTcpPort, tess::ToUtf8(defaults.Password).c_str());
                else
                    std::fprintf(stderr,
                                 "TessalineEngine: wrote Connections.ini: connection 1 on TCP port %d; its password "
                                 "is shown only on a terminal (set a new one in the operator's program).\n",
                                 tess::kDefaultTcpPort);
            }
            if (defaults.WroteProducts)
                std::fprintf(stderr, "TessalineEngine: wrote Products.ini: products NV and VT in %s.\n",
                             tess::ToUtf8(defaults.TerminalsFolder).c_str());
        }
        // Receiving folders of a run that was killed; no session of this run exists yet.
        tess::PathMapper drives;
        drives.LoadDrives(configuration.ConfigurationsIniPath);
        if (const int swept = tess::SweepReceivingFolders(configuration.ProgramFolder + u"/Products.ini", drives,
                                                          configuration.ProgramFolder))
            std::fprintf(stderr, "TessalineEngine: removed %d receiving folder(s) and work file(s) left by an earlier run.\n", swept);
        if (const int swept = tess::SweepSentAsideFiles(configuration.ProgramFolder + u"/Products.ini", drives,
                                                        configuration.ProgramFolder))
            std::fprintf(stderr, "TessalineEngine: removed %d sent file(s) and work copies a killed run left unfinished.\n", swept);
        // Appends a killed run made without confirming them: the terminals send those files again.
        if (const int undone = tess::RestorePendingAppends(tess::AppendJournalFolder(configuration.LogFolder)))
            std::fprintf(stderr, "TessalineEngine: cut back %d unconfirmed append(s) left by an earlier run.\n",
                         undone);
        tess::StartConnectionPool(configuration);
        auto dispatcher = std::make_shared<tess::CRequestDispatcher>(configuration);
        return tess::MakeConnectionRunner(configuration,
                                          tess::MakeSessionRunnerFactory(configuration, dispatcher->AsFunction()),
                                          tess::MakeTransportHooks(configuration));
    });
}
