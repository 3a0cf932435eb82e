// One copy of the operator's program per program folder and user. The lock is an flock on a 0600
// file of the user's own in $XDG_RUNTIME_DIR (without one, a 0700 folder of the user's own under
// /tmp); beside it a local socket lets a second copy ask the first to show its window.
#pragma once

#include <QObject>
#include <QString>
#include <string>

class QLocalServer;

namespace tess::ui
{

class CSingleInstance : public QObject
{
    Q_OBJECT

  public:
    enum class StartResult
    {
        First,     // this copy runs; a restore server listens
        Restored,  // another copy runs and showed its window: end silently
        NoAnswer   // another copy holds the lock but did not answer
    };

    explicit CSingleInstance(QString programFolder, QObject* parent = nullptr);
    ~CSingleInstance() override;

    // Three tries 1 s apart (tryPauseMs), then one pause more and the restore request.
    StartResult Start(int tryPauseMs = 1000);
    // Releases the lock and stops the restore server.
    void Release();

    // The lock's name: the folder + "/TessalineInterface.Mutex" with every "/" as "_".
    static QString LockName(const QString& programFolder);
    // 16 hex digits of the SHA-256 of the lock name.
    static QString LockKey(const QString& programFolder);
    // The runtime folder the lock lives in; empty when none is safe to use.
    static QString RuntimeFolder();
    QString LockPath() const;
    QString ServerPath() const;

  signals:
    void restoreRequested();

  private:
    bool TryLock();
    bool AskRestore() const;
    void Listen();

    QString m_programFolder;
    QString m_folder;
    int m_fd = -1;
    QLocalServer* m_server = nullptr;
};

} // namespace tess::ui
