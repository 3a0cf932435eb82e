// Helpers of the interface's QTest programs: private folders, files and real tools.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

#include "tests/support/FreePort.h"
#include "tests/support/HangCeiling.h"

namespace tess::test
{

inline bool WriteBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a program to its end; its exit code, or -1 when it could not run or timed out. The
// ceiling is the test's own: beside stress-ng a `convert` of a few pixels has taken over 30 s.
inline int Run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
               int timeoutMs = 300000)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs))
    {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output != nullptr)
    {
        *output = process.readAll();
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

inline QString ProgramDir()
{
    return QStringLiteral(TESS_PROGRAM_DIR);
}

// A copy of the engine binary run from a program folder, as an operator starts it. The copy
// (not a link: the engine finds its folder through /proc/self/exe) is made by Install; its
// standard error goes to the test's. Stop, and the destructor, end it with SIGTERM, and with
// SIGKILL when it has not ended after 15 s.
class EngineCopy
{
  public:
    EngineCopy() = default;
    EngineCopy(const EngineCopy&) = delete;
    EngineCopy& operator=(const EngineCopy&) = delete;
    ~EngineCopy() { Stop(); }

    static bool Install(const QString& programFolder)
    {
        return QFile::copy(ProgramDir() + QStringLiteral("/TessalineEngine"),
                           programFolder + QStringLiteral("/TessalineEngine"));
    }

    bool Start(const QString& programFolder, const QString& workingFolder)
    {
        Stop();
        m_process.setWorkingDirectory(workingFolder);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(programFolder + QStringLiteral("/TessalineEngine"), {});
        return m_process.waitForStarted(kHangCeilingMs);
    }

    // Waits until the engine accepts on the port; false when it ended or the time ran out. Its
    // start runs at the pace of the machine's whole load, so the ceiling is that of other processes.
    bool WaitAccepting(int port, int timeoutMs = kOtherProcessCeilingMs)
    {
        QElapsedTimer clock;
        clock.start();
        while (!Accepts(port))
        {
            if (m_process.state() == QProcess::NotRunning || clock.elapsed() > timeoutMs)
                return false;
            QTest::qWait(50);
        }
        return true;
    }

    void Stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(15000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

    QProcess& Process() { return m_process; }

  private:
    QProcess m_process;
};

} // namespace tess::test
