// A tiny tmpfs mounted on a test's own folder, to run writes into a full file system. Needs
// root (or CAP_SYS_ADMIN); Mounted() is false otherwise and the test skips.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace tess::test
{

class SmallFileSystem
{
  public:
    SmallFileSystem(const std::string& folder, const std::string& size) : m_folder(folder)
    {
        std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        {
            m_mounted = true;
        }
        else
        {
            m_why = std::strerror(errno);
        }
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
        {
            ::umount2(m_folder.c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }

    // Writes `path` until the file system refuses another byte; true when it is full.
    static bool FillWith(const std::string& path)
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
        {
            return errno == ENOSPC;
        }
        char block[512];
        std::memset(block, 'f', sizeof(block));
        bool full = false;
        for (;;)
        {
            ssize_t n = ::write(fd, block, sizeof(block));
            if (n < 0)
            {
                full = errno == ENOSPC;
                break;
            }
            if (n < static_cast<ssize_t>(sizeof(block)))
            {
                continue; // the last bytes of the last page; the next write tells
            }
        }
        // Single bytes until even the last page is used up.
        while (full && ::write(fd, "f", 1) == 1)
        {
        }
        ::close(fd);
        return full;
    }

  private:
    std::string m_folder;
    std::string m_why;
    bool m_mounted = false;
};

} // namespace tess::test
