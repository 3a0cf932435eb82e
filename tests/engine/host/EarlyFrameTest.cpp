// What connections that never identify can make the engine binary hold: announced lengths above
// what an identification can have, and frames trickled a byte at a time. The engine ends them,
// stays small and serves an ordinary terminal meanwhile; an identification of the largest size
// is still served.
#include "EngineProcessSupport.h"

#include "SyncTerminal.h"
#include "engine/session/Identification.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "early-secret";

// The frame's start with the long length form, without payload or end.
std::string Header(const std::string& code, int64_t length)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(length));
    return "\x16" + code + "\x05" + digits;
}

// What one hostile connection saw: whether the engine closed it and what it answered.
struct Outcome
{
    bool closed = false;
    std::string answered;
};

// Waits up to `ms` for the engine to close `fd` (or answer); true when it closed.
bool ClosedWithin(int fd, int ms, std::string& answered)
{
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) == 1) {
        char buffer[256];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
        answered.append(buffer, static_cast<size_t>(got));
    }
    return false;
}

class EarlyFrames : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        EngineProcessFixture::SetUp();
        port = WriteProgramFolder(kPassword, "Timeout=4\r\nTries=1\r\nPermissions=1\r\n", false);
        ASSERT_GT(port, 0);
    }

    pid_t StartEngine()
    {
        const pid_t engine = Start();
        EXPECT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
        EXPECT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
        return engine;
    }

    void StopEngine(pid_t engine)
    {
        ASSERT_EQ(::kill(engine, SIGTERM), 0);
        EXPECT_EQ(WaitExit(engine, kHangCeiling), 0);
    }

    int port = 0;
};

// Sixteen connections announce frames and never finish them: some announce 60 MB and send as
// fast as they can, some trickle a byte every half second into a large or a small frame. Each is
// ended by the engine without an answer, the engine's growth stays small, and a terminal that
// identifies meanwhile is served.
TEST_F(EarlyFrames, UnidentifiedCrowdIsEndedAndHeldSmall)
{
    enum class Pace { Fast, Trickle };
    struct Case
    {
        const char* name;
        int64_t length;
        Pace pace;
        int connections;
    };
    const Case cases[] = {
        {"60 MB sent fast", 60'000'000, Pace::Fast, 6},
        {"60 MB trickled", 60'000'000, Pace::Trickle, 5},
        {"an identification's size trickled", 8'000, Pace::Trickle, 5},
    };

    const pid_t engine = StartEngine();
    const long idleKb = ProcStatusField(engine, "VmRSS");
    ASSERT_GT(idleKb, 0);

    std::vector<std::thread> crowd;
    std::vector<Outcome> outcomes;
    std::vector<std::string> names;
    for (const Case& c : cases)
        for (int i = 0; i < c.connections; ++i)
            names.push_back(c.name);
    outcomes.resize(names.size());
    size_t slot = 0;
    for (const Case& c : cases)
        for (int i = 0; i < c.connections; ++i, ++slot)
            crowd.emplace_back([&, c, slot] {
                Outcome& out = outcomes[slot];
                const int fd = ConnectTo(port);
                if (fd < 0)
                    return;
                if (WriteAll(fd, Header("01", c.length))) {
                    if (c.pace == Pace::Fast) {
                        const std::string chunk(1 << 20, 'x');
                        for (int64_t sent = 0; sent < c.length && WriteAll(fd, chunk); sent += chunk.size()) {
                        }
                        out.closed = ClosedWithin(fd, kHangCeilingMs, out.answered);
                    } else {
                        // At most the hang ceiling; the engine must end it long before.
                        for (int i = 0; i < kHangCeilingMs / 500 && !out.closed; ++i)
                            out.closed = !WriteAll(fd, "x") || ClosedWithin(fd, 500, out.answered);
                    }
                } else {
                    out.closed = true;
                }
                ::close(fd);
            });

    // An ordinary terminal while the crowd is there.
    const int terminal = IdentifyTerminal(port, 1, kPassword, kHangCeilingMs);
    EXPECT_GE(terminal, 0);
    if (terminal >= 0)
        ::close(terminal);

    for (std::thread& t : crowd)
        t.join();
    for (size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(names[i] + " #" + std::to_string(i));
        EXPECT_TRUE(outcomes[i].closed);
        EXPECT_EQ(outcomes[i].answered, "");
    }
    const long peakKb = ProcStatusField(engine, "VmHWM");
    RecordProperty("peak_growth_kib", std::to_string(peakKb - idleKb));
    if (kCheckMemory) {
        EXPECT_LT(peakKb, idleKb + (32 << 10)) << "idle " << idleKb << " KiB";
    }
    // Still serving after the crowd.
    const int after = IdentifyTerminal(port, 2, kPassword, kHangCeilingMs);
    EXPECT_GE(after, 0);
    if (after >= 0)
        ::close(after);
    StopEngine(engine);
}

// The separated identification with its text fields at their largest is served; a frame of the
// largest size an identification can have is read and answered; one byte more ends the
// connection unanswered.
TEST_F(EarlyFrames, LargestIdentificationIsServed)
{
    const int64_t limit = IdentificationFrameLimit(std::strlen(kPassword));
    std::string text; // 1000 characters of three UTF-8 bytes each
    for (int i = 0; i < 1000; ++i)
        text += "\xE2\x82\xAC";
    const std::string proof = ToUtf8(MakeCommunicationProof(Widen(kPassword), u"PQRSTU"));
    auto separated = [](const std::vector<std::string>& fields) {
        std::string payload;
        for (const std::string& f : fields)
            payload += "\x08" + f;
        return payload;
    };
    const std::string largestFields =
        separated({"2", "NV41", "-2147483648", text, text, proof, "00000000002", "00000000000", "00000000000", text,
                   "00000000000"});
    // Every text field at its largest, the proof field filling the payload up to the limit.
    std::string atLimit = separated({"2", text, "-2147483648", text, text, "", "00000000002", "00000000000",
                                     "00000000000", text, "00000000000"});
    ASSERT_LT(static_cast<int64_t>(atLimit.size()), limit);
    {
        const size_t proofAt = atLimit.find("\x08\x08" "00000000002") + 1;
        atLimit.insert(proofAt, std::string(static_cast<size_t>(limit) - atLimit.size(), '7'));
    }
    ASSERT_EQ(static_cast<int64_t>(atLimit.size()), limit);
    std::string overLimit = atLimit;
    overLimit.insert(overLimit.find("\x08" "00000000002"), "7");

    struct Case
    {
        const char* name;
        std::string payload;
        const char* answer; // "" for a connection ended unanswered
    };
    const Case cases[] = {
        {"largest fields", largestFields, "02OK"},
        {"largest size", atLimit, "02"},
        {"one byte more", overLimit, ""},
    };
    const pid_t engine = StartEngine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(fd, Frame("01", c.payload)) || std::string(c.answer).empty());
        ClientFrame f;
        if (std::string(c.answer).empty()) {
            std::string answered;
            EXPECT_TRUE(ClosedWithin(fd, kHangCeilingMs, answered));
            EXPECT_EQ(answered, "");
        } else {
            ASSERT_TRUE(ReadClientFrame(fd, f, kHangCeilingMs));
            EXPECT_EQ((f.Code + f.Payload).substr(0, std::strlen(c.answer)), c.answer) << f.Code << f.Payload;
        }
        ::close(fd);
    }
    StopEngine(engine);
}

} // namespace
