// Rates without a Bxxx constant (14400) need BOTHER and termios2, whose header cannot share a
// translation unit with <termios.h>.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

namespace tess
{

bool SetSerialCustomSpeed(int fd, int32_t bitsPerSecond)
{
    struct termios2 t;
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return false;
    t.c_cflag &= ~CBAUD;
    t.c_cflag |= BOTHER;
    t.c_ispeed = static_cast<speed_t>(bitsPerSecond);
    t.c_ospeed = static_cast<speed_t>(bitsPerSecond);
    // Input follows the output rate.
    t.c_cflag &= ~(CBAUD << IBSHIFT);
    return ::ioctl(fd, TCSETS2, &t) == 0;
}

int32_t GetSerialSpeed(int fd)
{
    struct termios2 t;
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return 0;
    return static_cast<int32_t>(t.c_ospeed);
}

} // namespace tess
