// Whole sessions of an identified terminal against the engine's own dispatcher, in memory: the
// input is a list of frames the terminal sends after its identification (records split by
// "\x1e\x1e": two code characters, then the payload; the first byte picks the compression).
// Every request of the terminals runs with its real handler: files ("35", "36", "38"), the
// synchronisation ("03", "07", "06"), databases ("08", "11"/"18"/"19" with "13", "16", "20" on
// a SQLite data source), HTTP ("51", "53" + "54", loopback only), printing ("62"), remote
// control ("40" and its "41"-"45") and the credential check ("55"). Programs are never granted.
//
// After each session: every frame the engine sent is whole, no temporary folder or package is
// left behind, and the file waiting in ToPDA is gone only if the terminal said "06" "OK".
#include "common/TextHelpers.h"
#include "common/odbc/Odbc.h"
#include "engine/host/DadosCarregados.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/link/FrameLayer.h"
#include "engine/link/SessionInfo.h"
#include "engine/session/RequestDispatch.h"
#include "engine/session/Sincroniza.h"
#include "fuzz/FuzzSupport.h"
#include "tests/engine/session/SessionTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tess;

namespace
{

constexpr char kPassword[] = "secret";
constexpr size_t kSentCap = 1 << 20; // bytes of the engine's answers kept for the check

// The terminal's bytes handed out in reads of up to 4 KiB; what the engine sends is kept.
class ScriptLink : public ILink
{
  public:
    explicit ScriptLink(std::string input) : m_input(std::move(input)) {}
    size_t Receive(void* buffer, size_t size, int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const size_t n = std::min({size, m_input.size() - m_pos, size_t{4096}});
        std::memcpy(buffer, m_input.data() + m_pos, n);
        m_pos += n;
        return n;
    }
    bool Send(std::span<const ConstBuffer> parts, int) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_shut)
        {
            return false;
        }
        for (const ConstBuffer& part : parts)
        {
            fuzz::Check(part.Size == 0 || part.Data != nullptr, "send of a null buffer");
            if (m_sent.size() + part.Size <= kSentCap)
            {
                m_sent.append(static_cast<const char*>(part.Data), part.Size);
            }
            else
            {
                m_overflow = true;
            }
        }
        return true;
    }
    void Shutdown() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_shut = true;
        m_pos = m_input.size();
    }
    void Close() override { Shutdown(); }
    bool IsOpen() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return !m_shut && m_pos < m_input.size();
    }
    bool PeerGone() const override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_pos >= m_input.size();
    }

    std::string Sent() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_sent;
    }
    bool Overflow() const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_overflow;
    }

  private:
    mutable std::mutex m_lock;
    std::string m_input;
    size_t m_pos = 0;
    std::string m_sent;
    bool m_overflow = false;
    bool m_shut = false;
};

std::string Frame(std::string_view code, std::string_view payload)
{
    std::string f(1, '\x16');
    f += code;
    char length[16];
    if (payload.size() < 10000)
    {
        std::snprintf(length, sizeof length, "%04zu", payload.size());
    }
    else
    {
        std::snprintf(length, sizeof length, "\x05%09zu", payload.size());
    }
    f += length;
    f += payload;
    f += '\x17';
    return f;
}

// Walks the engine's output: SYN, two code characters, the length (four digits, or ENQ and nine),
// the payload and ETB, frame after frame.
bool WholeFrames(const std::string& sent)
{
    size_t at = 0;
    while (at < sent.size())
    {
        if (sent[at] != '\x16' || at + 7 > sent.size())
        {
            return false;
        }
        at += 3;
        size_t digits = 4;
        if (sent[at] == '\x05')
        {
            ++at;
            digits = 9;
        }
        if (at + digits > sent.size())
        {
            return false;
        }
        size_t length = 0;
        for (size_t i = 0; i < digits; ++i)
        {
            const char c = sent[at + i];
            if (c < '0' || c > '9')
            {
                return false;
            }
            length = length * 10 + static_cast<size_t>(c - '0');
        }
        at += digits + length;
        if (at >= sent.size() || sent[at] != '\x17')
        {
            return false;
        }
        ++at;
    }
    return true;
}

void Write(const std::string& path, const std::string& text)
{
    fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct Engine
{
    std::string Folder;
    std::string Terminal; // TR0001 of product NV41
    std::unique_ptr<CDadosCarregados> Configuration;
    std::shared_ptr<CRequestDispatcher> Dispatcher;
    CConnectionSettings Settings;

    Engine()
    {
        Folder = fuzz::ScratchFolder::Path();
        std::filesystem::create_directories(Folder + "/c/nv");
        Terminal = Folder + "/c/nv/TR0001";
        Write(Folder + "/Configurations.ini",
              "[Log]\r\nLogToDatabase=0\r\nLogToFile=0\r\n[Drives]\r\nC=" + Folder +
                  "/c\r\n[General]\r\nHttpTimeout=1\r\nMaxUnpackedSize=1048576\r\nHttpMaxResponseLength=65536\r\n"
                  "PrintPdfJobTimeout=1\r\nCredentialFailureDelayMs=0\r\n"
                  "[Database]\r\nMaxResultMB=1\r\n[OLEDB]\r\nFUZZ=SQLite3\r\n");
        Write(Folder + "/Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n");
        Write(Folder + "/odbcinst.ini", "[SQLite3]\nDriver=libsqlite3odbc.so\n");
        Write(Folder + "/odbc.ini", "[fuzzdb]\nDriver=SQLite3\nDatabase=" + Folder + "/fuzz.db\n");
        ::setenv("ODBCSYSINI", Folder.c_str(), 1);
        ::setenv("ODBCINI", (Folder + "/odbc.ini").c_str(), 1);
        // No print server: printing fails at once instead of reaching the machine's own.
        ::setenv("CUPS_SERVER", (Folder + "/no-cups.sock").c_str(), 1);
        ::unsetenv("http_proxy");
        ::unsetenv("https_proxy");
        // Whatever a statement makes (ATTACH, say) lands in the scratch folder.
        if (::chdir(Folder.c_str()) != 0)
        {
            fuzz::Fail("chdir");
        }
        // One connection held for the whole run keeps the driver and SQLite loaded: what they
        // allocate once would look leaked each time the last session's connection unloads them.
        static odbc::Connection held;
        if (!held.Open(u"DSN=fuzzdb", 0))
        {
            fuzz::Fail("cannot open the SQLite data source");
        }
        Configuration = std::make_unique<CDadosCarregados>(Widen(Folder));
        Dispatcher = std::make_shared<CRequestDispatcher>(*Configuration);
        Dispatcher->CredentialService = "tessaline-fuzz-no-such-service";
        Settings.ConnectionNumber = 1;
        Settings.Type = ConnectionTypeTcp;
        Settings.Timeout = 1;
        Settings.Tries = 0;
        Settings.Password = Widen(kPassword);
        for (auto [type, detail] : std::initializer_list<std::pair<int, const char16_t*>>{
                 {1, u""}, {2, u"fuzzdb"}, {3, u"Provider=FUZZ"}, {4, u"C:\\nv\\*"}, {5, u"C:\\nv\\*"},
                 {7, u""}, {12, u"C:\\nv\\*"}, {13, u""}, {14, u""}, {15, u""}, {16, u"127.0.0.1"},
                 {17, u"*"}, {18, u"FUZZDOMAIN"}})
        {
            Settings.Permissions.push_back(PermissionEntry{type, detail});
        }
    }
};

} // namespace

// The SQLite ODBC driver leaks a little at every connect (its settings read through
// libodbcinst); its frames show only when the allocation stacks are unwound fully.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libsqlite3odbc.so\n";
}

namespace
{

Engine& TheEngine()
{
    static Engine* engine = new Engine();
    return *engine;
}

bool AnyBelow(const std::string& folder, const std::function<bool(const std::filesystem::path&)>& match)
{
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
    {
        if (match(it->path()))
        {
            return true;
        }
    }
    return false;
}

bool HasFiles(const std::string& folder)
{
    return AnyBelow(folder, [](const std::filesystem::path& p) { return !std::filesystem::is_directory(p); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    Engine& engine = TheEngine();
    const int compression = (data[0] & 1) != 0 ? 2 : 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    // The identification (protocol 2), then the records as frames.
    std::string input = Frame("01", "\x08" "2\x08" "NV41\x08" "1\x08" "dev\x08" "5.1\x08" +
                                        test::Proof(kPassword) + "\x08" + std::to_string(compression) +
                                        "\x08\x08\x08" "ann\x08" "0");
    bool confirmed = false;
    while (!rest.empty())
    {
        const size_t end = rest.find("\x1e\x1e");
        const std::string_view record = rest.substr(0, end);
        if (record.size() >= 2)
        {
            input += Frame(record.substr(0, 2), record.substr(2));
            confirmed = confirmed || (record.substr(0, 2) == "06" && record.substr(2, 2) == "OK");
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }

    // A fresh product folder: its terminal folder with one file waiting to go down.
    std::error_code error;
    std::filesystem::remove_all(engine.Folder + "/c/nv", error);
    std::filesystem::create_directories(engine.Terminal + "/ToPDA", error);
    std::filesystem::create_directories(engine.Terminal + "/ToPC", error);
    Write(engine.Terminal + "/ToPDA/DOWN.TXT", "a file for the terminal\r\n");

    ScriptLink link(std::move(input));
    std::atomic<bool> stop{false};
    {
        CSessionInfo session;
        session.SessionId = u"FUZZ" + IntToString(static_cast<int32_t>(::getpid()));
        session.AttachSettings(&engine.Settings);
        session.Link = &link;
        session.MaxFrameLength = 1 << 20;
        session.EngineStop = &stop;
        CFrameLayer frames(session);
        CSincroniza sincroniza(engine.Configuration.get(), &engine.Settings);
        sincroniza.SetDispatcher(engine.Dispatcher->AsFunction());
        sincroniza.RunSession(session, frames);
    }

    fuzz::Check(link.Overflow() || WholeFrames(link.Sent()), "the engine sent a broken frame");
    fuzz::Check(!HasFiles(engine.Terminal + "/ToPC/Temp") && !HasFiles(engine.Terminal + "/ToPDA/Temp"),
                "a package or part of a file stayed in a temporary folder");
    fuzz::Check(!AnyBelow(engine.Folder + "/c",
                          [](const std::filesystem::path& p) { return p.filename().string().starts_with("TempR_"); }),
                "a request's temporary folder stayed behind");
    fuzz::Check(confirmed || std::filesystem::exists(engine.Terminal + "/ToPDA/DOWN.TXT"),
                "a ToPDA file went without the terminal's \"06\" \"OK\"");
    return 0;
}
