// The stand-in service manager for tests: tests/support/systemd/systemctl first on PATH, a private
// root for its unit files and state, unit files filled from packaging/, and a program folder with
// copies of the built programs. Used by the platform and monitor tests (and the interface's).
#pragma once

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "tests/support/FreePort.h"
#include "tests/support/HangCeiling.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace tess::test
{

inline std::string SourcePath(const std::string& relative) { return std::string(TESS_SOURCE_DIR) + "/" + relative; }
inline std::string BuiltProgram(const std::string& name) { return std::string(TESS_BINARY_DIR) + "/bin/" + name; }


// A template of packaging/ with every @KEY@ replaced.
inline std::string FillTemplate(const std::string& templatePath, const std::map<std::string, std::string>& values)
{
    std::string text = ReadFile(templatePath);
    for (const auto& [key, value] : values)
    {
        const std::string mark = "@" + key + "@";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

// The values of the unit templates for a key name and a plain program folder (no characters that
// need escaping), as the install step fills them.
inline std::map<std::string, std::string> UnitValues(const std::string& keyName, const std::string& programFolder,
                                                     const std::string& user = "root", const std::string& group = "root")
{
    return {{"SERVICE_NAME", keyName},
            {"DISPLAY_NAME", keyName},
            {"ENGINE_PROGRAM", "\"" + programFolder + "/TessalineEngine\""},
            {"MONITOR_PROGRAM", "\"" + programFolder + "/TessalineMonitor\""},
            {"PROGRAM_FOLDER", programFolder},
            {"PROGRAM_FOLDER_QUOTED", "\"" + programFolder + "\""},
            {"USER", user},
            {"GROUP", group}};
}

// True when a "30" HELLO on the port is answered with "31" "I AM ALIVE" within 3 s.
inline bool AnswersHello(int port)
{
    int fd = ConnectTo(port);
    if (fd < 0)
        return false;
    const std::string expected = "\x16" "310010I AM ALIVE\x17";
    bool ok = WriteAll(fd, "\x16" "300005HELLO\x17");
    std::string answer(expected.size(), '\0');
    ok = ok && ReadExact(fd, answer.data(), answer.size(), kHangCeilingMs) && answer == expected;
    ::close(fd);
    return ok;
}

// The stand-in systemctl with its own root; the environment is set while the object lives.
class StandInSystemd
{
  public:
    StandInSystemd()
    {
        std::filesystem::create_directories(Units());
        m_oldPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (SourcePath("tests/support/systemd") + ":" + m_oldPath).c_str(), 1);
        ::setenv("TESS_SYSTEMD_ROOT", m_root.Path().c_str(), 1);
        // The install step writes its unit files where the stand-in reads them, and its polkit
        // rules into a folder of ours.
        std::filesystem::create_directories(Rules());
        ::setenv("TESS_SYSTEMD_UNIT_DIR", Units().c_str(), 1);
        ::setenv("TESS_POLKIT_RULES_DIR", Rules().c_str(), 1);
    }
    ~StandInSystemd()
    {
        // Whatever the stand-in started and did not stop goes now.
        for (const auto& entry : std::filesystem::directory_iterator(m_root.Path() + "/state", m_error))
            if (entry.path().extension() == ".pid")
            {
                pid_t pid = static_cast<pid_t>(std::atol(ReadFile(entry.path()).c_str()));
                if (pid > 0)
                {
                    ::kill(pid, SIGKILL);
                    ::kill(pid, SIGCONT);
                }
            }
        ::setenv("PATH", m_oldPath.c_str(), 1);
        ::unsetenv("TESS_SYSTEMD_ROOT");
        ::unsetenv("TESS_SYSTEMD_DENY");
        ::unsetenv("TESS_SYSTEMD_STOP_NOBLOCK");
        ::unsetenv("TESS_SYSTEMD_LATE_PID");
        ::unsetenv("TESS_SYSTEMD_UNIT_DIR");
        ::unsetenv("TESS_POLKIT_RULES_DIR");
    }
    StandInSystemd(const StandInSystemd&) = delete;
    StandInSystemd& operator=(const StandInSystemd&) = delete;

    std::string Root() const { return m_root.Path(); }
    std::string Units() const { return m_root.Path() + "/units"; }
    std::string Rules() const { return m_root.Path() + "/rules"; }
    void Install(const std::string& unit, const std::string& text) { WriteFile(Units() + "/" + unit, text); }
    // The engine's unit from packaging/ for a program folder; `marked`: with the first line the
    // install step writes, as a unit the operator's program installed.
    void InstallEngine(const std::string& keyName, const std::string& programFolder, bool marked = false)
    {
        Install(keyName + ".service",
                (marked ? "# Installed by the Tessaline operator's program for " + keyName + "\n" : std::string()) +
                    FillTemplate(SourcePath("packaging/TessalineEngine.service.in"), UnitValues(keyName, programFolder)));
    }
    std::string Calls() const { return ReadFile(m_root.Path() + "/state/calls.log"); }
    // The running unit's MainPID as the stand-in recorded it, or 0.
    pid_t MainPid(const std::string& unit) const
    {
        return static_cast<pid_t>(std::atol(ReadFile(m_root.Path() + "/state/" + unit + ".pid").c_str()));
    }

  private:
    TempFolder m_root;
    std::string m_oldPath;
    std::error_code m_error;
};

// A program folder with a copy of the engine (a copy, not a link: the engine finds its folder
// through /proc/self/exe) and the INI files the tests write.
class EngineFolder
{
  public:
    EngineFolder()
    {
        std::filesystem::copy_file(BuiltProgram("TessalineEngine"), Path() + "/TessalineEngine");
    }
    std::string Path() const { return m_folder.Path(); }
    void AddProgram(const std::string& name) { std::filesystem::copy_file(BuiltProgram(name), Path() + "/" + name); }
    void Write(const std::string& name, const std::string& text) { WriteFile(Path() + "/" + name, text); }
    std::string Read(const std::string& name) const { return ReadFile(Path() + "/" + name); }

    // A TLS certificate with its encrypted key in one PEM file, and a CA list, in the folder.
    void MakeCertificates(const std::string& passPhrase)
    {
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 ";
        std::string script = "cd '" + Path() + "' && openssl req -x509" + ec +
                             "-keyout key.pem -out cert.pem -subj /CN=tessaline -passout 'pass:" + passPhrase +
                             "' 2>/dev/null && cat cert.pem key.pem > server.pem && echo done";
        ASSERT_NE(CommandOutput(script).find("done"), std::string::npos);
    }

    // ServerCertificatePassword as the interface stores it.
    static std::string ScrambledPassword(const std::string& plain)
    {
        return ToUtf8(Scramble(FromUtf8(plain), kDefaultConnectionKey));
    }

  private:
    TempFolder m_folder;
};

} // namespace tess::test
