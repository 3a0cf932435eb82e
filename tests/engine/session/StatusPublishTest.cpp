// The session's status row as the operator's program reads it: a row whose values the session
// wrote last is not written again, while every changed value reaches the database.
#include "engine/session/Sincroniza.h"

#include "common/TextHelpers.h"
#include "engine/link/ConnectionSettings.h"
#include "engine/host/DadosCarregados.h"
#include "common/sqlite/DataBase.h"
#include "engine/host/TessalineWorker.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <thread>

using namespace tess;
using tess::test::TempFolder;

namespace
{

class StatusPublish : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(worker.Start(), 0) << ToUtf8(worker.GetStartError());
        // Every insert and update of a status row leaves a line here. Trigger bodies hold ";",
        // which the recordset's guard refuses, so they go straight to SQLite.
        CDataBaseConnection& db = worker.StatusConnection();
        std::lock_guard lock(db.Mutex());
        ASSERT_EQ(sqlite3_exec(db.Handle(),
                               "Create Table Written(Status VARCHAR(200), Progress VARCHAR(20));"
                               "Create Trigger WrittenOnInsert After Insert On CurrentStatus Begin "
                               "Insert Into Written Values(new.Status, new.Progress); End;"
                               "Create Trigger WrittenOnUpdate After Update On CurrentStatus Begin "
                               "Insert Into Written Values(new.Status, new.Progress); End;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        session.Status.SessionID = u"S1";
        session.Status.Terminal = 7;
        session.Status.Product = u"NV41";
        session.Status.Description = u"Dock";
        session.Status.Status = u"Authorized";
    }

    // What a reader of the file sees, through its own connection.
    std::u16string Read(const std::u16string& sql)
    {
        CDataBaseConnection reader;
        if (!reader.Open(configuration.StatusDatabasePath, u"", false))
            return u"<no database>";
        CDataBaseRecordset rs(reader);
        if (!rs.Execute(sql, true))
            return u"<" + rs.GetLastError() + u">";
        std::u16string rows;
        while (rs.MoveNext())
        {
            for (int32_t c = 0; c < rs.GetColumnCount(); ++c)
                rows += (c ? u"|" : u"") + rs.GetFieldValue(c);
            rows += u"\n";
        }
        return rows;
    }
    std::u16string Writes() { return Read(u"Select Status, Progress From Written Order By RowID"); }

    TempFolder folder;
    CDadosCarregados configuration{folder.Path16()};
    CTessalineWorker worker{&configuration};
    CConnectionSettings settings;
    CSincroniza session{&configuration, &settings};
};

TEST_F(StatusPublish, SameValuesAreWrittenOnce)
{
    for (int i = 0; i < 5; ++i)
        session.PublishStatus();
    EXPECT_EQ(Writes(), u"Authorized|\n");
    EXPECT_EQ(Read(u"Select SessionID, Terminal, Product, Description, Status From CurrentStatus"),
              u"S1|7|NV41|Dock|Authorized\n");
}

// Each field alone changed: the row is written each time, also when a value goes back.
struct FieldCase
{
    const char* name;
    void (*change)(CSessionStatus&);
};

class StatusPublishField : public StatusPublish, public ::testing::WithParamInterface<FieldCase>
{
};

TEST_P(StatusPublishField, EveryChangeIsWritten)
{
    session.PublishStatus();
    CSessionStatus before = session.Status;
    GetParam().change(session.Status);
    ASSERT_FALSE(session.Status == before);
    session.PublishStatus();
    session.PublishStatus();
    session.Status = before;
    session.PublishStatus();
    EXPECT_EQ(Read(u"Select Count(*) From Written"), u"3\n") << GetParam().name;
    EXPECT_EQ(Read(u"Select Terminal, Product, Description, Status, Progress, Speed, File From CurrentStatus"),
              u"7|NV41|Dock|Authorized|||\n");
}

INSTANTIATE_TEST_SUITE_P(
    Fields, StatusPublishField,
    ::testing::Values(FieldCase{"Terminal", [](CSessionStatus& s) { s.Terminal = 8; }},
                      FieldCase{"Product", [](CSessionStatus& s) { s.Product = u"NV40"; }},
                      FieldCase{"Description", [](CSessionStatus& s) { s.Description = u"Dock 2"; }},
                      FieldCase{"Status", [](CSessionStatus& s) { s.Status = u"Ping"; }},
                      FieldCase{"Progress", [](CSessionStatus& s) { s.Progress = u"50%"; }},
                      FieldCase{"Speed", [](CSessionStatus& s) { s.Speed = u"1 KB/s"; }},
                      FieldCase{"File", [](CSessionStatus& s) { s.File = u"a.txt"; }}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST_F(StatusPublish, FailedWriteIsTriedAgain)
{
    CDataBaseConnection* db = configuration.StatusDatabase.load();
    configuration.StatusDatabase = nullptr;
    session.PublishStatus();
    configuration.StatusDatabase = db;
    EXPECT_EQ(Writes(), u"");
    session.PublishStatus();
    EXPECT_EQ(Writes(), u"Authorized|\n") << "the values never reached the database, so they are written now";
}

TEST_F(StatusPublish, RemovedRowComesBackWithTheNextChange)
{
    session.PublishStatus();
    configuration.RemoveSessionStatus(u"S1");
    EXPECT_EQ(Read(u"Select Count(*) From CurrentStatus"), u"0\n");
    session.Status.Status = u"Ping";
    session.PublishStatus();
    EXPECT_EQ(Read(u"Select Status From CurrentStatus"), u"Ping\n");
}

TEST_F(StatusPublish, StatusThreadAndSessionThreadPublishTogether)
{
    ASSERT_TRUE(session.StartStatusThread());
    for (int i = 0; i < 20; ++i)
    {
        {
            std::lock_guard<std::mutex> guard(session.SessionLock);
            session.Status.Progress = IntToString(i * 5) + u"%";
        }
        session.PublishStatus();
        std::this_thread::sleep_for(std::chrono::milliseconds(i == 10 ? 450 : 5));
    }
    session.StopStatusThread();
    // 20 changes, each written once; the status thread's rounds in the long pause added nothing.
    EXPECT_EQ(Read(u"Select Count(*), Count(Distinct Progress) From Written"), u"20|20\n");
    EXPECT_EQ(Read(u"Select Progress From CurrentStatus"), u"95%\n");
}

} // namespace
