#include "engine/link/Transports.h"

#include "engine/link/SerialTransport.h"
#include "engine/link/TlsTransport.h"

#include "common/Ini.h"
#include "common/PathMapper.h"

#include <memory>

namespace tess
{

CTransportHooks MakeTransportHooks(const std::u16string& configurationsIniPath, const std::u16string& programFolder,
                                   TransportLog log, SerialOpenCheck serialCheck)
{
    IniLookup configurations = [configurationsIniPath](std::u16string_view section, std::u16string_view key,
                                                       std::u16string_view def) {
        CIni ini;
        ini.SetFileName(configurationsIniPath);
        return ini.GetString(section, key, def);
    };
    CTransportHooks hooks;
    hooks.RunSerial = [configurations, serialCheck = std::move(serialCheck)](IConnectionLoop& connection) {
        RunSerialConnection(connection, configurations, serialCheck);
    };
    hooks.OpenBluetooth = [log](const CConnectionSettings& settings, const std::atomic<bool>& stop,
                                std::u16string& statusText) {
        return OpenBluetoothListener(settings, stop, statusText, log);
    };
    hooks.PrepareTls = [configurationsIniPath, programFolder](CConnectionSettings& settings, std::u16string& statusText) {
        PathMapper paths;
        paths.LoadDrives(configurationsIniPath);
        return PrepareTlsContext(settings, statusText, paths, programFolder.empty() ? u"/" : programFolder);
    };
    hooks.SecureLink = [](std::unique_ptr<ILink> plain, const CConnectionSettings& settings,
                          const std::atomic<bool>& stop) { return SecureTlsLink(std::move(plain), settings, stop); };
    hooks.ReleaseTls = [](CConnectionSettings& settings) { ReleaseTlsContext(settings); };
    return hooks;
}

} // namespace tess
