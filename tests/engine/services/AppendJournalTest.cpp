// The append journal at the engine's start: an append that a killed process left recorded is
// cut back, but only in the very file it was made to, only when that file still holds more
// than it had, and only from a record the engine's own user wrote. Crashes are real: a child
// process records and appends, then ends without a word.
#include "engine/services/AppendJournal.h"

#include "common/TextHelpers.h"
#include "tests/engine/services/FileTransferSupport.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;
using namespace tess::test;

namespace
{

class AppendJournal : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return folder.Path() + "/" + name; }
    std::u16string Journal() const { return FromUtf8(folder.Path() + "/journal"); }

    // A child process appends `addition` to `name` under a journal record and dies before it
    // hears of any "06".
    void CrashDuringAppend(const std::string& name, const std::string& addition)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(Path(name).c_str(), O_WRONLY | O_APPEND);
            const off_t length = ::lseek(fd, 0, SEEK_END);
            CPendingAppend pending;
            if (!pending.Begin(Journal(), FromUtf8(Path(name)), ::dup(fd), length))
                ::_exit(2);
            if (::write(fd, addition.data(), addition.size()) != static_cast<ssize_t>(addition.size()))
                ::_exit(3);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::vector<std::string> Records() const { return FilesBelow(folder.Path() + "/journal"); }

    TempFolder folder;
};

TEST_F(AppendJournal, AKilledAppendIsCutBackInItsOwnFileOnly)
{
    struct Case
    {
        const char* name;
        // What happens to the target between the crash and the start.
        std::function<void(const std::string& path)> meanwhile;
        std::string expected;
    };
    const Case cases[] = {
        {"left as it was", [](const std::string&) {}, "ORIGINAL"},
        // Ferrowell took the file by renaming it and a new one took the name: neither is touched.
        {"replaced under the name",
         [](const std::string& path) {
             std::filesystem::rename(path, path + ".work");
             WriteFile(path, "NEW FILE, LONGER THAN THE OLD LENGTH");
         },
         "NEW FILE, LONGER THAN THE OLD LENGTH"},
        // Emptied by an import: nothing beyond the old length to take away.
        {"shorter than before", [](const std::string& path) { WriteFile(path, "ORI"); }, "ORI"},
        {"gone", [](const std::string& path) { std::filesystem::remove(path); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("orders.txt"), "ORIGINAL");
        CrashDuringAppend("orders.txt", std::string(100000, 'x'));
        ASSERT_EQ(ReadFile(Path("orders.txt")).size(), 8u + 100000u) << "the child's bytes are there";
        ASSERT_EQ(Records().size(), 1u);
        c.meanwhile(Path("orders.txt"));
        EXPECT_EQ(RestorePendingAppends(Journal()), std::string(c.name) == "left as it was" ? 1 : 0);
        EXPECT_EQ(ReadFile(Path("orders.txt")), c.expected);
        EXPECT_EQ(Records(), std::vector<std::string>{}) << "a record is handled once";
        if (std::filesystem::exists(Path("orders.txt.work"))) {
            EXPECT_EQ(ReadFile(Path("orders.txt.work")).size(), 8u + 100000u) << "the renamed file is left alone";
        }
        std::filesystem::remove(Path("orders.txt.work"));
    }
}

TEST_F(AppendJournal, RecordsOfAnotherUserAreNotObeyed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a record to another user needs root";
    WriteFile(Path("orders.txt"), "ORIGINAL");
    CrashDuringAppend("orders.txt", "ADDED");
    const std::vector<std::string> records = Records();
    ASSERT_EQ(records.size(), 1u);
    // A member of the operators' group may write in the journal folder; the engine's user is
    // the only one whose records count.
    ASSERT_EQ(::chown((folder.Path() + "/journal/" + records[0]).c_str(), 65534, 65534), 0);
    EXPECT_EQ(RestorePendingAppends(Journal()), 0);
    EXPECT_EQ(ReadFile(Path("orders.txt")), "ORIGINALADDED");
    EXPECT_EQ(Records(), std::vector<std::string>{});
}

TEST_F(AppendJournal, KeptAndUndoneAppendsLeaveNoRecord)
{
    for (const bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "kept" : "undone");
        WriteFile(Path("orders.txt"), "ORIGINAL");
        const int fd = ::open(Path("orders.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        {
            CPendingAppend pending;
            ASSERT_TRUE(pending.Begin(Journal(), FromUtf8(Path("orders.txt")), ::dup(fd), 8));
            ASSERT_EQ(::write(fd, "ADDED", 5), 5);
            ::close(fd);
            EXPECT_EQ(Records().size(), 1u);
            if (keep)
                pending.Keep();
            // Dropped undecided: undone.
        }
        EXPECT_EQ(ReadFile(Path("orders.txt")), keep ? "ORIGINALADDED" : "ORIGINAL");
        EXPECT_EQ(Records(), std::vector<std::string>{});
        EXPECT_EQ(RestorePendingAppends(Journal()), 0);
    }
}

} // namespace
