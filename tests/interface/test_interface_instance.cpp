// One copy per program folder and user: the real program against a first copy in this process
// (so the test can see its window) and against itself.
#include "InterfaceTestSupport.h"
#include "interface/SingleInstance.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tess::test;
using tess::ui::CSingleInstance;
using Result = CSingleInstance::StartResult;

namespace
{

// Whether someone holds the lock file.
bool IsLocked(const QString& path)
{
    const int fd = ::open(path.toUtf8().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

class ProgramCopy
{
  public:
    ProgramCopy()
    {
        m_path = m_dir.filePath(QStringLiteral("TessalineInterface"));
        QFile::copy(ProgramDir() + QStringLiteral("/TessalineInterface"), m_path);
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString Folder() const { return m_dir.path(); }
    QString Program() const { return m_path; }
    QString LockPath() const { return CSingleInstance(Folder()).LockPath(); }

  private:
    QTemporaryDir m_dir;
    QString m_path;
};

// A probe that asks a running copy to restore; only ever used while that copy holds the lock.
Result Probe(const ProgramCopy& copy)
{
    CSingleInstance probe(copy.Folder());
    return probe.Start(10);
}

void Stop(QProcess& process)
{
    if (process.state() != QProcess::NotRunning)
    {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace

class InstanceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_runtime;

  private slots:
    void initTestCase()
    {
        QVERIFY(::chmod(m_runtime.path().toUtf8().constData(), 0700) == 0);
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }

    void lockNameAndPlace()
    {
        QCOMPARE(CSingleInstance::LockName(QStringLiteral("/srv/apps/t")),
                 QStringLiteral("_srv_apps_t_TessalineInterface.Mutex"));
        QCOMPARE(CSingleInstance::LockKey(QStringLiteral("/srv/apps/t")).size(), 16);
        QVERIFY(CSingleInstance::LockKey(QStringLiteral("/srv/apps/t")) !=
                CSingleInstance::LockKey(QStringLiteral("/srv/apps/u")));
        CSingleInstance instance(QStringLiteral("/srv/apps/t"));
        QCOMPARE(QFileInfo(instance.LockPath()).path(), m_runtime.path());
        QCOMPARE(instance.Start(10), Result::First);
        struct stat info{};
        QCOMPARE(::stat(instance.LockPath().toUtf8().constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        QVERIFY(IsLocked(instance.LockPath()));
        instance.Release();
        QVERIFY(!IsLocked(instance.LockPath()));
    }

    // Without a private runtime folder the lock goes to a 0700 folder of the user's own in /tmp.
    void runtimeFolderFallsBackToAPrivateOne()
    {
        QTemporaryDir open;
        QVERIFY(::chmod(open.path().toUtf8().constData(), 0755) == 0);
        qputenv("XDG_RUNTIME_DIR", open.path().toUtf8());
        const QString folder = CSingleInstance::RuntimeFolder();
        qunsetenv("XDG_RUNTIME_DIR");
        const QString unset = CSingleInstance::RuntimeFolder();
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
        const QString expected = QStringLiteral("/tmp/tessaline-%1").arg(::geteuid());
        QCOMPARE(folder, expected);
        QCOMPARE(unset, expected);
        struct stat info{};
        QCOMPARE(::lstat(expected.toUtf8().constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, mode_t(0700));
        QCOMPARE(info.st_uid, ::geteuid());
    }

    // The first copy, even hidden, is shown; the second ends silently.
    void secondCopyShowsTheFirst()
    {
        ProgramCopy copy;
        CSingleInstance first(copy.Folder());
        QCOMPARE(first.Start(10), Result::First);
        QWidget window;
        connect(&first, &CSingleInstance::restoreRequested, &window, &QWidget::show);
        QVERIFY(!window.isVisible());
        QProcess second;
        second.setProcessChannelMode(QProcess::MergedChannels);
        second.start(copy.Program());
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 30000);
        // The event loop of the wait above may already have seen it end.
        QVERIFY(second.state() == QProcess::NotRunning || second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.readAll(), QByteArray());
    }

    void copyInAnotherFolderRunsBeside()
    {
        ProgramCopy a;
        ProgramCopy b;
        CSingleInstance first(a.Folder());
        QCOMPARE(first.Start(10), Result::First);
        QProcess beside;
        beside.start(b.Program());
        QTRY_VERIFY_WITH_TIMEOUT(IsLocked(b.LockPath()), 30000);
        QCOMPARE(beside.state(), QProcess::Running);
        QTRY_COMPARE_WITH_TIMEOUT(Probe(b), Result::Restored, 30000);
        Stop(beside);
    }

    // The first copy lets go during the second's tries: the second runs.
    void startWhileTheFirstCloses()
    {
        ProgramCopy copy;
        auto first = std::make_unique<CSingleInstance>(copy.Folder());
        QCOMPARE(first->Start(10), Result::First);
        // Let go right after the second's first try (its open of the lock file): a fixed pause
        // raced its start-up, and past its last try it would have asked this copy to restore.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        QVERIFY(::inotify_add_watch(watch, copy.LockPath().toUtf8().constData(), IN_OPEN) >= 0);
        QProcess second;
        second.start(copy.Program());
        QVERIFY(second.waitForStarted(30000));
        bool opened = false;
        const auto openedYet = [watch, &opened] {
            alignas(inotify_event) char events[4096];
            opened = opened || ::read(watch, events, sizeof events) > 0;
            return opened;
        };
        QTRY_VERIFY_WITH_TIMEOUT(openedYet(), 30000);
        ::close(watch);
        first.reset();
        QTRY_VERIFY_WITH_TIMEOUT(IsLocked(copy.LockPath()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Probe(copy), Result::Restored, 30000);
        QCOMPARE(second.state(), QProcess::Running);
        Stop(second);
    }

    void startAfterTheFirstWasKilled()
    {
        ProgramCopy copy;
        QProcess first;
        first.start(copy.Program());
        QTRY_VERIFY_WITH_TIMEOUT(IsLocked(copy.LockPath()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Probe(copy), Result::Restored, 30000);
        first.kill(); // SIGKILL: no clean-up at all
        QVERIFY(first.waitForFinished(30000));
        QProcess second;
        second.start(copy.Program());
        QTRY_VERIFY_WITH_TIMEOUT(IsLocked(copy.LockPath()), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Probe(copy), Result::Restored, 30000);
        QCOMPARE(second.state(), QProcess::Running);
        Stop(second);
    }

    // A holder of the lock that does not answer: the caller is told so.
    void holderThatDoesNotAnswer()
    {
        ProgramCopy copy;
        const int fd = ::open(copy.LockPath().toUtf8().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX), 0);
        CSingleInstance second(copy.Folder());
        QCOMPARE(second.Start(10), Result::NoAnswer);
        ::close(fd);
    }

    // A lock file that belongs to a link is refused rather than followed.
    void lockFileLinkIsNotFollowed()
    {
        ProgramCopy copy;
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("target"));
        QVERIFY(WriteBytes(target, "x"));
        QVERIFY(QFile::link(target, copy.LockPath()));
        CSingleInstance instance(copy.Folder());
        QCOMPARE(instance.Start(10), Result::NoAnswer);
        QFile::remove(copy.LockPath());
    }
};

QTEST_MAIN(InstanceTest)
#include "test_interface_instance.moc"
