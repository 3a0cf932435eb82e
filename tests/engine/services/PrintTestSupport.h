// A terminal that prints: an engine worker with the request dispatcher on loopback TCP, the
// test's own cupsd with raw queues, and the client side of the "62"/"22" exchanges (commands,
// picture transfers as ZIP packages made by Python's zipfile).
#pragma once

#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "engine/host/DadosCarregados.h"
#include "engine/host/EngineConnections.h"
#include "engine/link/TcpTransport.h"
#include "engine/host/TessalineWorker.h"
#include "engine/session/LoginCrypto.h"
#include "engine/session/RequestDispatch.h"
#include "tests/engine/host/ConnectionTestSupport.h"
#include "tests/engine/session/InProcessEngineSupport.h"
#include "tests/support/CupsServer.h"
#include "tests/support/GradientJpeg.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <filesystem>
#include <cstring>
#include <map>
#include <sstream>

namespace tess::test
{

inline constexpr char kSep = '\x08';

inline std::string Fields(std::initializer_list<std::string> fields)
{
    std::string out;
    for (const std::string& f : fields) {
        if (!out.empty())
            out += kSep;
        out += f;
    }
    return out;
}

// One word of `pdftotext -bbox` output, in points.
struct PdfWord
{
    int Page = 0;
    double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
    std::string Text;
};

inline std::vector<PdfWord> PdfWords(const std::string& pdfPath)
{
    std::vector<PdfWord> words;
    std::istringstream in(CommandOutput("pdftotext -bbox '" + pdfPath + "' - 2>/dev/null"));
    std::string line;
    int page = 0;
    while (std::getline(in, line)) {
        if (line.find("<page ") != std::string::npos)
            ++page;
        const size_t w = line.find("<word ");
        if (w == std::string::npos)
            continue;
        auto attr = [&](const char* name) {
            const size_t at = line.find(std::string(name) + "=\"", w);
            return at == std::string::npos ? 0.0 : std::stod(line.substr(at + std::strlen(name) + 2));
        };
        PdfWord word;
        word.Page = page;
        word.XMin = attr("xMin");
        word.YMin = attr("yMin");
        word.XMax = attr("xMax");
        word.YMax = attr("yMax");
        const size_t open = line.find('>', w);
        const size_t close = line.find("</word>", open);
        word.Text = line.substr(open + 1, close - open - 1);
        words.push_back(word);
    }
    return words;
}

class PrintingEngine : public ::testing::Test, protected InProcessEngine
{
protected:
    // Connection 1 may do everything; 2 may print on "Receipts" only; 3 may measure and print
    // PDF documents; 4 has a short time-out (keep-alive pace); 5 may do everything with a
    // time-out only a hang reaches (its waits last up to half of it).
    static void SetUpTestSuite()
    {
        CupsServer& cups = CupsServer::Get();
        ASSERT_TRUE(cups.Ok()) << cups.Error();
        static bool queues = false;
        if (!queues) {
            ASSERT_TRUE(cups.AddQueue("Labels", true));
            ASSERT_TRUE(cups.AddQueue("Receipts"));
            ASSERT_TRUE(cups.AddQueue("Stopped"));
            ASSERT_EQ(RunCommand(cups.Command("cupsdisable Stopped")), 0);
            queues = true;
        }
    }

    virtual std::string ExtraConfiguration() const { return ""; }

    void SetUp() override
    {
        temp = prog + "/tmp";
        std::filesystem::create_directories(prog + "/c/nv");
        std::filesystem::create_directories(temp);
        ::setenv("TMPDIR", temp.c_str(), 1);
        const std::string sep(1, kSep);
        const std::pair<std::string, std::string> permissions[] = {
            {"0", ""},
            {"17", "Receipts"},
            {"17" + sep + "8", "K_DETERMINE_HEIGHT_K" + sep},
            {"0", ""},
            {"0", ""},
            {"0", ""},
        };
        // Connections 4 and 6 have the time-outs tests test; the others one no CUPS call or
        // picture of a loaded machine reaches (both are bounded by half the time-out).
        const int timeouts[] = {kUntestedTimeOutSeconds, kUntestedTimeOutSeconds, kUntestedTimeOutSeconds,
                                2, kUntestedTimeOutSeconds, 10};
        std::vector<std::string> connections;
        for (int n = 1; n <= 6; ++n)
            connections.push_back("Timeout=" + std::to_string(timeouts[n - 1]) +
                                  "\r\nTries=1\r\nPermissions=" +
                                  permissions[n - 1].first + "\r\nPermissions_Details=" + permissions[n - 1].second +
                                  "\r\n");
        ASSERT_TRUE(Start(kFileLogOnly + ("[Drives]\r\nC=" + prog + "/c\r\n[General]\r\n" + ExtraConfiguration()),
                          connections, "[Product_1]\r\nCode=NV41\r\nPath=C:\\nv\r\n"))
            << startError;
    }

    void TearDown() override
    {
        for (int fd : open)
            ::close(fd);
        Stop();
        ::unsetenv("TMPDIR");
    }

    // An identified terminal on connection n (1-based); compression 1 (ZIP) or 2 (LZMA).
    int Identified(int connection, int compression = 1, int terminal = 7)
    {
        const int fd = InProcessEngine::Identified(connection, terminal, compression);
        if (fd >= 0)
            open.push_back(fd);
        return fd;
    }

    // The next frame that is not a keep-alive; `keepAlives` counts those skipped.
    static ClientFrame Next(int fd, int* keepAlives = nullptr, int timeoutMs = kHangCeilingMs)
    {
        ClientFrame f;
        for (;;) {
            if (!ReadClientFrame(fd, f, timeoutMs))
                return ClientFrame{"<none>", "", ""};
            if (f.Code != "96")
                return f;
            if (keepAlives != nullptr)
                ++*keepAlives;
        }
    }

    // One "62" command and its "63" answer ("<none>" when none came).
    static std::string Command(int fd, const std::string& payload)
    {
        if (!WriteAll(fd, Frame("62", payload)))
            return "<send failed>";
        ClientFrame f = Next(fd);
        return f.Code == "63" ? f.Payload : f.Code + ":" + f.Payload;
    }

    // A ZIP package of a file, made by Python's zipfile.
    std::string ZipPackage(const std::string& file) const
    {
        const std::string zip = file + ".zipped";
        EXPECT_EQ(RunCommand("python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED);"
                             " z.write(sys.argv[1], \"picture\"); z.close()' '" +
                             file + "' '" + zip + "'"),
                  0);
        return ReadFile(zip);
    }

    // The transfer after a command that announces a file: "04" pieces, "05", then "06".
    static std::string SendPackage(int fd, const std::string& package, int countDelta = 0)
    {
        int pieces = 0;
        for (size_t at = 0; at < package.size(); at += 1000, ++pieces)
            if (!WriteAll(fd, Frame("04", package.substr(at, 1000))))
                return "<send failed>";
        if (!WriteAll(fd, Frame("05", std::to_string(pieces + countDelta))))
            return "<send failed>";
        ClientFrame f = Next(fd);
        return f.Code + ":" + f.Payload;
    }

    // "HDC DrawImage" with a package made before: the "63" answer.
    static std::string DrawPackage(int fd, const std::string& name, const std::string& package, int x, int y, int w,
                                   int h)
    {
        if (!WriteAll(fd, Frame("62", Fields({"12", name, std::to_string(package.size()), std::to_string(x),
                                              std::to_string(y), std::to_string(w), std::to_string(h)}))))
            return "<send failed>";
        const std::string confirmed = SendPackage(fd, package);
        if (confirmed != "06:OK")
            return confirmed;
        return Next(fd).Payload;
    }

    std::string temp;
    std::vector<int> open;
};

} // namespace tess::test
