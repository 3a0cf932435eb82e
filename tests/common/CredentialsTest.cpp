#include "common/Credentials.h"

#include "SecretsTestSupport.h"
#include "common/TextHelpers.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tess;
using namespace tess::testing;
using namespace tess::test;

namespace
{

struct TestUser
{
    std::string Name;
    std::string Password;
};

// Retries because other test programs on this machine may hold the passwd lock.
bool RunWithRetry(const std::string& command)
{
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        if (RunCommand(command) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200 * (attempt + 1)));
    }
    return false;
}

const char* const kUserPrefixes[] = {"tslg", "tsll", "tsle", "tslz"};
const std::string kServicePrefix = "tessaline-test-";

// A run that crashed left its accounts and service file behind: remove those of dead processes.
void RemoveLeftovers()
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/etc/pam.d", ec))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind(kServicePrefix, 0) != 0)
            continue;
        const std::string pid = name.substr(kServicePrefix.size());
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            std::filesystem::exists("/proc/" + pid))
            continue;
        for (const char* prefix : kUserPrefixes)
        {
            if (getpwnam((prefix + pid).c_str()) != nullptr)
                RunCommand("userdel -r " + std::string(prefix) + pid + " 2>/dev/null");
        }
        std::filesystem::remove(entry.path(), ec);
    }
}

// Real local accounts and a PAM service file that is the shipped one under a test name.
class Credentials : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0 || RunCommand("command -v useradd chpasswd usermod chage userdel >/dev/null") != 0)
            return;
        RemoveLeftovers();
        const std::string tag = std::to_string(getpid());
        s_service = kServicePrefix + tag;
        std::error_code ec;
        std::filesystem::copy_file(std::filesystem::path(TESS_SOURCE_DIR) / "packaging/pam.d/tessaline",
                                   "/etc/pam.d/" + s_service,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec)
            return;
        s_good = {kUserPrefixes[0] + tag, RandomAlnum(20)};
        s_locked = {kUserPrefixes[1] + tag, RandomAlnum(20)};
        s_expired = {kUserPrefixes[2] + tag, RandomAlnum(20)};
        for (const TestUser* u : {&s_good, &s_locked, &s_expired})
        {
            if (getpwnam(u->Name.c_str()) != nullptr)
                return; // not ours; leave it alone
            if (!RunWithRetry("useradd -m -s /usr/sbin/nologin " + u->Name + " 2>/dev/null"))
                return;
            s_created.push_back(u->Name);
            if (!RunWithRetry("echo '" + u->Name + ":" + u->Password + "' | chpasswd"))
                return;
        }
        if (!RunWithRetry("usermod -L " + s_locked.Name) || !RunWithRetry("chage -E 0 " + s_expired.Name))
            return;
        // A second name for user id 0, its password locked.
        s_rootAlias = kUserPrefixes[3] + tag;
        if (getpwnam(s_rootAlias.c_str()) != nullptr ||
            !RunWithRetry("useradd -o -u 0 -g 0 -M -s /usr/sbin/nologin " + s_rootAlias + " 2>/dev/null"))
            return;
        s_created.push_back(s_rootAlias);
        s_ready = true;
    }

    static void TearDownTestSuite()
    {
        for (const std::string& name : s_created)
            RunWithRetry((name == s_rootAlias ? "userdel " : "userdel -r ") + name + " 2>/dev/null");
        s_created.clear();
        if (!s_service.empty())
        {
            std::error_code ec;
            std::filesystem::remove("/etc/pam.d/" + s_service, ec);
        }
    }

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to create local users and a PAM service";
        ASSERT_TRUE(s_ready) << "could not create the test users or the PAM service file";
    }

    static bool Check(const TestUser& user, const std::string& password, std::u16string* reason = nullptr)
    {
        std::u16string text;
        bool ok = CheckWindowsCredentials(u"", FromUtf8(user.Name), FromUtf8(password), text, s_service);
        if (reason)
            *reason = text;
        return ok;
    }

    static inline std::string s_service;
    static inline TestUser s_good, s_locked, s_expired;
    static inline std::string s_rootAlias;
    static inline std::vector<std::string> s_created;
    static inline bool s_ready = false;
};

} // namespace

TEST_F(Credentials, AcceptsTheRightPasswordOnly)
{
    std::u16string reason;
    EXPECT_TRUE(Check(s_good, s_good.Password, &reason));
    EXPECT_TRUE(reason.empty());

    EXPECT_FALSE(Check(s_good, s_good.Password + "x", &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find(FromUtf8(s_good.Password)), std::u16string::npos);
}

TEST_F(Credentials, RefusesLockedExpiredAndUnknownAccounts)
{
    std::u16string reason;
    EXPECT_FALSE(Check(s_locked, s_locked.Password, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(Check(s_expired, s_expired.Password, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(Check({"tslnobody" + std::to_string(getpid()), ""}, "whatever", &reason));
    EXPECT_FALSE(reason.empty());
}

TEST_F(Credentials, RefusesEmptyPasswordsAndEmbeddedNuls)
{
    std::u16string reason;
    EXPECT_FALSE(Check(s_good, "", &reason));
    EXPECT_EQ(reason, u"Invalid credentials!");
    EXPECT_FALSE(Check(s_good, s_good.Password + std::string(1, '\0') + "tail", &reason));
    EXPECT_EQ(reason, u"Invalid credentials!");
    EXPECT_FALSE(CheckWindowsCredentials(u"", u"", FromUtf8(s_good.Password), reason, s_service));
}

TEST_F(Credentials, ConcurrentChecksAgree)
{
    constexpr int kChecks = 20;
    std::vector<int> results(kChecks, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kChecks; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                switch (i % 4)
                {
                case 0:
                case 1:
                    results[i] = Check(s_good, s_good.Password);
                    break;
                case 2:
                    results[i] = Check(s_good, "wrong" + s_good.Password);
                    break;
                default:
                    results[i] = Check(s_locked, s_locked.Password);
                    break;
                }
            });
    }
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kChecks; ++i)
        EXPECT_EQ(results[i], i % 4 < 2 ? 1 : 0) << "check " << i;
}

TEST(LoginUidRange, ReadsUidMinAndMaxOfLoginDefs)
{
    struct Case
    {
        const char* What;
        std::string Text;
        uid_t Min, Max;
    } cases[] = {
        {"nothing said", "", 1000, 60000},
        {"Debian's", "# comment\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\nSYS_UID_MAX\t\t  999\n", 1000,
         60000},
        {"a range of its own", "UID_MIN 500\r\nUID_MAX 2000\r\n", 500, 2000},
        {"only the minimum", "  UID_MIN   5000  \n", 5000, 60000},
        {"commented out", "#UID_MIN 10\n# UID_MAX 20\n", 1000, 60000},
        {"other keys alike", "SYS_UID_MIN 10\nUID_MINIMUM 20\nXUID_MAX 30\n", 1000, 60000},
        {"not a number", "UID_MIN ten\nUID_MAX 0x100\n", 1000, 60000},
        {"root among them", "UID_MIN 0\n", 1000, 60000},
        {"no account between", "UID_MIN 3000\nUID_MAX 2000\n", 1000, 60000},
        {"out of range", "UID_MIN 99999999999999999999\n", 1000, 60000},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        const LoginUidRange range = ReadLoginUidRange(c.Text);
        EXPECT_EQ(range.Min, c.Min);
        EXPECT_EQ(range.Max, c.Max);
    }
}

// A PAM stack that says yes to anyone: root (by any name), system accounts below and above the
// people's range and the process's own account are still refused, without asking it.
TEST_F(Credentials, NeverAsksPamAboutRootSystemOrOwnAccounts)
{
    const std::string service = kServicePrefix + "permit-" + std::to_string(getpid());
    {
        std::ofstream file("/etc/pam.d/" + service);
        file << "auth required pam_permit.so\naccount required pam_permit.so\n";
        ASSERT_TRUE(file.good());
    }
    struct Remove
    {
        std::string Path;
        ~Remove() { std::filesystem::remove(Path); }
    } removeService{"/etc/pam.d/" + service};
    const passwd* own = getpwuid(geteuid());
    ASSERT_NE(own, nullptr);
    struct Case
    {
        std::string User;
        bool Checked;
    };
    std::vector<Case> cases = {
        {"root", false}, {s_rootAlias, false}, {own->pw_name, false}, {s_good.Name, true}};
    for (const char* system : {"daemon", "bin", "nobody"})
        if (getpwnam(system) != nullptr)
            cases.push_back({system, false});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.User);
        std::u16string reason;
        EXPECT_EQ(CheckWindowsCredentials(u"", FromUtf8(c.User), u"anything", reason, service), c.Checked);
        EXPECT_EQ(IsNeverCheckedAccount(FromUtf8(c.User)), !c.Checked);
    }
    // A name no account has is left to PAM.
    EXPECT_FALSE(IsNeverCheckedAccount(FromUtf8("tslnobody" + std::to_string(getpid()))));
}
