// Bluetooth connections on a machine whose kernel may have no Bluetooth at all.
#include "engine/link/BluetoothTransport.h"
#include "engine/link/Transports.h"

#include "platform/Bluetooth.h"

#include "tests/engine/host/ConnectionTestSupport.h"

#include <gtest/gtest.h>

namespace tess
{
namespace
{

using namespace tess::test;

TEST(BluetoothConnection, WithoutKernelSupportTheRowSaysSoAndNothingElseFails)
{
    RfcommListenResult probe = OpenRfcommListener();
    if (!probe.NoBluetooth) {
        if (probe.Fd >= 0)
            ::close(probe.Fd);
        GTEST_SKIP() << "this kernel has Bluetooth";
    }
    FakeHost host;
    FakeIni ini;
    for (int n : {1, 2}) {
        ini.Set(n, u"Active", u"1");
        ini.Set(n, u"Type", n == 1 ? u"4" : u"3");
        ini.Set(n, u"Port", u"0");
        ini.Set(n, u"Tries", u"3"); // no pause: the missing kernel support is final
        ini.Set(n, u"Encrypted", n == 1 ? u"2" : u"0");
    }
    CConnections connections(host, {}, MakeTransportHooks(u"/nonexistent/Configurations.ini", u"/"));
    ASSERT_EQ(connections.StartConnections(ini.Lookup(), [](std::u16string_view s) { return std::u16string(s); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return host.Last(1).State == ConnectionStateError; }, 30000));
    EXPECT_EQ(host.Last(1).Text, kNoBluetoothText);
    ASSERT_TRUE(WaitUntil([&] { return host.Last(2).State == ConnectionStateActive; }, 30000));
    {
        std::lock_guard<std::mutex> g(host.lock);
        ASSERT_FALSE(host.logs.empty());
        EXPECT_NE(host.logs[0].find(u"in the clear"), std::u16string::npos);
    }
    EXPECT_TRUE(connections.Stop(tess::test::kHangCeiling));
    EXPECT_EQ(host.Last(2).State, ConnectionStateTerminated);
}

} // namespace
} // namespace tess
