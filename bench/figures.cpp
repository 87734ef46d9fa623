// The figures: what the program does for a user, each beside what the engine
// itself needs for the same result, on the same file in the same run.

#include "bench/Figures.h"
#include "bench/PersonFile.h"
#include "bench/Window.h"
#include "db/DerivedKeys.h"
#include "db/RowFind.h"
#include "ui/GridFind.h"

#include <QApplication>
#include <QFile>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace bench {

namespace {

Config g_config;
int g_screenRows = 0;

QString FileFor(int rows) { return PersonFile(g_config.dataDir + QStringLiteral("/cache"), rows); }
QString SiteDir(const char* figure, int rows)
{
    return QStringLiteral("%1/sites/%2-%3").arg(g_config.dataDir, QLatin1String(figure)).arg(rows);
}

int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

bool Fail(benchmark::State& state, const QString& error)
{
    if (error.isEmpty()) return false;
    state.SkipWithError(error.toStdString().c_str());
    return true;
}

// --- presses ----------------------------------------------------------------
//
// A first press pays the key derivation; the program keeps a file's key for
// the rest of the process, so each timed first press starts with it dropped.

// Reads one screen of rows with `sql`, whose ?1 is the number of rows.
void ReadScreen(Raw& raw, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    Check(raw.db(), sqlite3_prepare_v2(raw.db(), sql, -1, &st, nullptr), "prepare");
    sqlite3_bind_int(st, 1, g_screenRows);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        bytes += static_cast<size_t>(sqlite3_column_int(st, 0) + sqlite3_column_bytes(st, 1) + sqlite3_column_bytes(st, 2));
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(bytes);
}

// The engine's share of a press after open and key: the first screen. No count.
void ReadFirstScreen(Raw& raw) { ReadScreen(raw, "SELECT ID, SHIMEI, ADDRESS FROM PERSON LIMIT ?1"); }

void FirstPresses(benchmark::State& state, Window& w, int expectedRows)
{
    for (auto _ : state) {
        state.PauseTiming();
        jetdb::engine::derived_keys::Forget();
        state.ResumeTiming();
        if (Fail(state, w.Press())) return;
    }
    if (w.form().ADOQuery1->RecordCount() != expectedRows) Fail(state, QStringLiteral("the grid does not hold every row"));
}

void PressProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("press", rows), FileFor(rows), false));
    FirstPresses(state, w, rows);
}

void PressEngineOn(benchmark::State& state, const QString& siteDir, const QString& key)
{
    const QString path = Site{siteDir}.file();
    for (auto _ : state) {
        Raw raw(path, key);
        ReadFirstScreen(raw);
    }
}

void PressEngine(benchmark::State& state) { PressEngineOn(state, SiteDir("press", static_cast<int>(state.range(0))), kPassword); }

// The same press on a file whose row keys are no longer one range: a row in
// the middle was deleted, as users do.
void PressWithGapProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("press-gap", rows), FileFor(rows), true);
    {
        Raw raw(site.file(), kPassword);
        raw.Exec(("DELETE FROM PERSON WHERE rowid = " + std::to_string(rows / 2)).c_str());
    }
    Window w(site);
    FirstPresses(state, w, rows - 1);
}

void PressWithGapEngine(benchmark::State& state)
{
    PressEngineOn(state, SiteDir("press-gap", static_cast<int>(state.range(0))), kPassword);
}

// A press again in the same run: the key is known by now.
void SecondPressProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("second-press", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    for (auto _ : state) {
        if (Fail(state, w.Press())) return;
    }
    state.counters["derivations"] = jetdb::engine::derived_keys::Derivations();
}

void SecondPressEngine(benchmark::State& state)
{
    const QString siteDir = SiteDir("second-press", static_cast<int>(state.range(0)));
    PressEngineOn(state, siteDir, RawKeyOf(Site{siteDir}.file(), kPassword));
}

// From the press until the dataset's RecordCount is final, which is when the
// scroll bar is exact; beside the engine's open, key and count.
void ScrollExactProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("scroll-exact", rows), FileFor(rows), false));
    TADOQuery& q = *w.form().ADOQuery1;
    for (auto _ : state) {
        state.PauseTiming();
        jetdb::engine::derived_keys::Forget();
        state.ResumeTiming();
        if (Fail(state, w.Press())) return;
        for (int i = 0; q.RecordCount() != rows; ++i) {
            if (i > 1000000) {
                Fail(state, QStringLiteral("the row count never became exact"));
                return;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
}

void CountEngineOn(benchmark::State& state, const char* figure, bool rawKey)
{
    const QString path = Site{SiteDir(figure, static_cast<int>(state.range(0)))}.file();
    const QString key = rawKey ? RawKeyOf(path, kPassword) : kPassword;
    for (auto _ : state) {
        Raw raw(path, key);
        benchmark::DoNotOptimize(raw.Int("SELECT count(*) FROM PERSON"));
    }
}

void ScrollExactEngine(benchmark::State& state) { CountEngineOn(state, "scroll-exact", false); }

// --- stopping the count ------------------------------------------------------
//
// Each iteration presses in a fresh window (untimed), then closes it or
// presses again while the press's count runs, which stops the count.
// "during_count" is the share of iterations whose count was still running.

void DuringCount(benchmark::State& state, const char* figure, bool close)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir(figure, rows), FileFor(rows), false);
    int counting = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto w = std::make_unique<Window>(site);
        const QString error = w->Press();
        if (!w->form().ADOQuery1->RecordCountKnown()) ++counting;
        state.ResumeTiming();
        if (Fail(state, error)) return;
        if (close) w->form().close();
        else if (Fail(state, w->Press())) return;
        state.PauseTiming();
        w.reset();
        state.ResumeTiming();
    }
    state.counters["during_count"] = static_cast<double>(counting) / static_cast<double>(state.iterations());
}

void CloseDuringCountProgram(benchmark::State& state) { DuringCount(state, "close-during-count", true); }
// What the close would wait for if the count ran on: the engine's own count,
// opened with the raw key as the program's worker opens with the kept one.
void CloseDuringCountEngine(benchmark::State& state) { CountEngineOn(state, "close-during-count", true); }

void PressDuringCountProgram(benchmark::State& state) { DuringCount(state, "press-during-count", false); }
void PressDuringCountEngine(benchmark::State& state)
{
    const QString siteDir = SiteDir("press-during-count", static_cast<int>(state.range(0)));
    PressEngineOn(state, siteDir, RawKeyOf(Site{siteDir}.file(), kPassword));
}

// --- jump to the last row ----------------------------------------------------

void JumpProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("jump", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    bool fresh = true;
    for (auto _ : state) {
        if (!fresh) {
            // Each jump starts from a fresh press: nothing of the end cached.
            state.PauseTiming();
            const QString error = w.Press();
            state.ResumeTiming();
            if (Fail(state, error)) return;
        }
        fresh = false;
        QTest::keyClick(w.form().DBGrid1, Qt::Key_End, Qt::ControlModifier);
        w.WaitForPaint();
        if (w.form().ADOQuery1->RecNo() != rows) {
            Fail(state, QStringLiteral("Ctrl+End did not reach the last row"));
            return;
        }
    }
    // Blocks of rows read since the press: the first screen and the last one.
    state.counters["blocks_read"] = w.form().ADOQuery1->FetchCount();
}

// The engine reads the last screen of rows on an open keyed connection.
void JumpEngine(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Raw raw(MakeSite(SiteDir("jump-engine", rows), FileFor(rows), false).file(), kPassword);
    raw.Int("SELECT count(*) FROM sqlite_master");  // the key is derived outside the loop
    for (auto _ : state) ReadScreen(raw, "SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY rowid DESC LIMIT ?1");
}

// --- the grid's own paint -----------------------------------------------------
//
// No target: what one paint of a full screen of rows costs, the floor of
// every figure that ends with the screen painted, which none of the engine's
// baselines pays.

void ScreenPaint(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("paint", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    QWidget* viewport = w.form().DBGrid1->viewport();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        viewport->repaint();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
}

// --- writes ------------------------------------------------------------------
//
// A write's time is mostly the engine's commit, which waits for the disk and
// drifts with it. So each iteration times the program's write and then the
// engine's own on the same file, and the engine's mean is reported as the
// counter "baseline_ms" of the same run.

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Two names a row alternates between, so the table keeps its size.
QByteArray AltName(int id, bool flip) { return QByteArray::fromStdString(flip ? NameOf(id) : NameOf(id + 7)); }

struct RawStatement {
    RawStatement(sqlite3* db, const char* sql) : db(db) { Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql); }
    ~RawStatement() { sqlite3_finalize(st); }
    void Text(int i, const QByteArray& s) { sqlite3_bind_text(st, i, s.constData(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
    // Runs it in its own transaction (autocommit); false when it failed.
    bool Run()
    {
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        return rc == SQLITE_DONE && sqlite3_changes(db) == 1;
    }
    sqlite3* db;
    sqlite3_stmt* st = nullptr;
};

void RowWrite(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("write", rows), FileFor(rows), true);
    Window w(site);
    if (Fail(state, w.Press())) return;
    Raw raw(site.file(), kPassword);
    RawStatement update(raw.db(), "UPDATE PERSON SET SHIMEI = ?1 WHERE rowid = ?2");
    TADOQuery& q = *w.form().ADOQuery1;
    TDBGrid& grid = *w.form().DBGrid1;
    const int row = rows / 2;         // the program's row, 0-based
    const int engineRow = row + 100;  // the engine's, a row the program never edits
    const int nameColumn = 1;
    grid.setFocus();
    bool flip = false;
    double engine = 0, painted = 0;
    for (auto _ : state) {
        // The user puts the cursor on the name, types a new one through the
        // input method, then leaves the row with Down: that is when it is written.
        q.MoveToRow(row);
        // The grid shows a window of rows; the record is on its current one.
        grid.setCurrentIndex(grid.model()->index(grid.currentIndex().row(), nameColumn));
        QCoreApplication::processEvents();
        QLineEdit* editor = grid.Editor();
        if (!editor) {
            state.SkipWithError("no cell editor on the current cell");
            return;
        }
        editor->selectAll();
        QInputMethodEvent typed;
        typed.setCommitString(QString::fromUtf8(AltName(row + 1, flip)));
        QApplication::sendEvent(editor, &typed);
        const auto t0 = Clock::now();
        QTest::keyClick(editor, Qt::Key_Down);
        state.SetIterationTime(Seconds(t0));
        if (q.State() != dsBrowse || q.CurrentRow() != row + 1) {
            state.SkipWithError("leaving the row did not write it");
            return;
        }
        // Until the screen shows the row stored: the viewport has painted.
        w.WaitForPaint();
        painted += Seconds(t0);
        QCoreApplication::processEvents();

        update.Text(1, AltName(engineRow + 1, flip));
        sqlite3_bind_int(update.st, 2, engineRow + 1);
        const auto t1 = Clock::now();
        if (!update.Run()) {
            state.SkipWithError("UPDATE failed");
            return;
        }
        engine += Seconds(t1);
        flip = !flip;
    }
    state.counters["baseline_ms"] = benchmark::Counter(engine * 1e3 / static_cast<double>(state.iterations()));
    state.counters["painted_ms"] = benchmark::Counter(painted * 1e3 / static_cast<double>(state.iterations()));
}

void RowAppend(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("append", rows), FileFor(rows), true);
    Window w(site);
    if (Fail(state, w.Press())) return;
    Raw raw(site.file(), kPassword);
    RawStatement insert(raw.db(), "INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (?1, ?2, ?3)");
    TADOQuery& q = *w.form().ADOQuery1;
    int id = rows;              // the program's new rows
    int engineId = 4 * rows;    // the engine's
    double engine = 0;
    for (auto _ : state) {
        ++id;
        const QString name = QString::fromStdString(NameOf(id)), address = QString::fromStdString(AddressOf(id));
        const auto t0 = Clock::now();
        q.Append();
        q.FieldByName(QStringLiteral("ID")).SetValue(id);
        q.FieldByName(QStringLiteral("SHIMEI")).SetValue(name);
        q.FieldByName(QStringLiteral("ADDRESS")).SetValue(address);
        q.Post();
        state.SetIterationTime(Seconds(t0));
        QCoreApplication::processEvents();

        ++engineId;
        sqlite3_bind_int(insert.st, 1, engineId);
        insert.Text(2, QByteArray::fromStdString(NameOf(engineId)));
        insert.Text(3, QByteArray::fromStdString(AddressOf(engineId)));
        const auto t1 = Clock::now();
        if (!insert.Run()) {
            state.SkipWithError("INSERT failed");
            return;
        }
        engine += Seconds(t1);
    }
    state.counters["baseline_ms"] = benchmark::Counter(engine * 1e3 / static_cast<double>(state.iterations()));
}

// --- memory ------------------------------------------------------------------
//
// What a press keeps per stored row beyond the bounded caches (the engine's
// page cache, the rows the dataset caches, the view's screen): the resident
// growth of a press on the table minus that of a press on a small table in
// the same process, over the rows between them. Both windows stay open, so
// neither reuses what the other freed.

int ReferenceRows(int rows) { return std::max(100, rows / 100); }

void MemoryOn(benchmark::State& state, const char* figure, const QString& file, int storedRows)
{
    const int rows = static_cast<int>(state.range(0));
    const int reference = ReferenceRows(rows);
    Window small(MakeSite(SiteDir("memory-reference", rows), FileFor(reference), false));
    Window w(MakeSite(SiteDir(figure, rows), file, false));
    double perRow = 0, total = 0;
    for (auto _ : state) {
        int64_t before = ResidentBytes();
        if (Fail(state, small.Press())) return;
        small.form().ADOQuery1->RecordCount();  // the keys the background count reads are kept too
        const int64_t bounded = ResidentBytes() - before;
        before = ResidentBytes();
        if (Fail(state, w.Press())) return;
        w.form().ADOQuery1->RecordCount();
        const int64_t grown = ResidentBytes() - before;
        perRow = static_cast<double>(grown - bounded) / (storedRows - reference);
        total = static_cast<double>(grown) / storedRows;
    }
    state.counters["bytes_per_row"] = perRow;
    state.counters["press_bytes_per_row"] = total;  // with the bounded caches
}

void MemoryProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    MemoryOn(state, "memory", FileFor(rows), rows);
}

void MemorySparseProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    MemoryOn(state, "memory-sparse", SparsePersonFile(g_config.dataDir + QStringLiteral("/cache"), rows), rows - rows / 2);
}

// Not a cost to compare against: the bytes of the rows' values, for scale.
// F3 with a name prefix in the 「検索」 dialog, from match to match through
// the table (posting nothing, moving the grid to each match), against the
// same indexed lookup sent to the engine itself. The prefix is one row's
// whole name, which about rows / 2,500 rows share.
QString FindPrefix(int rows) { return QString::fromStdString(NameOf(rows / 2)); }

void FindPrefixProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("find", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    q.RecordCount();  // the background count settled, as after a moment's use
    auto* find = w.form().DBGrid1->findChild<jetdb::grid::GridFind*>();
    find->Open();
    find->Dialog()->findChild<QLineEdit*>(QStringLiteral("FindText"))->setText(FindPrefix(rows));
    const QString name = FindPrefix(rows);
    for (auto _ : state) {
        find->FindNext(true);
        // On a small table the one row of that name is its own next match.
        if (q.Fields(1).AsString() != name) {
            state.SkipWithError("F3 did not move to a match");
            return;
        }
    }
}

// The find's own part of F3: the lookup through the layer on the window's
// connection, from match to match, without moving the grid.
void FindLookupProgram(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("find", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    const jetdb::data::FindQuery find{q.KeysetTable(), QStringLiteral("SHIMEI"), false, jetdb::data::FindHow::Prefix,
                                      FindPrefix(rows)};
    jetdb::engine::Database& db = w.form().ADOConnection1->Engine();
    std::optional<qint64> key;
    for (auto _ : state) {
        key = jetdb::data::FindKey(db, find, {true, key, std::nullopt}, {}, nullptr, &q.FindStatements());
        benchmark::DoNotOptimize(key);
    }
}

void FindPrefixEngine(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Raw raw(Site{SiteDir("find", rows)}.file(), kPassword);
    RawStatement next(raw.db(),
                      "SELECT min(rowid) FROM PERSON WHERE SHIMEI >= ?1 AND SHIMEI < ?2 AND +rowid > ?3");
    const QByteArray from = FindPrefix(rows).toUtf8();
    QByteArray to = from;
    to.back() = static_cast<char>(to.back() + 1);
    next.Text(1, from);
    next.Text(2, to);
    sqlite3_int64 key = 0;
    for (auto _ : state) {
        sqlite3_bind_int64(next.st, 3, key);
        const int rc = sqlite3_step(next.st);
        key = rc == SQLITE_ROW ? sqlite3_column_int64(next.st, 0) : 0;  // NULL past the last match: from the start
        sqlite3_reset(next.st);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            state.SkipWithError("the lookup failed");
            return;
        }
    }
}

void MemoryEngine(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(rows);
    state.counters["bytes_per_row"] = DataBytesPerRow(rows);
}

}  // namespace

void RegisterFigures(const Config& config)
{
    g_config = config;
    {
        // A first press on a small file: fonts, glyphs and the engine's
        // one-time set-up are paid here, and the screen is measured.
        Window w(MakeSite(SiteDir("warm-up", 1000), FileFor(1000), false));
        if (const QString error = w.Press(); !error.isEmpty())
            throw std::runtime_error("warm-up press failed: " + error.toStdString());
        g_screenRows = w.ScreenRows();
        std::fprintf(stderr, "one screen shows %d rows\n", g_screenRows);
    }

    struct Figure {
        const char* name;
        void (*program)(benchmark::State&);
        void (*engine)(benchmark::State&);  // null: the program's run times both
        bool fixedIterations;                // each iteration needs an untimed press
    };
    static const Figure kFigures[] = {
        {"press-to-grid", PressProgram, PressEngine, false},
        {"press-after-delete", PressWithGapProgram, PressWithGapEngine, false},
        {"second-press", SecondPressProgram, SecondPressEngine, false},
        {"scroll-exact", ScrollExactProgram, ScrollExactEngine, false},
        {"jump-to-last", JumpProgram, JumpEngine, true},
        {"close-during-count", CloseDuringCountProgram, CloseDuringCountEngine, true},
        {"press-during-count", PressDuringCountProgram, PressDuringCountEngine, true},
        {"screen-paint", ScreenPaint, nullptr, false},
        {"row-write", RowWrite, nullptr, false},
        {"row-append", RowAppend, nullptr, false},
        {"find-name-prefix", FindPrefixProgram, FindPrefixEngine, false},
        {"find-name-prefix-lookup", FindLookupProgram, FindPrefixEngine, false},
        {"memory", MemoryProgram, MemoryEngine, false},
        {"memory-sparse", MemorySparseProgram, MemoryEngine, false},
    };
    for (int rows : config.rows) {
        for (const Figure& f : kFigures) {
            for (int side = 0; side < 2; ++side) {
                if (side == 1 && !f.engine) continue;
                const std::string name = std::string(f.name) + (side == 0 ? "/program" : "/engine");
                auto* b = benchmark::RegisterBenchmark(name.c_str(), side == 0 ? f.program : f.engine);
                b->Arg(rows)->Unit(benchmark::kMillisecond);
                if (!f.engine) b->UseManualTime();
                else b->UseRealTime();
                if (std::string_view(f.name).starts_with("memory")) {
                    b->Iterations(1);
                    continue;
                }
                if (f.fixedIterations && side == 0) b->Iterations(rows >= 1000000 ? 5 : 20);
                if (std::string_view(f.name).starts_with("row-")) b->MinTime(2.0);
                b->Repetitions(config.repetitions)->ReportAggregatesOnly(true);
            }
        }
    }
}

int ScreenRows() { return g_screenRows; }

}  // namespace bench
