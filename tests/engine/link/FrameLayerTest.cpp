#include "tests/engine/host/ConnectionTestSupport.h"

#include "engine/link/FrameLayer.h"
#include "engine/link/KeepAlive.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <future>

using namespace tess;
using namespace tess::test;

namespace
{

class FrameOverSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.Ok());
        settings.Type = ConnectionTypeTcp;
        // The tests of the time-out set their own.
        settings.Timeout = tess::test::kUntestedTimeOutSeconds;
        settings.Tries = 1;
        session.AttachSettings(&settings);
        session.Link = pair.Server.get();
        frames = std::make_unique<CFrameLayer>(session);
    }

    LoopbackPair pair;
    CConnectionSettings settings;
    CSessionInfo session;
    std::unique_ptr<CFrameLayer> frames;
};

// Reverses the bytes and appends a marker: enough to see which side of the cipher a length counts.
class MarkerCipher : public IPayloadCipher
{
public:
    bool Encrypt(std::string_view plain, std::string& out) override
    {
        out.assign(plain.rbegin(), plain.rend());
        out += '#';
        return true;
    }
    bool Decrypt(std::string_view cipher, std::string& out) override
    {
        if (cipher.empty() || cipher.back() != '#')
            return false;
        out.assign(cipher.rbegin() + 1, cipher.rend());
        return true;
    }
};

} // namespace

TEST_F(FrameOverSocket, EmptyEndFrameIsEightBytes)
{
    ASSERT_TRUE(frames->SendCode(u"98", u"", 0));
    char raw[8];
    ASSERT_TRUE(ReadExact(pair.Client, raw, 8));
    EXPECT_EQ(std::string(raw, 8), std::string("\x16" "980000\x17"));
    EXPECT_EQ(ReadAvailable(pair.Client, 50), "");

    ASSERT_TRUE(WriteAll(pair.Client, std::string("\x16" "980000\x17")));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->RequestCode(), u"98");
    EXPECT_EQ(frames->PayloadLength(), 0);
    EXPECT_EQ(frames->Payload()[0], '\0');
}

TEST_F(FrameOverSocket, LengthFormsAtTheBoundary)
{
    struct Case
    {
        size_t size;
        std::string lengthField;
    };
    for (const Case& c : {Case{1, "0001"}, Case{9999, "9999"}, Case{10000, "\x05" "000010000"},
                          Case{70000, "\x05" "000070000"}}) {
        SCOPED_TRACE(c.size);
        std::string payload(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i)
            payload[i] = static_cast<char>(i * 7); // SYN and ETB bytes included
        ASSERT_TRUE(frames->SendFrame(u"35", payload.data(), static_cast<int32_t>(payload.size()), 1));
        ClientFrame got;
        ASSERT_TRUE(ReadClientFrame(pair.Client, got));
        EXPECT_EQ(got.Raw.substr(3, c.lengthField.size()), c.lengthField);
        EXPECT_EQ(got.Payload, payload);

        // And back: the engine side reads what a terminal sends.
        ASSERT_TRUE(WriteAll(pair.Client, got.Raw));
        ASSERT_TRUE(frames->ReceiveFrame());
        EXPECT_EQ(frames->RequestCode(), u"35");
        ASSERT_EQ(frames->PayloadLength(), static_cast<int32_t>(c.size));
        EXPECT_EQ(std::string(frames->Payload(), c.size), payload);
        EXPECT_EQ(frames->Payload()[c.size], '\0');
    }
}

TEST_F(FrameOverSocket, ReceiverAcceptsLongFormForSmallPayload)
{
    ASSERT_TRUE(WriteAll(pair.Client, std::string("\x16" "01\x05" "000000005hello\x17")));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->RequestCode(), u"01");
    EXPECT_EQ(std::string(frames->Payload(), 5), "hello");
}

TEST_F(FrameOverSocket, BytesBeforeSynAndBeforeEtbAreSkipped)
{
    std::string stream = "noise\x17\x05" + std::string("\x16" "300005HELLOjunk\x16\x17") + Frame("98", "");
    ASSERT_TRUE(WriteAll(pair.Client, stream));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->RequestCode(), u"30");
    EXPECT_EQ(std::string(frames->Payload(), 5), "HELLO");
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->RequestCode(), u"98");
}

TEST_F(FrameOverSocket, KeepAliveAndWaitNeverReachTheCaller)
{
    std::vector<std::u16string> logged;
    frames->SetKeepAliveLog([&](std::u16string_view id, std::u16string_view text) {
        logged.push_back(std::u16string(id) + u" " + std::u16string(text));
    });
    settings.Timeout = 1; // "99" pauses Timeout x 100 ms
    session.AttachSettings(&settings);
    ASSERT_TRUE(WriteAll(pair.Client, Frame("96", "") + Frame("99", "") + Frame("96", "x") + Frame("31", "PING")));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(frames->ReceiveFrame());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(frames->RequestCode(), u"31");
    EXPECT_EQ(std::string(frames->Payload(), 4), "PING");
    EXPECT_GE(took, std::chrono::milliseconds(90));
    EXPECT_EQ(logged, (std::vector<std::u16string>{u"1.155 Received Keep Alive.", u"1.155 Received Keep Alive."}));
}

TEST_F(FrameOverSocket, WaitFramesOfAVanishedPeerDoNotHoldTheSession)
{
    // Each "99" asks for six minutes here; once the terminal has gone nobody is waiting.
    settings.Timeout = 3600;
    session.AttachSettings(&settings);
    std::string flood;
    for (int i = 0; i < 200; ++i)
        flood += Frame("99", "");
    ASSERT_TRUE(WriteAll(pair.Client, flood));
    ::close(pair.Client);
    pair.Client = -1;
    auto received = std::async(std::launch::async, [&] { return frames->ReceiveFrame(); });
    if (received.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        pair.Server->Shutdown(); // ends the pause so the test can finish
        FAIL() << "the session kept pausing for a peer that had left";
    }
    EXPECT_FALSE(received.get());
    EXPECT_EQ(frames->LastError(), FrameError::LinkFailed);
}

TEST_F(FrameOverSocket, MalformedHeaders)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool ok;
        FrameError error;
        std::string code;
    };
    const Case cases[] = {
        {"NUL first code byte", std::string("\x16\0" "10005abcde\x17", 12), false, FrameError::BadFrame, ""},
        {"NUL first length digit", std::string("\x16" "01\0" "005abcde\x17", 12), false, FrameError::BadFrame, ""},
        {"NUL first long digit", std::string("\x16" "01\x05\0" "00000005abcde\x17", 18), false, FrameError::BadFrame, ""},
        // Unparsable digits: an empty payload, the rest skipped up to ETB.
        {"letters as length", std::string("\x16" "01abcdxyz\x17"), true, FrameError::None, "01"},
        {"negative length", std::string("\x16" "01-005abcde\x17"), true, FrameError::None, "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok());
        CSessionInfo s;
        s.AttachSettings(&settings);
        s.Link = p.Server.get();
        CFrameLayer f(s);
        ASSERT_TRUE(WriteAll(p.Client, c.bytes));
        EXPECT_EQ(f.ReceiveFrame(), c.ok);
        EXPECT_EQ(f.LastError(), c.error);
        if (c.ok) {
            EXPECT_EQ(f.RequestCode(), Widen(c.code));
            EXPECT_EQ(f.PayloadLength(), 0);
        }
    }
}

TEST_F(FrameOverSocket, LengthAboveBoundEndsBeforeAllocation)
{
    struct Case
    {
        int64_t bound;
        std::string header;
    };
    // The default bound (64 MiB) against the format's largest length, and a small bound.
    for (const Case& c : {Case{kDefaultMaxFrameLength, "\x16" "35\x05" "999999999"},
                          Case{kDefaultMaxFrameLength, "\x16" "35\x05" "067108865"}, Case{1000, "\x16" "351001"}}) {
        SCOPED_TRACE(c.header);
        LoopbackPair p;
        ASSERT_TRUE(p.Ok());
        CSessionInfo s;
        s.AttachSettings(&settings);
        s.Link = p.Server.get();
        s.MaxFrameLength = c.bound;
        CFrameLayer f(s);
        // Only the header is sent: the layer must refuse at once instead of waiting for the bytes.
        ASSERT_TRUE(WriteAll(p.Client, c.header));
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(f.ReceiveFrame());
        EXPECT_EQ(f.LastError(), FrameError::TooLong);
        EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
        EXPECT_EQ(f.PayloadLength(), 0);
    }
    // At the bound itself the frame is taken.
    session.MaxFrameLength = 1000;
    std::string payload(1000, 'z');
    ASSERT_TRUE(WriteAll(pair.Client, Frame("35", payload)));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->PayloadLength(), 1000);
}

TEST_F(FrameOverSocket, SendCodeTextModes)
{
    ASSERT_TRUE(frames->SendCode(u"02", u"\u00e9", 1));
    ASSERT_TRUE(frames->SendCode(u"02", u"\u00e9", 0));
    ASSERT_TRUE(frames->SendCode(u"02", std::u16string(u"OK\0tail", 7), 0));
    ClientFrame a, b, c;
    ASSERT_TRUE(ReadClientFrame(pair.Client, a));
    ASSERT_TRUE(ReadClientFrame(pair.Client, b));
    ASSERT_TRUE(ReadClientFrame(pair.Client, c));
    EXPECT_EQ(a.Payload, "\xC3\xA9");
    EXPECT_EQ(b.Payload, "\xE9");
    EXPECT_EQ(c.Payload, "OK");
}

TEST_F(FrameOverSocket, PayloadText)
{
    ASSERT_TRUE(WriteAll(pair.Client, Frame("08", std::string("ab\0\xE9", 4))));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->GetPayloadText(0, 100), std::u16string(u"ab\0\u00e9", 4));
    EXPECT_EQ(frames->GetPayloadText(1, 2), std::u16string(u"b\0", 2));
    EXPECT_EQ(frames->GetPayloadText(4, 1), u"");
    EXPECT_EQ(frames->GetPayloadText(9, 1), u"");
}

TEST_F(FrameOverSocket, PayloadCipherCountsCipherBytes)
{
    MarkerCipher cipher;
    session.EncryptionType = 1;
    // No cipher set up yet: nothing goes out in the clear.
    EXPECT_FALSE(frames->SendCode(u"02", u"OK", 0));
    frames->SetCipher(&cipher);
    ASSERT_TRUE(frames->SendCode(u"02", u"OK", 0));
    ASSERT_TRUE(frames->SendCode(u"98", u"", 0));
    ClientFrame a, b;
    ASSERT_TRUE(ReadClientFrame(pair.Client, a));
    ASSERT_TRUE(ReadClientFrame(pair.Client, b));
    EXPECT_EQ(a.Raw, std::string("\x16" "020003KO#\x17"));
    EXPECT_EQ(b.Raw, std::string("\x16" "980000\x17"));

    ASSERT_TRUE(WriteAll(pair.Client, Frame("35", "cba#") + Frame("35", "not cipher")));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(std::string(frames->Payload(), static_cast<size_t>(frames->PayloadLength()) + 1), std::string("abc\0", 4));
    EXPECT_FALSE(frames->ReceiveFrame());
    EXPECT_EQ(frames->LastError(), FrameError::CipherFailed);
}

TEST_F(FrameOverSocket, BufferedSendGathersSmallWrites)
{
    std::string first(600, 'a'), second(600, 'b');
    ASSERT_TRUE(frames->SendBytes(first.data(), 600, true));
    EXPECT_EQ(ReadAvailable(pair.Client, 100), "");
    ASSERT_TRUE(frames->SendBytes(second.data(), 600, true));
    EXPECT_EQ(ReadAvailable(pair.Client, 100), first);
    ASSERT_TRUE(frames->SendBytes(nullptr, 0, true));
    EXPECT_EQ(ReadAvailable(pair.Client, 100), second);

    // Buffered frames keep their order with a large frame sent straight after them.
    frames->BufferedSend = true;
    ASSERT_TRUE(frames->SendCode(u"41", u"small", 0));
    std::string big(5000, 'q');
    ASSERT_TRUE(frames->SendFrame(u"42", big.data(), 5000, 1));
    ClientFrame a, b;
    ASSERT_TRUE(ReadClientFrame(pair.Client, a));
    ASSERT_TRUE(ReadClientFrame(pair.Client, b));
    EXPECT_EQ(a.Code, "41");
    EXPECT_EQ(b.Code, "42");
    EXPECT_EQ(b.Payload, big);
}

// Every sender on a link holds its send lock for the whole frame: frames of concurrent senders
// (session thread, keep-alive thread, a remote-control pump) arrive whole.
TEST_F(FrameOverSocket, ConcurrentSendersNeverInterleaveFrames)
{
    // Keep-alives about every second; three seconds of send time-out leave room for a reader
    // slowed by a busy machine.
    settings.Timeout = 3;
    session.AttachSettings(&settings);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Sanitizers slow the reader so much that a sender could hit its send time-out.
    constexpr int kFrames = 15;
#else
    constexpr int kFrames = 80;
#endif
    std::atomic<bool> okA{true}, okB{true};
    CKeepAliveThread keepAlive(*frames);
    ASSERT_TRUE(keepAlive.Start());
    std::thread a([&] {
        std::string payload(200000, 'A');
        for (int i = 0; i < kFrames; ++i)
            okA = okA && frames->SendFrame(u"50", payload.data(), static_cast<int32_t>(payload.size()), 1);
    });
    std::thread b([&] {
        std::string payload(70001, 'B');
        for (int i = 0; i < kFrames; ++i)
            okB = okB && frames->SendFrame(u"51", payload.data(), static_cast<int32_t>(payload.size()), 1);
    });
    int countA = 0, countB = 0, keepAlives = 0, broken = 0;
    const std::string wholeA(200000, 'A'), wholeB(70001, 'B'), keepAliveFrame("\x16" "960000\x17");
    while (countA < kFrames || countB < kFrames) {
        ClientFrame f;
        if (!ReadClientFrame(pair.Client, f, kHangCeilingMs)) {
            ++broken;
            break;
        }
        if (f.Code == "50" && f.Payload == wholeA)
            ++countA;
        else if (f.Code == "51" && f.Payload == wholeB)
            ++countB;
        else if (f.Raw == keepAliveFrame)
            ++keepAlives;
        else
            ++broken;
    }
    keepAlive.Stop();
    pair.Server->Shutdown(); // frees the senders if the stream broke
    a.join();
    b.join();
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(countA, kFrames);
    EXPECT_EQ(countB, kFrames);
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
}

TEST_F(FrameOverSocket, SilentPeerTimesOut)
{
    struct Case
    {
        int tries;
        int minMs;
    };
    settings.Timeout = 1;
    // One wait of Timeout with Tries 0, a second wait otherwise.
    for (const Case& c : {Case{0, 900}, Case{2, 1900}}) {
        SCOPED_TRACE(c.tries);
        settings.Tries = c.tries;
        session.AttachSettings(&settings);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(frames->ReceiveFrame());
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(ms, c.minMs);
        EXPECT_LT(ms, c.minMs + tess::test::kHangCeilingMs);
        EXPECT_EQ(frames->LastError(), FrameError::LinkFailed);
    }
}

TEST_F(FrameOverSocket, SendToVanishedPeerFailsWithoutSignal)
{
    // An abortive close: later sends hit a reset connection, which must not raise SIGPIPE.
    linger hard{1, 0};
    ::setsockopt(pair.Client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(pair.Client);
    pair.Client = -1;
    std::string payload(100000, 'x');
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) {
        failed = !frames->SendFrame(u"40", payload.data(), static_cast<int32_t>(payload.size()), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(failed);
}

TEST(SessionInfo, NegotiatedTimeoutsAreBoundedAndPrivate)
{
    CConnectionSettings shared;
    shared.Timeout = 10;
    shared.Tries = 3;
    CSessionInfo a, b;
    a.AttachSettings(&shared);
    b.AttachSettings(&shared);
    struct Case
    {
        int timeout, tries, heldTimeout, heldTries;
    };
    for (const Case& c : {Case{0, -5, 1, 0}, Case{30, 7, 30, 7}, Case{99999, 1000, 3600, 100}, Case{-1, 100, 1, 100}}) {
        a.SetNegotiatedTimeouts(c.timeout, c.tries);
        EXPECT_EQ(a.Timeout(), c.heldTimeout);
        EXPECT_EQ(a.Tries(), c.heldTries);
    }
    EXPECT_EQ(b.Timeout(), 10);
    EXPECT_EQ(b.Tries(), 3);
    EXPECT_EQ(shared.Timeout, 10);
    EXPECT_EQ(shared.Tries, 3);
}

// Receive buffers beyond their first size come from one engine-wide budget: a frame that finds
// no room ends its session (after the time-out, or at once when the engine stops), and a session
// gives its large buffer back as soon as a frame fits the first size again.
TEST_F(FrameOverSocket, ReceiveBuffersShareOneBudget)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    const int64_t capacity = budget.Capacity();
    struct Restore
    {
        CMemoryBudget& Budget;
        int64_t Capacity;
        ~Restore() { Budget.SetCapacity(Capacity); }
    } restore{budget, capacity};
    budget.SetCapacity(1 << 20);
    const std::string large(700000, 'a');

    // Written beside the reads: a frame this large may not fit the socket's buffers.
    auto send = [](int fd, const std::string& payload) {
        return std::async(std::launch::async, [fd, frame = Frame("35", payload)] { return WriteAll(fd, frame); });
    };
    auto first = send(pair.Client, large);
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_TRUE(first.get());
    EXPECT_EQ(std::string(frames->Payload(), static_cast<size_t>(frames->PayloadLength())), large);
    EXPECT_EQ(budget.InUse(), int64_t(large.size()) + 100 - CFrameLayer::kInitialReceiveSize);

    struct Case
    {
        const char* name;
        int timeout;
        bool stopped;
        bool leaves; // the terminal hangs up while its frame waits
    };
    for (const Case& c : {Case{"the time-out passes", 1, false, false}, Case{"the engine stops", 3600, true, false},
                          Case{"the terminal leaves", 3600, false, true}}) {
        SCOPED_TRACE(c.name);
        LoopbackPair other;
        ASSERT_TRUE(other.Ok());
        CConnectionSettings otherSettings = settings;
        otherSettings.Timeout = c.timeout;
        std::atomic<bool> stop{c.stopped};
        CSessionInfo s;
        s.AttachSettings(&otherSettings);
        s.Link = other.Server.get();
        s.EngineStop = &stop;
        CFrameLayer f(s);
        auto writing = send(other.Client, large);
        auto received = std::async(std::launch::async, [&] { return f.ReceiveFrame(); });
        if (c.leaves) {
            EXPECT_TRUE(WaitUntil([&] { return budget.Waiting() > 0; }, kHangCeilingMs));
            // By a reset: the rest of the frame may still sit in the terminal's own send buffer
            // behind a window the waiting engine never opens, and a FIN would wait behind it.
            // The shutdown first ends the terminal's write, which would hold the socket open.
            const linger reset{1, 0};
            ::setsockopt(other.Client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            ::shutdown(other.Client, SHUT_RDWR);
            writing.wait();
            ::close(other.Client);
            other.Client = -1;
        }
        const bool ended = received.wait_for(kHangCeiling) == std::future_status::ready;
        stop = true; // a wait that went on ends here, so that the test ends
        ASSERT_TRUE(ended);
        EXPECT_FALSE(received.get());
        EXPECT_EQ(f.LastError(), FrameError::NoMemory);
        EXPECT_EQ(budget.Waiting(), 0);
        // The session ends here: its link closes, and the terminal's write ends.
        other.Server->Close();
        writing.wait();
    }

    // A small frame: the large buffer goes back, and another session's large frame fits.
    ASSERT_TRUE(WriteAll(pair.Client, Frame("35", "x")));
    ASSERT_TRUE(frames->ReceiveFrame());
    EXPECT_EQ(frames->PayloadLength(), 1);
    EXPECT_EQ(budget.InUse(), 0);
    LoopbackPair last;
    ASSERT_TRUE(last.Ok());
    CSessionInfo s;
    s.AttachSettings(&settings);
    s.Link = last.Server.get();
    CFrameLayer f(s);
    auto lastWrite = send(last.Client, large);
    ASSERT_TRUE(f.ReceiveFrame());
    EXPECT_TRUE(lastWrite.get());
    EXPECT_EQ(f.PayloadLength(), int32_t(large.size()));
}

// A frame takes its receive memory as its bytes arrive: while a large frame is under way it holds
// the memory of what came and one step more, and the whole frame's once it is read.
TEST_F(FrameOverSocket, ReceiveMemoryFollowsTheBytes)
{
    CMemoryBudget& budget = FrameReceiveMemory();
    ASSERT_EQ(budget.InUse(), 0);
    settings.Timeout = 60;
    constexpr int64_t kAnnounced = 8 << 20;
    const std::string payload(kAnnounced, 'p');
    const std::string frame = Frame("35", payload);
    const size_t head = frame.size() - payload.size() - 1;
    auto received = std::async(std::launch::async, [&] { return frames->ReceiveFrame(); });
    // The header and a part of the payload: three steps' worth.
    const size_t part = 3 * CFrameLayer::kReceiveStep - 1000;
    ASSERT_TRUE(WriteAll(pair.Client, frame.substr(0, head + part)));
    const int64_t beyondFirst = int64_t(part) - CFrameLayer::kInitialReceiveSize;
    EXPECT_TRUE(WaitUntil([&] { return budget.InUse() >= beyondFirst; }, kHangCeilingMs));
    EXPECT_LE(budget.InUse(), int64_t(3 * CFrameLayer::kReceiveStep));
    ASSERT_TRUE(WriteAll(pair.Client, frame.substr(head + part)));
    ASSERT_EQ(received.wait_for(kHangCeiling), std::future_status::ready);
    ASSERT_TRUE(received.get());
    EXPECT_EQ(std::string_view(frames->Payload(), static_cast<size_t>(frames->PayloadLength())), payload);
    EXPECT_EQ(budget.InUse(), kAnnounced + 100 - CFrameLayer::kInitialReceiveSize);
    frames.reset();
    EXPECT_EQ(budget.InUse(), 0);
}
