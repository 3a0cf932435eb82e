// Ferrowell against a real PostgreSQL 15 server (the test programs' server set-up): ToPC
// importing 100,000 Add records of a terminal's data file, and ToPDA exporting 100,000 rows to a
// data file, each beside psql's \copy of the same rows (the physical reference).
//
// Every record ToPC writes is marked in the data file and the mark is committed to disk
// (fdatasync) before the next record: on tmpfs that costs nothing, on a disk it is the price of
// the at-most-one-row-again rule. Both are measured: 100,000 records with the files on tmpfs,
// 2,000 records with the files on the disk of the temporary folder.
#include "common/SecuritySettings.h"
#include "common/TextHelpers.h"
#include "driver/ExchangeDriver.h"
#include "driver/Processes.h"
#include "tests/support/PostgresFixture.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

using tess::test::OdbcTestEnvironment;
namespace fs = std::filesystem;

namespace
{

constexpr const char* kColumns = "id int, name varchar(40), price numeric(12,2), born date, note varchar(80)";

std::string Scrambled(const std::string& plain)
{
    const std::string key(tess::StringToUtf8(tess::kDefaultDriverKey));
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i)
    {
        char group[8];
        std::snprintf(group, sizeof group, "%05d",
                      static_cast<unsigned char>(plain[i]) + static_cast<unsigned char>(key[i % key.size()]));
        out += group;
    }
    return out;
}

struct Server
{
    OdbcTestEnvironment env;
    bool ok = false;
    Server()
    {
        env.SetUp();
        int status = -1;
        env.Psql(std::string("CREATE TABLE imp(") + kColumns + "); CREATE TABLE exp(" + kColumns +
                     "); INSERT INTO exp SELECT i, 'name ' || i, i * 0.25, DATE '2000-01-01' + (i % 9000), "
                     "'a longer note for row ' || i FROM generate_series(1, 100000) i",
                 &status);
        ok = status == 0;
    }
    ~Server() { env.TearDown(); }
};

Server& Pg()
{
    static Server server;
    return server;
}

// Ferrowell's folders below `root`: programs/Ferrowell, programs/Products.ini, base/TR0001.
struct Layout
{
    std::string root;
    explicit Layout(const std::string& parent)
    {
        root = parent + "/tess_bench_ferrowell_" + std::to_string(::getpid());
        fs::remove_all(root);
        fs::create_directories(root + "/programs/Ferrowell");
        fs::create_directories(root + "/base/TR0001/ToPC");
        std::ofstream(root + "/programs/Products.ini") << "[Product_1]\nCode=VT40\nPath=" << root << "/base\n";
    }
    ~Layout() { fs::remove_all(root); }
    std::string ToPC() const { return root + "/base/TR0001/ToPC"; }
    std::string ToPDA() const { return root + "/base/TR0001/ToPDA"; }
    std::u16string Program() const { return tess::FromUtf8(root + "/programs/Ferrowell"); }
};

std::string DataFile(int rows)
{
    std::string file = "\x02T\x08imp\x08" "0\x08" "1\x08" + std::string(OdbcTestEnvironment::kPgDsn) + "\x08\x08" +
                       OdbcTestEnvironment::kPgUser + "\x08" + Scrambled(OdbcTestEnvironment::kPgPassword) +
                       "\x08" "0\x08\x08" "0\x08" "5\x08id\x04" "2\x08name\x04" "1\x08price\x04" "3\x08"
                       "born\x04" "4\x08note\x04" "1\x03\r\n";
    for (int i = 1; i <= rows; ++i)
    {
        const std::string n = std::to_string(i);
        file += "\x02" "A\x08imp\x08" + n + "\x08name " + n + "\x08" + std::to_string(i / 4) + ".25\x08" "2000-01-" +
                std::to_string(10 + i % 20) + "\x08" "a longer note for row " + n + "\x03\r\n";
    }
    return file;
}

void ToPCImport(benchmark::State& state, const std::string& parent)
{
    if (!Pg().ok)
    {
        state.SkipWithError("no PostgreSQL server");
        return;
    }
    const int rows = static_cast<int>(state.range(0));
    const std::string file = DataFile(rows);
    Layout layout(parent);
    for (auto _ : state)
    {
        state.PauseTiming();
        Pg().env.Psql("TRUNCATE imp");
        fs::remove_all(layout.ToPC() + "/Backup");
        std::ofstream(layout.ToPC() + "/Import.FWF", std::ios::binary) << file;
        tess::driver::CExchangeDriver driver(layout.Program());
        state.ResumeTiming();
        if (tess::driver::RunToPCProcess(driver, 1) != 0)
        {
            state.SkipWithError(tess::StringToUtf8(driver.LastErrorText).c_str());
            return;
        }
    }
    if (Pg().env.Psql("SELECT count(*) FROM imp") != std::to_string(rows) + "\n")
        state.SkipWithError("rows missing");
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}

void ToPCImportTmpfs(benchmark::State& state) { ToPCImport(state, "/dev/shm"); }
void ToPCImportDisk(benchmark::State& state) { ToPCImport(state, fs::temp_directory_path().string()); }

void PsqlCopyIn(benchmark::State& state)
{
    if (!Pg().ok)
    {
        state.SkipWithError("no PostgreSQL server");
        return;
    }
    Layout layout("/dev/shm");
    const std::string csv = layout.root + "/rows.csv";
    Pg().env.Psql("\\copy exp TO '" + csv + "' CSV");
    for (auto _ : state)
    {
        state.PauseTiming();
        Pg().env.Psql("TRUNCATE imp");
        state.ResumeTiming();
        int status = -1;
        Pg().env.Psql("\\copy imp FROM '" + csv + "' CSV", &status);
        if (status != 0)
            state.SkipWithError("copy failed");
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void ToPDAExport(benchmark::State& state)
{
    if (!Pg().ok)
    {
        state.SkipWithError("no PostgreSQL server");
        return;
    }
    Layout layout("/dev/shm");
    const std::string definition = "\x02" "Rows\x08" "1\x08" "1\x08" + std::string(OdbcTestEnvironment::kPgDsn) +
                                   "\x08\x08" + OdbcTestEnvironment::kPgUser + "\x08" +
                                   Scrambled(OdbcTestEnvironment::kPgPassword) +
                                   "\x08" "0\x08" "0\x08" "5\x08SELECT id, name, price, born, note FROM exp\x03\r\n";
    for (auto _ : state)
    {
        state.PauseTiming();
        std::ofstream(layout.ToPC() + "/Export.FWD", std::ios::binary) << definition;
        tess::driver::CExchangeDriver driver(layout.Program());
        state.ResumeTiming();
        if (tess::driver::RunToPDAProcess(driver, 1) != 0)
        {
            state.SkipWithError(tess::StringToUtf8(driver.LastErrorText).c_str());
            return;
        }
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(layout.ToPDA() + "/Export.FWF")) / 1e6;
}

void PsqlCopyOut(benchmark::State& state)
{
    if (!Pg().ok)
    {
        state.SkipWithError("no PostgreSQL server");
        return;
    }
    Layout layout("/dev/shm");
    for (auto _ : state)
    {
        int status = -1;
        Pg().env.Psql("\\copy (SELECT id, name, price, born, note FROM exp) TO '" + layout.root + "/out.csv' CSV",
                      &status);
        if (status != 0)
            state.SkipWithError("copy failed");
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(100000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(ToPCImportTmpfs)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ToPCImportDisk)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PsqlCopyIn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ToPDAExport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PsqlCopyOut)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
