// The main window's address line in a network namespace of its own: dummy adapters made with
// `ip`, some up and one down, beside the namespace's loopback.
#include "InterfaceTestSupport.h"
#include "interface/EngineControl.h"

#include <QTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <chrono>
#include <thread>

using namespace tess;
using namespace tess::ui;

class MainWindowAddressesTest : public QObject
{
    Q_OBJECT

  private slots:
    // Adapters up are listed in the kernel's order; one set down, and lo, are left out.
    void listsAdaptersThatAreUp()
    {
        std::string failure;
        std::u16string line;
        std::vector<NetworkAdapter> adapters;
        // The network namespace is per thread: only this worker (and what it starts) moves.
        std::thread worker([&] {
            if (::unshare(CLONE_NEWNET) != 0)
            {
                failure = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
                return;
            }
            // Kernels without the dummy driver get ifb adapters, which look the same here.
            const std::string type = std::system("ip link add tsa1 type dummy 2>/dev/null") == 0 ? "dummy" : "ifb";
            const std::string script =
                (type == "ifb" ? std::string("ip link add tsa1 type ifb && ") : std::string()) +
                "ip link set lo up && ip addr add 10.91.0.1/24 dev tsa1 && ip link set tsa1 up && "
                "ip link add tsa2 type " + type + " && ip addr add 10.91.0.2/24 dev tsa2 && "
                "ip link set tsa2 up && ip link set tsa2 down && "
                // A veth pair with both ends up: operational state up.
                "ip link add tsv1 type veth peer name tsv2 && ip addr add 10.91.0.3/24 dev tsv1 && "
                "ip addr add 10.91.0.33/24 dev tsv1 && ip addr add 10.91.0.4/24 dev tsv2 && "
                "ip link set tsv1 up && ip link set tsv2 up && "
                // One end up, its peer down: lower layer down (listed), and down (left out).
                "ip link add tsw1 type veth peer name tsw2 && ip addr add 10.91.0.5/24 dev tsw1 && "
                "ip addr add 10.91.0.6/24 dev tsw2 && ip link set tsw1 up";
            if (std::system(script.c_str()) != 0)
            {
                failure = "ip could not make the test adapters";
                return;
            }
            // The kernel publishes carrier and operational states a moment later (its link watch
            // may hold an event for a second, longer on a busy machine): wait for the states made
            // above, then read the line.
            const auto state = [&adapters](const char* name) {
                for (const NetworkAdapter& adapter : adapters)
                    if (adapter.Name == name)
                        return adapter.OperState;
                return AdapterOperState::NotPresent;
            };
            const auto deadline = std::chrono::steady_clock::now() + tess::test::kHangCeiling;
            std::string error;
            for (;;)
            {
                ListNetworkAdapters(adapters, error);
                const bool settled = state("tsv1") == AdapterOperState::Up && state("tsv2") == AdapterOperState::Up &&
                                     state("tsw1") == AdapterOperState::LowerLayerDown &&
                                     FormatLocalAddresses(adapters).find(u"10.91.0.1") != std::u16string::npos;
                if (settled || std::chrono::steady_clock::now() > deadline)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            line = LocalAddressLine();
        });
        worker.join();
        QVERIFY2(failure.empty(), failure.c_str());
        const auto find = [&adapters](const char* name) -> const NetworkAdapter* {
            for (const NetworkAdapter& adapter : adapters)
                if (adapter.Name == name)
                    return &adapter;
            return nullptr;
        };
        for (const char* name : {"lo", "tsa1", "tsa2", "tsv1", "tsv2", "tsw1", "tsw2"})
            QVERIFY2(find(name) != nullptr, name);
        QVERIFY(!find("lo")->HasAdapterAddress);
        QCOMPARE(find("tsa2")->OperState, AdapterOperState::Down);
        QCOMPARE(find("tsv1")->OperState, AdapterOperState::Up);
        QCOMPARE(find("tsw1")->OperState, AdapterOperState::LowerLayerDown);
        QCOMPARE(find("tsw2")->OperState, AdapterOperState::Down);
        QCOMPARE(QString::fromStdString(find("tsv1")->FirstIpv4), QStringLiteral("10.91.0.3"));
        QCOMPARE(find("tsv1")->HardwareAddress.size(), size_t{6});
        for (size_t i = 1; i < adapters.size(); ++i)
            QVERIFY(adapters[i - 1].Index < adapters[i].Index);

        // tsa1, tsv1, tsv2 and tsw1 in the kernel's order, each with its first address.
        QStringList expected;
        for (const NetworkAdapter& adapter : adapters)
            for (const char* name : {"tsa1", "tsv1", "tsv2", "tsw1"})
                if (adapter.Name == name)
                    expected << QString::fromStdString(adapter.FirstIpv4);
        QCOMPARE(expected.size(), 4);
        QCOMPARE(QString::fromStdU16String(line), QStringLiteral("Local IP: ") + expected.join(QStringLiteral(", ")));
    }

    // The filter by state, as the kernel reports it.
    void filterByState()
    {
        const auto adapter = [](const char* address, AdapterOperState state, unsigned flags, bool real = true) {
            NetworkAdapter a;
            a.FirstIpv4 = address;
            a.OperState = state;
            a.Flags = flags;
            a.HasAdapterAddress = real;
            return a;
        };
        std::vector<NetworkAdapter> adapters = {
            adapter("10.0.0.1", AdapterOperState::Up, 0),
            adapter("10.0.0.2", AdapterOperState::Down, 0),
            adapter("10.0.0.3", AdapterOperState::Testing, 0),
            adapter("10.0.0.4", AdapterOperState::Dormant, 0),
            adapter("10.0.0.5", AdapterOperState::LowerLayerDown, 0),
            adapter("10.0.0.6", AdapterOperState::NotPresent, 0),
            adapter("10.0.0.7", AdapterOperState::Unknown, 0),
            adapter("10.0.0.8", AdapterOperState::Unknown, 0x40 /* IFF_RUNNING */),
            adapter("127.0.0.1", AdapterOperState::Up, 0x40, false),
        };
        QCOMPARE(QString::fromStdU16String(FormatLocalAddresses(adapters)),
                 QStringLiteral("Local IP: 10.0.0.1, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.8"));
        QCOMPARE(QString::fromStdU16String(FormatLocalAddresses({})), QStringLiteral("Local IP: None detected"));
    }
};

QTEST_MAIN(MainWindowAddressesTest)
#include "test_interface_mainwindow_addresses.moc"
