// The serial, Bluetooth and TLS transports as the connection threads' hooks.
#pragma once

#include "engine/link/BluetoothTransport.h"
#include "engine/link/ConnectionLoop.h"
#include "engine/link/SerialTransport.h"

#include <string>

namespace tess
{

// `configurationsIniPath` gives [SerialPorts] (COMn devices) and [Drives] (certificate paths);
// relative certificate paths lie below `programFolder`. `log` receives transport notices;
// `serialCheck` judges each open of a serial device.
CTransportHooks MakeTransportHooks(const std::u16string& configurationsIniPath, const std::u16string& programFolder,
                                   TransportLog log = {}, SerialOpenCheck serialCheck = {});

} // namespace tess
