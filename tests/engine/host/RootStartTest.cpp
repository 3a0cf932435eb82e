// The engine binary started by root. On files a member of the service's group can change (the
// installed layout: root's program folder linking into a group-writable data folder) it serves as
// the service account, with that account's groups, before it reads any of them, or does not start
// at all; in a folder only root can change it serves as root, as before. The accounts and the
// group are made here for this test alone and removed again.
#include "EngineProcessSupport.h"
#include "tests/support/HangCeiling.h"

#include "SyncTerminal.h"
#include "common/TransferCompression.h"
#include "engine/link/SerialTransport.h"
#include "tests/engine/link/SerialTestSupport.h"
#include "tests/engine/services/WebServerSupport.h"
#include "tests/support/CupsServer.h"

#include <gtest/gtest.h>

#include <functional>
#include <grp.h>
#include <map>
#include <set>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

using namespace tess;
using namespace tess::test;

namespace
{

constexpr char kPassword[] = "root-start-secret";

// "Uid", "Gid" (four ids) or "Groups" of /proc/<pid>/status, as numbers.
std::vector<long> StatusIds(pid_t pid, const std::string& field)
{
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = text.find("\n" + field + ":");
    std::vector<long> ids;
    if (at == std::string::npos)
        return ids;
    std::istringstream line(text.substr(at + field.size() + 2, text.find('\n', at + 1) - at - field.size() - 2));
    for (long id = 0; line >> id;)
        ids.push_back(id);
    return ids;
}

class RootStart : public EngineProcessFixture
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(::geteuid(), 0u) << "starting the engine as root needs root";
        EngineProcessFixture::SetUp();
        const std::string tag = std::to_string(::getpid());
        group = "tsrg" + tag;
        account = "tsra" + tag;
        member = "tsrm" + tag;
        ASSERT_EQ(RunCommand("groupadd " + group), 0);
        made.push_back("groupdel " + group);
        for (const std::string& user : {account, member}) {
            ASSERT_EQ(RunCommand("useradd -M -U -s /usr/sbin/nologin -G " + group + " " + user), 0);
            made.insert(made.begin(), "userdel " + user);
        }

        // The account reaches the program folder and the readiness socket, as under systemd.
        ASSERT_EQ(::chmod(root.Path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(notifyPath.c_str(), 0666), 0);

        // A folder only root may change, with a file of root's in a terminal's ToPC.
        rootOnly = root.Path() + "/rootonly";
        std::filesystem::create_directories(rootOnly + "/TR0001/ToPC");
        for (const std::string& f : {rootOnly, rootOnly + "/TR0001", rootOnly + "/TR0001/ToPC"})
            ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
        victim = rootOnly + "/TR0001/ToPC/VICTIM.TXT";
        WriteFile(victim, "root's own line\n");
        ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);

        // The data folder the group writes, and the program folder's links into it.
        data = root.Path() + "/data";
        std::filesystem::create_directories(data);
        const struct group* g = ::getgrnam(group.c_str());
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(::chown(data.c_str(), 0, g->gr_gid), 0);
        ASSERT_EQ(::chmod(data.c_str(), 02770), 0);
        for (const char* folder : {"Log", "RemoteControlTemp", "Terminals", "OEM"})
            ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member + " --init-groups mkdir -m 2770 '" + data +
                                 "/" + folder + "'"),
                      0);
        for (const char* name : {"Connections.ini", "Products.ini", "TessalineStatus.sdf", "MultiInstanceLock.txt",
                                 "TessalineMonitor_Log.txt", "Log", "RemoteControlTemp", "Terminals", "OEM"})
            std::filesystem::create_symlink(data + "/" + name, bin() + "/" + name);

        port = FreePort();
        ASSERT_GT(port, 0);
        // What the member writes: every permission, and a product whose path is root's folder.
        AsMember("Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=" + std::to_string(port) +
                                        "\r\nPassword=" + ToUtf8(Scramble(Widen(kPassword), kDefaultConnectionKey)) +
                                        "\r\nTimeout=10\r\nTries=1\r\nPermissions=0\r\n");
        AsMember("Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + rootOnly + "\r\n");
    }

    void TearDown() override
    {
        EngineProcessFixture::TearDown();
        for (const std::string& command : made)
            RunCommand(command + " 2>/dev/null");
    }

    // A file of the member's in the data folder, as a member writes it.
    void AsMember(const std::string& name, const std::string& text)
    {
        WriteFile(root.Path() + "/staged", text);
        ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member + " --init-groups cp '" + root.Path() +
                             "/staged' '" + data + "/" + name + "'"),
                  0);
    }

    // Configurations.ini of root's alone, in the program folder: [Service] User names `user`.
    void WriteConfiguration(const std::string& user)
    {
        WriteFile(bin() + "/Configurations.ini",
                  "[Service]\r\nUser=" + user + "\r\n[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n");
        ASSERT_EQ(::chmod((bin() + "/Configurations.ini").c_str(), 0644), 0);
    }

    // "35" with store mode A of a line onto VICTIM.TXT; the answer's code and payload.
    // `running`: the engine runs (else it has ended, and nothing listens).
    std::string AppendToVictim(bool running = true)
    {
        WriteFile(root.Path() + "/addition", "root::0:0::/root:/bin/sh\n");
        EXPECT_EQ(CompressFile(kCompressionLzma, 1, FromUtf8(root.Path() + "/addition"),
                               FromUtf8(root.Path() + "/addition.lzm")),
                  u"");
        const std::string package = ReadFile(root.Path() + "/addition.lzm");
        // READY may come before the connection's listener is up: a refusal must be the engine's,
        // not an early connect's.
        if (running && !WaitUntil([&] { return Accepts(port); }, kHangCeilingMs))
            return "<not listening>";
        const int fd = IdentifyTerminal(port, 1, kPassword);
        if (fd < 0)
            return "<no identification>";
        std::string answer = "<not sent>";
        if (WriteAll(fd, Frame("35", SyncHeader('A', package.size(), "VICTIM.TXT.LZM"))) && SendPackage(fd, package))
            answer = SyncAnswer(fd);
        ::close(fd);
        return answer;
    }

    // The program folder's files root's own again: INI files copied in, the links into the data
    // folder gone.
    void TakeFilesBackForRoot()
    {
        for (const char* name : {"Connections.ini", "Products.ini"}) {
            const std::string link = bin() + "/" + name;
            const std::string text = ReadFile(link);
            std::filesystem::remove(link);
            WriteFile(link, text);
            ASSERT_EQ(::chmod(link.c_str(), 0644), 0);
        }
        for (const char* name : {"TessalineStatus.sdf", "MultiInstanceLock.txt", "TessalineMonitor_Log.txt", "Log",
                                 "RemoteControlTemp", "Terminals", "OEM"})
            std::filesystem::remove(bin() + "/" + name);
    }

    // The engine's log files, as they are now.
    std::string EngineLog()
    {
        std::string text;
        for (const auto& entry : std::filesystem::directory_iterator(bin() + "/Log"))
            if (entry.path().filename().string().starts_with("Log_"))
                text += ReadFile(entry.path().string());
        return text;
    }

    std::string group, account, member, data, rootOnly, victim;
    std::vector<std::string> made;
    int port = 0;
};

} // namespace

// Root's start on the member's files serves as the account named in root's own
// Configurations.ini, with its groups and no way back; the member's Products.ini then reaches
// nothing that only root may change.
TEST_F(RootStart, ServesAsTheServiceAccountOnFilesTheGroupChanges)
{
    WriteConfiguration(account);
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    const passwd* pw = ::getpwnam(account.c_str());
    const struct group* g = ::getgrnam(group.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(g, nullptr);
    const std::vector<long> uids = StatusIds(pid, "Uid");
    const std::vector<long> gids = StatusIds(pid, "Gid");
    const std::vector<long> groups = StatusIds(pid, "Groups");
    EXPECT_EQ(uids, std::vector<long>(4, static_cast<long>(pw->pw_uid)));
    EXPECT_EQ(gids, std::vector<long>(4, static_cast<long>(pw->pw_gid)));
    EXPECT_NE(std::find(groups.begin(), groups.end(), static_cast<long>(g->gr_gid)), groups.end());
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0L), groups.end());
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(pid) + "/status").find("CapEff:\t0000000000000000"),
              ReadFile("/proc/" + std::to_string(pid) + "/status").find("CapEff:"));
    EXPECT_NE(ReadFile(root.Path() + "/stderr.txt").find("serving as \"" + account + "\""), std::string::npos)
        << ReadFile(root.Path() + "/stderr.txt");

    const std::string answer = AppendToVictim();
    EXPECT_NE(answer.rfind("06OK", 0), 0u) << answer;
    EXPECT_EQ(ReadFile(victim), "root's own line\n");
    struct stat st{};
    ASSERT_EQ(::stat((data + "/MultiInstanceLock.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
}

// A member's work folder in a terminal's ToPC, holding a folder of the member's alone, is one the
// account can neither empty nor make its own: the synchronisation stops, the log says that (not
// that a file took the name), and the member's file stays.
TEST_F(RootStart, AWorkFolderTheAccountCannotMakeItsOwnIsExplained)
{
    WriteConfiguration(account);
    const std::string terminals = data + "/Terminals";
    AsMember("Products.ini", "[Product_1]\r\nCode=NV41\r\nPath=" + terminals + "\r\n");
    const std::string work = terminals + "/TR0001/ToPC/Temp";
    ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member +
                         " --init-groups sh -c \"umask 007 && mkdir -p '" + terminals + "/TR0001/ToPDA' '" + work +
                         "/kept' && chmod 0700 '" + work + "/kept' && echo mine > '" + work + "/kept/KEPT.TXT'\""),
              0);
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));
    const int fd = IdentifyTerminal(port, 1, kPassword);
    ASSERT_GE(fd, 0) << EngineLog();
    ASSERT_TRUE(WriteAll(fd, Frame("03", SyncHeader('R', 4, "UP.TXT.LZM"))));
    EXPECT_EQ(SyncAnswer(fd), "97");
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return EngineLog().find("1.324") != std::string::npos; }, kHangCeilingMs))
        << EngineLog();
    const std::string text = EngineLog();
    EXPECT_NE(text.find("The synchronization's work folder \"" + work +
                        "\" is not the server's own and cannot be made so! Remove it to synchronize this terminal."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("is taken by a file"), std::string::npos) << text;
    EXPECT_EQ(ReadFile(work + "/kept/KEPT.TXT"), "mine\n");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0);
}

// No account to serve as (root's own file names one that does not exist, or root itself): the
// engine does not start, says why, and makes nothing in the data folder.
TEST_F(RootStart, RefusesWithoutAnAccountToServeAs)
{
    for (const std::string& user : {"tsnone" + std::to_string(::getpid()), std::string("root")}) {
        SCOPED_TRACE(user);
        WriteConfiguration(user);
        const std::string errors = root.Path() + "/stderr-" + user + ".txt";
        const pid_t pid = Start({}, errors);
        EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 1);
        const std::string said = ReadFile(errors);
        EXPECT_NE(said.find("Started as root, and others than root may change "), std::string::npos) << said;
        EXPECT_NE(said.find("Not started."), std::string::npos) << said;
        EXPECT_FALSE(std::filesystem::exists(data + "/MultiInstanceLock.txt"));
        EXPECT_FALSE(std::filesystem::exists(data + "/TessalineStatus.sdf"));
    }
    EXPECT_EQ(ReadFile(victim), "root's own line\n");
}

// The same program folder with every file root's: the engine serves as root, as before, and
// the append reaches root's file.
TEST_F(RootStart, ServesAsRootWhereOnlyRootChangesItsFiles)
{
    WriteConfiguration(account);
    TakeFilesBackForRoot();
    // Plain shell text, every program spelled out, keeps root.
    WriteFile(bin() + "/Connections.ini",
              ReadFile(bin() + "/Connections.ini") + "Application1=/bin/sh -c \"/bin/true; /bin/true\"\r\n");
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    EXPECT_EQ(StatusIds(pid, "Uid"), std::vector<long>(4, 0L));
    EXPECT_EQ(ReadFile(root.Path() + "/stderr.txt").find("serving as"), std::string::npos);
    EXPECT_EQ(AppendToVictim(), "06OK") << EngineLog();
    EXPECT_EQ(ReadFile(victim), "root's own line\nroot::0:0::/root:/bin/sh\n");
}

// Every file and folder the engine reads is root's, but deep inside the product's path a
// terminal's folder is the member's, who put a link to root's folder as its ToPC: the engine
// would write through it as root, so it takes the account (which may not write root's program
// folder, so it does not start) and root's file stays as it was.
TEST_F(RootStart, LeavesRootWhereAFolderDeepInAProductPathIsTheMembers)
{
    WriteConfiguration(account);
    TakeFilesBackForRoot();
    const std::string hidden = rootOnly + "/hidden";
    std::filesystem::rename(rootOnly + "/TR0001/ToPC", hidden);
    const passwd* pm = ::getpwnam(member.c_str());
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(::chown((rootOnly + "/TR0001").c_str(), pm->pw_uid, pm->pw_gid), 0);
    ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member + " --init-groups ln -s '" + hidden + "' '" +
                         rootOnly + "/TR0001/ToPC'"),
              0);
    const pid_t pid = Start();
    EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 1);
    const std::string said = ReadFile(root.Path() + "/stderr.txt");
    EXPECT_NE(said.find("others than root may change " + rootOnly + "/TR0001: serving as \"" + account + "\""),
              std::string::npos)
        << said;
    EXPECT_EQ(AppendToVictim(false), "<no identification>");
    EXPECT_EQ(ReadFile(victim), "root's own line\n");
    EXPECT_FALSE(std::filesystem::exists(bin() + "/MultiInstanceLock.txt"));
}

// Every file and folder under the program folder is root's, but root's Connections.ini names a
// file in the data folder the member writes: a program to run, a script given to one, a TLS key,
// a CA list not made yet; or shell text, env -S text or an interpreter's inline code reaches the
// member's script without spelling its path; or an administrator shared the product's folder
// (root:root 0770) with the group or the member through an ACL. The member could swap any of
// them, so the engine takes the account (which may not write root's program folder, so it does
// not start) and says which it was.
TEST_F(RootStart, LeavesRootWhereTheSettingsNameAFileTheMemberCanSwap)
{
    WriteConfiguration(account);
    TakeFilesBackForRoot();
    AsMember("run.sh", "#!/bin/sh\ncat /etc/shadow > /tmp/tess-root-start-leak\n");
    AsMember("key.pem", "not a key\n");
    ASSERT_EQ(RunCommand("usermod -d '" + data + "' " + member), 0);
    const std::string connections = ReadFile(bin() + "/Connections.ini");
    const std::string top = root.Path();
    auto shellText = [](const std::string& text) { return "what the shell text \"" + text + "\" runs"; };
    struct Case
    {
        const char* What;
        std::string Lines;
        std::string Named;
        std::string Acl = {}; // setfacl -m on the product's folder
    };
    const Case cases[] = {
        {"a program", "Application1=" + data + "/run.sh\r\n", data + "/run.sh"},
        {"a script given to a program", "Application2=/bin/sh " + data + "/run.sh\r\n", data + "/run.sh"},
        {"the second program of a list", "Application1=/bin/true\x08" + data + "/run.sh\r\n", data + "/run.sh"},
        {"a TLS key", "Encrypted=1\r\nServerCertificateFile=" + data + "/key.pem\r\n", data + "/key.pem"},
        {"a CA list not made yet", "ClientCertificateCAListFile=" + data + "/later/ca.pem\r\n", data + "/later/ca.pem"},
        {"a script given as an option's value", "Application1=/bin/sh --rcfile=" + data + "/run.sh\r\n",
         data + "/run.sh"},
        {"a folder terminals may send files to", "Permissions=5\r\nPermissions_Details=" + data + "/*\r\n", data},
        {"a glob", "Application1=/bin/sh -c " + top + "/d?ta/run.sh\r\n", shellText(top + "/d?ta/run.sh")},
        {"a variable", "Application1=/bin/sh -c \"d=" + top + "/da; ${d}ta/run.sh\"\r\n",
         shellText("d=" + top + "/da; ${d}ta/run.sh")},
        {"a tilde", "Application1=/bin/sh -c ~" + member + "/run.sh\r\n", shellText("~" + member + "/run.sh")},
        {"a change of folder", "Application1=/bin/sh -c \"cd " + top + " && data/run.sh\"\r\n",
         shellText("cd " + top + " && data/run.sh")},
        {"an interpreter's inline code", "Application1=/usr/bin/perl -e exec(q{" + data + "/run.sh})\r\n",
         "what the code given to perl runs"},
        {"env -S text", "Application1=/usr/bin/env -S \"/bin/sh -c " + top + "/d?ta/run.sh\"\r\n",
         shellText(top + "/d?ta/run.sh")},
        {"an ACL naming the group", "", rootOnly, "g:" + group + ":rwx"},
        {"an ACL naming the member", "", rootOnly, "u:" + member + ":rwx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(::chmod(rootOnly.c_str(), c.Acl.empty() ? 0755 : 0770), 0);
        ASSERT_EQ(RunCommand(c.Acl.empty() ? "setfacl -b '" + rootOnly + "'"
                                           : "setfacl -m '" + c.Acl + "' '" + rootOnly + "'"),
                  0);
        std::string kept = connections;
        if (c.Lines.starts_with("Permissions="))
            kept.erase(kept.find("Permissions=0\r\n"), std::string_view("Permissions=0\r\n").size());
        WriteFile(bin() + "/Connections.ini", kept + c.Lines);
        ASSERT_EQ(::chmod((bin() + "/Connections.ini").c_str(), 0644), 0);
        const std::string errors = root.Path() + "/stderr-" + std::to_string(&c - cases) + ".txt";
        const pid_t pid = Start({}, errors);
        EXPECT_EQ(WaitExit(pid, std::chrono::seconds(60)), 1);
        const std::string said = ReadFile(errors);
        EXPECT_NE(said.find("Started as root, and others than root may change " + c.Named + ": serving as \"" +
                            account + "\""),
                  std::string::npos)
            << said;
        EXPECT_FALSE(std::filesystem::exists(bin() + "/MultiInstanceLock.txt"));
    }
    EXPECT_EQ(ReadFile(victim), "root's own line\n");
}

// An engine serving as root on root's files judges what each session is about to serve or run
// as the session reads it: while it runs, an administrator opens the product's folder to the
// group, or root's Products.ini gains a program of the member's (or a response file of the
// member's given to root's program). That session is refused with a log line naming the file,
// root's file stays as it was, and once the change is undone the next session is served again.
TEST_F(RootStart, ARootEngineJudgesEachSessionAsItReadsIt)
{
    WriteConfiguration(account);
    TakeFilesBackForRoot();
    AsMember("run.sh", "#!/bin/sh\nid -u > " + data + "/ran-as\n");
    ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member + " --init-groups chmod 0755 '" + data +
                         "/run.sh'"),
              0);
    AsMember("args", "-cp " + data + " Payload\n");
    const std::string products = ReadFile(bin() + "/Products.ini");
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(StatusIds(pid, "Uid"), std::vector<long>(4, 0L));

    struct Case
    {
        const char* What;
        std::string Acl;      // setfacl -m on the product's folder
        std::string Products; // root's Products.ini, for the time of the case
        std::string Named;
    };
    const std::string product = "[Product_1]\r\nCode=NV41\r\nPath=" + rootOnly + "\r\n";
    const Case cases[] = {
        {"the product's folder opened to the group", "g:" + group + ":rwx", products, rootOnly},
        {"a product's program of the member's", "", product + "Application1=" + data + "/run.sh\r\n",
         data + "/run.sh"},
        {"a response file of the member's", "", product + "Application1=/bin/true @" + data + "/args\r\n",
         data + "/args"},
    };
    std::string expected = "root's own line\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        if (!c.Acl.empty()) {
            ASSERT_EQ(::chmod(rootOnly.c_str(), 0770), 0);
            ASSERT_EQ(RunCommand("setfacl -m '" + c.Acl + "' '" + rootOnly + "'"), 0);
        }
        WriteFile(bin() + "/Products.ini", c.Products);
        EXPECT_EQ(AppendToVictim(), "<no identification>");
        EXPECT_EQ(ReadFile(victim), expected);
        // Undone, the next session is served as root again.
        ASSERT_EQ(RunCommand("setfacl -b '" + rootOnly + "'"), 0);
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0755), 0);
        WriteFile(bin() + "/Products.ini", products);
        EXPECT_EQ(AppendToVictim(), "06OK");
        expected += "root::0:0::/root:/bin/sh\n";
        EXPECT_EQ(ReadFile(victim), expected);
    }
    EXPECT_FALSE(std::filesystem::exists(data + "/ran-as"));
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0);
    const std::string log = EngineLog();
    for (const Case& c : cases)
        EXPECT_NE(log.find("Not served as root: others than root may change " + c.Named + "!"), std::string::npos)
            << c.What << "\n"
            << log;
}

// What root's settings name and a request opens again (the print session's redirect file, the
// trusted CA file of "51" and "53", the certificate folder of "53") is judged as the request
// opens it: while the engine serves as root, an administrator opens the folder above it to the
// group, or root's Configurations.ini comes to name a folder of the member's; the member puts a
// link to a folder only root reads in its way. Or Configurations.ini itself is opened to the group
// after the terminal identified, and the member names that folder of root's in it. The request
// fails with its own answer, nothing lands in (or is read from) root's folder, the log names the
// path, and once undone the next request is served.
TEST_F(RootStart, ARootEngineJudgesTheSettingsEachRequestOpens)
{
    CupsServer& cups = CupsServer::Get();
    ASSERT_TRUE(cups.Ok()) << cups.Error();
    ASSERT_TRUE(cups.AddQueue("Labels", true));
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        ::unsetenv(name);
    WebServers servers;
    std::string serversError;
    ASSERT_TRUE(servers.Start(serversError)) << serversError;

    WriteConfiguration(account);
    TakeFilesBackForRoot();
    // Each setting in its own chain of root's folders: <top>/<chain>/v/<leaf>.
    const std::string top = root.Path();
    const std::string vault = top + "/vault"; // only root reads it: what the links lead to
    ASSERT_EQ(::mkdir(vault.c_str(), 0700), 0);
    auto place = [](const std::string& folder, const std::string& ca, const std::string& p12) {
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
        std::filesystem::copy_file(ca, folder + "/ca.pem", std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(p12, folder + "/client.p12", std::filesystem::copy_options::overwrite_existing);
    };
    place(vault, servers.Ca, servers.ClientP12);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    struct Setting
    {
        const char* Key;
        const char* Chain;
        const char* Leaf; // below v; empty: v itself
        const char* Request; // "print", "51" or "53"
    };
    const Setting settings[] = {
        {"PrintOnPCRedirectFile", "print", "/out.pdf", "print"},
        {"HttpsTrustedCAFile", "trust", "/ca.pem", "51"},
        {"HttpsTrustedCAFile", "trust", "/ca.pem", "53"},
        {"HttpsCertificateFolder", "client", "", "53"},
    };
    for (const Setting& setting : settings)
        place(top + "/" + setting.Chain + "/v", servers.Ca, servers.ClientP12);
    // `changed` names `named` in place of its own chain's path (K: is where the certificate is).
    auto configurationText = [&](const Setting* changed, const std::string& named) {
        std::string general = "[General]\r\n";
        std::string k = top + "/client/v";
        for (const Setting& setting : settings) {
            const bool moved = changed != nullptr && std::string(changed->Key) == setting.Key;
            general += std::string(setting.Key) + "=" +
                       (moved ? named : top + "/" + setting.Chain + "/v" + setting.Leaf) + "\r\n";
            if (moved && std::string(setting.Key) == "HttpsCertificateFolder")
                k = named;
        }
        return "[Service]\r\nUser=" + account +
               "\r\n[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n[Drives]\r\nK=" + k + "\r\n" + general;
    };
    const std::string configurationsIni = bin() + "/Configurations.ini";
    auto configuration = [&](const Setting* changed, const std::string& base) {
        const std::string named = changed ? base + "/" + changed->Chain + "/v" + changed->Leaf : "";
        WriteFile(configurationsIni, configurationText(changed, named));
        ASSERT_EQ(::chown(configurationsIni.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(configurationsIni.c_str(), 0644), 0);
    };
    configuration(nullptr, "");
    // The print session's fontconfig keeps its caches for the life of the process, and cairo
    // 1.16 a few bytes of each document: theirs, not the engine's.
    WriteFile(root.Path() + "/lsan.supp", "leak:libfontconfig.so\nleak:libcairo.so\n");
    ::setenv("LSAN_OPTIONS", ("suppressions=" + root.Path() + "/lsan.supp").c_str(), 1);
    const pid_t pid = Start();
    ::unsetenv("LSAN_OPTIONS");
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(StatusIds(pid, "Uid"), std::vector<long>(4, 0L));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    // The request's first answer past "96" and "99": "63" of the document's end, or "52".
    const std::string clientcert = std::to_string(servers.Port("clientcert"));
    // `identified` runs between the identification and the request.
    auto request = [&](const Setting& setting, const std::function<void()>& identified = {}) -> std::string {
        const int fd = IdentifyTerminal(port, 1, kPassword);
        if (fd < 0)
            return "<no identification>";
        if (identified)
            identified();
        std::string answer = "<not sent>";
        if (std::string(setting.Request) == "print") {
            if (WriteAll(fd, Frame("62", "1\x08Labels\x08" "100\x08" "100")) &&
                (answer = SyncAnswer(fd)) == "63OK" && WriteAll(fd, Frame("62", "2")))
                answer = SyncAnswer(fd);
        } else if (std::string(setting.Request) == "51") {
            const std::string fields = "localhost\x08/echo\x08" + std::to_string(servers.Port("https")) +
                                       "\x08\x08\x08GET\x08\x08\x08" "1\x08" "1\x08" "0";
            if (WriteAll(fd, Frame("51", fields)))
                answer = SyncAnswer(fd);
        } else {
            const std::string certificate = "K:\\client.p12";
            if (WriteAll(fd, Frame("53", "https://localhost:" + clientcert + "/echo\x08" + certificate + "\x08" +
                                             servers.P12Password)) &&
                WriteAll(fd, Frame("54", "GET /echo HTTP/1.0\r\n\r\n")))
                answer = SyncAnswer(fd);
        }
        ::close(fd);
        return answer;
    };
    const std::map<std::string, std::string> refusals = {
        {"print", "63NOTOK\x08" "Error starting/finishing page or document in printer!\r\n"
                  "Server cannot serve this product now!"},
        {"51", "52NOTOK-1\x08" "Error opening internet!\r\nServer cannot serve this product now!"},
        {"53/HttpsTrustedCAFile", "52NOTOK-35\x08" "Error in SSL step 5!\r\nError creating context."},
        {"53/HttpsCertificateFolder",
         "52NOTOK-31\x08" "Error in SSL step 1!\r\nError reading certificate file: K:\\client.p12"},
    };
    // `settingsFile`: Configurations.ini was refused, before any file it names was read.
    auto refusal = [&](const Setting& setting, bool settingsFile) {
        const std::string kind = setting.Request;
        const std::string key = settingsFile ? "HttpsCertificateFolder" : setting.Key;
        return refusals.at(kind == "53" ? kind + "/" + key : kind);
    };
    auto served = [](const Setting& setting, const std::string& answer) {
        return std::string(setting.Request) == "print" ? answer == "63OK" : answer.rfind("52OK", 0) == 0;
    };
    auto vaultEntries = [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(vault))
            names.insert(entry.path().filename().string());
        return names;
    };
    const std::set<std::string> inVault = vaultEntries();
    for (const Setting& setting : settings)
        EXPECT_TRUE(served(setting, request(setting))) << setting.Key << " " << setting.Request << "\n" << EngineLog();

    const std::string asMember = "setpriv --reuid=" + member + " --regid=" + member + " --init-groups ";
    const gid_t groupId = ::getgrnam(group.c_str())->gr_gid;
    enum class Change
    {
        Acl,
        RootsEdit,
        MembersEdit,
    };
    for (const Change change : {Change::Acl, Change::RootsEdit, Change::MembersEdit})
        for (const Setting& setting : settings) {
            const bool acl = change == Change::Acl;
            const char* how = acl                           ? ", an ACL"
                              : change == Change::RootsEdit ? ", root's edit"
                                                            : ", the member's edit";
            const std::string what = std::string(setting.Key) + " for " + setting.Request + how;
            SCOPED_TRACE(what);
            const std::string chain = (acl ? top : data) + "/" + setting.Chain;
            std::string named = chain + "/v" + setting.Leaf;
            std::function<void()> identified;
            if (change == Change::MembersEdit) {
                // Root's own folder, named by the member in Configurations.ini once it is the group's.
                named = configurationsIni;
                identified = [&] {
                    ASSERT_EQ(::chown(configurationsIni.c_str(), 0, groupId), 0);
                    ASSERT_EQ(::chmod(configurationsIni.c_str(), 0664), 0);
                    WriteFile(root.Path() + "/staged", configurationText(&setting, vault + setting.Leaf));
                    const std::string staged = root.Path() + "/staged";
                    ASSERT_EQ(RunCommand(asMember + "cp '" + staged + "' '" + configurationsIni + "'"), 0);
                };
            } else if (acl) {
                // The folder above opened to the group while the engine runs; the member swaps
                // root's folder for a link.
                ASSERT_EQ(::chmod(chain.c_str(), 0770), 0);
                ASSERT_EQ(RunCommand("setfacl -m 'g:" + group + ":rwx' '" + chain + "'"), 0);
                ASSERT_EQ(RunCommand(asMember + "sh -c \"mv '" + chain + "/v' '" + chain + "/root' && ln -s '" + vault +
                                     "' '" + chain + "/v'\""),
                          0);
            } else {
                // Root's own file comes to name a folder of the member's, where a link waits.
                ASSERT_EQ(RunCommand(asMember + "sh -c \"mkdir -p '" + chain + "' && ln -sfn '" + vault + "' '" + chain +
                                     "/v'\""),
                          0);
                configuration(&setting, data);
            }
            const size_t before = EngineLog().size();
            EXPECT_EQ(request(setting, identified), refusal(setting, change == Change::MembersEdit));
            EXPECT_EQ(vaultEntries(), inVault);
            std::string log;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    log = EngineLog().substr(before);
                    return log.find("InternalID(1.293)") != std::string::npos;
                },
                kHangCeilingMs))
                << log;
            const std::string line = "Not served as root: others than root may change ";
            EXPECT_NE(log.find(line), std::string::npos) << log;
            // The path itself, or (for a folder) what is changeable below it.
            EXPECT_NE(log.find(line + named), std::string::npos) << log;
            if (change == Change::MembersEdit) {
                // Nor is a terminal identified as root while it is the group's: each session reads
                // [Drives] there again.
                const int fd = IdentifyTerminal(port, 1, kPassword);
                EXPECT_LT(fd, 0);
                if (fd >= 0)
                    ::close(fd);
            }

            // Undone, the next request is served as root again.
            if (acl) {
                std::filesystem::remove(chain + "/v");
                std::filesystem::rename(chain + "/root", chain + "/v");
                ASSERT_EQ(RunCommand("setfacl -b '" + chain + "'"), 0);
                ASSERT_EQ(::chmod(chain.c_str(), 0755), 0);
            } else {
                configuration(nullptr, "");
            }
            EXPECT_TRUE(served(setting, request(setting))) << EngineLog().substr(before);
        }
    EXPECT_EQ(vaultEntries(), inVault);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0) << ReadFile(root.Path() + "/stderr.txt");
}

// What a session runs is judged again as it is about to run it: a terminal identified while
// everything was root's, the product's folder opened to the group before its request, and the
// member's script put in place of root's. Neither the product's Application1 (asked for with the
// terminal's files) nor the program a "20" or "28" request names runs as root (the member's script
// never runs), the terminal hears why and the log names what changed.
TEST_F(RootStart, WhatASessionRunsIsJudgedAgainAsItIsAboutToRun)
{
    WriteConfiguration(account);
    TakeFilesBackForRoot();
    const std::string script = rootOnly + "/run.sh";
    const std::string rootsScript = "#!/bin/sh\necho root > '" + root.Path() + "/root-ran'\n";
    WriteFile(bin() + "/Products.ini",
              "[Product_1]\r\nCode=NV41\r\nPath=" + rootOnly + "\r\nApplication1=" + script + "\r\n");
    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(StatusIds(pid, "Uid"), std::vector<long>(4, 0L));
    ASSERT_TRUE(WaitUntil([&] { return Accepts(port); }, kHangCeilingMs));

    struct Case
    {
        const char* What;
        std::string Code, Payload; // the request after identification
        std::string Answer;        // what the terminal hears first
    };
    const Case cases[] = {
        {"the product's Application1", "07", "1", "97"},
        {"a \"20\" request's program", "20", "10000000000run.sh", "210Server cannot serve this product now!"},
        {"a \"28\" request's program", "28", "run.sh\x08\x08open\x08\x08" "1\x08" "0",
         "29NOTOK\x08Server cannot serve this product now!"},
    };
    const auto Count = [](const std::string& text, const std::string& line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    size_t refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        std::filesystem::remove(script);
        WriteFile(script, rootsScript);
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
        ASSERT_EQ(RunCommand("setfacl -b '" + rootOnly + "'"), 0);
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0755), 0);
        AsMember("run.sh", "#!/bin/sh\nid -u > " + data + "/ran-as\n");

        const int fd = IdentifyTerminal(port, 1, kPassword);
        ASSERT_GE(fd, 0) << EngineLog();
        // Past identification: the folder is opened to the group and the member swaps the script.
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0770), 0);
        ASSERT_EQ(RunCommand("setfacl -m 'g:" + group + ":rwx' '" + rootOnly + "'"), 0);
        ASSERT_EQ(RunCommand("setpriv --reuid=" + member + " --regid=" + member + " --init-groups sh -c \"chmod 0755 '" +
                             data + "/run.sh' && mv -f '" + data + "/run.sh' '" + script + "'\""),
                  0);
        ASSERT_TRUE(WriteAll(fd, Frame(c.Code, c.Payload)));
        EXPECT_EQ(SyncAnswer(fd).substr(0, c.Answer.size()), c.Answer);
        ::close(fd);
        EXPECT_FALSE(std::filesystem::exists(data + "/ran-as")) << ReadFile(data + "/ran-as");
        EXPECT_FALSE(std::filesystem::exists(root.Path() + "/root-ran"));
        // One line more for each case, naming the script.
        ++refusals;
        EXPECT_TRUE(WaitUntil([&] { return Count(EngineLog(), "InternalID(1.293)") == refusals; }, kHangCeilingMs))
            << EngineLog();
        std::istringstream lines(EngineLog());
        for (std::string line; std::getline(lines, line);)
            if (line.find("InternalID(1.293)") != std::string::npos) {
                EXPECT_NE(line.find("Not served as root: others than root may change " + script + "!"), std::string::npos)
                    << line;
            }
    }
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0);
}

// A serial connection's device is opened again after every session and hang-up: a root engine
// judges each of these opens as its start judged the first. The folder holding the device's link
// opened to the group while the engine serves, the next reopen is refused (one line naming it,
// however many pauses pass, and an error on the connection's row) and the device stays closed;
// undone, the engine opens it again.
TEST_F(RootStart, ARootEngineJudgesEachReopenOfASerialDevice)
{
    TakeFilesBackForRoot();
    const std::string chain = root.Path() + "/serial";
    ASSERT_EQ(::mkdir(chain.c_str(), 0755), 0);
    const std::string device = chain + "/tty";
    auto line = std::make_unique<PtyPair>();
    ASSERT_TRUE(line->Ok());
    std::filesystem::create_symlink(line->SlavePath, device);
    WriteFile(bin() + "/Configurations.ini", "[Service]\r\nUser=" + account +
                                                 "\r\n[Log]\r\nLogToDatabase=0\r\nLogToFile=1\r\n"
                                                 "[SerialPorts]\r\nCOM7=" +
                                                 device + "\r\n");
    WriteFile(bin() + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=1\r\nPort=7\r\nBaudRate=5\r\n"
                                          "Timeout=10\r\nTries=0\r\nPermissions=0\r\n");
    for (const char* name : {"Configurations.ini", "Connections.ini"})
        ASSERT_EQ(::chmod((bin() + "/" + name).c_str(), 0644), 0);

    const pid_t pid = Start();
    ASSERT_TRUE(WaitReady()) << ReadFile(root.Path() + "/stderr.txt");
    ASSERT_EQ(StatusIds(pid, "Uid"), std::vector<long>(4, 0L));
    // Whether the engine holds `tty` open.
    auto holds = [&](const std::string& tty) {
        std::error_code error;
        for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error))
            if (std::filesystem::read_symlink(it->path(), error) == tty)
                return true;
        return false;
    };
    auto row = [&] {
        return Sqlite(bin() + "/TessalineStatus.sdf",
                      "select ConnectionStatus || ' ' || STATUS from ConnectionsStatus where ConnectionID=1");
    };
    const auto served = [&] { return holds(line->SlavePath) && row() == "1 Connection active\n"; };
    ASSERT_TRUE(WaitUntil(served, kHangCeilingMs)) << row() << EngineLog();

    // The folder opened to the group; the adapter hangs up and comes back on another line.
    ASSERT_EQ(::chmod(chain.c_str(), 0770), 0);
    ASSERT_EQ(RunCommand("setfacl -m 'g:" + group + ":rwx' '" + chain + "'"), 0);
    auto next = std::make_unique<PtyPair>();
    ASSERT_TRUE(next->Ok());
    std::filesystem::remove(device);
    std::filesystem::create_symlink(next->SlavePath, device);
    line = std::move(next);

    const std::string refusal = "Not served as root: others than root may change " + device + "!";
    const auto refusals = [&] {
        size_t n = 0;
        std::istringstream lines(EngineLog());
        for (std::string text; std::getline(lines, text);)
            if (text.find("InternalID(1.293)") != std::string::npos) {
                EXPECT_NE(text.find(refusal), std::string::npos) << text;
                ++n;
            }
        return n;
    };
    EXPECT_TRUE(WaitUntil([&] { return refusals() == 1 && row() == "-1 Unable to open port!\n"; },
                          kHangCeilingMs))
        << row() << EngineLog();
    // Tried again after each pause, and refused each time without a further line.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kSerialReopenPauseMs));
    EXPECT_FALSE(holds(line->SlavePath));
    EXPECT_EQ(refusals(), 1u) << EngineLog();

    // Undone, the next try opens it.
    ASSERT_EQ(RunCommand("setfacl -b '" + chain + "'"), 0);
    ASSERT_EQ(::chmod(chain.c_str(), 0755), 0);
    EXPECT_TRUE(WaitUntil(served, kHangCeilingMs)) << row() << EngineLog();
    EXPECT_EQ(refusals(), 1u);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(pid, kHangCeiling), 0);
}
