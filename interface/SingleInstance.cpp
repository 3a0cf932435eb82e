#include "interface/SingleInstance.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tess::ui
{
namespace
{

const char kRestoreName[] = "com.orrinwave.Tessaline.Restore";
const char kRestoreAnswer[] = "RESTORED\n";
// A file name stays well below NAME_MAX; the hash keeps cut names apart.
constexpr qsizetype kMaxReadableName = 180;

// A folder of our own, not a link, not open to others.
bool IsPrivateFolder(const QByteArray& path, bool requireExactMode)
{
    struct stat info{};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    {
        return false;
    }
    const mode_t mode = info.st_mode & 0777;
    return requireExactMode ? mode == 0700 : (mode & 0077) == 0;
}

} // namespace

CSingleInstance::CSingleInstance(QString programFolder, QObject* parent)
    : QObject(parent), m_programFolder(std::move(programFolder)), m_folder(RuntimeFolder())
{
}

CSingleInstance::~CSingleInstance()
{
    Release();
}

QString CSingleInstance::LockName(const QString& programFolder)
{
    QString name = programFolder;
    if (!name.endsWith(u'/'))
    {
        name += u'/';
    }
    name += QStringLiteral("TessalineInterface.Mutex");
    name.replace(u'/', u'_');
    return name;
}

QString CSingleInstance::LockKey(const QString& programFolder)
{
    const QByteArray hash =
        QCryptographicHash::hash(LockName(programFolder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(hash.left(16));
}

QString CSingleInstance::RuntimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/') && IsPrivateFolder(runtime, false))
    {
        return QString::fromUtf8(runtime);
    }
    const QByteArray own = "/tmp/tessaline-" + QByteArray::number(::geteuid());
    if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST)
    {
        return {};
    }
    // Someone else's folder, or one left open, is not ours to trust.
    return IsPrivateFolder(own, true) ? QString::fromUtf8(own) : QString();
}

QString CSingleInstance::LockPath() const
{
    QString readable = LockName(m_programFolder);
    if (readable.toUtf8().size() > kMaxReadableName)
    {
        readable = readable.right(kMaxReadableName / 4);
    }
    return m_folder + u'/' + readable + u'.' + LockKey(m_programFolder);
}

QString CSingleInstance::ServerPath() const
{
    return m_folder + u'/' + QString::fromLatin1(kRestoreName) + LockKey(m_programFolder);
}

bool CSingleInstance::TryLock()
{
    const QByteArray path = LockPath().toUtf8();
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
    {
        return false;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode) ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void CSingleInstance::Listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket left behind is a dead copy's.
    QLocalServer::removeServer(ServerPath());
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = m_server->nextPendingConnection())
        {
            emit restoreRequested();
            peer->write(kRestoreAnswer);
            peer->flush();
            peer->disconnectFromServer();
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        }
    });
    m_server->listen(ServerPath());
}

bool CSingleInstance::AskRestore() const
{
    QLocalSocket socket;
    socket.connectToServer(ServerPath());
    if (!socket.waitForConnected(1000))
    {
        return false;
    }
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(1000))
    {
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer == kRestoreAnswer;
}

CSingleInstance::StartResult CSingleInstance::Start(int tryPauseMs)
{
    if (m_folder.isEmpty())
    {
        // No safe place for a lock: run, as the lock cannot be had by anyone else either.
        return StartResult::First;
    }
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        if (TryLock())
        {
            Listen();
            return StartResult::First;
        }
        QThread::msleep(static_cast<unsigned long>(tryPauseMs));
    }
    return AskRestore() ? StartResult::Restored : StartResult::NoAnswer;
}

void CSingleInstance::Release()
{
    if (m_server != nullptr)
    {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace tess::ui
