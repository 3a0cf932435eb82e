// Named events between processes: a forked child plays the other process.
#include "platform/NamedEvent.h"
#include "tests/support/HangCeiling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tess;

namespace
{

std::string UniqueName(const std::string& tag)
{
    static int counter = 0;
    return "/Tessaline_Test_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// Runs body in a child process; its exit status is body's result.
int InChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

} // namespace

TEST(NamedEvent, AutoResetWakesOneWaitPerSet)
{
    CNamedEvent event;
    const std::string name = UniqueName("auto");
    ASSERT_TRUE(event.Create(name, NamedEventReset::Automatic)) << event.LastErrorText();
    EXPECT_FALSE(event.Wait(0));
    // Another process sets it twice before anyone waits: one wake, as a Windows event gives.
    EXPECT_EQ(InChild([&] {
                  CNamedEvent other;
                  return other.Open(name, NamedEventReset::Automatic) && other.Set() && other.Set() ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(event.Wait(1000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(event.Wait(150));
    EXPECT_GE(ElapsedMs(start), 140);
}

TEST(NamedEvent, ManualResetStaysSetUntilReset)
{
    CNamedEvent event;
    const std::string name = UniqueName("manual");
    ASSERT_TRUE(event.Create(name, NamedEventReset::Manual));
    CNamedEvent reader;
    ASSERT_TRUE(reader.Open(name, NamedEventReset::Manual));
    ASSERT_TRUE(event.Set());
    EXPECT_TRUE(reader.Wait(0));
    EXPECT_TRUE(reader.Wait(0));
    EXPECT_TRUE(reader.WaitAndReset(0));
    EXPECT_FALSE(reader.Wait(0));
    // A Set after the reset is seen by the next wait: the reader that resets first misses none.
    ASSERT_TRUE(event.Set());
    EXPECT_TRUE(reader.Wait(0));
    ASSERT_TRUE(reader.Reset());
    EXPECT_FALSE(reader.Wait(0));
}

TEST(NamedEvent, WaitEndsWhenAnotherProcessSets)
{
    CNamedEvent event;
    const std::string name = UniqueName("wake");
    ASSERT_TRUE(event.Create(name, NamedEventReset::Automatic));
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::usleep(200 * 1000);
        CNamedEvent other;
        ::_exit(other.Open(name, NamedEventReset::Automatic) && other.Set() ? 0 : 1);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(event.Wait(tess::test::kHangCeilingMs));
    EXPECT_LT(ElapsedMs(start), tess::test::kHangCeilingMs);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NamedEvent, OwnerAndGroupOnlyWhateverTheUmask)
{
    const mode_t old = ::umask(077);
    CNamedEvent event;
    const std::string name = UniqueName("mode");
    const bool created = event.Create(name, NamedEventReset::Manual);
    ::umask(old);
    ASSERT_TRUE(created);
    EXPECT_EQ(NamedEventMode(name), 0660u);
    // The name is taken: a second creator fails instead of sharing it unknowingly.
    CNamedEvent second;
    EXPECT_FALSE(second.Create(name, NamedEventReset::Manual));
    event.Close();
    EXPECT_EQ(NamedEventMode(name), 0u); // the creator's close removes the name
    CNamedEvent gone;
    EXPECT_FALSE(gone.Open(name, NamedEventReset::Manual));
}

TEST(NamedEvent, NameNeverSeenWithAnotherMode)
{
    // Another process may open the event as soon as its name exists: the name must carry the
    // group's mode from that moment, not after a later chmod.
    const mode_t old = ::umask(022);
    for (int round = 0; round < 200; ++round) {
        const std::string name = UniqueName("race");
        std::atomic<bool> done{false};
        std::atomic<unsigned> seen{0};
        std::thread watcher([&] {
            while (!done.load()) {
                const unsigned mode = NamedEventMode(name);
                if (mode != 0 && mode != 0660u)
                    seen = mode;
            }
        });
        CNamedEvent event;
        const bool created = event.Create(name, NamedEventReset::Automatic);
        done = true;
        watcher.join();
        ASSERT_TRUE(created) << event.LastErrorText();
        ASSERT_EQ(seen.load(), 0u) << "mode " << std::oct << seen.load();
    }
    ::umask(old);
}

TEST(NamedEvent, RefusesNamesThatAreNotPlain)
{
    for (const char* bad : {"", "/", "no-slash", "/a/b", "/a b", "/a\xc3\xa9"}) {
        CNamedEvent event;
        EXPECT_FALSE(event.Create(bad, NamedEventReset::Automatic)) << bad;
    }
    EXPECT_FALSE(IsValidNamedEventName("/" + std::string(241, 'a')));
    EXPECT_TRUE(IsValidNamedEventName("/Tessaline_Remote_Controller_Server_20261213230001123"));
}

TEST(NamedEvent, LeftoversOfDeadProcessesGoLiveOnesStay)
{
    const std::string prefix = "Tessaline_Test_left_" + std::to_string(::getpid()) + "_";
    const std::string dead = "/" + prefix + "dead";
    const std::string live = "/" + prefix + "live";
    // A process that created an event and died without removing it.
    ASSERT_EQ(InChild([&] {
                  sem_t* s = ::sem_open(dead.c_str(), O_CREAT | O_EXCL, 0660, 0);
                  return s == SEM_FAILED ? 1 : 0;
              }),
              0);
    CNamedEvent held;
    ASSERT_TRUE(held.Create(live, NamedEventReset::Automatic));
    EXPECT_EQ(RemoveStaleNamedEvents(prefix), 1);
    EXPECT_EQ(NamedEventMode(dead), 0u);
    EXPECT_EQ(NamedEventMode(live), 0660u);
    EXPECT_TRUE(held.Set());
    EXPECT_TRUE(held.Wait(0));
}
