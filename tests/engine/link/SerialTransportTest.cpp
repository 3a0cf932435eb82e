// Serial links over real pseudo-terminals: the frame with sequence character, checksum, ACK and
// NAK, and a whole serial connection over a socat pair.
#include "engine/link/SerialTransport.h"
#include "engine/link/Transports.h"

#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/link/SerialTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/support/HangCeiling.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <spawn.h>

extern char** environ;

namespace tess
{
namespace
{

using namespace tess::test;

// What the engine wrote to the line: `count` bytes, however long they take, and whatever
// follows them at once.
std::string LineBytes(int fd, size_t count)
{
    std::string bytes(count, '\0');
    if (!ReadExact(fd, bytes.data(), count))
        return {};
    return bytes + ReadAvailable(fd, 200);
}

TEST(FrameChecksum, WorkedExamples)
{
    EXPECT_EQ(FrameChecksum("0210002OK"), 7622);
    EXPECT_EQ(FrameChecksumText(7622), "000000007622");
    EXPECT_EQ(FrameChecksum("9800000"), 4899);
    EXPECT_EQ(FrameChecksumText(4899), "000000004899");
    EXPECT_EQ(FrameChecksumText(-5), "-00000000005");
}

// One engine-side serial session over a pseudo-terminal.
class SerialFrames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.Ok());
        settings.Type = ConnectionTypeSerial;
        // A reply is waited for up to the ceiling; the tests of the resends shorten it.
        settings.Timeout = kHangCeilingMs / 1000;
        settings.Tries = 2;
        session.AttachSettings(&settings);
        ASSERT_TRUE(link.TryOpen());
        session.Link = &link;
    }

    PtyPair pty;
    CConnectionSettings settings;
    CSessionInfo session;
    CSerialLink link{pty.SlavePath, SerialLineSettings{}};
    CSerialFrameLayer frames{session};
};

TEST_F(SerialFrames, SendsTheWorkedFrameAndTogglesOnItsAcknowledgement)
{
    auto terminal = std::async(std::launch::async, [&] {
        std::vector<TerminalFrame> seen;
        for (char ack : {'0', '1'}) {
            TerminalFrame f;
            if (!ReadTerminalFrame(pty.Master, f))
                break;
            seen.push_back(f);
            WriteAll(pty.Master, "xx" + Ack(ack)); // noise before the acknowledgement is skipped
        }
        return seen;
    });
    ASSERT_TRUE(frames.SendCode(u"98", u"", 0));
    ASSERT_TRUE(frames.SendCode(u"02", u"OK", 0));
    auto seen = terminal.get();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Raw, std::string("\x16" "9800000" "000000004899" "\x17"));
    EXPECT_EQ(seen[1].Raw, std::string("\x16" "0210002OK" "000000007622" "\x17"));
    EXPECT_EQ(frames.SendSequenceValue(), u"0");
}

TEST_F(SerialFrames, WrongChecksumIsRefusedWithNakAndTheResendAccepted)
{
    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("01", '0', "HELLO", "000000000001")));
    auto reader = std::async(std::launch::async, [&] { return frames.ReceiveFrame(); });
    EXPECT_EQ(LineBytes(pty.Master, kNakBytes.size()), kNakBytes);
    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("01", '0', "HELLO")));
    ASSERT_TRUE(reader.get());
    EXPECT_EQ(frames.RequestCode(), u"01");
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), "HELLO");
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
    EXPECT_EQ(frames.ExpectedSequenceValue(), u"1");
}

TEST_F(SerialFrames, RepeatedSequenceIsAcknowledgedAndDropped)
{
    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("01", '0', "FIRST")));
    ASSERT_TRUE(frames.ReceiveFrame());
    // Our acknowledgement was "lost": the terminal repeats, then sends the next frame.
    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("01", '0', "FIRST") + SerialFrame("03", '1', "NEXT")));
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(frames.RequestCode(), u"03");
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), "NEXT");
    EXPECT_EQ(LineBytes(pty.Master, 3 * Ack('0').size()), Ack('0') + Ack('0') + Ack('1'));
}

TEST_F(SerialFrames, EndlessRefusalsAreBounded)
{
    frames.MaxRejects = 3;
    std::string junk;
    for (int i = 0; i < 10; ++i)
        junk += SerialFrame("01", '0', "X", "000000000001");
    ASSERT_TRUE(WriteAll(pty.Master, junk));
    EXPECT_FALSE(frames.ReceiveFrame());
    EXPECT_EQ(LineBytes(pty.Master, 4 * kNakBytes.size()), kNakBytes + kNakBytes + kNakBytes + kNakBytes);
}

// A frame the terminal sent just before its acknowledgement is not taken for noise while the
// sender looks for the acknowledgement: the next read finds it.
TEST_F(SerialFrames, FrameBeforeTheAcknowledgementIsKeptForTheReader)
{
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        if (!ReadTerminalFrame(pty.Master, f))
            return false;
        return WriteAll(pty.Master, SerialFrame("41", '0', "SCREEN") + "xx" + Ack(f.Sequence));
    });
    ASSERT_TRUE(frames.SendCode(u"44", u"0165", 0));
    ASSERT_TRUE(terminal.get());
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(frames.RequestCode(), u"41");
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), "SCREEN");
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
}

// A terminal has one frame under way while it waits for its acknowledgement: of the frames a
// sender meets before its reply, one frame's worth is kept for the reader, and what is not kept
// comes again as the terminal's resend.
TEST_F(SerialFrames, FramesMetBeforeTheAcknowledgementAreHeldToOneFrame)
{
    session.MaxFrameLength = 5000;
    const std::string first(4000, 'a');
    const std::string second(4000, 'b');
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        if (!ReadTerminalFrame(pty.Master, f))
            return false;
        return WriteAll(pty.Master, SerialFrame("41", '0', first) + SerialFrame("41", '1', second) +
                                        SerialFrame("41", '0', second) + Ack(f.Sequence));
    });
    ASSERT_TRUE(frames.SendCode(u"44", u"0165", 0));
    ASSERT_TRUE(terminal.get());
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), first);
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("41", '1', "resent")));
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), "resent");
}

// A large frame met while the sender waits for its acknowledgement takes receive memory as its
// bytes arrive, in the same steps as the reader's own buffer, and gives it back once the reader
// has read it.
TEST_F(SerialFrames, FrameMetBeforeTheAcknowledgementTakesReceiveMemoryAsItArrives)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    ASSERT_EQ(budget.InUse(), 0);
    const std::string payload(3 << 20, 'm');
    const std::string frame = SerialFrame("41", '0', payload);
    const size_t part = 3 * CFrameLayer::kReceiveStep - 1000;
    std::promise<void> more;
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        if (!ReadTerminalFrame(pty.Master, f) || !WriteAll(pty.Master, frame.substr(0, part)))
            return false;
        more.get_future().wait();
        return WriteAll(pty.Master, frame.substr(part) + Ack(f.Sequence));
    });
    auto sent = std::async(std::launch::async, [&] { return frames.SendCode(u"44", u"0165", 0); });
    const int64_t beyondFirst = int64_t(part) - CFrameLayer::kInitialReceiveSize;
    EXPECT_TRUE(WaitUntil([&] { return budget.InUse() >= beyondFirst; }, kHangCeilingMs));
    EXPECT_LE(budget.InUse(), int64_t(3 * CFrameLayer::kReceiveStep));
    more.set_value();
    ASSERT_TRUE(sent.get());
    ASSERT_TRUE(terminal.get());
    // Handed on with its memory: the reader takes over the buffer it was read into.
    EXPECT_EQ(budget.InUse(), int64_t(payload.size()) + 100 - CFrameLayer::kInitialReceiveSize);
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(frames.RequestCode(), u"41");
    EXPECT_TRUE(std::string_view(frames.Payload(), static_cast<size_t>(frames.PayloadLength())) == payload);
    EXPECT_EQ(budget.InUse(), int64_t(payload.size()) + 100 - CFrameLayer::kInitialReceiveSize);
    frames.ReleaseReceiveBuffer();
    EXPECT_EQ(budget.InUse(), 0);
}

// A frame met before the acknowledgement is held once: the reader takes over its buffer and
// memory instead of reading it into a second one, so a frame that fits the receive memory alone
// is read whole, also when a second send meets it again before the reader does.
TEST_F(SerialFrames, FrameMetBeforeTheAcknowledgementIsHeldOnce)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    budget.SetCapacity(4 << 20);
    const std::string payload(3 << 20, 'h');
    const int64_t share = int64_t(payload.size()) + 100 - CFrameLayer::kInitialReceiveSize;
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        if (!ReadTerminalFrame(pty.Master, f) || !WriteAll(pty.Master, SerialFrame("41", '0', payload) + Ack(f.Sequence)))
            return false;
        return ReadTerminalFrame(pty.Master, f) && WriteAll(pty.Master, Ack(f.Sequence));
    });
    ASSERT_TRUE(frames.SendCode(u"44", u"0165", 0));
    EXPECT_EQ(budget.InUse(), share);
    ASSERT_TRUE(frames.SendCode(u"44", u"0166", 0));
    ASSERT_TRUE(terminal.get());
    EXPECT_EQ(budget.InUse(), share);
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(frames.RequestCode(), u"41");
    EXPECT_TRUE(std::string_view(frames.Payload(), static_cast<size_t>(frames.PayloadLength())) == payload);
    EXPECT_EQ(budget.InUse(), share);
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
    frames.ReleaseReceiveBuffer();
    EXPECT_EQ(budget.InUse(), 0);
    budget.SetCapacity(kDefaultFrameReceiveMemoryMiB * 1024 * 1024);
}

// With no room in the receive memory within the time-out, a frame met before the
// acknowledgement is not read into memory: the send fails as the frame reader would, and
// nothing of it stays held.
TEST_F(SerialFrames, FrameMetBeforeTheAcknowledgementFindsNoRoom)
{
    session.SetNegotiatedTimeouts(1, 0);
    CMemoryBudget& budget = FrameReceiveMemory();
    budget.SetCapacity(1 << 20);
    CMemoryClaim other; // another terminal's frame holds all of it
    ASSERT_TRUE(other.Open(budget, 1 << 20));
    ASSERT_TRUE(other.TryTake(1 << 20, std::chrono::milliseconds(0)));
    const std::string frame = SerialFrame("41", '0', std::string(512 << 10, 'm'));
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        return ReadTerminalFrame(pty.Master, f) && WriteAll(pty.Master, frame + Ack(f.Sequence));
    });
    EXPECT_FALSE(frames.SendFrame(u"44", "0165", 4, 0));
    other.Close();
    EXPECT_EQ(budget.InUse(), 0);
    // What the engine left unread, so that the terminal's write ends.
    char sink[4096];
    while (terminal.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        link.Receive(sink, sizeof sink, 100);
    EXPECT_TRUE(terminal.get());
    budget.SetCapacity(kDefaultFrameReceiveMemoryMiB * 1024 * 1024);
}


// Among what a sender meets before its acknowledgement (noise that starts like a frame, a frame
// announced beyond the limit, the terminal's frame and its repeat) only the one frame is held,
// once; the reader gets it whole and nothing stays held after it.
TEST_F(SerialFrames, FrameMetAmongNoiseIsHeldOnce)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    const std::string payload(1 << 20, 'p');
    const std::string frame = SerialFrame("41", '0', payload);
    const std::string beyond = std::string("\x16") + "410\x05" + "999999999";
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        return ReadTerminalFrame(pty.Master, f) &&
               WriteAll(pty.Master, std::string("\x16") + "9xzzzzz" + beyond + frame + frame + Ack(f.Sequence));
    });
    ASSERT_TRUE(frames.SendCode(u"44", u"0165", 0));
    ASSERT_TRUE(terminal.get());
    EXPECT_EQ(budget.InUse(), int64_t(payload.size()) + 100 - CFrameLayer::kInitialReceiveSize);
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_TRUE(std::string_view(frames.Payload(), static_cast<size_t>(frames.PayloadLength())) == payload);
    frames.ReleaseReceiveBuffer();
    EXPECT_EQ(budget.InUse(), 0);
}

// A held frame whose checksum is wrong is refused as any other; one still held when the session
// ends goes with it.
TEST_F(SerialFrames, HeldFrameRefusedOrLeftGivesItsMemoryBack)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    std::string broken = SerialFrame("41", '0', std::string(1 << 20, 'r'));
    broken[broken.size() - 2] = broken[broken.size() - 2] == '1' ? '2' : '1';
    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        return ReadTerminalFrame(pty.Master, f) && WriteAll(pty.Master, broken + Ack(f.Sequence));
    });
    ASSERT_TRUE(frames.SendCode(u"44", u"0165", 0));
    ASSERT_TRUE(terminal.get());
    auto resend = std::async(std::launch::async, [&] {
        const std::string refusal = LineBytes(pty.Master, 3);
        return WriteAll(pty.Master, SerialFrame("41", '0', "fine")) ? refusal : std::string();
    });
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())), "fine");
    EXPECT_EQ(resend.get(), std::string("\x16\x15\x17"));
    EXPECT_EQ(budget.InUse(), 0);
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
    {
        CSerialFrameLayer gone{session};
        auto again = std::async(std::launch::async, [&] {
            TerminalFrame f;
            return ReadTerminalFrame(pty.Master, f) &&
                   WriteAll(pty.Master, SerialFrame("41", '1', std::string(1 << 20, 'q')) + Ack(f.Sequence));
        });
        ASSERT_TRUE(gone.SendCode(u"44", u"0165", 0));
        ASSERT_TRUE(again.get());
        EXPECT_GT(budget.InUse(), 0);
    }
    EXPECT_EQ(budget.InUse(), 0);
}

// Remote control reads the terminal's frames on the session thread while its pump sends on
// another: the replies meant for the sender reach it, the frames meant for the reader reach
// it, each once and in order, though both directions run at the same moment.
TEST_F(SerialFrames, SendingWhileAnotherThreadReceivesLosesNothing)
{
    constexpr int kEach = 30;
    // Long enough that a frame goes again only when its acknowledgement was lost.
    session.SetNegotiatedTimeouts(kHangCeilingMs / 1000, 2);
    // The terminal sends its frames one after another and acknowledges the engine's as they
    // come, on one line.
    SerialTerminal terminal(pty.Master);
    auto sender = std::async(std::launch::async, [&] {
        int acknowledged = 0;
        for (int i = 0; i < kEach; ++i)
            acknowledged += terminal.Send("41", "T" + std::to_string(i)) ? 1 : 0;
        return acknowledged;
    });

    auto receiver = std::async(std::launch::async, [&] {
        std::vector<std::string> fromTerminal;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fromTerminal.size() < static_cast<size_t>(kEach) && std::chrono::steady_clock::now() < until)
            if (frames.ReceiveFrame())
                fromTerminal.push_back(ToUtf8(frames.RequestCode()) +
                                       std::string(frames.Payload(), static_cast<size_t>(frames.PayloadLength())));
        return fromTerminal;
    });
    int sent = 0;
    for (int i = 0; i < kEach; ++i)
        sent += frames.SendCode(u"44", u"E" + Widen(std::to_string(i)), 0) ? 1 : 0;

    const std::vector<std::string> fromTerminal = receiver.get();
    std::vector<std::string> fromEngine;
    TerminalFrame f;
    while (fromEngine.size() < static_cast<size_t>(kEach) && terminal.Next(f))
        fromEngine.push_back(f.Code + f.Payload);
    EXPECT_EQ(sender.get(), kEach);
    EXPECT_EQ(sent, kEach);
    EXPECT_EQ(terminal.Faults(), 0) << "a frame went twice or was refused";
    std::vector<std::string> expectedFromTerminal;
    std::vector<std::string> expectedFromEngine;
    for (int i = 0; i < kEach; ++i) {
        expectedFromTerminal.push_back("41T" + std::to_string(i));
        expectedFromEngine.push_back("44E" + std::to_string(i));
    }
    EXPECT_EQ(fromTerminal, expectedFromTerminal);
    EXPECT_EQ(fromEngine, expectedFromEngine);
}

// Tries + 1 writes, whether the terminal refuses every frame or says nothing at all.
struct UnansweredCase
{
    const char* Name;
    bool Refuse;
};

void PrintTo(const UnansweredCase& c, std::ostream* os) { *os << c.Name; }

class SerialResends : public SerialFrames, public ::testing::WithParamInterface<UnansweredCase>
{
};

TEST_P(SerialResends, FrameIsWrittenTriesPlusOneTimes)
{
    // The terminal counts until the sender has given up, however slowly a busy machine runs
    // the resends; then it reads what is left in the line.
    session.SetNegotiatedTimeouts(1, settings.Tries);
    std::atomic<bool> senderDone{false};
    auto terminal = std::async(std::launch::async, [&] {
        int count = 0;
        TerminalFrame f;
        for (bool done = false;;) {
            char c = 0;
            if (ReadExact(pty.Master, &c, 1, 200)) {
                // A frame that has begun comes whole.
                if (c == '\x16' && ReadExact(pty.Master, &c, 1, kHangCeilingMs) &&
                    ReadTerminalFrameRest(pty.Master, c, f, kHangCeilingMs)) {
                    ++count;
                    if (GetParam().Refuse)
                        WriteAll(pty.Master, kNakBytes);
                }
            } else if (done) {
                break;
            } else {
                done = senderDone.load();
            }
        }
        return count;
    });
    EXPECT_FALSE(frames.SendCode(u"02", u"OK", 0));
    senderDone = true;
    EXPECT_EQ(terminal.get(), settings.Tries + 1);
    EXPECT_EQ(frames.SendSequenceValue(), u"0");
}

// A line that never stops sending noise and never acknowledges: the frame still fails after
// its tries instead of waiting for ever.
TEST_F(SerialFrames, EndlessNoiseEndsTheWaitForTheReply)
{
    session.SetNegotiatedTimeouts(1, settings.Tries);
    std::atomic<bool> done{false};
    auto noise = std::async(std::launch::async, [&] {
        const auto cap = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done.load() && std::chrono::steady_clock::now() < cap) {
            WriteAll(pty.Master, "noise");
            ReadAvailable(pty.Master, 10); // whatever the engine sends
        }
        return done.load();
    });
    EXPECT_FALSE(frames.SendCode(u"02", u"OK", 0));
    done = true;
    EXPECT_TRUE(noise.get()) << "the wait ended only when the noise did";
}

INSTANTIATE_TEST_SUITE_P(Serial, SerialResends,
                         ::testing::Values(UnansweredCase{"Nak", true}, UnansweredCase{"Silence", false}),
                         [](const auto& info) { return std::string(info.param.Name); });

// Large all-0xFF payloads: the sum passes 2^31 and both ends must wrap alike.
class SerialWrap : public SerialFrames, public ::testing::WithParamInterface<size_t>
{
};

TEST_P(SerialWrap, BothDirectionsAgreeOnTheWrappedChecksum)
{
    const std::string payload(GetParam(), '\xFF');
    std::string covered = "350" + SerialLengthField(payload.size()) + payload;
    std::string expected = TerminalChecksumText(covered);
    int64_t plainSum = 0;
    for (size_t i = 0; i < covered.size(); ++i)
        plainSum += static_cast<unsigned char>(covered[i]) * static_cast<int64_t>(11 + i);
    ASSERT_GT(plainSum, int64_t{2147483647}); // really overflows 32 bits
    EXPECT_EQ(FrameChecksumText(FrameChecksum(covered)), expected);

    auto terminal = std::async(std::launch::async, [&] {
        TerminalFrame f;
        bool ok = ReadTerminalFrame(pty.Master, f);
        WriteAll(pty.Master, Ack('0'));
        return ok ? f.Checksum : std::string();
    });
    ASSERT_TRUE(frames.SendFrame(u"35", payload.data(), static_cast<int32_t>(payload.size()), 2));
    EXPECT_EQ(terminal.get(), expected);

    ASSERT_TRUE(WriteAll(pty.Master, SerialFrame("35", '0', payload)));
    ASSERT_TRUE(frames.ReceiveFrame());
    EXPECT_EQ(frames.PayloadLength(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(LineBytes(pty.Master, Ack('0').size()), Ack('0'));
}

// 6000 bytes wrap past 2^32 back to a positive value; 5000 bytes end negative.
INSTANTIATE_TEST_SUITE_P(Serial, SerialWrap, ::testing::Values(size_t{6000}, size_t{5000}));

TEST(SerialPortSettings, DevicesAndSpeeds)
{
    IniLookup ini = [](std::u16string_view section, std::u16string_view key, std::u16string_view def) {
        if (section == u"SerialPorts" && key == u"COM3")
            return std::u16string(u"/dev/ttyUSB0");
        return std::u16string(def);
    };
    EXPECT_EQ(SerialDevicePath(3, ini), "/dev/ttyUSB0");
    EXPECT_EQ(SerialDevicePath(1, ini), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath(12, ini), "/dev/ttyS11");
    EXPECT_EQ(SerialDevicePath(0, ini), "");
    EXPECT_EQ(SerialSpeedForKey(5), 14400);
    EXPECT_EQ(SerialSpeedForKey(9), 115200);
    EXPECT_EQ(SerialSpeedForKey(0), 0);
    EXPECT_EQ(SerialSpeedForKey(10), 0);

    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    CSerialPort port;
    ASSERT_TRUE(port.Open(pty.SlavePath, SerialLineSettings{5, 1, 1, 2}));
    EXPECT_EQ(port.CurrentSpeed(), 14400);
    termios t{};
    ASSERT_EQ(::tcgetattr(port.Handle(), &t), 0);
    // A pseudo-terminal keeps 8 bits without parity whatever is asked; stop bits it keeps.
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_FALSE(t.c_cflag & CRTSCTS);
    EXPECT_FALSE(t.c_iflag & (IXON | IXOFF));
    // BaudRate 0 keeps the rate the line had.
    ASSERT_TRUE(port.Open(pty.SlavePath, SerialLineSettings{9, 0, 0, 0}));
    EXPECT_EQ(port.CurrentSpeed(), 115200);
    ASSERT_TRUE(port.Open(pty.SlavePath, SerialLineSettings{0, 0, 0, 0}));
    EXPECT_EQ(port.CurrentSpeed(), 115200);
    EXPECT_EQ(port.InputCount(), 0);
    EXPECT_TRUE(port.Close());
    EXPECT_FALSE(port.Close());
    EXPECT_EQ(port.InputCount(), -1);
    EXPECT_FALSE(port.Open("/nonexistent/tty", SerialLineSettings{}));
}

// socat joins two pseudo-terminals; the engine opens one end through [SerialPorts].
class SocatPair
{
public:
    SocatPair(const std::string& a, const std::string& b) : a_(a), b_(b) { Start(); }
    ~SocatPair() { Stop(); }
    void Start()
    {
        std::string first = "pty,raw,echo=0,link=" + a_;
        std::string second = "pty,raw,echo=0,link=" + b_;
        const char* argv[] = {"socat", first.c_str(), second.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
        WaitUntil([&] { return ::access(a_.c_str(), F_OK) == 0 && ::access(b_.c_str(), F_OK) == 0; }, kHangCeilingMs);
    }
    void Stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool Ok() const { return pid_ > 0 && ::access(a_.c_str(), F_OK) == 0; }

private:
    std::string a_, b_;
    pid_t pid_ = -1;
};

int OpenTerminal(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// One terminal conversation: "01" in, "02" "OK" back, both acknowledged.
void Converse(int fd)
{
    ASSERT_TRUE(WriteAll(fd, SerialFrame("01", '0', "HI")));
    std::string ack(4, '\0');
    ASSERT_TRUE(ReadExact(fd, ack.data(), 4, kHangCeilingMs));
    EXPECT_EQ(ack, Ack('0'));
    TerminalFrame answer;
    ASSERT_TRUE(ReadTerminalFrame(fd, answer, kHangCeilingMs));
    EXPECT_EQ(answer.Code, "02");
    EXPECT_EQ(answer.Payload, "OK");
    EXPECT_EQ(answer.Sequence, '0');
    ASSERT_TRUE(WriteAll(fd, Ack('0')));
}

TEST(SerialConnection, SessionsRunOneAfterAnotherAndSurviveThePortGoingAway)
{
    TempFolder folder;
    const std::string engineEnd = folder.Path() + "/ttyEngine";
    const std::string terminalEnd = folder.Path() + "/ttyTerminal";
    const std::string configurations = folder.Path() + "/Configurations.ini";
    std::ofstream(configurations) << "[SerialPorts]\nCOM7=" << engineEnd << "\n";

    auto socat = std::make_unique<SocatPair>(engineEnd, terminalEnd);
    ASSERT_TRUE(socat->Ok());
    FakeHost host;
    FakeIni ini;
    ini.Set(1, u"Active", u"1");
    ini.Set(1, u"Type", u"1");
    ini.Set(1, u"Port", u"7");
    ini.Set(1, u"BaudRate", u"5");
    ini.Set(1, u"Timeout", u"30"); // the answer's acknowledgement may come late on a busy machine
    ini.Set(1, u"Tries", u"0");
    std::atomic<int> sessions{0};
    auto factory = MakeFactory([&](CSessionInfo&, CFrameLayer& frames) {
        ++sessions;
        if (!frames.ReceiveFrame())
            return -1;
        return frames.SendCode(u"02", u"OK", 0) ? 0 : -1;
    });
    CConnections connections(host, factory, MakeTransportHooks(FromUtf8(configurations), FromUtf8(folder.Path())));
    ASSERT_EQ(connections.StartConnections(ini.Lookup(), [](std::u16string_view s) { return std::u16string(s); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return host.Last(1).State == ConnectionStateActive; }, 30000));

    for (int round = 0; round < 2; ++round) {
        int fd = OpenTerminal(terminalEnd);
        ASSERT_GE(fd, 0);
        Converse(fd);
        ::close(fd);
        ASSERT_TRUE(WaitUntil([&] { return sessions.load() == round + 1 && host.Active(1) == 0; }, 30000));
    }

    // The adapter goes away and comes back under the same name.
    socat.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    socat = std::make_unique<SocatPair>(engineEnd, terminalEnd);
    ASSERT_TRUE(socat->Ok());
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = OpenTerminal(terminalEnd)) >= 0; }, 30000));
    // The frame waits in the line until the engine has reopened it (its pause, then the open);
    // the answer comes after that, however long it takes.
    Converse(fd);
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return sessions.load() == 3; }, 30000));
    EXPECT_EQ(host.Last(1).State, ConnectionStateActive);

    EXPECT_TRUE(connections.Stop(tess::test::kHangCeiling));
    EXPECT_EQ(host.Last(1).State, ConnectionStateTerminated);
    EXPECT_EQ(host.Last(1).Text, u"Connection terminated!");
    EXPECT_EQ(host.removed.size(), 3u);
}

TEST(SerialConnection, MissingDeviceGivesTheOpenFailureRow)
{
    TempFolder folder;
    const std::string configurations = folder.Path() + "/Configurations.ini";
    std::ofstream(configurations) << "[SerialPorts]\nCOM2=" << folder.Path() << "/absent\n";
    FakeHost host;
    FakeIni ini;
    ini.Set(1, u"Active", u"1");
    ini.Set(1, u"Type", u"1");
    ini.Set(1, u"Port", u"2");
    ini.Set(1, u"Tries", u"0");
    CConnections connections(host, {}, MakeTransportHooks(FromUtf8(configurations), FromUtf8(folder.Path())));
    ASSERT_EQ(connections.StartConnections(ini.Lookup(), [](std::u16string_view s) { return std::u16string(s); }), 0);
    ASSERT_TRUE(WaitUntil([&] { return host.Last(1).State == ConnectionStateError; }, 30000));
    EXPECT_EQ(host.Last(1).Text, u"Unable to open port!");
    EXPECT_TRUE(connections.Stop(tess::test::kHangCeiling));
}

} // namespace
} // namespace tess
