#include "engine/host/DefaultConfiguration.h"

#include "common/FileHelpers.h"
#include "common/Ini.h"
#include "common/Scrambler.h"
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

bool Exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// O_EXCL: a file that appears meanwhile (the operator's program) wins and stays as it is.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode, std::u16string& error)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        error = u"Unable to create " + FromUtf8(path) + u": " + FromUtf8(std::strerror(errno)) + u"!";
        return false;
    }
    ::fchmod(fd, mode); // the umask must not widen or narrow it
    if (!WriteFully(fd, text)) {
        ::close(fd);
        ::unlink(path.c_str());
        error = u"Unable to write " + FromUtf8(path) + u"!";
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(path.c_str());
        error = u"Unable to write " + FromUtf8(path) + u"!";
    }
    return ok;
}

} // namespace

std::u16string MakeRandomPassword(int length)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned size = sizeof alphabet - 1; // 62
    std::u16string out;
    while (static_cast<int>(out.size()) < length) {
        unsigned char bytes[32];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            return u"";
        for (unsigned char b : bytes) {
            if (b >= 248) // 248 = 4 x 62: anything above would favour the first letters
                continue;
            out += static_cast<char16_t>(alphabet[b % size]);
            if (static_cast<int>(out.size()) == length)
                break;
        }
    }
    return out;
}

DefaultConfigurationResult EnsureDefaultConfiguration(const std::u16string& programFolder, int port)
{
    DefaultConfigurationResult result;
    const std::string folder = ToUtf8(programFolder);

    // In the installed layout these names are links from the program folder into the data
    // folder: a dangling link is a missing file, and the file is made where it leads.
    const std::string connections = FollowFinalLinks(folder + "/Connections.ini");
    const std::string products = FollowFinalLinks(folder + "/Products.ini");
    // Only a folder that holds neither file is a first run; one of them alone is the
    // operator's work in progress.
    if (Exists(connections) || Exists(products))
        return result;
    {
        IniLookup lookup = [&](std::u16string_view section, std::u16string_view key, std::u16string_view def) {
            CIni ini;
            ini.SetFileName(programFolder + u"/Configurations.ini");
            return ini.GetString(section, key, def);
        };
        const std::u16string key = LoadSecuritySettings(lookup).Settings.ConnectionKey;
        std::u16string password = MakeRandomPassword(16);
        if (password.empty()) {
            result.Error = u"Unable to make a connection password (no random bytes)!";
            return result;
        }
        const std::u16string text = u"[Connection_1]\r\n"
                                    u"Active=1\r\n"
                                    u"Description=TCP/IP port " + IntToString(port) + u"\r\n"
                                    u"Type=3\r\n"
                                    u"Port=" + IntToString(port) + u"\r\n"
                                    u"TimeoutType=0\r\n"
                                    u"Timeout=10\r\n"
                                    u"Tries=3\r\n"
                                    u"Encrypted=0\r\n"
                                    u"Password=" + Scramble(password, key) + u"\r\n"
                                    u"Permissions=1\x08" u"7\x08" u"14\x08" u"15\r\n"
                                    u"Permissions_Details=\x08\x08\x08\r\n";
        // As the connections editor keeps it: the operators' group (the folder's) reads it,
        // others get nothing.
        if (!WriteNewFile(connections, ToAnsi(text), 0640, result.Error))
            return result;
        result.WroteConnections = true;
        result.Password = std::move(password);
    }

    {
        // The folder itself, not a link to it: permission checks compare real paths.
        const std::u16string terminals = FromUtf8(FollowFinalLinks(folder + "/Terminals"));
        ::mkdir(ToUtf8(terminals).c_str(), 0770);
        const std::u16string text = u"[Product_1]\r\nCode=NV\r\nPath=" + terminals + u"\r\n\r\n"
                                    u"[Product_2]\r\nCode=VT\r\nPath=" + terminals + u"\r\n";
        // UTF-16LE with its mark keeps any program folder name intact.
        std::string bytes = "\xFF\xFE";
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        if (!WriteNewFile(products, bytes, 0660, result.Error))
            return result;
        result.WroteProducts = true;
        result.TerminalsFolder = terminals;
    }
    return result;
}

} // namespace tess
