// An engine worker inside the test process: a temporary program folder with Configurations.ini,
// Connections.ini and Products.ini, the request dispatcher behind every TCP connection, and the
// terminal's side of the identification on loopback.
#pragma once

#include "common/Scrambler.h"
#include "common/TextHelpers.h"
#include "common/sqlite/DataBase.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/Sincroniza.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/support/EventNamespace.h"
#include "tests/support/FreePort.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tess::test
{

// The password of every connection the in-process engine serves.
inline constexpr char kEnginePassword[] = "secret";

// Configurations.ini's log section: the text files only, so that tests can read them.
inline constexpr char kFileLogOnly[] = "[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n";

class InProcessEngine
{
public:
    // `connections`: the body of each Connection_N section after Active, Type, Port and
    // Password; a body that starts with "Type=" (a serial line, say) sets its own type and port.
    // `configurations` is the whole of Configurations.ini. Without a dispatcher the engine's own
    // serves the sessions, after `prepare` has set it up. Once it returns true every connection
    // accepts; otherwise `startError` says why.
    bool Start(const std::string& configurations, const std::vector<std::string>& connections,
               const std::string& products, RequestDispatcher dispatcher = {},
               const std::function<void(CRequestDispatcher&)>& prepare = {})
    {
        test::UseOwnEventNamespace();
        // A free port is free only until somebody binds it: another test program running at the
        // same time may take it between the probe and the engine. A connection that finds its
        // port taken starts over on new ports, so that no test ever talks to a foreign engine.
        for (int attempt = 1;; ++attempt) {
            const StartResult result = StartOnce(configurations, connections, products, dispatcher, prepare);
            if (result != StartResult::PortTaken)
                return result == StartResult::Started;
            Stop();
            if (attempt == 5) {
                startError = "each time, another program took a port before the engine bound it";
                return false;
            }
        }
    }

    // The state the engine wrote for connection n (1-based): 1 active, -1 failed, 0 not yet.
    int ConnectionState(int n, std::u16string* text = nullptr)
    {
        CDataBaseConnection* db = configuration ? configuration->StatusDatabase.load() : nullptr;
        if (db == nullptr)
            return 0;
        CDataBaseRecordset rs(*db);
        if (!rs.Execute(u"Select ConnectionStatus, STATUS From ConnectionsStatus Where ConnectionID=?",
                        {SqlValue(int64_t{n})}, false) ||
            !rs.MoveNext())
            return 0;
        if (text != nullptr)
            *text = rs.GetFieldValue(1);
        const int state = static_cast<int>(StringToInt(rs.GetFieldValue(0)));
        return state == 1 || state == -1 ? state : 0;
    }

    void Stop()
    {
        if (worker) {
            EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
        }
        worker.reset();
        configuration.reset();
    }

    // A terminal on connection n (1-based) that sent `identification`: the descriptor once the
    // engine answered "02" with "OK" (with `okPrefix`, a payload that starts so), else -1 and, in
    // `answer`, what came back instead. Safe from many threads at once.
    int IdentifiedWith(int connection, const std::string& identification, bool okPrefix = false,
                       std::string* answer = nullptr, const char* ipv4Source = nullptr)
    {
        int fd = ConnectTo(ports[static_cast<size_t>(connection - 1)], false, ipv4Source);
        ClientFrame f;
        if (fd < 0 || !WriteAll(fd, Frame("01", identification)) || !ReadClientFrame(fd, f) || f.Code != "02" ||
            (okPrefix ? f.Payload.substr(0, 2) != "OK" : f.Payload != "OK")) {
            if (answer != nullptr)
                *answer = fd < 0              ? "no connection: " + std::string(std::strerror(errno))
                          : f.Code.empty() ? "no answer: " + std::string(std::strerror(errno))
                                           : "\"" + f.Code + "\" \"" + f.Payload + "\"";
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    // An identified terminal on connection n (1-based) declaring the compression type; -1
    // (and a failure) when the engine refused it. `ipv4Source`: see ConnectTo.
    int Identified(int connection, int terminal = 7, int compressionType = 1,
                   const std::string& product = "NV41", const char* ipv4Source = nullptr)
    {
        const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kEnginePassword), u"PQRSTU"));
        const std::string ident = "\x08" "2\x08" + product + "\x08" + std::to_string(terminal) +
                                  "\x08" "dev\x08" "5.1\x08" + proof + "\x08" + std::to_string(compressionType) +
                                  "\x08\x08\x08" "ann\x08" "0";
        std::string answer;
        const int fd = IdentifiedWith(connection, ident, false, &answer, ipv4Source);
        if (fd < 0)
            ADD_FAILURE() << "identification on connection " << connection << " refused (" << answer << ")\n"
                          << Log();
        return fd;
    }

    std::string Log() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(prog + "/Log", error))
            if (entry.path().extension() == ".txt")
                all += ReadFile(entry.path().string());
        return all;
    }
    // The log from `mark` on, once the line with `lastId` is there.
    std::string LogAfter(size_t mark, const std::string& lastId) const
    {
        WaitUntil([&] { return Log().find("InternalID(" + lastId + ")", mark) != std::string::npos; }, kHangCeilingMs);
        const std::string all = Log();
        return all.substr(std::min(mark, all.size()));
    }
    static bool Has(const std::string& log, const std::string& id)
    {
        return log.find("InternalID(" + id + ")") != std::string::npos;
    }

    // One column of the session rows of CurrentStatus, by the sqlite3 program.
    std::string StatusColumn(const std::string& column) const
    {
        return CommandLine("sqlite3 -cmd '.timeout " + std::to_string(kUntestedTimeOutMs) + "' '" + prog +
                           "/TessalineStatus.sdf' 'select " + column +
                           " from CurrentStatus order by rowid desc limit 1'");
    }

    TempFolder folder;
    std::string prog = folder.Path();
    std::vector<int> ports;

private:
    enum class StartResult
    {
        Started,
        Failed,
        PortTaken
    };

    StartResult StartOnce(const std::string& configurations, const std::vector<std::string>& connections,
                          const std::string& products, RequestDispatcher dispatcher,
                          const std::function<void(CRequestDispatcher&)>& prepare)
    {
        WriteFile(prog + "/Configurations.ini", configurations);
        const std::string scrambled = ToUtf8(Scramble(Widen(kEnginePassword), kDefaultConnectionKey));
        std::string text;
        ports.clear();
        for (size_t n = 0; n < connections.size(); ++n) {
            if (connections[n].rfind("Type=", 0) == 0) {
                // A connection of another type brings its own settings; it has no TCP port.
                ports.push_back(0);
                text += "[Connection_" + std::to_string(n + 1) + "]\r\nActive=1\r\nPassword=" + scrambled +
                        "\r\n" + connections[n];
                continue;
            }
            const int port = FreePort();
            if (port == 0) {
                startError = "no free loopback port";
                return StartResult::Failed;
            }
            ports.push_back(port);
            text += "[Connection_" + std::to_string(n + 1) + "]\r\nActive=1\r\nType=3\r\nPort=" +
                    std::to_string(ports.back()) + "\r\nPassword=" + scrambled + "\r\n" + connections[n];
        }
        WriteFile(prog + "/Connections.ini", text);
        WriteFile(prog + "/Products.ini", products);
        configuration = std::make_unique<CDadosCarregados>(Widen(prog));
        worker = std::make_unique<CTessalineWorker>(configuration.get());
        if (!dispatcher) {
            auto own = std::make_shared<CRequestDispatcher>(*configuration);
            if (prepare)
                prepare(*own);
            dispatcher = own->AsFunction();
        }
        worker->SetConnectionRunner(MakeConnectionRunner(*configuration,
                                                         MakeSessionRunnerFactory(*configuration, std::move(dispatcher)),
                                                         MakeTransportHooks(*configuration)));
        if (worker->Start() != 0) {
            startError = ToUtf8(worker->GetStartError());
            return StartResult::Failed;
        }
        const bool statusRows = configuration->StatusDatabase.load() != nullptr;
        for (size_t n = 1; statusRows && n <= ports.size(); ++n) {
            std::u16string status;
            int state = 0;
            WaitUntil([&] { return (state = ConnectionState(static_cast<int>(n), &status)) != 0; }, kHangCeilingMs);
            // Only a TCP port can have been taken by another program; a serial line's failure stands.
            if (state == -1 && status == u"Unable to open port!" && ports[n - 1] != 0)
                return StartResult::PortTaken;
            if (state == -1) {
                startError = "connection " + std::to_string(n) + ": " + ToUtf8(status);
                return StartResult::Failed;
            }
        }
        for (int port : ports)
            if (port != 0 && !WaitUntil([&] { return Accepts(port); }, kHangCeilingMs)) {
                startError = "port " + std::to_string(port) + " never accepted";
                return StartResult::Failed;
            }
        return StartResult::Started;
    }

public:
    std::string startError;
    std::unique_ptr<CDadosCarregados> configuration;
    std::unique_ptr<CTessalineWorker> worker;
};

} // namespace tess::test
