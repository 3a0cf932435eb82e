#include "tests/engine/host/ConnectionTestSupport.h"

#include <gtest/gtest.h>

using namespace tess;
using namespace tess::test;

namespace
{

CConnectionSettings Load(const FakeIni& ini, int n = 1)
{
    CConnectionSettings s;
    LoadConnectionSettings(s, n, ini.Lookup(), [](std::u16string_view t) -> std::optional<std::u16string> {
        if (t == u"bad")
            return std::nullopt;
        return u"plain:" + std::u16string(t);
    });
    return s;
}

} // namespace

TEST(ConnectionSettings, DefaultsOfAnEmptySection)
{
    FakeIni ini;
    CConnectionSettings s = Load(ini, 7);
    EXPECT_EQ(s.ConnectionNumber, 7);
    EXPECT_EQ(s.Type, 0);
    EXPECT_EQ(s.Timeout, 10);
    EXPECT_EQ(s.Tries, 1);
    EXPECT_EQ(s.CompressionLevel, 4);
    EXPECT_EQ(s.TimeoutApplication1, u"300");
    EXPECT_EQ(s.ParallelApplication2, u"0");
    EXPECT_EQ(s.Password, u"");  // an empty stored value stays empty
    EXPECT_EQ(s.PermissionCount(), 0);
    EXPECT_EQ(s.TlsContext, nullptr);
}

TEST(ConnectionSettings, ValuesAsTheEngineHoldsThem)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> keys;
        std::function<void(const CConnectionSettings&)> check;
    };
    const std::vector<Case> cases = {
        {"Encrypted 5 is the payload cipher", {{u"Encrypted", u"5"}}, [](auto& s) { EXPECT_EQ(s.Encryption, 1); }},
        {"Encrypted 2 is TLS", {{u"Encrypted", u"2"}}, [](auto& s) { EXPECT_EQ(s.Encryption, 2); }},
        {"client-defined time-outs ignore the configured ones",
         {{u"TimeoutType", u"1"}, {u"Timeout", u"60"}, {u"Tries", u"5"}},
         [](auto& s) {
             EXPECT_TRUE(s.ClientDefinedTimeouts);
             EXPECT_EQ(s.Timeout, 10);
             EXPECT_EQ(s.Tries, 3);
         }},
        {"configured time-outs", {{u"Timeout", u"60"}, {u"Tries", u"5"}},
         [](auto& s) {
             EXPECT_EQ(s.Timeout, 60);
             EXPECT_EQ(s.Tries, 5);
         }},
        {"one permission without details", {{u"Permissions", u"0"}},
         [](auto& s) {
             ASSERT_EQ(s.PermissionCount(), 1);
             EXPECT_EQ(s.Permissions[0].Type, 0);
             EXPECT_EQ(s.Permissions[0].Detail, u"");
         }},
        {"no permissions whatever the details say", {{u"Permissions_Details", u"C:\\x\x08*"}},
         [](auto& s) { EXPECT_EQ(s.PermissionCount(), 0); }},
        {"permissions in order, untrimmed",
         {{u"Permissions", u"4\x08 12\x08x"}, {u"Permissions_Details", u"C:\\In\x08*"}},
         [](auto& s) {
             // "x" is no permission type: left out, never read as 0 "All".
             ASSERT_EQ(s.PermissionCount(), 2);
             EXPECT_EQ(s.Permissions[0].Type, 4);
             EXPECT_EQ(s.Permissions[0].Detail, u"C:\\In");
             EXPECT_EQ(s.Permissions[1].Type, 12);
             EXPECT_EQ(s.Permissions[1].Detail, u"*");
             EXPECT_EQ(s.PermissionProblems.size(), 1u);
         }},
        {"leading zeros are part of the number",
         {{u"Permissions", u"007\x08" u"00\x08" u"019\x08" u"\x08" u" 9x"},
          {u"Permissions_Details", u"a\x08" u"b\x08" u"c\x08" u"d\x08" u"e"}},
         [](auto& s) {
             // "019" is 19, no type: left out and described. The empty field ends the list (as
             // the editor shows it), described once; " 9x" after it is not read.
             ASSERT_EQ(s.PermissionCount(), 2);
             EXPECT_EQ(s.Permissions[0].Type, 7);
             EXPECT_EQ(s.Permissions[0].Detail, u"a");
             EXPECT_EQ(s.Permissions[1].Type, 0);
             EXPECT_EQ(s.Permissions[1].Detail, u"b");
             EXPECT_EQ(s.PermissionProblems.size(), 2u);
         }},
        {"passwords are held descrambled",
         {{u"Password", u"0012300456"}, {u"ServerCertificatePassword", u"00777"}},
         [](auto& s) {
             EXPECT_EQ(s.Password, u"plain:0012300456");
             EXPECT_EQ(s.ServerCertificatePassword, u"plain:00777");
         }},
        {"serial keys only for serial connections", {{u"Type", u"3"}, {u"BaudRate", u"9"}, {u"Port", u"4001"}},
         [](auto& s) {
             EXPECT_EQ(s.Type, 3);
             EXPECT_EQ(s.Port, 4001);
             EXPECT_EQ(s.BaudRate, 0);
         }},
        {"serial keys", {{u"Type", u"1"}, {u"BaudRate", u"9"}, {u"Parity", u"2"}, {u"DataBits", u"1"}, {u"StopBits", u"2"}},
         [](auto& s) {
             EXPECT_EQ(s.BaudRate, 9);
             EXPECT_EQ(s.Parity, 2);
             EXPECT_EQ(s.DataBits, 1);
             EXPECT_EQ(s.StopBits, 2);
         }},
        {"flags and texts",
         {{u"TCP_NoDelay", u"1"}, {u"Timewait", u"3"}, {u"Description", u"Dock 1"}, {u"MinimumTLSVersion", u"1.2"},
          {u"Application1", u"a\x08" "b"}, {u"RequireClientCertificate", u"1"}},
         [](auto& s) {
             EXPECT_TRUE(s.TcpNoDelay);
             EXPECT_EQ(s.TimeWait, 3);
             EXPECT_EQ(s.Description, u"Dock 1");
             EXPECT_EQ(s.MinimumTLSVersion, u"1.2");
             EXPECT_EQ(s.Application1, u"a\x08" "b");
             EXPECT_TRUE(s.RequireClientCertificate);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeIni ini;
        for (auto& [k, v] : c.keys)
            ini.Set(1, k, v);
        c.check(Load(ini));
    }
}

TEST(ConnectionSettings, PasswordThatIsNotScrambledRefusesTheConnection)
{
    for (const char16_t* key : {u"Password", u"ServerCertificatePassword"}) {
        FakeIni ini;
        ini.Set(1, key, u"bad");
        CConnectionSettings s;
        EXPECT_FALSE(LoadConnectionSettings(s, 1, ini.Lookup(), [](std::u16string_view) { return std::optional<std::u16string>(); }));
        EXPECT_EQ(s.Password, u"");
    }
}
