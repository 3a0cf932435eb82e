#include "engine/host/EngineConnections.h"

#include "common/sqlite/GroupCommit.h"

#include "engine/host/CommandLinePaths.h"
#include "engine/host/DadosCarregados.h"
#include "engine/session/Sincroniza.h"
#include "common/sqlite/DataBase.h"

#include "common/DateHelpers.h"
#include "common/Ini.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"

#include <algorithm>
#include <utility>
#include <cstdio>

namespace tess
{

namespace
{

IniLookup LookupIn(const std::u16string& path)
{
    return [path](std::u16string_view section, std::u16string_view key, std::u16string_view def) {
        CIni ini;
        ini.SetFileName(path);
        return ini.GetString(section, key, def);
    };
}

class CEngineConnectionRunner : public IConnectionRunner
{
public:
    CEngineConnectionRunner(CDadosCarregados& configuration, SessionRunnerFactory sessions, CTransportHooks hooks)
        : configuration_(configuration), host_(configuration), sessions_(std::move(sessions)), hooks_(std::move(hooks))
    {
    }

    int StartConnections(CTessalineWorker&) override
    {
        connections_ = std::make_unique<CConnections>(host_, sessions_, hooks_);
        // The connection passwords are scrambled with the [Security] ConnectionKey that the
        // operator's program uses too.
        std::u16string key = LoadSecuritySettings(LookupIn(configuration_.ConfigurationsIniPath)).Settings.ConnectionKey;
        Descrambler descramble = [key](std::u16string_view scrambled) -> std::optional<std::u16string> {
            DescrambleResult r = Descramble(scrambled, key);
            if (!r.Ok)
                return std::nullopt;
            return r.Text;
        };
        const std::u16string path = configuration_.ProgramFolder + u"/Connections.ini";
        // A file the engine's account cannot read (or one too large) would look like no file at
        // all: the service would run on defaults, or serve nothing, without a word.
        const std::pair<std::u16string, const char16_t*> files[] = {
            {configuration_.ConfigurationsIniPath, u"Its defaults apply."},
            {path, u"No connection is served."},
            {configuration_.ProgramFolder + u"/Products.ini", u"No product is served."},
        };
        for (const auto& [file, consequence] : files)
        {
            if (const std::u16string problem = IniReadProblem(file); !problem.empty())
            {
                const std::u16string text = u"Unable to read " + file + u": " + problem + u"! " + consequence;
                std::fprintf(stderr, "TessalineEngine: %s\n", ToUtf8(text).c_str());
                configuration_.WriteLog(u"", 0, kConnectionsUnreadableLog, text, u"");
            }
        }
        return connections_->StartConnections(LookupIn(path), descramble);
    }

    bool StopConnections(std::chrono::milliseconds bound) override
    {
        return !connections_ || connections_->Stop(bound);
    }

private:
    CDadosCarregados& configuration_;
    CEngineConnectionHost host_;
    SessionRunnerFactory sessions_;
    CTransportHooks hooks_;
    std::unique_ptr<CConnections> connections_;
};

} // namespace

namespace
{

// A positive count of at most 9 digits in [General] `key`, or `fallback`.
int64_t ReadGeneralCount(const std::u16string& configurationsIniPath, std::u16string_view key, int64_t fallback)
{
    std::u16string text = Trim(LookupIn(configurationsIniPath)(u"General", key, u""));
    if (text.empty() || text.size() > 9)
        return fallback;
    int64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9')
            return fallback;
        value = value * 10 + (c - u'0');
    }
    return value > 0 ? value : fallback;
}

} // namespace

int64_t ReadMaxFrameLength(const std::u16string& configurationsIniPath)
{
    return ReadGeneralCount(configurationsIniPath, u"MaxFrameLength", kDefaultMaxFrameLength);
}

int64_t ReadFrameReceiveMemory(const std::u16string& configurationsIniPath)
{
    return std::min<int64_t>(ReadGeneralCount(configurationsIniPath, u"FrameReceiveMemory", kDefaultFrameReceiveMemoryMiB),
                             1024 * 1024) * 1024 * 1024;
}

ConnectionLimits ReadConnectionLimits(const std::u16string& configurationsIniPath)
{
    ConnectionLimits limits;
    limits.MaxUnidentified = static_cast<int>(
        ReadGeneralCount(configurationsIniPath, u"MaxUnidentifiedConnections", kDefaultMaxUnidentifiedConnections));
    limits.MaxUnidentifiedPerSource = static_cast<int>(
        ReadGeneralCount(configurationsIniPath, u"MaxUnidentifiedPerSource", kDefaultMaxUnidentifiedPerSource));
    limits.MaxIdentified = static_cast<int>(
        ReadGeneralCount(configurationsIniPath, u"MaxIdentifiedSessions", kDefaultMaxIdentifiedSessions));
    limits.MaxIdentifiedPerNetwork = static_cast<int>(
        ReadGeneralCount(configurationsIniPath, u"MaxIdentifiedPerNetwork", kDefaultMaxIdentifiedPerNetwork));
    return limits;
}

CEngineConnectionHost::CEngineConnectionHost(CDadosCarregados& configuration)
    : configuration_(configuration), maxFrameLength_(ReadMaxFrameLength(configuration.ConfigurationsIniPath)),
      limits_(ReadConnectionLimits(configuration.ConfigurationsIniPath))
{
    FrameReceiveMemory().SetCapacity(ReadFrameReceiveMemory(configuration.ConfigurationsIniPath));
}

void CEngineConnectionHost::SetConnectionStatus(int connection, int state, std::u16string_view text)
{
    configuration_.SetConnectionStatus(connection, state, std::u16string(text));
}

void CEngineConnectionHost::SetActiveSessions(int connection, int count)
{
    // The connection thread keeps the true count; writing it whole keeps the row from drifting
    // (or going below 0) when one update is lost.
    CGroupCommit* db = configuration_.StatusCommit.load();
    if (!db)
        return;
    db->Execute(u"Update ConnectionsStatus Set ActiveSessions=? Where ConnectionID=?",
                {int64_t{count < 0 ? 0 : count}, int64_t{connection}});
}

void CEngineConnectionHost::RemoveSessionStatus(std::u16string_view sessionId)
{
    configuration_.RemoveSessionStatus(std::u16string(sessionId));
}

std::u16string CEngineConnectionHost::MakeSessionId() { return MakeUniqueId(&configuration_.UniqueIdLock); }

void CEngineConnectionHost::WriteLog(std::u16string_view sessionId, int terminal, std::u16string_view internalId,
                                     std::u16string_view description, std::u16string_view additional)
{
    configuration_.WriteLog(sessionId, terminal, internalId, description, additional);
}

bool CEngineConnectionHost::LogKeepAlive() const { return configuration_.LogMode != 0 && configuration_.LogKeepAlive; }

std::unique_ptr<IConnectionRunner> MakeConnectionRunner(CDadosCarregados& configuration, SessionRunnerFactory sessions,
                                                        CTransportHooks hooks)
{
    return std::make_unique<CEngineConnectionRunner>(configuration, std::move(sessions), std::move(hooks));
}

CTransportHooks MakeTransportHooks(CDadosCarregados& configuration)
{
    TransportLog log = [&configuration](std::u16string_view id, std::u16string_view text) {
        if (configuration.LogMode != 0)
            configuration.WriteLog(u"", 0, id, text, u"");
    };
    // A root engine opens a serial device again after each session and hang-up: each open is
    // judged as the start judged it.
    SerialOpenCheck serialCheck;
    serialCheck.Changeable = [](const std::string& device) {
        return RootMayNotOpen(
            ReopenedSettingPaths(SettingReopen::SerialPort, u"", u"", HttpServiceSettings{}, device));
    };
    serialCheck.Refused = [&configuration](const std::string& changeable) {
        if (configuration.LogMode != 0)
            configuration.WriteLog(u"", 0, kRootRefusalLog, RootRefusalText(changeable), u"");
    };
    return MakeTransportHooks(configuration.ConfigurationsIniPath, configuration.ProgramFolder,
                              std::move(log), std::move(serialCheck));
}

} // namespace tess
