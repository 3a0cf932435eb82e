// TessalineCredentialCheck [SERVICE]: reads "user NUL password" from standard input and exits 0
// when PAM accepts that password for that user, 1 when it does not, 2 when the input or the
// service is unusable. It says nothing else and logs nothing: it runs with group shadow, and all
// it may give away is that one answer. SERVICE is a PAM service of ours ("tessaline" or
// "tessaline-..."), by default "tessaline". Installed root's and setgid shadow, it answers the
// service account alone (its real user id), as unix_chkpwd checks its caller: anyone else gets 2.
// Checks are made one at a time (see TakeCheckLock), so guesses are paced like logins. Root,
// system accounts and the caller's own account get 1 without PAM being asked.
#include "common/Credentials.h"
#include "common/FileHelpers.h"
#include "common/TextHelpers.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <openssl/crypto.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#ifndef TESS_CREDENTIAL_CALLER
#define TESS_CREDENTIAL_CALLER "tessaline"
#endif

namespace
{

constexpr int kRight = 0;
constexpr int kWrong = 1;
constexpr int kUnusable = 2;

// A user name and a password, with room to spare; anything longer is no login.
constexpr size_t kMaxInput = 8192;

bool OurService(const std::string& name)
{
    return name == "tessaline" ||
           (name.rfind("tessaline-", 0) == 0 && name.size() <= 64 &&
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos);
}

// Each check holds an exclusive lock while PAM decides, its failure delay included, so that
// callers running many at once get no more than one answer per delay. The lock is the file
// beside the program with ".lock" added (postinst makes it): only root may change it or its
// folders, and only root and the program's setgid group (shadow) may open it, so nobody else
// can hold it and keep the account's checks waiting. -1 when there is no such file: then no
// check is made.
int TakeCheckLock()
{
    const std::string program = tess::ToUtf8(tess::GetProgramPath());
    if (program.empty())
        return -1;
    const std::string path = program + ".lock";
    if (tess::OthersThanRootCanChange(path))
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    const bool setgid = ::getegid() != ::getgid();
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && tess::OnlyRootChangesItself(fd, st) &&
                        (st.st_mode & S_IRWXO) == 0 &&
                        ((st.st_mode & S_IRWXG) == 0 || st.st_gid == 0 || (setgid && st.st_gid == ::getegid())) &&
                        !tess::AclOpensToOthers(fd, st, setgid ? ::getegid() : 0);
    if (usable)
        for (;;)
        {
            if (::flock(fd, LOCK_EX) == 0)
                return fd; // released when the process ends
            if (errno != EINTR)
                break;
        }
    ::close(fd);
    return -1;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: the leak check stops the process's threads through ptrace, which a setgid
// process (not dumpable) refuses, so every run would end in its error.
extern "C" int __lsan_is_turned_off()
{
    return ::getegid() != ::getgid();
}
#endif

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const passwd* caller = ::getpwnam(TESS_CREDENTIAL_CALLER);
    if (caller == nullptr || caller->pw_uid != ::getuid())
        return kUnusable;
    if (argc > 2)
        return kUnusable;
    const std::string service = argc == 2 ? argv[1] : std::string(tess::kCredentialPamService);
    if (!OurService(service))
        return kUnusable;

    std::string input(kMaxInput + 1, '\0');
    size_t used = 0;
    while (used <= kMaxInput)
    {
        const ssize_t n = ::read(STDIN_FILENO, input.data() + used, input.size() - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            OPENSSL_cleanse(input.data(), input.size());
            return kUnusable;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    int result = kUnusable;
    const size_t separator = std::string_view(input.data(), used).find('\0');
    if (used <= kMaxInput && separator != std::string_view::npos)
    {
        std::u16string user = tess::FromUtf8(std::string_view(input.data(), separator));
        std::u16string password = tess::FromUtf8(std::string_view(input.data() + separator + 1, used - separator - 1));
        std::u16string reason;
        if (TakeCheckLock() >= 0)
            result = tess::CheckWindowsCredentials(u"", user, password, reason, service) ? kRight : kWrong;
        OPENSSL_cleanse(password.data(), password.size() * sizeof(char16_t));
    }
    OPENSSL_cleanse(input.data(), input.size());
    return result;
}
