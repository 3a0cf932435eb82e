// The serial, Bluetooth and TLS transports as the connection threads' hooks.
#pragma once

#include "engine/host/BluetoothTransport.h"
#include "engine/host/ConnectionThread.h"

#include <string>

namespace tess
{

class CDadosCarregados;

// `configurationsIniPath` gives [SerialPorts] (COMn devices) and [Drives] (certificate paths);
// relative certificate paths lie below `programFolder`. `log` receives transport notices.
CTransportHooks MakeTransportHooks(const std::u16string& configurationsIniPath, const std::u16string& programFolder,
                                   TransportLog log = {});

// The same over the engine's configuration object (its paths and log writer).
CTransportHooks MakeTransportHooks(CDadosCarregados& configuration);

} // namespace tess
