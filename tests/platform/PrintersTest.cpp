// Job submission to the test's own cupsd: the document goes to the server a piece at a time,
// and a stop of the engine or the end of the calls' time bound ends the upload at the piece under
// way, leaving neither a document nor a job waiting for one in the queue.
#include "platform/Printers.h"

#include "common/UniqueFd.h"
#include "tests/support/CupsServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>

using namespace tess;
using namespace tess::test;

namespace
{

TEST(PrintJobSubmission, AStopEndsTheUploadAtThePieceUnderWay)
{
    CupsServer& cups = CupsServer::Get();
    ASSERT_TRUE(cups.Ok()) << cups.Error();
    ASSERT_TRUE(cups.AddQueue("Upload"));
    TempFolder folder;
    const std::string path = folder / "document.pdf";
    constexpr int kPieces = 8;
    std::string document = "%PDF-1.4\n";
    document.resize(kPieces * kSubmitPiece, 'x');
    WriteFile(path, document);

    const struct
    {
        const char* What;
        int StopAfterPiece; // 0: no stop
        // The server keeps taking the document, but the first piece is handed over only once the
        // bound's time is out (a document that does not end in time: huge, or growing).
        bool OutlastTheBound;
    } cases[] = {
        {"no stop", 0, false},
        {"stop after the first piece", 1, false},
        {"stop halfway", kPieces / 2, false},
        {"the bound's time runs out", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        std::atomic<bool> stop{false};
        const int before = cups.LastJobId("Upload");
        PrintJobRequest request;
        request.Printer = "Upload";
        const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        request.Document = file.Get();
        request.Title = "Upload";
        int64_t sent = 0;
        const CupsCallBound* bounding = nullptr;
        request.Sent = [&](int64_t bytes) {
            sent = bytes;
            if (c.OutlastTheBound)
            {
                while (std::chrono::steady_clock::now() < bounding->Deadline())
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            else if (c.StopAfterPiece != 0 && bytes == int64_t(c.StopAfterPiece * kSubmitPiece))
            {
                stop = true;
            }
        };
        std::string error;
        int job = 0;
        {
            const CupsCallBound bound(c.OutlastTheBound ? 3 : 60, &stop);
            bounding = &bound;
            job = SubmitPrintJob(request, error);
        }
        if (c.StopAfterPiece == 0) {
            EXPECT_GT(job, 0) << error;
            EXPECT_EQ(sent, int64_t(document.size()));
            EXPECT_EQ(cups.WaitJobFile(job), document);
        } else {
            EXPECT_EQ(job, 0);
            EXPECT_EQ(error, c.OutlastTheBound ? "the print server did not take the document within 3 s"
                                               : "the engine stops");
            EXPECT_EQ(sent, int64_t(c.StopAfterPiece * kSubmitPiece)) << "no piece went after the end";
            // Nothing of the cut upload is printed, nor left waiting in the queue for a
            // document that never comes.
            for (const int made : cups.JobIds("Upload")) {
                if (made <= before)
                    continue;
                SCOPED_TRACE("job " + std::to_string(made));
                const std::string state = cups.JobAttribute(made, "job-state");
                EXPECT_TRUE(state == "canceled" || state == "aborted") << state;
                char name[32];
                std::snprintf(name, sizeof name, "/d%05d-001", made);
                EXPECT_FALSE(std::filesystem::exists(cups.Spool() + name));
            }
        }
    }
}

} // namespace
