// A file descriptor with one owner: closed when the owner goes, handed on only by a move.
#pragma once

#include <unistd.h>
#include <utility>

namespace tess
{

class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // The descriptor, no longer closed here.
    int Release() noexcept { return std::exchange(m_fd, -1); }
    // Takes `fd` and closes the one held before.
    void Reset(int fd = -1) noexcept
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0 && old != fd)
            ::close(old);
    }
    // Closes now; close's own result (0 when nothing was held), for writers that must know
    // whether the data reached the file.
    int Close() noexcept
    {
        const int old = std::exchange(m_fd, -1);
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int m_fd = -1;
};

} // namespace tess
