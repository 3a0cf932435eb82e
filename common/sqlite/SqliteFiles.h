// The files SQLite opens for a database, and the check that keeps it from opening anything but a
// regular file there: a FIFO in a folder the service's group writes would otherwise hold an open()
// for ever, deaf to a stop.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tess
{

// What SQLite puts beside a database, as suffixes of its path: the rollback journal, the
// write-ahead log and the WAL's shared-memory index. SQLite opens each by name whenever it is
// there (a journal to see whether it is hot, at every first read). A commit across attached
// databases also makes a super-journal, "<path>-mj" and random hex digits; that one is made only
// with O_EXCL under a fresh name and read back only by the name a hot journal holds, so it has no
// name to look at beforehand and only GuardSqliteOpens covers it.
inline constexpr std::array<const char*, 3> kSqliteSideFileSuffixes{"-journal", "-wal", "-shm"};

// Why SQLite must not be let at the database `path` (reached as FilePlace reaches it; the side
// files beside the file a permitted link leads to, where SQLite looks for them): "Unable to read
// <file>: <reason>!" for the database or a side file that is there and is no regular file (or a
// link FilePlace does not follow); empty when SQLite may open it. Looked at, never opened.
std::u16string SqliteFilesProblem(const std::u16string& path);

// Makes every open() of SQLite's unix file layer in this process, SQLite under an ODBC driver
// included, take only what it can read without waiting: each file is opened with O_NONBLOCK and
// a FIFO, socket or device in place of a database, journal, WAL, shared-memory or super-journal
// file is closed at once and refused (EPERM, SQLITE_CANTOPEN to the caller). So a file planted
// after SqliteFilesProblem looked never holds a thread either. Idempotent; every opener calls it
// before its first SQLite call, programs early in main().
void GuardSqliteOpens();

// Whether SQLite may delete `path`: a side file or a super-journal ("<database>-mj", six hex
// digits, '9', two hex digits) beside a database this process opened for writing, or the file
// this thread just made anew (SQLite's temporary files go right after their open). Nothing else,
// whatever a hot journal names as its super-journal. The guard's unlink asks this.
bool SqliteMayDelete(std::string_view path);

// The file the guard last refused on this thread, as "Unable to read <file>: not a regular
// file!", and forgets it; empty when none was refused since the last call.
std::u16string TakeSqliteOpenRefusal();

} // namespace tess
