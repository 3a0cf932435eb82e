#include "engine/services/PrintTransfer.h"

#include "common/FileHelpers.h"
#include "common/TextHelpers.h"
#include "common/TransferCompression.h"
#include "common/ZipCommon.h"
#include "engine/session/Sincroniza.h"

#include <algorithm>
#include <filesystem>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess
{

namespace
{

bool SafeName(std::u16string_view name)
{
    if (name.size() <= 4 || name == u"." || name == u"..")
        return false;
    for (char16_t c : name)
        if (c == u'/' || c == u'\\' || c == u':' || c == 0)
            return false;
    return true;
}

bool WriteAllTo(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

void SetReceiving(CSincroniza& session, std::u16string_view file)
{
    {
        std::lock_guard guard(session.SessionLock);
        session.Status.Status = u"Receiving file ...";
        session.Status.File = file;
        session.Status.Progress.clear();
        session.Status.Speed.clear();
    }
    session.PublishStatus();
}

} // namespace

int32_t ReceivePrintFile(CSincroniza& session, std::u16string_view storeMode, std::u16string_view name,
                         int32_t size, std::u16string_view workFolder, std::u16string_view targetFolder,
                         std::u16string* storedPath)
{
    (void)size; // only the progress display would use it
    const bool replace = storeMode == u"R";
    if (!SafeName(name) || (!replace && storeMode != u"C")) {
        session.SendCode(u"97", u"", 0);
        return -1;
    }
    const std::string work = ToUtf8(workFolder);
    std::error_code ec;
    std::filesystem::create_directories(work, ec);
    const std::string package = work + "/" + ToUtf8(name);
    const int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) {
        session.Log(u"1.268", u"Unable to open file \"" + FromUtf8(package) + u"\" for writing!");
        session.SendCode(u"97", u"", 0);
        return -1;
    }
    const std::u16string shortName(name.substr(0, name.size() - 4));
    SetReceiving(session, shortName);
    session.StartStatusThread();
    int32_t pieces = 0;
    int32_t announced = -1;
    uint64_t received = 0;
    bool broken = false;
    while (!broken) {
        if (!session.ReceiveFrame()) {
            broken = true;
            break;
        }
        const CFrameLayer& frames = session.Frames();
        const std::u16string& code = frames.RequestCode();
        if (code == u"04") {
            ++pieces;
            received += uint64_t(std::max(0, frames.PayloadLength()));
            // A package never needs to be larger than what it may unpack to.
            if (received > kDefaultMaxUnpackedSize ||
                !WriteAllTo(fd, frames.Payload(), size_t(std::max(0, frames.PayloadLength())))) {
                session.Log(u"1.268", u"Unable to open file \"" + FromUtf8(package) + u"\" for writing!");
                session.SendCode(u"97", u"", 0);
                broken = true;
            }
            continue;
        }
        if (code == u"05") {
            announced = StringToInt(BytesToString(frames.Payload(), frames.PayloadLength(), false));
            break;
        }
        if (code == u"97")
            session.Log(u"1.218", u"Client aborted communication!",
                        BytesToString(frames.Payload(), frames.PayloadLength(), false));
        broken = true;
    }
    session.StopStatusThread();
    const bool written = ::close(fd) == 0;
    if (broken) {
        ::unlink(package.c_str());
        return -1;
    }
    if (announced != pieces || !written) {
        session.Log(u"1.160", u"Invalid data legnth received!");
        ::unlink(package.c_str());
        return session.SendCode(u"06", u"NOTOK", 0) ? 1 : -1;
    }

    // Unpack beside the target, then take the name: "R" replaces in one step, "C" never
    // overwrites and numbers the name instead.
    const std::string folder = ToUtf8(targetFolder);
    std::filesystem::create_directories(folder, ec);
    std::string temp = folder + "/.tess_unpack_XXXXXX";
    const int tfd = ::mkstemp(temp.data());
    std::u16string error = tfd < 0 ? GetLastErrorText() : u"";
    if (tfd >= 0) {
        ::close(tfd);
        session.StartKeepAlive();
        error = UncompressFile(session.Session().CompressionType, FromUtf8(package), FromUtf8(temp));
        session.StopKeepAlive();
    }
    ::unlink(package.c_str());
    std::string target = folder + "/" + ToUtf8(shortName);
    if (error.empty()) {
        if (replace) {
            if (::rename(temp.c_str(), target.c_str()) != 0)
                error = GetLastErrorText();
        } else {
            const std::filesystem::path base(target);
            for (int n = 1;; ++n) {
                if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
                    break;
                if (errno != EEXIST || n > 10000) {
                    error = GetLastErrorText();
                    break;
                }
                target = (base.parent_path() / (base.stem().string() + "_" + std::to_string(n) +
                                                base.extension().string()))
                             .string();
            }
        }
    }
    if (!error.empty()) {
        ::unlink(temp.c_str());
        session.Log(u"1.159", u"Error uncompressing file: " + FromUtf8(package), error);
        return session.SendCode(u"06", u"NOTOK", 0) ? 1 : -1;
    }
    if (storedPath != nullptr)
        *storedPath = FromUtf8(target);
    return session.SendCode(u"06", u"OK", 0) ? 0 : -1;
}

FileReceiver PrintFileReceiver(CSincroniza& session)
{
    return [&session](std::u16string_view mode, std::u16string_view name, int32_t size, std::u16string_view work,
                      std::u16string_view target, std::u16string_view) {
        return ReceivePrintFile(session, mode, name, size, work, target);
    };
}

StoredFileReceiver StoredPrintFileReceiver(CSincroniza& session)
{
    return [&session](std::u16string_view mode, std::u16string_view name, int32_t size, std::u16string_view work,
                      std::u16string_view target, std::u16string* stored) {
        return ReceivePrintFile(session, mode, name, size, work, target, stored);
    };
}

} // namespace tess
