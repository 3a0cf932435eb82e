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
            const char* script = "ip link set lo up && "
                                 "ip link add tsa1 type dummy && ip addr add 10.91.0.1/24 dev tsa1 && "
                                 "ip link set tsa1 up && "
                                 "ip link add tsa2 type dummy && ip addr add 10.91.0.2/24 dev tsa2 && "
                                 "ip link add tsa3 type dummy && ip addr add 10.91.0.3/24 dev tsa3 && "
                                 "ip addr add 10.91.0.33/24 dev tsa3 && ip link set tsa3 up && "
                                 "ip link add tsa4 type dummy && ip addr add 10.91.0.4/24 dev tsa4 && "
                                 "ip link set tsa4 up && ip link set tsa2 up && ip link set tsa2 down";
            if (std::system(script) != 0)
            {
                failure = "ip could not make the dummy adapters";
                return;
            }
            line = LocalAddressLine();
            std::string error;
            ListNetworkAdapters(adapters, error);
        });
        worker.join();
        QVERIFY2(failure.empty(), failure.c_str());
        QCOMPARE(QString::fromStdU16String(line), QStringLiteral("Local IP: 10.91.0.1, 10.91.0.3, 10.91.0.4"));
        // The shared list itself: every link, in index order, with its state (a new namespace
        // may also hold the kernel's default tunnels).
        const auto find = [&adapters](const char* name) -> const NetworkAdapter* {
            for (const NetworkAdapter& adapter : adapters)
                if (adapter.Name == name)
                    return &adapter;
            return nullptr;
        };
        for (const char* name : {"lo", "tsa1", "tsa2", "tsa3", "tsa4"})
            QVERIFY2(find(name) != nullptr, name);
        QVERIFY(!find("lo")->HasAdapterAddress);
        QCOMPARE(find("tsa2")->OperState, AdapterOperState::Down);
        QCOMPARE(QString::fromStdString(find("tsa2")->FirstIpv4), QStringLiteral("10.91.0.2"));
        QCOMPARE(QString::fromStdString(find("tsa3")->FirstIpv4), QStringLiteral("10.91.0.3"));
        QVERIFY(find("tsa3")->HasAdapterAddress);
        QCOMPARE(find("tsa3")->HardwareAddress.size(), size_t{6});
        for (size_t i = 1; i < adapters.size(); ++i)
            QVERIFY(adapters[i - 1].Index < adapters[i].Index);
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
