// The connection layer as the engine worker runs it: Connections.ini in the program folder,
// status rows and log lines through the configuration object, sessions from a factory.
#pragma once

#include "engine/host/ConnectionThread.h"
#include "engine/host/TessalineWorker.h"
#include "engine/link/Transports.h"

#include <memory>
#include <string>

namespace tess
{

class CDadosCarregados;

// [General] MaxFrameLength of Configurations.ini: a positive byte count up to the format's
// 999,999,999; anything else gives the 64 MiB default.
int64_t ReadMaxFrameLength(const std::u16string& configurationsIniPath);
// [General] FrameReceiveMemory of Configurations.ini (MiB, a positive count; the 256 MiB default
// otherwise), in bytes: the engine-wide bound on the sessions' receive buffers.
int64_t ReadFrameReceiveMemory(const std::u16string& configurationsIniPath);

// [General] MaxUnidentifiedConnections, MaxUnidentifiedPerSource, MaxIdentifiedSessions and
// MaxIdentifiedPerNetwork of Configurations.ini (positive counts; the defaults otherwise).
ConnectionLimits ReadConnectionLimits(const std::u16string& configurationsIniPath);

// The host the connection threads report to, over the configuration object's status database
// and log writer.
class CEngineConnectionHost : public IConnectionHost
{
public:
    explicit CEngineConnectionHost(CDadosCarregados& configuration);

    void SetConnectionStatus(int connection, int state, std::u16string_view text) override;
    void SetActiveSessions(int connection, int count) override;
    void RemoveSessionStatus(std::u16string_view sessionId) override;
    std::u16string MakeSessionId() override;
    void WriteLog(std::u16string_view sessionId, int terminal, std::u16string_view internalId,
                  std::u16string_view description, std::u16string_view additional) override;
    bool LogKeepAlive() const override;
    int64_t MaxFrameLength() const override { return maxFrameLength_; }
    ConnectionLimits Limits() const override { return limits_; }

private:
    CDadosCarregados& configuration_;
    int64_t maxFrameLength_;
    ConnectionLimits limits_;
};

// The worker's runner. `sessions` makes the session object for each accepted terminal (the
// session core); `hooks` adds serial, Bluetooth and TLS.
std::unique_ptr<IConnectionRunner> MakeConnectionRunner(CDadosCarregados& configuration,
                                                        SessionRunnerFactory sessions, CTransportHooks hooks = {});

// The serial, Bluetooth and TLS transports over the engine's configuration object (its paths and
// log writer).
CTransportHooks MakeTransportHooks(CDadosCarregados& configuration);

} // namespace tess
