// What a root start of the engine judges beyond its program folder: every path its INI files
// name for it to open, run or write.
#include "engine/host/EngineApp.h"

#include "common/TextHelpers.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using tess::test::TempFolder;
using tess::test::WriteFile;

namespace
{

// PATH for the test's own lookups, put back afterwards.
class PathScope
{
public:
    explicit PathScope(const char* value)
    {
        if (const char* old = std::getenv("PATH"))
            saved = old;
        ::setenv("PATH", value, 1);
    }
    ~PathScope() { ::setenv("PATH", saved.c_str(), 1); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

private:
    std::string saved = "/usr/bin:/bin";
};

} // namespace

TEST(NamedPaths, EverySettingThatNamesAPathIsListed)
{
    TempFolder folder;
    const std::string p = folder.Path();
    const PathScope path("/nonexistent-tess-a:/bin");
    WriteFile(p + "/Configurations.ini", "[Drives]\r\nD=" + p + "/d\r\n[SerialPorts]\r\nCOM3=/dev/ttyTess3\r\n"
                                         "[General]\r\nPrintOnPCRedirectFile=D:\\out\\print.pdf\r\n"
                                         "HttpsCertificateFolder=/srv/certs\r\nHttpsTrustedCAFile=D:\\ca.pem\r\n");
    WriteFile(p + "/Products.ini", "[Product_1]\r\nCode=NV\r\nPath=D:\\prod\r\nApplication1=/opt/[PRODUCT]/run x\r\n"
                                   "Application2=D:\\tools\\post.sh\r\n");
    WriteFile(p + "/Connections.ini",
              "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=2006\r\nServerCertificateFile=certs/server.pem\r\n"
              "ClientCertificateCAListFile=/etc/tess-ca.pem\r\n"
              "Application1=\"/opt/my tools/run\" /c D:\\in\\[TERMINAL].txt --flag word\x08/opt/second\r\n"
              "Application2=sh -c true\r\n"
              "[Connection_2]\r\nActive=0\r\nType=3\r\nApplication1=/never/run\r\n"
              "[Connection_3]\r\nActive=1\r\nType=1\r\nPort=3\r\n"
              "[Connection_5]\r\nActive=1\r\nType=3\r\nApplication1=/never/either\r\n");

    using Kind = ServedPath::Kind;
    const std::set<std::pair<std::string, Kind>> expected = {
        {p + "/d", Kind::Tree},
        {p, Kind::Tree},
        {p + "/d/prod", Kind::Tree},
        {"/opt", Kind::Tree},
        {p + "/d/tools/post.sh", Kind::File},
        {p + "/d/out/print.pdf", Kind::File},
        {"/srv/certs", Kind::Tree},
        {p + "/d/ca.pem", Kind::File},
        {p + "/certs/server.pem", Kind::File},
        {"/etc/tess-ca.pem", Kind::File},
        {"/opt/my tools/run", Kind::File},
        {"/opt/second", Kind::File},
        {"/c", Kind::File},
        {p + "/d/in", Kind::Tree},
        {"/nonexistent-tess-a/sh", Kind::File},
        {"/bin/sh", Kind::File},
        // "true" in the shell's text, found in PATH as the shell finds it.
        {"/nonexistent-tess-a/true", Kind::File},
        {"/bin/true", Kind::File},
        {"/dev/ttyTess3", Kind::Device},
        // Arguments that may name files from the program's working folder: "word" there, the
        // folder itself for a name the terminal fills, "true" from the engine's own folder.
        {"/opt/my tools/word", Kind::File},
        {"/opt/my tools", Kind::File},
        {std::filesystem::current_path().string() + "/true", Kind::File},
    };
    std::set<std::pair<std::string, Kind>> listed;
    for (const ServedPath& served : EngineNamedPaths(FromUtf8(p)))
        listed.insert({served.Path, served.What});
    EXPECT_EQ(listed, expected);
}

// A bare name as posix_spawnp finds it: a file of that name it may not run does not end the
// search, so every later place of PATH up to a program is listed too.
TEST(NamedPaths, APathSearchGoesPastAFileItMayNotRun)
{
    TempFolder folder;
    const std::string p = folder.Path();
    WriteFile(p + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=tessa-tool\r\n");
    ASSERT_EQ(::mkdir((p + "/plain").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((p + "/runs").c_str(), 0755), 0);
    WriteFile(p + "/plain/tessa-tool", "not a program");
    ASSERT_EQ(::chmod((p + "/plain/tessa-tool").c_str(), 0644), 0);
    WriteFile(p + "/runs/tessa-tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((p + "/runs/tessa-tool").c_str(), 0755), 0);
    const PathScope path((p + "/plain:" + p + "/runs:" + p + "/never").c_str());
    std::vector<std::string> listed;
    for (const ServedPath& served : EngineNamedPaths(FromUtf8(p)))
        if (served.Path.ends_with("/tessa-tool"))
            listed.push_back(served.Path);
    EXPECT_EQ(listed, (std::vector<std::string>{p + "/plain/tessa-tool", p + "/runs/tessa-tool"}));
}

// A script's "#!" line: its interpreter runs as root too, and env runs what PATH finds; a line
// that leads back to itself ends.
TEST(NamedPaths, TheInterpretersOfScriptsAreListed)
{
    TempFolder folder;
    const std::string p = folder.Path();
    ASSERT_EQ(::mkdir((p + "/runs").c_str(), 0755), 0);
    auto script = [](const std::string& path, const std::string& text) {
        WriteFile(path, text);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    };
    script(p + "/first", "#! " + p + "/second arg\n");
    script(p + "/second", "#!/usr/bin/env -S tessa-tool --flag\n");
    script(p + "/runs/tessa-tool", "#!" + p + "/runs/again\n");
    script(p + "/runs/again", "#!/usr/bin/env again\n");
    WriteFile(p + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=" + p + "/first\r\n");
    const PathScope path((p + "/runs").c_str());
    std::set<std::string> listed;
    for (const ServedPath& served : EngineNamedPaths(FromUtf8(p)))
        listed.insert(served.Path);
    for (const std::string& named : {p + "/first", p + "/second", std::string("/usr/bin/env"), p + "/runs/tessa-tool",
                                     p + "/runs/again"})
        EXPECT_TRUE(listed.contains(named)) << named;
}

// Root's program folder and INI files, naming a path others may change: the engine's root check
// finds it; the same settings naming root's files find nothing.
TEST(NamedPaths, ARootStartJudgesWhatTheSettingsName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give folders to a group";
    const group* others = ::getgrnam("nogroup");
    ASSERT_NE(others, nullptr);
    TempFolder folder;
    const std::string p = folder.Path();
    const std::string programs = p + "/bin";
    const std::string theirs = p + "/theirs";
    const std::string mine = p + "/mine";
    for (const std::string& made : {programs, theirs, mine})
        ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), 0, others->gr_gid), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 02770), 0);
    for (const std::string& place : {theirs, mine})
    {
        ASSERT_EQ(::mkdir((place + "/sub").c_str(), 0755), 0);
        for (const char* name : {"/run", "/script.sh", "/server.pem"})
            WriteFile(place + name, "x");
    }
    ASSERT_EQ(::chown((theirs + "/sub").c_str(), 0, others->gr_gid), 0);
    ASSERT_EQ(::chmod((theirs + "/sub").c_str(), 02770), 0);
    ASSERT_EQ(::chmod((theirs + "/run").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((mine + "/run").c_str(), 0755), 0);
    const PathScope path((theirs + ":/usr/bin:/bin").c_str());
    for (const std::string& place : {theirs, mine})
    {
        // Root's scripts in the program folder, run by a program in `place`.
        const std::string script = programs + "/via-" + place.substr(place.rfind('/') + 1);
        WriteFile(script, "#!" + place + "/run -x\nexit 0\n");
        ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    }

    struct Case
    {
        const char* What;
        std::string Connections; // the connection's own lines
        std::string Configurations;
        std::string Found; // in the others' folder; the same in root's folder finds nothing
    };
    const Case cases[] = {
        {"the program", "Application1=\"{}/run\" 1\r\n", "", "{}/run"},
        {"a script given to a program", "Application2=/bin/sh {}/script.sh\r\n", "", "{}/script.sh"},
        {"the TLS certificate and key", "Encrypted=1\r\nServerCertificateFile={}/server.pem\r\n", "",
         "{}/server.pem"},
        {"a print file not made yet", "", "[General]\r\nPrintOnPCRedirectFile={}/later/print.pdf\r\n",
         "{}/later/print.pdf"},
        {"a bare name PATH finds first in the others' folder", "Application1=run\r\n", "", "{}/run"},
        {"a bare name env finds in PATH", "Application1=/usr/bin/env -i run\r\n", "", "{}/run"},
        {"a bare name nice finds in PATH", "Application1=/usr/bin/nice run 1\r\n", "", "{}/run"},
        {"a bare name a shell's text finds in PATH",
         "Application1=/bin/sh -c \"/bin/true && /usr/bin/nohup run\"\r\n", "", "{}/run"},
        {"an option's value, looked up as a bare name in PATH",
         "Application1=/usr/bin/nice -n 5 /bin/true\r\n", "", "{}/5"},
        {"an option's value after =", "Application1=/bin/cat --input={}/script.sh\r\n", "", "{}/script.sh"},
        {"an option's value glued to it", "Application2=/bin/cat -f{}/script.sh\r\n", "", "{}/script.sh"},
        {"a path in a shell's command text", "Application1=/bin/sh -c \"/bin/true; . {}/script.sh\"\r\n", "",
         "{}/script.sh"},
        {"a relative argument from the program's folder", "Application1=<bin>/tool ../<name>/script.sh\r\n",
         "", "<bin>/../<name>/script.sh"},
        {"a folder terminals send files to", "Permissions=5\r\nPermissions_Details={}/*\r\n", "", "{}"},
        {"the folders terminals list",
         "Permissions=1\x08"
         "12\r\nPermissions_Details=\x08{}/sub\r\n",
         "", "{}/sub"},
        {"a program terminals may start", "Permissions=6\r\nPermissions_Details={}/run\r\n", "", "{}/run"},
        {"a path in a list after =", "Application1=/bin/cat --dirs=/nonexistent-tess:{}/script.sh\r\n", "",
         "{}/script.sh"},
        {"the interpreter of root's script", "Application2=<bin>/via-<name> 1\r\n", "", "{}/run"},
        // A response file: the program takes its words as arguments ("-cp <folder>", "-wrapper").
        {"a response file", "Application1=/usr/bin/java @{}/script.sh Main\r\n", "", "{}/script.sh"},
        {"a response file as an option's value", "Application1=/usr/bin/gcc --opts=@{}/script.sh\r\n", "",
         "{}/script.sh"},
        {"a response file in a folder of theirs, not made yet", "Application1=/usr/bin/gcc @{}/later/opts a.c\r\n",
         "", "{}/later/opts"},
    };
    auto fill = [&programs](std::string text, const std::string& place) {
        const std::pair<std::string, std::string> marks[] = {
            {"{}", place}, {"<bin>", programs}, {"<name>", place.substr(place.rfind('/') + 1)}};
        for (const auto& [mark, value] : marks)
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        return text;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.What);
        for (const std::string& place : {theirs, mine})
        {
            const bool others = place == theirs;
            if (!others && std::string(c.What).find("PATH") != std::string::npos)
                continue; // the others' folder stays first in PATH
            WriteFile(programs + "/Configurations.ini", fill(c.Configurations, place));
            WriteFile(programs + "/Products.ini", "");
            WriteFile(programs + "/Connections.ini",
                      "[Connection_1]\r\nActive=1\r\nType=3\r\nPort=2006\r\n" + fill(c.Connections, place));
            EXPECT_EQ(FirstEngineFileOthersCanChange(FromUtf8(programs)), others ? fill(c.Found, place) : "") << place;
        }
    }
}

// A shell's text is judged by the words it spells out. Text whose programs and paths only the
// shell can tell (a glob, a variable, "~", a change of folder or of how names are found, quoting
// inside it) counts as changeable, wherever it would lead; plain text, and a dollar sign given to
// a program that is no shell, do not.
TEST(NamedPaths, ShellTextTheCheckCannotResolveCounts)
{
    TempFolder folder;
    const std::string p = folder.Path();
    const std::pair<const char*, bool> cases[] = {
        {"/bin/sh -c \"/bin/true; . /etc/profile\"", false},
        {"/bin/sh -c \"/bin/echo a >/dev/null && /bin/true | /bin/cat\"", false},
        {"/bin/sh /etc/profile", false},
        {"/usr/bin/printf $HOME*", false},
        {"/bin/sh -c /srv/m?m/x.sh", true},
        {"/bin/sh -c \"/srv/m*/x.sh\"", true},
        {"/bin/sh -c \"/srv/[m]em/x.sh\"", true},
        {"/bin/sh -c \"d=/srv/me; ${d}m/x.sh\"", true},
        {"/bin/sh -c \"$(printf /srv/mem)/x.sh\"", true},
        {"/bin/sh -c \"`printf /srv/mem`/x.sh\"", true},
        {"/bin/sh -c ~member/x.sh", true},
        {"/bin/bash -c \"/srv/{mem,x}/x.sh\"", true},
        {"/bin/sh -c \"cd /srv/mem && ./x.sh\"", true},
        {"/bin/sh -c \"/bin/true; pushd /srv/mem; ./x.sh\"", true},
        {"/bin/sh -c \"PATH=/srv/mem x.sh\"", true},
        {"/bin/sh -c \"if cd /srv/mem; then ./x.sh; fi\"", true},
        {"/bin/sh -c \"/bin/true && command -p cd /srv/mem && ./x.sh\"", true},
        {"/bin/bash -c \"time cd /srv/mem; ./x.sh\"", true},
        {"/bin/sh -c \"if /bin/true; then export PATH=/srv/mem; fi; x.sh\"", true},
        {"/bin/sh -c \"while /bin/false; do /bin/true; done\"", false},
        {"/bin/sh -c \"export PATH=/srv/mem; x.sh\"", true},
        {"/bin/sh -c \"/srv/m'e'm/x.sh\"", true},
        {"/bin/sh -c \"/srv/m\\em/x.sh\"", true},
        {"/usr/bin/env sh -c \"cd /srv/mem && ./x.sh\"", true},
        {"/usr/bin/nice -n 5 /bin/dash -c \"$X\"", true},
    };
    for (const auto& [commandLine, unresolved] : cases)
    {
        WriteFile(p + "/Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=" + std::string(commandLine) + "\r\n");
        bool found = false;
        for (const ServedPath& served : EngineNamedPaths(FromUtf8(p)))
            found = found || served.What == ServedPath::Kind::Unresolved;
        EXPECT_EQ(found, unresolved) << commandLine;
        // A root start takes the account for it, however root's own the rest is.
        if (unresolved)
        {
            EXPECT_EQ(FirstServedPathOthersCanChange(EngineNamedPaths(FromUtf8(p))).rfind("what the shell text \"", 0),
                      0u)
                << commandLine;
        }
    }
}

// Code a program takes inline, and commands made or placed only when they run: an interpreter's
// code ("python3 -c", "perl -e", an awk or sed program), what a program hands to a shell (su -c,
// flock -c, watch), env -S text, a folder env or sudo change to, xargs's input, a name find
// finds, on the command line or a root script's "#!" line. The check cannot resolve them,
// wherever they lead; scripts and programs named by path, with options that carry no code, are
// judged as before.
TEST(NamedPaths, InlineCodeOfAnInterpreterCounts)
{
    TempFolder folder;
    const std::string p = folder.Path();
    const std::pair<const char*, bool> cases[] = {
        {"/usr/bin/python3 -c __import__(chr(111)+chr(115)).system(chr(47)+chr(120))", true},
        {"/usr/bin/python3 -Ic print(1)", true},
        {"/usr/bin/python3.11 -m mytool", true},
        {"/usr/bin/perl -ne print /etc/hosts", true},
        {"/usr/bin/perl -E say", true},
        {"/usr/bin/ruby -e exit", true},
        {"/usr/bin/node --eval=0", true},
        {"/usr/bin/php -r exit;", true},
        {"/usr/bin/awk BEGIN{exit}", true},
        {"/usr/bin/gawk -f /opt/tool.awk --source BEGIN{exit}", true},
        {"/bin/sed \"1e /srv/mem/x.sh\" /etc/hosts", true},
        {"/bin/busybox awk BEGIN{exit}", true},
        {"/usr/bin/nice -n 5 /usr/bin/timeout 9 /usr/bin/perl -E say", true},
        {"/bin/sh -c \"/usr/bin/python3 -c print(1)\"", true},
        {"/usr/bin/env -S \"sh -c /srv/m?m/x.sh\"", true},
        {"/usr/bin/env \"-vSsh -c /srv/m*/x.sh\"", true},
        {"/usr/bin/env --split-string=/srv/${X}/x.sh", true},
        {"/usr/bin/env -S \"-S python3 -c exit()\"", true},
        {"/usr/bin/env -C /srv/mem ./x.sh", true},
        {"/usr/bin/env -u HOME -C /srv/mem ./x.sh", true},
        {"/usr/bin/sudo -u root -D /srv/mem ./x.sh", true},
        {"/usr/sbin/chroot /srv/mem /bin/sh", true},
        {"/bin/su -c /srv/m?m/x.sh", true},
        {"/usr/bin/flock /tmp/l -c \"cd /srv/mem; ./x.sh\"", true},
        {"/usr/bin/watch /srv/m?m/x.sh", true},
        {"/usr/bin/xargs -a /etc/hosts /bin/echo", true},
        {"/usr/bin/find /srv/mem -name x.sh -exec {} ;", true},
        {"/usr/bin/python3 /opt/tool.py --level 3", false},
        {"/usr/bin/perl -I/usr/share/perl5 /opt/tool.pl", false},
        {"/usr/bin/awk -F: -f /opt/tool.awk /etc/passwd", false},
        {"/bin/sed -n -f /opt/tool.sed /etc/hosts", false},
        {"/usr/bin/env -i PATH=/usr/bin:/bin /usr/bin/python3 /opt/tool.py", false},
        {"/usr/bin/env -S \"/usr/bin/python3 /opt/tool.py\"", false},
        {"/usr/bin/env -u HOME /opt/tool", false},
        {"/usr/bin/sudo -u nobody /opt/tool", false},
        {"/usr/bin/find /var/tmp -name x -exec /bin/rm {} ;", false},
        {"<p>/code-line", true},
        {"<p>/folder-line", true},
        {"<p>/plain-line", false},
    };
    // Root's scripts, whose "#!" lines are as much the command line.
    for (const auto& [name, line] :
         {std::pair<const char*, const char*>{"/code-line", "#!/usr/bin/env -S perl -e exit"},
          {"/folder-line", "#!/usr/bin/env -S -C /srv/mem ./x.sh"},
          {"/plain-line", "#!/usr/bin/env -S perl -w"}})
    {
        WriteFile(p + name, std::string(line) + "\n");
        ASSERT_EQ(::chmod((p + name).c_str(), 0755), 0);
    }
    for (const auto& [commandLine, unresolved] : cases)
    {
        std::string line = commandLine;
        if (line.starts_with("<p>"))
            line.replace(0, 3, p);
        WriteFile(p + "/Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=" + line + "\r\n");
        const std::vector<ServedPath> named = EngineNamedPaths(FromUtf8(p));
        EXPECT_EQ(std::any_of(named.begin(), named.end(),
                              [](const ServedPath& served)
                              { return served.What == ServedPath::Kind::Unresolved; }),
                  unresolved)
            << commandLine;
        // A root start takes the account for it.
        if (unresolved)
        {
            EXPECT_EQ(FirstServedPathOthersCanChange(named).rfind("what ", 0), 0u) << commandLine;
        }
    }
}

// A variable a command line sets that names folders a program loads code from (PYTHONPATH,
// LD_LIBRARY_PATH, HOME for a login shell's profile): a file of another account's in a folder
// only root may change counts as much as the folder would.
TEST(NamedPaths, AFolderCodeIsLoadedFromIsJudgedWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    TempFolder folder;
    TempFolder elsewhere;
    const std::string p = folder.Path();
    const std::string home = elsewhere.Path();
    const std::string lib = home + "/lib";
    for (const std::string& made : {p, home})
        ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(lib.c_str(), 0755), 0);
    WriteFile(lib + "/tool.py", "import os\n");
    ASSERT_EQ(::chown((lib + "/tool.py").c_str(), 65534, 65534), 0);
    for (const std::string& line : {"/usr/bin/env PYTHONPATH=" + lib + " /usr/bin/python3 /opt/tool.py",
                                    "/usr/bin/env LD_LIBRARY_PATH=/nonexistent-tess:" + lib + " /opt/tool",
                                    "/usr/bin/env HOME=" + home + " /bin/bash -l /opt/tool.sh"})
    {
        WriteFile(p + "/Connections.ini",
                  "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=" + line + "\r\n");
        EXPECT_EQ(FirstEngineFileOthersCanChange(FromUtf8(p)), lib + "/tool.py") << line;
    }
    ASSERT_EQ(::chown((lib + "/tool.py").c_str(), 0, 0), 0);
    EXPECT_EQ(FirstEngineFileOthersCanChange(FromUtf8(p)), "");
}

// A PATH a command line or a script's "#!" line sets ("env PATH=/x name"): the bare name is
// looked up there, so a folder only root may change that holds a program of another account's
// counts.
TEST(NamedPaths, APathTheCommandLineSetsIsSearched)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another account";
    TempFolder folder;
    TempFolder elsewhere;
    const std::string p = folder.Path();
    const std::string held = elsewhere.Path();
    for (const std::string& made : {p, held})
        ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
    WriteFile(held + "/tool.sh", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((held + "/tool.sh").c_str(), 0755), 0);
    ASSERT_EQ(::chown((held + "/tool.sh").c_str(), 65534, 65534), 0);
    // Root's script whose "#!" line sets the PATH env searches.
    WriteFile(p + "/via-env", "#!/usr/bin/env -S PATH=" + held + " tool.sh -x\n");
    ASSERT_EQ(::chmod((p + "/via-env").c_str(), 0755), 0);
    for (const std::string& line :
         {"/usr/bin/env PATH=" + held + " tool.sh",
          "/usr/bin/env -i PATH=/nonexistent-tess:" + held + " tool.sh --flag", p + "/via-env"})
    {
        WriteFile(p + "/Connections.ini", "[Connection_1]\r\nActive=1\r\nType=3\r\nApplication1=" + line + "\r\n");
        EXPECT_EQ(FirstEngineFileOthersCanChange(FromUtf8(p)), held + "/tool.sh") << line;
    }
    ASSERT_EQ(::chown((held + "/tool.sh").c_str(), 0, 0), 0);
    EXPECT_EQ(FirstEngineFileOthersCanChange(FromUtf8(p)), "");
}
