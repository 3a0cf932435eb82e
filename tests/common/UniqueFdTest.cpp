#include "common/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace tess;

namespace
{

// A pipe's read end, which sees the end of the data once every write end is closed.
struct Pipe
{
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        Read = ends[0];
        Write = ends[1];
    }
    ~Pipe() { ::close(Read); }
    // Whether the write end is closed: 0 from read, never EAGAIN.
    bool WriterClosed() const
    {
        char c;
        return ::read(Read, &c, 1) == 0;
    }
    int Read = -1;
    int Write = -1;
};

} // namespace

// The descriptor is closed once, by its last owner: a move hands it on without closing it, a
// release hands it out, and a reset closes the old one for the new.
TEST(UniqueFd, ClosesOnceByItsLastOwner)
{
    Pipe moved;
    {
        UniqueFd first(moved.Write);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first);
        first = UniqueFd();
        EXPECT_FALSE(moved.WriterClosed()) << "a moved-from owner closed it";
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(moved.WriterClosed());
        EXPECT_EQ(third.Get(), moved.Write);
    }
    EXPECT_TRUE(moved.WriterClosed());

    Pipe old, next;
    UniqueFd held(old.Write);
    held.Reset(next.Write);
    EXPECT_TRUE(old.WriterClosed());
    EXPECT_FALSE(next.WriterClosed());
    held.Reset(next.Write);
    EXPECT_FALSE(next.WriterClosed()) << "taking the same descriptor again closed it";
    const int out = held.Release();
    EXPECT_FALSE(held);
    held.Reset();
    EXPECT_FALSE(next.WriterClosed());
    EXPECT_EQ(::close(out), 0);
    EXPECT_TRUE(next.WriterClosed());

    Pipe closed;
    UniqueFd writer(closed.Write);
    EXPECT_EQ(writer.Close(), 0);
    EXPECT_TRUE(closed.WriterClosed());
    EXPECT_EQ(writer.Close(), 0) << "nothing held, nothing closed";
}
