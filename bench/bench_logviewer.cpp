// The log viewer over a 200,000-row log of today: a full load (one model reset), following new
// rows by rowid, and `sqlite3` reading the same rows for comparison. Offscreen Qt; the window is
// not painted, so the figures are the database read and the model.
#include "common/sqlite/DataBase.h"
#include "common/sqlite/Schema.h"
#include "interface/SharedState.h"
#include "interface/ViewLogDialog.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

using namespace tess;
using namespace tess::ui;

namespace
{

constexpr int kRows = 200000;

std::u16string Today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyyMMdd")).toStdU16String();
}

// The program folder with Log/LogDB.sdf as the engine keeps it (WAL, both indexes).
class LogFolder
{
  public:
    LogFolder()
    {
        QDir().mkpath(m_folder.path() + QStringLiteral("/Log"));
        m_writer.Open(Path().toStdU16String(), u"", false);
        m_writer.SetBusyTimeout(5000);
        Run(u"PRAGMA journal_mode=WAL");
        Run(CreateLogTable);
        Run(CreateLogIndex1);
        Run(CreateLogIndex2);
        Add(kRows);
    }
    QString Folder() const { return m_folder.path(); }
    QString Path() const { return m_folder.path() + QStringLiteral("/Log/LogDB.sdf"); }
    void Add(int count)
    {
        Run(u"Begin");
        for (int i = 0; i < count; ++i, ++m_next)
        {
            const std::u16string time = QStringLiteral("%1").arg(m_next % 240000000, 9, 10, QLatin1Char('0')).toStdU16String();
            CDataBaseRecordset insert(m_writer);
            insert.Execute(u"Insert Into Log(SessionID, Terminal, InternalID, Date, Time, Description, "
                           u"AdditionalErrorDescription) Values(?, ?, '1.58', ?, ?, 'I received a PING.', '')",
                           {QStringLiteral("S%1").arg(m_next / 4).toStdU16String(), int64_t{m_next % 500}, Today(), time},
                           false);
        }
        Run(u"Commit");
    }

  private:
    void Run(const std::u16string& sql)
    {
        CDataBaseRecordset run(m_writer);
        run.Execute(sql, false);
    }
    QTemporaryDir m_folder;
    CDataBaseConnection m_writer;
    int64_t m_next = 0;
};

LogFolder& Log()
{
    static LogFolder log;
    return log;
}

void BM_ViewerFullLoad(benchmark::State& state)
{
    CDadosCarregados shared(Log().Folder().toStdU16String());
    CViewLogDialog dialog(shared);
    if (!dialog.Initialise())
    {
        state.SkipWithError("log database did not open");
        return;
    }
    for (auto _ : state)
    {
        dialog.OnExecuteQuery();
        if (dialog.Model()->rowCount() != kRows)
        {
            state.SkipWithError("rows missing");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ViewerFullLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same rows through the sqlite3 shell, process start included, output thrown away.
void BM_Sqlite3ShellSameRows(benchmark::State& state)
{
    const std::string command =
        "sqlite3 -readonly '" + Log().Path().toStdString() +
        "' \"Select rowid, Terminal, Date, Time, Description, AdditionalErrorDescription, SessionID, InternalID "
        "From Log Where (Date>='" + QString::fromStdU16String(Today()).toStdString() + "' And Date<='" +
        QString::fromStdU16String(Today()).toStdString() + "') Order By Date, Time\" > /dev/null";
    for (auto _ : state)
    {
        if (std::system(command.c_str()) != 0)
        {
            state.SkipWithError("sqlite3 failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Sqlite3ShellSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);

// Following: the engine adds `range(0)` rows, one refresh shows them; the list already holds 200,000.
void BM_ViewerFollow(benchmark::State& state)
{
    CDadosCarregados shared(Log().Folder().toStdU16String());
    CViewLogDialog dialog(shared);
    if (!dialog.Initialise())
    {
        state.SkipWithError("log database did not open");
        return;
    }
    dialog.OnExecuteQuery();
    const int added = static_cast<int>(state.range(0));
    for (auto _ : state)
    {
        state.PauseTiming();
        const int before = dialog.Model()->rowCount();
        Log().Add(added);
        state.ResumeTiming();
        dialog.RefreshLog();
        if (dialog.Model()->rowCount() != before + added)
        {
            state.SkipWithError("follow missed rows");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * added);
}
BENCHMARK(BM_ViewerFollow)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond)->Iterations(50);

// An idle refresh: nothing new, the cost of each timer tick while the engine is quiet.
void BM_ViewerIdleRefresh(benchmark::State& state)
{
    CDadosCarregados shared(Log().Folder().toStdU16String());
    CViewLogDialog dialog(shared);
    if (!dialog.Initialise())
    {
        state.SkipWithError("log database did not open");
        return;
    }
    dialog.OnExecuteQuery();
    for (auto _ : state)
        dialog.RefreshLog();
}
BENCHMARK(BM_ViewerIdleRefresh)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
