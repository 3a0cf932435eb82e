// The "22" PDF request and the "28" print verb over real sockets against the test's own cupsd:
// the job's document and its copies are read back from the queue.
#include "engine/services/PdfPrint.h"

#include "tests/engine/services/PrintTestSupport.h"
#include "tests/support/HangCeiling.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <poll.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

// A one-page PDF written by hand (offsets counted), so no part of the engine made it.
std::string MinimalPdf(const std::string& text)
{
    const std::string content = "BT /F1 12 Tf 10 50 Td (" + text + ") Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        ">> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

class PdfPrint : public PrintingEngine
{
protected:
    // "22" with its transfer; the "23" answer ("<none>" when none came).
    std::string PrintPdf(int fd, const std::string& copies, const std::string& printer, const std::string& package,
                         int* keepAlives = nullptr, int countDelta = 0)
    {
        char size[16];
        std::snprintf(size, sizeof size, "%010zu", package.size());
        if (!WriteAll(fd, Frame("22", copies + size + printer)))
            return "<send failed>";
        const std::string confirmed = SendPackage(fd, package, countDelta);
        if (confirmed != "06:OK")
            return confirmed;
        ClientFrame f = Next(fd, keepAlives, 30000);
        return f.Code == "23" ? f.Payload : f.Code + ":" + f.Payload;
    }

    std::string Package(const std::string& pdf)
    {
        WriteFile(folder / "doc.pdf", pdf);
        return ZipPackage(folder / "doc.pdf");
    }

    int NewJob(const std::string& queue, int before)
    {
        int job = 0;
        WaitUntil([&] { return (job = CupsServer::Get().LastJobId(queue)) > before; }, kHangCeilingMs);
        return job > before ? job : 0;
    }

    bool NothingLeft() const
    {
        const bool printFolderEmpty =
            !std::filesystem::exists(prog + "/PDF_PRINT") || std::filesystem::is_empty(prog + "/PDF_PRINT");
        bool noTempR = true;
        for (const auto& e : std::filesystem::recursive_directory_iterator(prog + "/c"))
            noTempR = noTempR && e.path().filename().string().rfind("TempR_", 0) != 0;
        return printFolderEmpty && noTempR;
    }
};

TEST_F(PdfPrint, CopiesGoToTheNamedQueueAsOneJob)
{
    CupsServer& cups = CupsServer::Get();
    const std::string pdf = MinimalPdf("Delivery note 42");
    int before = cups.LastJobId("Receipts");
    int fd = Identified(3);
    ASSERT_GE(fd, 0);
    // The first transfer is refused (wrong piece count); the terminal repeats "22".
    char size[16];
    const std::string package = Package(pdf);
    std::snprintf(size, sizeof size, "%010zu", package.size());
    ASSERT_TRUE(WriteAll(fd, Frame("22", std::string("0000000002") + size + "Receipts")));
    EXPECT_EQ(SendPackage(fd, package, 1), "06:NOTOK");
    EXPECT_EQ(PrintPdf(fd, "0000000002", "Receipts", package), "1");
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98");

    const int job = NewJob("Receipts", before);
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.JobAttribute(job, "copies"), "2");
    EXPECT_EQ(cups.WaitJobFile(job), pdf);
    EXPECT_TRUE(NothingLeft());
    const std::string log = Log();
    EXPECT_NE(log.find("Print PDF on  Receipts (2 copies)"), std::string::npos) << log;
    EXPECT_NE(log.find("Retry... PDF_TEMP_FILE_"), std::string::npos);
    EXPECT_NE(log.find("Finished printing."), std::string::npos);

    // LZMA packages (Python's FORMAT_ALONE), no copies given (one), no printer (the default).
    before = cups.LastJobId("Labels");
    fd = Identified(3, 2);
    ASSERT_GE(fd, 0);
    WriteFile(folder / "doc2.pdf", MinimalPdf("Second"));
    ASSERT_EQ(RunCommand("python3 -c 'import lzma,sys; open(sys.argv[2],\"wb\").write(lzma.compress(open(sys.argv[1],"
                         "\"rb\").read(), format=lzma.FORMAT_ALONE))' '" +
                         (folder / "doc2.pdf") + "' '" + (folder / "doc2.lzma") + "'"),
              0);
    EXPECT_EQ(PrintPdf(fd, "abcdefghij", "", ReadFile(folder / "doc2.lzma")), "1");
    const int second = NewJob("Labels", before);
    ASSERT_GT(second, 0);
    EXPECT_EQ(cups.JobAttribute(second, "copies"), "1");
    EXPECT_EQ(cups.WaitJobFile(second), MinimalPdf("Second"));
    EXPECT_NE(Log().find("Print PDF on   (0 copies)"), std::string::npos);
}

TEST_F(PdfPrint, RefusalsUnknownQueuesAndTooManyCopies)
{
    CupsServer& cups = CupsServer::Get();
    const std::string package = Package(MinimalPdf("x"));
    int fd = Identified(2); // no type 8
    ASSERT_GE(fd, 0);
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", package.size());
    ASSERT_TRUE(WriteAll(fd, Frame("22", std::string("0000000001") + size + "Receipts")));
    ClientFrame f = Next(fd);
    EXPECT_EQ(f.Code, "23");
    EXPECT_EQ(f.Payload, "0Print PDF permission denied by Tessaline security policy!");
    EXPECT_TRUE(ReadAvailable(fd, 1000).empty());

    // The queue's own refusal, as lp reports it.
    std::string lp = CommandOutput(cups.Command("lp -d Nope /dev/null 2>&1"));
    const std::string head = "lp: Error - ";
    ASSERT_EQ(lp.rfind(head, 0), 0u) << lp;
    lp = lp.substr(head.size());
    while (!lp.empty() && lp.back() == '\n')
        lp.pop_back();
    fd = Identified(1);
    EXPECT_EQ(PrintPdf(fd, "0000000001", "Nope", package), "0" + lp);

    const int before = cups.LastJobId("Labels");
    fd = Identified(1);
    EXPECT_EQ(PrintPdf(fd, "0000000500", "Labels", package),
              "0Too many copies: at most 99 may be printed at once!");
    EXPECT_EQ(cups.LastJobId("Labels"), before);
    EXPECT_TRUE(NothingLeft());
    EXPECT_NE(Log().find("Finished printing with errors!"), std::string::npos);
}

// A queue that refuses jobs (cupsreject): the terminal hears the queue's own reason as lp
// reports it, no job is made and nothing stays behind; accepting again prints as before.
TEST_F(PdfPrint, QueueThatRefusesJobsFailsClearly)
{
    CupsServer& cups = CupsServer::Get();
    ASSERT_TRUE(cups.AddQueue("Refusing"));
    ASSERT_EQ(RunCommand(cups.Command("cupsreject -r 'closed for stock-taking' Refusing")), 0);
    // The scheduler's own words, as lp reports them.
    std::string lp = CommandOutput(cups.Command("lp -d Refusing /dev/null 2>&1"));
    ASSERT_EQ(lp.rfind("lp: ", 0), 0u) << lp;
    lp = lp.substr(4);
    while (!lp.empty() && lp.back() == '\n')
        lp.pop_back();
    ASSERT_NE(lp.find("not accepting jobs"), std::string::npos) << lp;
    const std::string pdf = MinimalPdf("refused");
    const std::string package = Package(pdf);
    const int before = cups.LastJobId("Refusing");
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PrintPdf(fd, "0000000001", "Refusing", package), "0" + lp);
    // The session goes on to its end frame.
    ASSERT_TRUE(WriteAll(fd, Frame("98", "")));
    EXPECT_EQ(Next(fd).Code, "98");
    EXPECT_EQ(cups.LastJobId("Refusing"), before);
    EXPECT_TRUE(NothingLeft());
    EXPECT_NE(Log().find("Finished printing with errors!"), std::string::npos);

    ASSERT_EQ(RunCommand(cups.Command("cupsaccept Refusing")), 0);
    fd = Identified(1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(PrintPdf(fd, "0000000001", "Refusing", package), "1");
    const int job = NewJob("Refusing", before);
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.WaitJobFile(job), pdf);
}

// A member of the service's group who swaps a judged document for a link to a file only the
// account may read, between the judgement and the use: what reaches the queue is the terminal's
// document or nothing, never the file behind the link. "22": the document received into
// PDF_PRINT, swapped as soon as it has its name. "28" print: the granted file, swapped as soon as
// the log says the shell command passed its check.
TEST_F(PdfPrint, ADocumentSwappedForALinkPrintsNothingElse)
{
    CupsServer& cups = CupsServer::Get();
    // Outside every drive: no terminal may name it.
    const std::string secret = prog + "/account-only.pdf";
    WriteFile(secret, MinimalPdf("ACCOUNT ONLY 7731"));
    const std::string printFolder = prog + "/PDF_PRINT";
    const std::string logFolder = prog + "/Log";
    std::filesystem::create_directories(printFolder);
    std::filesystem::create_directories(logFolder);
    const std::string pdf = MinimalPdf("Terminal's own");
    const std::string package = Package(pdf);
    const std::string granted = prog + "/c/nv/granted.pdf";
    const std::string judged = "Executing shell command C:\\nv\\granted.pdf";

    struct Case
    {
        const char* What;
        std::string Watched; // the folder the member watches
        uint32_t Events;
        // The file to swap on an event for `name` in the watched folder; "" for none.
        std::function<std::string(const std::string& name)> Victim;
        std::function<void()> Prepare;          // before each try
        std::function<std::string(int fd)> Ask; // the request's answer
        std::string Queue, Printed, Failed;     // its queue, its answers' heads
    };
    size_t judgedSeen = 0; // the member thread's own
    const Case cases[] = {
        {"22", printFolder, IN_MOVED_TO | IN_CLOSE_WRITE,
         [&](const std::string& name) {
             return name.rfind("PDF_TEMP_FILE_", 0) == 0 ? printFolder + "/" + name : std::string();
         },
         [] {}, [&](int fd) { return PrintPdf(fd, "0000000001", "Receipts", package); }, "Receipts", "1", "0"},
        {"28 print", logFolder, IN_MODIFY | IN_CLOSE_WRITE,
         [&](const std::string& name) {
             if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0)
                 return std::string();
             const std::string log = ReadFile(logFolder + "/" + name);
             size_t lines = 0;
             for (size_t at = log.find(judged); at != std::string::npos; at = log.find(judged, at + 1))
                 ++lines;
             if (lines <= judgedSeen)
                 return std::string();
             judgedSeen = lines;
             return granted;
         },
         [&] {
             ::unlink(granted.c_str()); // never written through the member's link
             WriteFile(granted, pdf);
         },
         [&](int fd) {
             if (!WriteAll(fd, Frame("28", Fields({"C:\\nv\\granted.pdf", "", "print", "", "1", "30"}))))
                 return std::string("<send failed>");
             const ClientFrame f = Next(fd);
             return f.Code == "29" ? f.Payload : f.Code + ":" + f.Payload;
         },
         "Labels", "OK\x08" "0", "NOTOK\x08"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, c.Watched.c_str(), c.Events), 0);
        std::atomic<bool> done{false};
        std::atomic<int> swapped{0};
        std::thread member([&] {
            alignas(inotify_event) char buffer[4096];
            while (!done) {
                pollfd p{watch, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0)
                    continue;
                const ssize_t n = ::read(watch, buffer, sizeof buffer);
                for (ssize_t at = 0; n > 0 && at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    const std::string victim = c.Victim(e->len > 0 ? e->name : "");
                    if (victim.empty())
                        continue;
                    const std::string link = std::filesystem::path(victim).parent_path() / ".member-link";
                    ::unlink(link.c_str());
                    if (::symlink(secret.c_str(), link.c_str()) == 0 && ::rename(link.c_str(), victim.c_str()) == 0)
                        ++swapped;
                }
            }
        });
        for (int tries = 0; tries < 3; ++tries) {
            SCOPED_TRACE(tries);
            c.Prepare();
            const int before = cups.LastJobId(c.Queue);
            const int fd = Identified(1);
            EXPECT_GE(fd, 0);
            if (fd < 0)
                break; // the member is let go below
            const std::string answer = c.Ask(fd);
            if (answer == c.Printed) {
                const int job = NewJob(c.Queue, before);
                EXPECT_GT(job, 0);
                EXPECT_EQ(job > 0 ? cups.WaitJobFile(job) : "", pdf);
            } else {
                EXPECT_EQ(answer.rfind(c.Failed, 0), 0u) << answer;
                EXPECT_EQ(cups.LastJobId(c.Queue), before);
            }
        }
        done = true;
        member.join();
        ::close(watch);
        EXPECT_GT(swapped.load(), 0);
    }
}

class SlowQueue : public PdfPrint
{
protected:
    std::string ExtraConfiguration() const override { return "PrintPdfJobTimeout=3\r\n"; }
};

// A job that does not finish: the wait ends at its bound with an error, and the terminal
// hears "96" at a quarter of its 2-second time-out meanwhile.
TEST_F(SlowQueue, TheJobWaitIsBoundedAndKeepsTheLinkAlive)
{
    const std::string package = Package(MinimalPdf("held"));
    int fd = Identified(4);
    ASSERT_GE(fd, 0);
    int keepAlives = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = PrintPdf(fd, "0000000001", "Stopped", package, &keepAlives);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.rfind("0Timeout waiting for print job ", 0), 0u) << answer;
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_LT(took, tess::test::kHangCeiling);
    EXPECT_GE(keepAlives, 4);
    EXPECT_LE(keepAlives, 8);
    EXPECT_TRUE(NothingLeft());
}

// "28" with the verb "print": the file goes to the default queue; with the wait flag the
// answer comes once the job has finished.
TEST_F(PdfPrint, ShellPrintVerbUsesTheDefaultQueue)
{
    CupsServer& cups = CupsServer::Get();
    const std::string pdf = MinimalPdf("Shell print");
    WriteFile(prog + "/c/nv/doc.pdf", pdf);
    const int before = cups.LastJobId("Labels");
    int fd = Identified(1);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAll(fd, Frame("28", Fields({"C:\\nv\\doc.pdf", "", "print", "", "1", "30"}))));
    ClientFrame f = Next(fd);
    EXPECT_EQ(f.Code, "29");
    EXPECT_EQ(f.Payload, "OK\x08" "0");
    const int job = NewJob("Labels", before);
    ASSERT_GT(job, 0);
    EXPECT_EQ(cups.WaitJobFile(job), pdf);
}

// "28" print of something that is no regular file a member of the service's group left under the
// name (a FIFO, a link to a file only the account may read), or of a file behind a link the member
// put on the way in the folder the group writes, to a folder only the account may use: the
// terminal hears the request's failure, nothing is printed and the engine never waits for a writer.
TEST_F(PdfPrint, ShellPrintOfWhatIsNoRegularFileIsRefusedAndHangsNothing)
{
    CupsServer& cups = CupsServer::Get();
    const std::string fifo = prog + "/c/nv/pipe.pdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
    const std::string secret = prog + "/account-only.pdf";
    WriteFile(secret, MinimalPdf("ACCOUNT ONLY 7731"));
    ASSERT_EQ(::symlink(secret.c_str(), (prog + "/c/nv/link.pdf").c_str()), 0);
    const std::string vault = prog + "/vault";
    std::filesystem::create_directories(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    WriteFile(vault + "/account-only.pdf", MinimalPdf("ACCOUNT ONLY 7731"));
    ASSERT_EQ(::chmod((prog + "/c/nv").c_str(), 0770), 0);
    ASSERT_EQ(::symlink(vault.c_str(), (prog + "/c/nv/linked").c_str()), 0);
    const struct
    {
        const char* Name;
        std::string Answer;
    } cases[] = {
        {"pipe.pdf", "NOTOK\x08Unable to open file pipe.pdf for printing!"},
        {"link.pdf", "NOTOK\x08Unable to open file link.pdf for printing!"},
        {"linked\\account-only.pdf", "NOTOK\x08Unable to open file account-only.pdf for printing!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const int before = cups.LastJobId("Labels");
        const int fd = Identified(1);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(WriteAll(
            fd, Frame("28", Fields({std::string("C:\\nv\\") + c.Name, "", "print", "", "1", "30"}))));
        const ClientFrame f = Next(fd, nullptr, tess::test::kHangCeilingMs);
        // A reader the engine left waiting is let go, so that a failure here ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        EXPECT_LT(writer, 0) << "the engine waited on the FIFO";
        EXPECT_EQ(f.Code, "29");
        EXPECT_EQ(f.Payload, c.Answer);
        EXPECT_EQ(cups.LastJobId("Labels"), before);
    }
}

} // namespace

namespace
{

class LongQueue : public PdfPrint
{
protected:
    std::string ExtraConfiguration() const override { return "PrintPdfJobTimeout=600\r\n"; }
};

// An engine that stops does not wait for a job that never ends: the session ends at once,
// without an answer.
TEST_F(LongQueue, EngineStopEndsTheJobWaitAtOnce)
{
    const std::string package = Package(MinimalPdf("held"));
    int fd = Identified(4);
    ASSERT_GE(fd, 0);
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", package.size());
    ASSERT_TRUE(WriteAll(fd, Frame("22", std::string("0000000001") + size + "Stopped")));
    ASSERT_EQ(SendPackage(fd, package), "06:OK");
    int keepAlives = 0;
    ClientFrame f;
    ASSERT_TRUE(ReadClientFrame(fd, f, kHangCeilingMs));
    EXPECT_EQ(f.Code, "96") << "the job is awaited";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(worker->Stop(tess::test::kHangCeiling));
    EXPECT_LT(std::chrono::steady_clock::now() - start, tess::test::kHangCeiling);
    worker.reset();
    EXPECT_EQ(Next(fd, &keepAlives, 1000).Code, "<none>");
}

} // namespace
