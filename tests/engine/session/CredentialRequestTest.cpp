// Request "55" against a real engine worker over loopback TCP, checked through PAM against
// real local accounts that the test creates (and removes).
#include "common/Credentials.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/ControlRequests.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>

using namespace tess;
using namespace tess::test;

namespace
{

const std::string kServicePrefix = "tessaline-test-cr-";
const std::string kDelayServicePrefix = "tessaline-test-cd-";
const std::string kPacingServicePrefix = "tessaline-test-cp-";
const std::string kQueueServicePrefix = "tessaline-test-cq-";
const std::string kPermitServicePrefix = "tessaline-test-cn-";
// The account the test build of the credential check answers.
const char* const kCheckCaller = "tscc-caller";
const char* const kUserPrefixes[] = {"tscg", "tscl"};

bool RunWithRetry(const std::string& command)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (RunCommand(command) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    return false;
}

// The caller of the test build of the credential check has a fixed name, and test processes run
// side by side: each user holds a shared lock while it needs the account, and the last one out
// (the only one that gets the lock alone) removes it.
class CheckCallerAccount
{
public:
    CheckCallerAccount()
    {
        const std::string lock = (std::filesystem::temp_directory_path() / "tessaline-test-check-caller.lock").string();
        m_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
            return;
        for (int attempt = 0; attempt < 10 && !m_ready; ++attempt) {
            ::flock(m_fd, LOCK_EX);
            if (getpwnam(kCheckCaller) == nullptr)
                RunWithRetry("useradd -M -s /usr/sbin/nologin " + std::string(kCheckCaller) + " 2>/dev/null");
            ::flock(m_fd, LOCK_SH);
            // Between the two locks the last holder may have removed it: then again.
            m_ready = getpwnam(kCheckCaller) != nullptr;
        }
    }
    ~CheckCallerAccount()
    {
        if (m_fd < 0)
            return;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            RunWithRetry("userdel " + std::string(kCheckCaller) + " 2>/dev/null");
        ::close(m_fd);
    }
    CheckCallerAccount(const CheckCallerAccount&) = delete;
    CheckCallerAccount& operator=(const CheckCallerAccount&) = delete;
    bool Ready() const { return m_ready; }

private:
    int m_fd = -1;
    bool m_ready = false;
};

std::string RandomPassword()
{
    static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device device;
    std::string text;
    for (int i = 0; i < 20; ++i)
        text += kChars[device() % (sizeof(kChars) - 1)];
    return text;
}

// Accounts and service files of runs that crashed.
void RemoveLeftovers()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kServicePrefix, 0) != 0 && name.rfind(kDelayServicePrefix, 0) != 0 &&
            name.rfind(kPacingServicePrefix, 0) != 0 && name.rfind(kQueueServicePrefix, 0) != 0 &&
            name.rfind(kPermitServicePrefix, 0) != 0)
            continue;
        const std::string pid = name.substr(kServicePrefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::exists("/proc/" + pid))
            continue;
        for (const char* prefix : kUserPrefixes)
            if (getpwnam((prefix + pid).c_str()) != nullptr)
                RunCommand("userdel -r " + std::string(prefix) + pid + " 2>/dev/null");
        std::filesystem::remove(entry.path(), ec);
    }
}

// The check as installed: `built` copied to `path`, root's, group shadow, mode 2711, with its
// lock beside it (root's, group shadow, 0440), as postinst leaves them.
bool InstallCheck(const std::string& built, const std::string& path)
{
    const group* shadow = ::getgrnam("shadow");
    if (shadow == nullptr)
        return false;
    std::error_code ec;
    std::filesystem::copy_file(std::string(TESS_BINARY_DIR) + "/bin/" + built, path, ec);
    const std::string lock = path + ".lock";
    WriteFile(lock, "");
    return !ec && ::chown(path.c_str(), 0, shadow->gr_gid) == 0 && ::chmod(path.c_str(), 02711) == 0 &&
           ::chown(lock.c_str(), 0, shadow->gr_gid) == 0 && ::chmod(lock.c_str(), 0440) == 0;
}

// The check as installed, run as the account the test build answers, as the engine's account
// runs it: the program an engine run as root here asks in place of its own PAM call. Empty when
// it could not be installed.
std::string InstallCheckForTheCaller(const std::string& folder)
{
    const std::string program = folder + "/TessalineCredentialCheck";
    const std::string wrapper = folder + "/check-as-caller";
    if (!InstallCheck("tessaline_test_credential_check", program))
        return "";
    // Through a shell: setpriv itself still holds root's capabilities in its own exec.
    WriteFile(wrapper, "#!/bin/sh\nexec setpriv --reuid=" + std::string(kCheckCaller) +
                           " --regid=" + kCheckCaller + " --init-groups sh -c 'exec \"$0\" \"$@\"' '" +
                           program + "' \"$@\"\n");
    return ::chmod(wrapper.c_str(), 0755) == 0 ? wrapper : "";
}

// A PAM service of the test's own for as long as it lives.
struct TestService
{
    TestService(const std::string& prefix, const std::string& stack) : Name(prefix + std::to_string(getpid()))
    {
        std::ofstream file("/etc/pam.d/" + Name);
        file << stack;
        Ready = file.good();
    }
    ~TestService() { std::filesystem::remove("/etc/pam.d/" + Name); }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    std::string Name;
    bool Ready = false;
};

size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Callers that ask at once, each on a thread of its own: how many were answered so far, their
// answers in the order they were started, and when each answer came.
class AskingAtOnce
{
  public:
    explicit AskingAtOnce(size_t count) : m_answers(count), m_took(count) {}
    ~AskingAtOnce() { Join(); }
    AskingAtOnce(const AskingAtOnce&) = delete;
    AskingAtOnce& operator=(const AskingAtOnce&) = delete;

    void Start(size_t i, std::function<std::string()> ask)
    {
        m_threads.emplace_back(
            [this, i, ask = std::move(ask)]
            {
                m_answers[i] = ask();
                m_took[i] = std::chrono::steady_clock::now() - m_start;
                ++m_answered;
            });
    }
    int Answered() const { return m_answered.load(); }
    const std::vector<std::string>& Join()
    {
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
        return m_answers;
    }
    // After Join: how long after the first start the answers came, soonest first.
    std::vector<std::chrono::steady_clock::duration> TookInOrder() const
    {
        std::vector<std::chrono::steady_clock::duration> took = m_took;
        std::sort(took.begin(), took.end());
        return took;
    }

  private:
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::vector<std::string> m_answers;
    std::vector<std::chrono::steady_clock::duration> m_took;
    std::atomic<int> m_answered{0};
    std::vector<std::thread> m_threads;
};

class CredentialRequest : public ::testing::Test, protected InProcessEngine
{
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        RemoveLeftovers();
        const std::string tag = std::to_string(getpid());
        s_service = kServicePrefix + tag;
        std::error_code ec;
        std::filesystem::copy_file(std::filesystem::path(TESS_SOURCE_DIR) / "packaging/pam.d/tessaline",
                                   "/etc/pam.d/" + s_service, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            return;
        s_good = {kUserPrefixes[0] + tag, RandomPassword()};
        s_locked = {kUserPrefixes[1] + tag, RandomPassword()};
        for (const auto* u : {&s_good, &s_locked}) {
            if (getpwnam(u->first.c_str()) != nullptr)
                return;
            if (!RunWithRetry("useradd -M -s /usr/sbin/nologin " + u->first + " 2>/dev/null"))
                return;
            s_created.push_back(u->first);
            if (!RunWithRetry("echo '" + u->first + ":" + u->second + "' | chpasswd"))
                return;
        }
        s_ready = RunWithRetry("usermod -L " + s_locked.first);
    }

    static void TearDownTestSuite()
    {
        for (const std::string& name : s_created)
            RunWithRetry("userdel " + name + " 2>/dev/null");
        s_created.clear();
        std::error_code ec;
        if (!s_service.empty())
            std::filesystem::remove("/etc/pam.d/" + s_service, ec);
    }

    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "creating local accounts needs root";
        ASSERT_TRUE(s_ready) << "could not create the test accounts or the PAM service file";
        StartWith("", [](CRequestDispatcher& dispatcher) { dispatcher.CredentialService = s_service; });
    }

    // The engine (again) with `general` as the body of [General] and its dispatcher set by `prepare`.
    void StartWith(const std::string& general, const std::function<void(CRequestDispatcher&)>& prepare)
    {
        Stop();
        // 1: type 18 for the domain CORP only; 2: everything; 3: no type 18.
        const std::vector<std::string> connections = {
            "Timeout=10\r\nTries=1\r\nPermissions=18\r\nPermissions_Details=CORP\r\n",
            "Timeout=10\r\nTries=1\r\nPermissions=0\r\nPermissions_Details=\r\n",
            "Timeout=10\r\nTries=1\r\nPermissions=1\r\nPermissions_Details=\r\n",
        };
        ASSERT_TRUE(Start(std::string(kFileLogOnly) + "[General]\r\n" + general, connections,
                          "[Product_1]\r\nCode=NV41\r\nPath=" + prog + "\r\n", {}, prepare))
            << startError;
    }

    void TearDown() override { Stop(); }

    // The "56" answer to one "55"; the session then ends with "98".
    std::string Ask(int connection, const std::string& domain, const std::string& user,
                    const std::string& password, bool withPasswordField = true,
                    const char* ipv4Source = nullptr)
    {
        const int fd = Identified(connection, 7, 1, "NV41", ipv4Source);
        if (fd < 0)
            return "no session";
        ClientFrame f;
        std::string payload = domain + "\x08" + user;
        if (withPasswordField)
            payload += "\x08" + ToUtf8(Scramble(Widen(password), kDefaultRequestKey));
        std::string answer = "no answer";
        // Keep-alives may come while the check waits for its turn.
        bool read = WriteAll(fd, Frame("55", payload));
        while (read && (read = ReadClientFrame(fd, f, 60000)) && f.Code == "96")
        {
        }
        if (read && f.Code == "56")
            answer = f.Payload;
        if (WriteAll(fd, Frame("98", "")) && ReadClientFrame(fd, f, 10000) && f.Code != "98")
            answer += " (no end answer)";
        ::close(fd);
        return answer;
    }

    static inline std::string s_service;
    static inline std::pair<std::string, std::string> s_good, s_locked;
    static inline std::vector<std::string> s_created;
    static inline bool s_ready = false;
};

} // namespace

TEST_F(CredentialRequest, AccountsAnswerOneOrZero)
{
    const std::string denied = "NOTOKPermission denied by Tessaline security policy!";
    struct Case
    {
        const char* What;
        int Connection;
        std::string Domain, User, Password;
        std::string Answer;
        bool PasswordField = true;
    } cases[] = {
        {"right password", 1, "CORP", s_good.first, s_good.second, "OK1"},
        {"domain folded A-Z", 1, "corp", s_good.first, s_good.second, "OK1"},
        {"wrong password", 1, "CORP", s_good.first, s_good.second + "x", "OK0"},
        {"locked account", 1, "CORP", s_locked.first, s_locked.second, "OK0"},
        {"unknown user", 1, "CORP", "tsnobody" + std::to_string(getpid()), "whatever", "OK0"},
        {"empty user", 1, "CORP", "", s_good.second, "OK0"},
        {"empty password", 1, "CORP", s_good.first, "", "OK0"},
        {"no password field", 1, "CORP", s_good.first, "", "OK0", false},
        {"another domain", 1, "OTHER", s_good.first, s_good.second, denied},
        {"all permissions", 2, "ANY", s_good.first, s_good.second, "OK1"},
        {"no type 18", 3, "CORP", s_good.first, s_good.second, denied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Ask(c.Connection, c.Domain, c.User, c.Password, c.PasswordField), c.Answer);
    }
    const std::string log = Log();
    EXPECT_NE(log.find("AD query to \"OTHER\" permission denied by Tessaline security policy!"), std::string::npos);
    EXPECT_NE(log.find("InternalID(1.265)"), std::string::npos);
    // The password reaches no log, in clear or scrambled.
    EXPECT_EQ(log.find(s_good.second), std::string::npos);
    EXPECT_EQ(log.find(ToUtf8(Scramble(Widen(s_good.second), kDefaultRequestKey))), std::string::npos);
}

TEST_F(CredentialRequest, ParallelChecksAgree)
{
    constexpr int kParallel = 3;
    std::vector<std::string> answers(kParallel);
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
        threads.emplace_back([&, i] { answers[i] = Ask(2, "D", s_good.first, i % 2 == 0 ? s_good.second : "wrong"); });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kParallel; ++i)
        EXPECT_EQ(answers[i], i % 2 == 0 ? "OK1" : "OK0") << i;
}

// The credential check as installed: root's, group shadow, mode 2711 (here a build of it that
// answers a test account in place of the service account). Run by that account, which is no
// member of shadow, it answers for another account's password; it says nothing for unusable
// input, a PAM service not ours or any other caller (root included); and that account can
// neither change it nor hard-link it into a folder it writes.
TEST_F(CredentialRequest, CheckProgramAnswersTheServiceAccountAlone)
{
    CheckCallerAccount account;
    ASSERT_TRUE(account.Ready()) << "could not make " << kCheckCaller;
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const passwd* caller = ::getpwnam(kCheckCaller);
    const group* shadow = ::getgrnam("shadow");
    ASSERT_NE(caller, nullptr);
    ASSERT_NE(shadow, nullptr) << "no group shadow on this machine";
    const std::string callerName = kCheckCaller;
    auto install = InstallCheck;
    const std::string program = folder.Path() + "/TessalineCredentialCheck";
    ASSERT_TRUE(install("tessaline_test_credential_check", program));
    // The packaged build answers the service account only, never another account.
    const std::string packaged = folder.Path() + "/packaged";
    ASSERT_TRUE(install("TessalineCredentialCheck", packaged));
    ASSERT_NE(RunCommand("id -nG " + callerName + " | tr ' ' '\\n' | grep -qx shadow"), 0);

    struct Case
    {
        const char* What;
        std::string Program, As, User, Password, Service; // As: setpriv's options
        bool Separator;
        int Status;
    };
    const std::string callerOptions = "--reuid=" + callerName + " --regid=" + callerName + " --init-groups";
    const std::string otherOptions = "--reuid=" + s_locked.first + " --regid=" + s_locked.first + " --init-groups";
    const Case cases[] = {
        {"right password", program, callerOptions, s_good.first, s_good.second, s_service, true, 0},
        {"wrong password", program, callerOptions, s_good.first, s_good.second + "x", s_service, true, 1},
        {"locked account", program, callerOptions, s_locked.first, s_locked.second, s_service, true, 1},
        {"no separator", program, callerOptions, s_good.first, s_good.second, s_service, false, 2},
        {"a PAM service not ours", program, callerOptions, s_good.first, s_good.second, "login", true, 2},
        {"another account", program, otherOptions, s_good.first, s_good.second, s_service, true, 2},
        {"nobody", program, "--reuid=65534 --regid=65534 --clear-groups", s_good.first, s_good.second, s_service, true, 2},
        {"root", program, "--reuid=0 --regid=0 --clear-groups", s_good.first, s_good.second, s_service, true, 2},
        {"the packaged build for a test account", packaged, callerOptions, s_good.first, s_good.second, s_service, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string input = c.User + (c.Separator ? "\\000" : "") + c.Password;
        // Through a shell: setpriv itself still holds root's capabilities in its own exec.
        EXPECT_EQ(RunCommand("printf '" + input + "' | setpriv " + c.As + " sh -c \"exec '" + c.Program + "' " +
                             c.Service + "\" >/dev/null 2>&1"),
                  c.Status);
    }

    // The caller cannot change the program (a write would clear setgid, which a later reinstall
    // step might put back) nor link it where it keeps setgid through later changes.
    TempFolder writable;
    ASSERT_EQ(::chown(writable.Path().c_str(), caller->pw_uid, caller->pw_gid), 0);
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string before = ReadFile(program);
    for (const std::string& attempt : {"chmod 0700 '" + program + "'", "cp /bin/sh '" + program + "'",
                                       "ln '" + program + "' '" + writable.Path() + "/check'"}) {
        SCOPED_TRACE(attempt);
        EXPECT_NE(RunCommand("setpriv " + callerOptions + " sh -c \"" + attempt + "\" 2>/dev/null"), 0);
    }
    struct stat st{};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02711u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadFile(program), before);
    EXPECT_FALSE(std::filesystem::exists(writable.Path() + "/check"));
}

// A right password is answered no sooner than a wrong one: both wait for the failure delay the
// PAM stack asks for (here at least 4 s, which PAM varies by up to half), in the program and in
// the engine run as root. Only a lower bound: a slow machine can only take longer.
TEST_F(CredentialRequest, RightAndWrongAnswersBothWaitForTheFailureDelay)
{
    CheckCallerAccount account;
    ASSERT_TRUE(account.Ready()) << "could not make " << kCheckCaller;
    const TestService pam(kDelayServicePrefix, "auth optional pam_faildelay.so delay=4000000\n"
                                               "auth include common-auth\n"
                                               "account include common-account\n");
    ASSERT_TRUE(pam.Ready);
    const std::string& service = pam.Name;
    constexpr auto kLeast = std::chrono::milliseconds(2000);

    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const group* shadow = ::getgrnam("shadow");
    ASSERT_NE(shadow, nullptr);
    const std::string program = folder.Path() + "/TessalineCredentialCheck";
    ASSERT_TRUE(InstallCheck("tessaline_test_credential_check", program));
    const std::string callerOptions =
        "--reuid=" + std::string(kCheckCaller) + " --regid=" + std::string(kCheckCaller) + " --init-groups";
    for (const auto& [password, status] : {std::pair{s_good.second, 0}, std::pair{s_good.second + "x", 1}}) {
        SCOPED_TRACE(status);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RunCommand("printf '" + s_good.first + "\\000" + password + "' | setpriv " + callerOptions +
                             " sh -c \"exec '" + program + "' " + service + "\" >/dev/null 2>&1"),
                  status);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLeast);
    }

    for (const auto& [password, answer] : {std::pair{s_good.second, "OK1"}, std::pair{s_good.second + "x", "OK0"}}) {
        SCOPED_TRACE(answer);
        std::u16string reason;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(CheckWindowsCredentials(u"", Widen(s_good.first), Widen(password), reason, service),
                  std::string(answer) == "OK1");
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLeast);
    }
}

// Checks are made one at a time, each with the failure delay: sixteen callers at once (the
// account's guesses) get their answers one delay apart, not all together. The k-th answer can
// come no sooner than k delays (PAM varies each by up to half) after the start: only lower
// bounds, which a slow machine can only exceed. Without the lock file, or with one others may
// open, no check is made at all.
TEST_F(CredentialRequest, ChecksOneAtATimeEachWithTheFailureDelay)
{
    CheckCallerAccount account;
    ASSERT_TRUE(account.Ready()) << "could not make " << kCheckCaller;
    // pam_unix's own delay (2 s) left out: the test's delay alone paces.
    const TestService pam(kPacingServicePrefix, "auth optional pam_faildelay.so delay=1000000\n"
                                                "auth required pam_unix.so nodelay\n"
                                                "account required pam_unix.so\n");
    ASSERT_TRUE(pam.Ready);
    const std::string& service = pam.Name;
    constexpr auto kLeastPerAnswer = std::chrono::milliseconds(500);

    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string program = folder.Path() + "/TessalineCredentialCheck";
    ASSERT_TRUE(InstallCheck("tessaline_test_credential_check", program));
    // Guesses for an account that does not exist: PAM's work is next to nothing, the delay all.
    const std::string run = "printf 'tsnobody" + std::to_string(getpid()) + "\\000wrong' | setpriv --reuid=" + kCheckCaller +
                            " --regid=" + kCheckCaller + " --init-groups sh -c \"exec '" + program + "' " + service +
                            "\" >/dev/null 2>&1";

    constexpr int kCallers = 16;
    AskingAtOnce callers(kCallers);
    for (int i = 0; i < kCallers; ++i)
        callers.Start(i, [&] { return std::to_string(RunCommand(run)); });
    const std::vector<std::string>& status = callers.Join();
    const auto took = callers.TookInOrder();
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status[i], "1");
        EXPECT_GE(took[i], kLeastPerAnswer * (i + 1));
    }

    // A lock others could open (and hold), through its mode or an ACL, or none: no answer but
    // "unusable".
    const std::string lock = program + ".lock";
    for (const auto& [what, change] : std::vector<std::pair<const char*, std::string>>{
             {"world-readable lock", "chmod 0444 '" + lock + "'"},
             {"lock of the caller's group", "chmod 0440 '" + lock + "' && chgrp " + std::string(kCheckCaller) + " '" + lock + "'"},
             // root:shadow 0440 as postinst leaves it, then shared through an ACL: the group bits
             // show its mask.
             {"lock an ACL opens to the caller",
              "chgrp shadow '" + lock + "' && setfacl -m u:" + std::string(kCheckCaller) + ":r '" + lock + "'"},
             {"lock an ACL opens to the caller's group",
              "setfacl -b '" + lock + "' && setfacl -m g:" + std::string(kCheckCaller) + ":r '" + lock + "'"},
             {"no lock", "rm -f '" + lock + "'"}}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(RunCommand(change), 0);
        EXPECT_EQ(RunCommand(run), 2);
    }
}

// Wrong passwords take turns engine-wide, each holding its turn for the engine's failure delay,
// however many connections ask at once: the k-th answer comes no sooner than k delays after they
// asked (a lower bound, which a slow machine only exceeds). The PAM stack adds no delay of its
// own here. A right password asked behind them all waits longer than a check may take, and is
// still answered OK1: the wait for the turn is not the check's. Both ways of checking: PAM in
// the engine run as root, and the check program the engine's account runs.
TEST_F(CredentialRequest, WrongChecksTakeTurnsEngineWideAndARightOneStillPasses)
{
    CheckCallerAccount account;
    ASSERT_TRUE(account.Ready()) << "could not make " << kCheckCaller;
    const TestService service(kQueueServicePrefix, "auth required pam_unix.so nodelay\n"
                                                   "account required pam_unix.so\n");
    ASSERT_TRUE(service.Ready);
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string checkProgram = InstallCheckForTheCaller(folder.Path());
    ASSERT_FALSE(checkProgram.empty());

    constexpr auto kDelay = std::chrono::milliseconds(800);
    constexpr int kWrong = 8;
    // Shorter than the turns before the right password.
    constexpr auto kCheckLimit = std::chrono::milliseconds(5000);
    static_assert(kCheckLimit < kDelay * kWrong);
    for (const std::string& program : {std::string(), checkProgram})
    {
        SCOPED_TRACE(program.empty() ? "PAM in the engine as root" : "the check program");
        ASSERT_NO_FATAL_FAILURE(StartWith("CredentialFailureDelayMs=800\r\n",
                                          [&](CRequestDispatcher& dispatcher)
                                          {
                                              dispatcher.CredentialService = service.Name;
                                              dispatcher.CredentialCheckProgram = program;
                                              dispatcher.CredentialCheckLimit = kCheckLimit;
                                          }));
        AskingAtOnce guesses(kWrong);
        for (int i = 0; i < kWrong; ++i)
            guesses.Start(i, [this, i] { return Ask(2, "D", s_good.first, "wrong" + std::to_string(i)); });
        // Only the order is at stake: after a while the right password asks anyway.
        WaitFor([&] { return configuration->CredentialLock.Queued() >= kWrong; }, 5000);
        EXPECT_EQ(Ask(2, "D", s_good.first, s_good.second), "OK1");
        const std::vector<std::string>& answers = guesses.Join();
        const auto took = guesses.TookInOrder();
        for (int k = 0; k < kWrong; ++k)
        {
            SCOPED_TRACE(k);
            EXPECT_EQ(answers[k], "OK0");
            EXPECT_GE(took[k], kDelay * (k + 1));
        }
    }
}

// Root, a system account and the account that checks are never checked, whatever PAM would say
// (here it says yes to anyone): "OK0" like a wrong password, and the engine logs it. A person's
// account is checked as ever. Both ways of checking, and the check program run by its caller.
TEST_F(CredentialRequest, RootSystemAndOwnAccountsAreNeverChecked)
{
    CheckCallerAccount account;
    ASSERT_TRUE(account.Ready()) << "could not make " << kCheckCaller;
    const TestService service(kPermitServicePrefix, "auth required pam_permit.so\n"
                                                    "account required pam_permit.so\n");
    ASSERT_TRUE(service.Ready);
    const passwd* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    ASSERT_GT(daemon->pw_uid, 0u);
    ASSERT_LT(daemon->pw_uid, ReadLoginUidRange(ReadFile("/etc/login.defs")).Min);
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string checkProgram = InstallCheckForTheCaller(folder.Path());
    ASSERT_FALSE(checkProgram.empty());

    struct Case
    {
        const char* What;
        std::string User;
        bool Checked;
    };
    const Case cases[] = {
        {"root", "root", false},
        {"a system account", "daemon", false},
        {"a person's account", s_good.first, true},
    };
    for (const std::string& program : {std::string(), checkProgram})
    {
        SCOPED_TRACE(program.empty() ? "PAM in the engine as root" : "the check program");
        ASSERT_NO_FATAL_FAILURE(StartWith("CredentialFailureDelayMs=100\r\n",
                                          [&](CRequestDispatcher& dispatcher)
                                          {
                                              dispatcher.CredentialService = service.Name;
                                              dispatcher.CredentialCheckProgram = program;
                                          }));
        const size_t before = CountOf(Log(), "InternalID(1.350)");
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.What);
            EXPECT_EQ(Ask(2, "D", c.User, "anything"), c.Checked ? "OK1" : "OK0");
        }
        // The program's caller stands for the engine's own account.
        if (!program.empty())
        {
            EXPECT_EQ(Ask(2, "D", kCheckCaller, "anything"), "OK0");
        }
        const std::string log = Log();
        EXPECT_EQ(CountOf(log, "InternalID(1.350)") - before, 2u);
        EXPECT_NE(log.find("Credentials of \"root\" not checked"), std::string::npos);
    }

    // The program run by its caller, as the engine's account (or anything it runs) may.
    const std::string callerOptions =
        "--reuid=" + std::string(kCheckCaller) + " --regid=" + std::string(kCheckCaller) + " --init-groups";
    std::vector<Case> direct(std::begin(cases), std::end(cases));
    direct.push_back({"the caller itself", kCheckCaller, false});
    for (const Case& c : direct)
    {
        SCOPED_TRACE(std::string("run by its caller: ") + c.What);
        EXPECT_EQ(RunCommand("printf '" + c.User + "\\000anything' | setpriv " + callerOptions +
                             " sh -c \"exec '" + folder.Path() + "/TessalineCredentialCheck' " +
                             service.Name + "\" >/dev/null 2>&1"),
                  c.Checked ? 0 : 1);
    }
}

// At most MaxQueuedCredentialChecks checks wait or run at once. Beyond them a check is answered
// "OK0" at once (a right password too) and logged, while the turn is still taken; those in the
// queue pass once it moves. A terminal that leaves gives its place up, and a stop ends the waits.
TEST_F(CredentialRequest, TheQueueIsBoundedAndItsWaitsEndWithTheirTerminalOrTheStop)
{
    ASSERT_NO_FATAL_FAILURE(StartWith("MaxQueuedCredentialChecks=3\r\nCredentialFailureDelayMs=100\r\n",
                                      [](CRequestDispatcher& dispatcher)
                                      { dispatcher.CredentialService = s_service; }));
    CCredentialLock& lock = configuration->CredentialLock;
    // The test takes the turn itself and holds it.
    auto held = std::make_unique<CCredentialLock::Place>(lock, "the test");
    ASSERT_TRUE(held->Joined());

    {
        const int fd = Identified(2);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(
            WriteAll(fd, Frame("55", "D\x08" + s_good.first + "\x08" +
                                         ToUtf8(Scramble(Widen(s_good.second), kDefaultRequestKey)))));
        ASSERT_TRUE(WaitFor([&] { return lock.Queued() == 2; }));
        ::close(fd);
        EXPECT_TRUE(WaitFor([&] { return lock.Queued() == 1; }))
            << "the place of a terminal that left is kept";
    }

    constexpr int kAsking = 4;
    AskingAtOnce asking(kAsking);
    for (int i = 0; i < kAsking; ++i)
        asking.Start(i, [this] { return Ask(2, "D", s_good.first, s_good.second); });
    // Two find the queue full and are answered while the turn is still held.
    EXPECT_TRUE(WaitFor([&] { return asking.Answered() == 2; }));
    EXPECT_EQ(lock.Queued(), 3);
    held.reset();
    std::vector<std::string> answers = asking.Join();
    std::sort(answers.begin(), answers.end());
    const std::string busy =
        "NOTOK" + ToUtf8(std::u16string(kCredentialBusy)); // never a wrong password's answer
    EXPECT_EQ(answers, (std::vector<std::string>{busy, busy, "OK1", "OK1"}));
    EXPECT_EQ(CountOf(Log(), "InternalID(1.351)"), 2u);

    held = std::make_unique<CCredentialLock::Place>(lock, "the test");
    std::string stopped;
    std::thread waiting([&] { stopped = Ask(2, "D", s_good.first, s_good.second); });
    EXPECT_TRUE(WaitFor([&] { return lock.Queued() == 2; }));
    EXPECT_TRUE(worker->Stop(kHangCeiling));
    waiting.join();
    EXPECT_EQ(stopped.rfind("no answer", 0), 0u) << stopped;
    held.reset();
}

// A full queue still lets a newcomer from another network in: it takes the place of the newest
// check waiting from a network that holds the most, which is answered NOTOK at once, while the
// turn is still held. A crowd's own newcomers displace nobody: they find the queue full. The
// checks that waited longer keep their places, whatever their network.
TEST_F(CredentialRequest, AFullQueueStillLetsANewcomerFromAnotherNetworkIn)
{
    const std::string busy = "NOTOK" + ToUtf8(std::u16string(kCredentialBusy));
    struct Case
    {
        const char* What;
        std::vector<const char*> Sources; // in the order they ask, behind the held turn
        std::vector<std::string> Answers;
    };
    const Case cases[] = {
        {"a crowd, one of its own, then another network",
         {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.1.1"},
         {"OK1", busy, busy, "OK1"}},
        {"three networks", {"127.0.0.1", "127.0.1.1", "127.0.2.1"}, {"OK1", busy, "OK1"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        ASSERT_NO_FATAL_FAILURE(StartWith("MaxQueuedCredentialChecks=3\r\nCredentialFailureDelayMs=100\r\n",
                                          [](CRequestDispatcher& dispatcher)
                                          { dispatcher.CredentialService = s_service; }));
        CCredentialLock& lock = configuration->CredentialLock;
        auto held = std::make_unique<CCredentialLock::Place>(lock, "the test");
        ASSERT_TRUE(held->Joined());
        const size_t before = CountOf(Log(), "InternalID(1.351)");
        AskingAtOnce asking(c.Sources.size());
        for (size_t i = 0; i < c.Sources.size(); ++i)
        {
            asking.Start(i, [this, source = c.Sources[i]]
                         { return Ask(2, "D", s_good.first, s_good.second, true, source); });
            // Each one joins, or is answered, before the next asks.
            EXPECT_TRUE(
                WaitFor([&] { return lock.Queued() - 1 + asking.Answered() == static_cast<int>(i) + 1; }));
        }
        held.reset();
        EXPECT_EQ(asking.Join(), c.Answers);
        EXPECT_EQ(CountOf(Log(), "InternalID(1.351)") - before,
                  static_cast<size_t>(std::count(c.Answers.begin(), c.Answers.end(), busy)));
    }
}
