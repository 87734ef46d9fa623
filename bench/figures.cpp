// The figures: what the program does for a user, each beside what the engine
// itself needs for the same result, on the same file in the same run.

#include "app/Settings.h"
#include "bench/Figures.h"
#include "bench/PersonFile.h"
#include "bench/PersonServer.h"
#include "bench/Window.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "db/sqlcipher/RowFind.h"
#include "support/OwnKeyring.h"
#include "support/PgServer.h"
#include "ui/GridBackup.h"
#include "ui/GridCsv.h"
#include "ui/GridFind.h"

#include <QApplication>
#include <QClipboard>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QStandardItemModel>
#include <QTableView>
#include <QScrollBar>
#include <QCheckBox>
#include <QLineEdit>
#include <QTest>
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <future>
#include <libpq-fe.h>
#include <map>
#include <optional>
#include <unistd.h>
#include <cstring>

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

// One line of /proc/self/status ("RssAnon:"), in bytes.
int64_t StatusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key))) * 1024;
    return 0;
}

// What the process itself holds resident: its heap, stacks and shared
// memory. Not the pages of its program, its libraries and the files it maps,
// which the kernel drops and reads again as the machine's other work needs
// memory, so that a press on a loaded machine seemed to keep megabytes.
int64_t HeldBytes() { return StatusBytes("RssAnon:") + StatusBytes("RssShmem:"); }

bool Fail(benchmark::State& state, const QString& error)
{
    if (error.isEmpty()) return false;
    state.SkipWithError(error.toStdString().c_str());
    return true;
}

// --- alternation ---------------------------------------------------------------
//
// The program's side and the engine's are timed in turn in the same loop, the
// order swapped every iteration, so a burst of load on the machine falls on
// both sides and not on whichever ran last. The program's time is the
// benchmark's own; the engine's mean is the counter "baseline_ms".

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each side returns the seconds it took, or a negative number once it has
// reported a failure.
template <class Program, class Engine>
void Alternate(benchmark::State& state, Program program, Engine engine)
{
    double baseline = 0;
    bool engineFirst = false;
    for (auto _ : state) {
        double p = 0, e = 0;
        if (engineFirst) e = engine();
        if (e >= 0) p = program();
        if (p >= 0 && !engineFirst) e = engine();
        if (p < 0 || e < 0) return;
        state.SetIterationTime(p);
        baseline += e;
        engineFirst = !engineFirst;
    }
    state.counters["baseline_ms"] = benchmark::Counter(baseline * 1e3 / static_cast<double>(state.iterations()));
}

template <class F>
double Timed(F f)
{
    const auto t0 = Clock::now();
    f();
    return Seconds(t0);
}

// One paint of the screen the window shows: what the program's side pays
// after the engine's work whenever it ends with the grid painted.
void PaintScreen(Window& w) { w.form().DBGrid1->viewport()->repaint(); }

// --- presses ----------------------------------------------------------------
//
// A first press pays the key derivation; the program keeps a file's key for
// the rest of the process and in the session's keyring, so each timed first
// press starts with both dropped (the benchmark has a keyring of its own).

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

// The engine's press: open, key, the first screen.
double EnginePress(const QString& path, const QString& key)
{
    return Timed([&] {
        Raw raw(path, key);
        ReadFirstScreen(raw);
    });
}

// A timed press; negative once it failed.
double ProgramPress(benchmark::State& state, Window& w)
{
    const auto t0 = Clock::now();
    const QString error = w.Press();
    const double seconds = Seconds(t0);
    return Fail(state, error) ? -1 : seconds;
}

void FirstPresses(benchmark::State& state, const Site& site, int expectedRows)
{
    Window w(site);
    Alternate(
        state,
        [&] {
            DropKeptKeys();
            return ProgramPress(state, w);
        },
        // The screen painted once, as second-press's baseline paints it: the
        // press ends with the rows shown, which the user needs.
        [&] { return EnginePress(site.file(), kPassword) + Timed([&] { PaintScreen(w); }); });
    if (w.form().ADOQuery1->RecordCount() != expectedRows) Fail(state, QStringLiteral("the grid does not hold every row"));
}

void Press(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    FirstPresses(state, MakeSite(SiteDir("press", rows), FileFor(rows), false), rows);
}

// The same press on a file whose row keys are no longer one range: a row in
// the middle was deleted, as users do.
void PressWithGap(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("press-gap", rows), FileFor(rows), true);
    {
        Raw raw(site.file(), kPassword);
        raw.Exec(("DELETE FROM PERSON WHERE rowid = " + std::to_string(rows / 2)).c_str());
    }
    FirstPresses(state, site, rows - 1);
}

// A press again in the same run: the key is known by now. The engine opens
// with the raw key, reads the first screen, and the screen is painted once.
void SecondPress(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("second-press", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    const QString rawKey = RawKeyOf(site.file(), kPassword);
    w.form().ADOQuery1->RecordCount();  // the keys a press on the unchanged file keeps
    int kept = 0;
    Alternate(
        state,
        [&] {
            const double seconds = ProgramPress(state, w);
            if (w.form().ADOQuery1->RecordCountKnown()) ++kept;
            return seconds;
        },
        [&] { return EnginePress(site.file(), rawKey) + Timed([&] { PaintScreen(w); }); });
    state.counters["derivations"] = jetdb::engine::derived_keys::Derivations();
    // The share of presses that read no key: the file never changes here.
    state.counters["keys_kept"] = static_cast<double>(kept) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
}

// --- restart-press -------------------------------------------------------------
//
// The first press of a new process, the program started anew with the key
// kept in the session's keyring by the start before: each iteration starts
// three processes of this benchmark, each showing the window. The program's
// side presses; the engine's opens the file with the raw key (handed on its
// input), reads the first screen and paints it once in a plain table of the
// grid's size, shown empty before: the rows, the column titles, the rows'
// header and the scroll bar, which the press shows too. A new process's
// first paint of them shapes their glyphs (the titles' kanji among them),
// which a paint of the empty grid would not. The third presses with no kept key (it derives, and
// keeps the key for the next iteration), for comparison, as "no_kept_key_ms".

// What a child reports: "seconds <s> derived <n>", or "error <text>".
struct ChildTime {
    double seconds = -1;
    int derivations = -1;
    QString error;
};

ChildTime RunChild(const Site& site, const char* side, const QByteArray& input = {})
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(),
            {QStringLiteral("--restart-child"), QLatin1String(side), site.root, QString::number(g_screenRows)});
    p.write(input);
    p.closeWriteChannel();
    ChildTime t;
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        t.error = QStringLiteral("the %1 process failed: ").arg(QLatin1String(side)) + QString::fromUtf8(p.readAllStandardOutput());
        return t;
    }
    const QStringList f = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split(u' ');
    if (f.size() == 4 && f[0] == u"seconds") {
        t.seconds = f[1].toDouble();
        t.derivations = f[3].toInt();
    } else {
        t.error = f.join(u' ');
    }
    return t;
}

void RestartPress(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("restart-press", rows), FileFor(rows), false);
    const QByteArray rawKey = RawKeyOf(site.file(), kPassword).toLatin1();
    DropKeptKeys();
    double withoutKey = 0;
    const auto child = [&](const char* side, int derivations, const QByteArray& input) {
        const ChildTime t = RunChild(site, side, input);
        if (Fail(state, t.error)) return -1.0;
        if (t.derivations != derivations)
            return Fail(state, QStringLiteral("the %1 press derived %2 keys").arg(QLatin1String(side)).arg(t.derivations)), -1.0;
        return t.seconds;
    };
    Alternate(
        state,
        [&] {
            DropKeptKeys();
            const double fresh = child("fresh", 1, {});
            if (fresh < 0) return -1.0;
            withoutKey += fresh;
            return child("kept", 0, {});
        },
        [&] { return child("engine", 0, rawKey); });
    state.counters["no_kept_key_ms"] =
        benchmark::Counter(withoutKey * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
    DropKeptKeys();
}

double Tool(benchmark::State& state, const QString& file, const QString& script);

// The program's settings file, which main() made for the run.
QString SettingsFile() { return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/jetdb/jetdb.ini"); }

// The million-row file's rows in a file without a password, made once by
// the tool from the keyed one.
QString PlainFileFor(benchmark::State& state, int rows)
{
    const QString plain = g_config.dataDir + QStringLiteral("/cache/person-%1-plain.mdb").arg(rows);
    if (QFile::exists(plain)) return plain;
    const QString partial = plain + QStringLiteral(".part");
    QFile::remove(partial);
    if (Tool(state, FileFor(rows),
             QStringLiteral("ATTACH DATABASE '%1' AS plain KEY '';\nSELECT sqlcipher_export('plain');\n").arg(partial)) < 0 ||
        !QFile::rename(partial, plain))
        return {};
    return plain;
}

// A first press on a file without a password, in a window of its own each
// time: no key derivation hides what the program adds. Beside the engine's
// open, first screen and one paint of the grid.
void PressPlain(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const QString plain = PlainFileFor(state, rows);
    if (plain.isEmpty()) return;
    const Site site = MakeSite(SiteDir("press-plain", rows), plain, false);
    QSettings(SettingsFile(), QSettings::IniFormat).setValue(QStringLiteral("DatabasePassword"), QString());
    const auto keyed = qScopeGuard(
        [] { QSettings(SettingsFile(), QSettings::IniFormat).setValue(QStringLiteral("DatabasePassword"), kPassword); });
    Window painter(site);  // the baseline's paint: the same grid, pressed
    if (Fail(state, painter.Press())) return;
    Alternate(
        state,
        [&] {
            Window w(site);
            return ProgramPress(state, w);
        },
        // The rows painted, and the column titles and scroll bar a first
        // press gives the grid, which the user needs to see as well.
        [&] {
            TDBGrid& grid = *painter.form().DBGrid1;
            return EnginePress(site.file(), QString()) + Timed([&] {
                       grid.horizontalHeader()->viewport()->repaint();
                       grid.verticalScrollBar()->repaint();
                       grid.viewport()->repaint();
                   });
        });
    if (painter.form().ADOQuery1->RecordCount() != rows) Fail(state, QStringLiteral("the grid does not hold every row"));
}

// The engine's open, key and count.
double EngineCount(const QString& path, const QString& key)
{
    return Timed([&] {
        Raw raw(path, key);
        benchmark::DoNotOptimize(raw.Int("SELECT count(*) FROM PERSON"));
    });
}

// From the press until the dataset's RecordCount is final, which is when the
// scroll bar is exact; beside the engine's open, key and count.
void ScrollExact(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("scroll-exact", rows), FileFor(rows), false);
    Alternate(
        state,
        [&] {
            DropKeptKeys();
            // A window of its own each time, as a user starting the program
            // has: one that pressed before keeps the keys it counted and never
            // counts again, while the baseline counts every time.
            Window w(site);
            TADOQuery& q = *w.form().ADOQuery1;
            const auto t0 = Clock::now();
            if (Fail(state, w.Press())) return -1.0;
            for (int i = 0; q.RecordCount() != rows; ++i) {
                if (i > 1000000) {
                    Fail(state, QStringLiteral("the row count never became exact"));
                    return -1.0;
                }
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            }
            return Seconds(t0);
        },
        [&] { return EngineCount(site.file(), kPassword); });
}

// --- stopping the count ------------------------------------------------------
//
// Each iteration presses in a fresh window (untimed), then closes it or
// presses again while the press's count runs, which stops the count.
// "during_count" is the share of iterations whose count was still running.

void DuringCount(benchmark::State& state, const char* figure, bool close)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir(figure, rows), FileFor(rows), false);
    const QString rawKey = RawKeyOf(site.file(), kPassword);
    int counting = 0;
    std::unique_ptr<Window> w;
    Alternate(
        state,
        [&] {
            w = std::make_unique<Window>(site);
            if (Fail(state, w->Press())) return -1.0;
            if (!w->form().ADOQuery1->RecordCountKnown()) ++counting;
            const auto t0 = Clock::now();
            if (close) w->form().close();
            else if (Fail(state, w->Press())) return -1.0;
            return Seconds(t0);
        },
        // What the close would wait for if the count ran on: the engine's own
        // count, opened with the raw key as the program's worker opens with
        // the kept one. A second press: as second-press's baseline.
        [&] {
            if (close) return EngineCount(site.file(), rawKey);
            const double read = EnginePress(site.file(), rawKey);
            return w ? read + Timed([&] { PaintScreen(*w); }) : read;
        });
    w.reset();
    state.counters["during_count"] = static_cast<double>(counting) / static_cast<double>(state.iterations());
}

void CloseDuringCount(benchmark::State& state) { DuringCount(state, "close-during-count", true); }
void PressDuringCount(benchmark::State& state) { DuringCount(state, "press-during-count", false); }

// --- jump to the last row ----------------------------------------------------
//
// Ctrl+End right after the first press in a fresh window (untimed), as a
// user who opens the table to see its end: no keys kept from an earlier
// window, the count of the press still running on the larger tables. The
// user needs the last screen of rows and a bar that says where they are;
// the engine's cheapest way to that is the last screen read backwards on an
// open keyed connection, painted once. The bar's exact place comes from the
// count the press started, which both sides have running: the engine's own
// count is no part of the jump. "during_count" is the share of jumps made
// before that count ended.

// What Ctrl+End changes on the screen by the window's contract, in one paint
// as the program's: the rows with the cell editor on the current one, the
// record indicator in the rows' header and the bar, which goes to the end.
// Painting the rows alone left the other two to the program's side.
void PaintJump(Window& w)
{
    TDBGrid* grid = w.form().DBGrid1;
    grid->verticalHeader()->viewport()->update();
    for (QScrollBar* bar : grid->findChildren<QScrollBar*>())
        if (bar->orientation() == Qt::Vertical && bar->isVisible()) bar->update();
    // Paints what is marked above with it.
    grid->viewport()->repaint();
}

void Jump(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("jump", rows), FileFor(rows), false);
    Raw raw(site.file(), kPassword);
    raw.Int("SELECT count(*) FROM sqlite_master");  // the key is derived outside the loop
    Window painter(site);  // the baseline's paint: a screen of rows like the jump's
    if (Fail(state, painter.Press())) return;
    // On the last screen, with its cell editor, as the jump leaves the grid:
    // the same rows and widgets painted on both sides.
    QTest::keyClick(painter.form().DBGrid1, Qt::Key_End, Qt::ControlModifier);
    painter.WaitForPaint();
    if (!QTest::qWaitFor([&] { return painter.form().ADOQuery1->RecordCountKnown(); }, 600000)) {
        state.SkipWithError("the baseline's window never counted its rows");
        return;
    }
    QCoreApplication::processEvents();
    std::unique_ptr<Window> w;
    int counting = 0, blocks = 0;
    Alternate(
        state,
        [&] {
            // Closed at once, while its count runs, a window hands no keys on.
            w = std::make_unique<Window>(site);
            if (Fail(state, w->Press())) return -1.0;
            TADOQuery& q = *w->form().ADOQuery1;
            if (!q.RecordCountKnown()) ++counting;
            const auto t0 = Clock::now();
            QTest::keyClick(w->form().DBGrid1, Qt::Key_End, Qt::ControlModifier);
            w->WaitForPaint();
            const double seconds = Seconds(t0);
            if (q.FieldByName(QStringLiteral("ID")).Value().toInt() != rows || q.RecNo() != rows) {
                Fail(state, QStringLiteral("Ctrl+End did not reach the last row"));
                return -1.0;
            }
            blocks = q.FetchCount();
            w.reset();
            return seconds;
        },
        [&] {
            return Timed([&] {
                ReadScreen(raw, "SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY rowid DESC LIMIT ?1");
                PaintJump(painter);
            });
        });
    // Blocks of rows the last window read: the first screen and the last one.
    state.counters["blocks_read"] = blocks;
    state.counters["during_count"] = static_cast<double>(counting) / static_cast<double>(state.iterations());
}

// --- the grid's own paint -----------------------------------------------------
//
// No target: what one paint of a full screen of rows costs, the share of the
// baselines above that paint.

void ScreenPaint(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Window w(MakeSite(SiteDir("paint", rows), FileFor(rows), false));
    if (Fail(state, w.Press())) return;
    for (auto _ : state) state.SetIterationTime(Timed([&] { PaintScreen(w); }));
}

// --- writes ------------------------------------------------------------------
//
// A write's time is mostly the engine's commit, which waits for the disk and
// drifts with it. So each iteration times the program's write and then the
// engine's own on the same file, and the engine's mean is reported as the
// counter "baseline_ms" of the same run.

// Two names a row alternates between, so the table keeps its size.
QByteArray AltName(int id, bool flip) { return QByteArray::fromStdString(flip ? NameOf(id) : NameOf(id + 7)); }

struct RawStatement {
    RawStatement(sqlite3* handle, const char* sql) : db(handle) { Check(db, sqlite3_prepare_v2(db, sql, -1, &st, nullptr), sql); }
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
    // Only where the row still holds what was read, as the program writes:
    // without that check a user would overwrite another's change unawares.
    RawStatement update(raw.db(), "UPDATE PERSON SET SHIMEI = ?1 WHERE rowid = ?2 AND SHIMEI IS ?3 AND ADDRESS IS ?4");
    TADOQuery& q = *w.form().ADOQuery1;
    TDBGrid& grid = *w.form().DBGrid1;
    const int row = rows / 2;         // the program's row, 0-based
    const int engineRow = row + 100;  // the engine's, a row the program never edits
    QByteArray held, address;         // the engine's row as read
    {
        RawStatement read(raw.db(), "SELECT SHIMEI, ADDRESS FROM PERSON WHERE rowid = ?1");
        sqlite3_bind_int(read.st, 1, engineRow + 1);
        if (sqlite3_step(read.st) == SQLITE_ROW) {
            held = reinterpret_cast<const char*>(sqlite3_column_text(read.st, 0));
            address = reinterpret_cast<const char*>(sqlite3_column_text(read.st, 1));
        }
        if (held.isEmpty()) {
            state.SkipWithError("the engine's row is not there");
            return;
        }
    }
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

        const QByteArray name = AltName(engineRow + 1, flip);
        update.Text(1, name);
        sqlite3_bind_int(update.st, 2, engineRow + 1);
        update.Text(3, held);
        update.Text(4, address);
        const auto t1 = Clock::now();
        if (!update.Run()) {
            state.SkipWithError("UPDATE failed");
            return;
        }
        engine += Seconds(t1);
        held = name;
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

// --- CSV out and in, and a paste ------------------------------------------------
//
// Each beside the sqlcipher tool's own CSV (".mode csv" out, ".import" in),
// keyed with the file's raw key so that neither side pays the key's
// derivation, and the paste beside the engine's prepared INSERT of the same
// rows in one transaction.
//
// The tool runs the engine as the program does: without the wiping of
// freed memory (cipher_memory_security), both by default.

// The tool on `file` running `script`; the seconds from its start to its
// end, or -1 once reported.
double Tool(benchmark::State& state, const QString& file, const QString& script)
{
    const QByteArray input = (QStringLiteral("PRAGMA key = \"%1\";\n").arg(RawKeyOf(file, kPassword)) + script).toUtf8();
    QProcess tool;
    const auto t0 = Clock::now();
    tool.start(QStringLiteral(JETDB_SQLCIPHER_TOOL), {QStringLiteral("-batch"), file});
    tool.write(input);
    tool.closeWriteChannel();
    const bool ended = tool.waitForFinished(-1);
    const double seconds = Seconds(t0);
    const QByteArray err = tool.readAllStandardError();
    if (ended && tool.exitCode() == 0 && err.isEmpty()) return seconds;
    Fail(state, QStringLiteral("sqlcipher: ") + QString::fromUtf8(err));
    return -1;
}

// Waits for a job's `done`, which runs on its worker.
struct Done {
    std::promise<void> promise;
    std::function<void()> Callback()
    {
        promise = {};
        return [this] { promise.set_value(); };
    }
    void Wait() { promise.get_future().wait(); }
};

// Runs `job` (made with the callback its worker calls when it ends) and
// `finish` once it ended; the seconds, or -1 once reported.
template <class Make, class Finish>
double Job(benchmark::State& state, Make make, Finish finish)
{
    Done done;
    try {
        const auto t0 = Clock::now();
        auto job = make(done.Callback());
        done.Wait();
        finish(*job);
        return Seconds(t0);
    } catch (const std::exception& e) {
        Fail(state, QString::fromUtf8(e.what()));
        return -1;
    }
}

void CsvExport(benchmark::State& state)
{
    using namespace jetdb::data::csvfile;
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("csv-export", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    const QString ours = site.root + QStringLiteral("/program.csv"), theirs = site.root + QStringLiteral("/tool.csv");
    TADOQuery& q = *w.form().ADOQuery1;
    const std::vector<Column> columns = GridCsv::GridColumns(*w.form().DBGrid1);
    Alternate(
        state,
        [&] {
            return Job(
                state, [&](std::function<void()> done) { return std::make_unique<Export>(q, columns, ours, Encoding::Utf8, done); },
                [&](Export& job) {
                    if (job.Place() != rows) throw std::runtime_error("not every row written");
                });
        },
        [&] {
            return Tool(state, site.file(),
                        QStringLiteral(".headers on\n.mode csv\n.output %1\nSELECT ID, SHIMEI, ADDRESS FROM PERSON;\n").arg(theirs));
        });
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(QFileInfo(ours).size()));
    QFile::remove(ours);
    QFile::remove(theirs);
}

// An empty PERSON of the program's, filled from the tool's CSV of `rows` rows.
void CsvImport(benchmark::State& state)
{
    using namespace jetdb::data::csvfile;
    const int rows = static_cast<int>(state.range(0));
    const QString dir = SiteDir("csv-import", rows);
    const Site site = MakeSite(dir + QStringLiteral("/program"), FileFor(1000), true);
    const Site tool = MakeSite(dir + QStringLiteral("/tool"), FileFor(1000), true);
    const QString csv = dir + QStringLiteral("/in.csv");
    if (Tool(state, FileFor(rows),
             QStringLiteral(".headers on\n.mode csv\n.output %1\nSELECT ID, SHIMEI, ADDRESS FROM PERSON;\n").arg(csv)) < 0)
        return;
    const auto empty = [](const QString& file) { Raw(file, kPassword).Exec("DELETE FROM PERSON"); };
    empty(site.file());
    empty(tool.file());
    Window w(site);
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    const std::vector<Column> columns = GridCsv::GridColumns(*w.form().DBGrid1);
    Alternate(
        state,
        [&] {
            const double seconds = Job(
                state,
                [&](std::function<void()> done) { return std::make_unique<Import>(q, columns, Source(csv), Encoding::Utf8, done); },
                [&](Import& job) {
                    if (job.Finish() != rows) throw std::runtime_error("not every row stored");
                });
            empty(site.file());
            q.Refresh();
            return seconds;
        },
        [&] {
            const double seconds = Tool(state, tool.file(), QStringLiteral(".import --csv --skip 1 %1 PERSON\n").arg(csv));
            if (seconds >= 0 && Raw(tool.file(), kPassword).Int("SELECT count(*) FROM PERSON") != rows) {
                Fail(state, QStringLiteral("the tool stored another count"));
                return -1.0;
            }
            empty(tool.file());
            return seconds;
        });
}

constexpr int kPastedRows = 10000;

// 10,000 rows pasted with Ctrl+V on a new row after the last.
void Paste(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("paste", rows), FileFor(rows), true);
    Window w(site);
    if (Fail(state, w.Press())) return;
    Raw raw(site.file(), kPassword);
    TADOQuery& q = *w.form().ADOQuery1;
    TDBGrid& grid = *w.form().DBGrid1;
    const int from = rows + 1, engineFrom = 4 * rows + 1;
    QString text;
    for (int id = from; id < from + kPastedRows; ++id)
        text += QStringLiteral("%1\t%2\t%3\r\n").arg(id).arg(QString::fromStdString(NameOf(id)), QString::fromStdString(AddressOf(id)));
    QGuiApplication::clipboard()->setText(text);
    std::vector<std::pair<QByteArray, QByteArray>> engineRows;
    for (int id = engineFrom; id < engineFrom + kPastedRows; ++id)
        engineRows.emplace_back(QByteArray::fromStdString(NameOf(id)), QByteArray::fromStdString(AddressOf(id)));
    grid.setFocus();
    Alternate(
        state,
        [&] {
            q.Last();
            q.Append();
            QCoreApplication::processEvents();
            QWidget* target = grid.Editor() ? static_cast<QWidget*>(grid.Editor()) : &grid;
            const auto t0 = Clock::now();
            QTest::keyClick(target, Qt::Key_V, Qt::ControlModifier);
            const double seconds = Seconds(t0);
            if (q.RecordCount() != rows + kPastedRows) {
                Fail(state, QStringLiteral("the paste did not store every row"));
                return -1.0;
            }
            raw.Exec(QStringLiteral("DELETE FROM PERSON WHERE ID >= %1").arg(from).toUtf8().constData());
            q.Refresh();
            return seconds;
        },
        [&] {
            RawStatement insert(raw.db(), "INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (?1, ?2, ?3)");
            const auto t0 = Clock::now();
            raw.Exec("BEGIN");
            for (int i = 0; i < kPastedRows; ++i) {
                sqlite3_bind_int(insert.st, 1, engineFrom + i);
                insert.Text(2, engineRows[static_cast<size_t>(i)].first);
                insert.Text(3, engineRows[static_cast<size_t>(i)].second);
                if (!insert.Run()) {
                    Fail(state, QStringLiteral("INSERT failed"));
                    return -1.0;
                }
            }
            const double ins = Seconds(t0);
            raw.Exec("COMMIT");
            const double seconds = Seconds(t0);
            fprintf(stderr,"b-ins %.2f b-all %.2f\n",ins*1e3,seconds*1e3);
            raw.Exec(QStringLiteral("DELETE FROM PERSON WHERE ID >= %1").arg(engineFrom).toUtf8().constData());
            return seconds;
        });
}

// --- backup ------------------------------------------------------------------

// The process's peak resident memory since the last ResetPeak().
int64_t PeakBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
    return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The grid's backup: the copy in the steps the window's timer makes, then
// its check and rename on the worker, until the copy has its name. Beside
// the tool's sqlcipher_export of the same file into a new one, keyed alike
// (neither side derives a key). The window's peak memory over the backup is
// the counter "peak_mib", how far it rose above what the window held before
// "rise_mib", the check's share of the time "check_ms".
void BackupFile(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("backup", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    const QString ours = site.root + QStringLiteral("/program-copy.mdb"), theirs = site.root + QStringLiteral("/tool-copy.mdb");
    const QString rawKey = RawKeyOf(site.file(), kPassword);
    int64_t peak = 0, rise = 0;
    double checking = 0;
    Alternate(
        state,
        [&] {
            QFile::remove(ours);
            ResetPeak();
            const int64_t before = ResidentBytes();
            const auto t0 = Clock::now();
            try {
                const std::unique_ptr<jetdb::seam::Copy> copy = w.form().ADOConnection1->Link().Backup(ours);
                while (!copy->Step(GridBackup::kPagesPerStep)) {
                }
                const auto copied = Clock::now();
                if (const auto checked = copy->CheckAndPlace({})->Take(); checked.error) std::rethrow_exception(checked.error);
                checking += Seconds(copied);
            } catch (const std::exception& e) {
                Fail(state, QString::fromUtf8(e.what()));
                return -1.0;
            }
            const double seconds = Seconds(t0);
            peak = std::max(peak, PeakBytes());
            rise = std::max(rise, PeakBytes() - before);
            if (!QFile::exists(ours)) {
                Fail(state, QStringLiteral("the copy did not take its name"));
                return -1.0;
            }
            return seconds;
        },
        [&] {
            QFile::remove(theirs);
            return Tool(state, site.file(),
                        QStringLiteral("ATTACH DATABASE '%1' AS copy KEY \"%2\";\nSELECT sqlcipher_export('copy');\n").arg(theirs, rawKey));
        });
    state.counters["peak_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["rise_mib"] = static_cast<double>(rise) / (1024.0 * 1024.0);  // the backup's own share
    // The check and the rename, of the whole backup.
    state.counters["check_ms"] =
        benchmark::Counter(checking * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
    QFile::remove(ours);
    QFile::remove(theirs);
}

// --- memory ------------------------------------------------------------------
//
// What a press keeps per stored row beyond the bounded caches (the engine's
// page cache, the rows the dataset caches, the view's screen): the growth of
// what the process holds (HeldBytes) over a press on the table minus that of a press on a smaller one of
// the same kind in the same process, over the rows between them. Both windows stay open, so
// neither reuses what the other freed.

// Large enough that its press fills the bounded caches as the table's does
// (the engine's page cache of each connection holds 2 MB, a file of 10,000
// rows 1.3 MB): a smaller one left part of them to be counted per row.
int ReferenceRows(int rows) { return std::max(40000, rows / 100); }

// `fileOf(n)` makes the table of n rows, the reference of the same kind: what
// reading a kind of table costs once is not per row.
void MemoryOn(benchmark::State& state, const char* figure, const std::function<QString(int)>& fileOf,
              const std::function<int(int)>& storedOf)
{
    const int rows = static_cast<int>(state.range(0));
    const int reference = ReferenceRows(rows);
    const QString file = fileOf(rows);
    const int storedRows = storedOf(rows), storedReference = storedOf(reference);
    Window small(MakeSite(SiteDir(figure, reference) + QStringLiteral("-reference"), fileOf(reference), false));
    Window w(MakeSite(SiteDir(figure, rows), file, false));
    double perRow = 0, total = 0, residentPerRow = 0;
    for (auto _ : state) {
        int64_t before = HeldBytes(), residentBefore = ResidentBytes();
        if (Fail(state, small.Press())) return;
        small.form().ADOQuery1->RecordCount();  // the keys the background count reads are kept too
        const int64_t bounded = HeldBytes() - before, residentBounded = ResidentBytes() - residentBefore;
        before = HeldBytes();
        residentBefore = ResidentBytes();
        if (Fail(state, w.Press())) return;
        w.form().ADOQuery1->RecordCount();
        const int64_t grown = HeldBytes() - before, residentGrown = ResidentBytes() - residentBefore;
        perRow = static_cast<double>(grown - bounded) / (storedRows - storedReference);
        total = static_cast<double>(grown) / storedRows;
        residentPerRow = static_cast<double>(residentGrown - residentBounded) / (storedRows - storedReference);
    }
    state.counters["bytes_per_row"] = perRow;
    state.counters["press_bytes_per_row"] = total;  // with the bounded caches
    state.counters["resident_bytes_per_row"] = residentPerRow;  // with the mapped files' pages, as the load has them
}

void MemoryProgram(benchmark::State& state)
{
    MemoryOn(state, "memory", FileFor, [](int n) { return n; });
}

void MemorySparseProgram(benchmark::State& state)
{
    MemoryOn(
        state, "memory-sparse", [](int n) { return SparsePersonFile(g_config.dataDir + QStringLiteral("/cache"), n); },
        [](int n) { return n - n / 2; });
}

// F3 with a name prefix in the 「検索」 dialog, from match to match through
// the table (posting nothing, moving the grid to each match), against the
// same indexed lookup sent to the engine itself. The prefix is one row's
// whole name, which about rows / 2,500 rows share.
QString FindPrefix(int rows) { return QString::fromStdString(NameOf(rows / 2)); }

// The engine's part of F3: the next row of a name prefix through the index
// on a connection of its own, from the last match on; past the last match,
// from the start.
class EnginePrefixLookup {
public:
    EnginePrefixLookup(const QString& path, const QString& prefix)
        : m_raw(path, kPassword),
          m_next(m_raw.db(), "SELECT min(rowid) FROM PERSON WHERE SHIMEI >= ?1 AND SHIMEI < ?2 AND +rowid > ?3"),
          m_screen(m_raw.db(), "SELECT ID, SHIMEI, ADDRESS FROM PERSON WHERE rowid >= ?1 ORDER BY rowid LIMIT ?2")
    {
        const QByteArray from = prefix.toUtf8();
        QByteArray to = from;
        to.back() = static_cast<char>(to.back() + 1);
        m_next.Text(1, from);
        m_next.Text(2, to);
    }
    // Seconds for the next match, or -1 once it reported a failure. Past the
    // last match the next call starts from the start; with `wrap`, this call
    // does at once, as F3 does, so that it ends on a match.
    double Next(benchmark::State& state, bool wrap = false)
    {
        int rc = 0;
        const double seconds = Timed([&] {
            for (const bool fromStart : {false, true}) {
                if (fromStart && !wrap) break;
                sqlite3_bind_int64(m_next.st, 3, fromStart ? 0 : m_key);
                rc = sqlite3_step(m_next.st);
                const bool found = rc == SQLITE_ROW && sqlite3_column_type(m_next.st, 0) != SQLITE_NULL;
                m_key = found ? sqlite3_column_int64(m_next.st, 0) : 0;
                sqlite3_reset(m_next.st);
                if (found || rc != SQLITE_ROW) break;
            }
        });
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            state.SkipWithError("the lookup failed");
            return -1;
        }
        return seconds;
    }
    // The same, then the screen of rows from the match read and decoded, as
    // a grid that moves there must. Each value is decoded from the file's
    // UTF-8 into the UTF-16 text the grid draws: no screen is shown without
    // its characters, so a read that skipped it would not be one the user
    // can see.
    double NextAndScreen(benchmark::State& state)
    {
        const double lookup = Next(state, true);
        if (lookup < 0) return lookup;
        int rc = 0;
        const double screen = Timed([&] {
            sqlite3_bind_int64(m_screen.st, 1, m_key);
            sqlite3_bind_int(m_screen.st, 2, ScreenRows());
            while ((rc = sqlite3_step(m_screen.st)) == SQLITE_ROW)
                for (int c = 0; c < 3; ++c)
                    benchmark::DoNotOptimize(
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_screen.st, c)),
                                          sqlite3_column_bytes(m_screen.st, c)));
            sqlite3_reset(m_screen.st);
        });
        if (rc != SQLITE_DONE) {
            state.SkipWithError("reading the screen failed");
            return -1;
        }
        return lookup + screen;
    }

private:
    Raw m_raw;
    RawStatement m_next;
    RawStatement m_screen;
    sqlite3_int64 m_key = 0;
};

// F3 in the dialog, from match to match of a name prefix compared as stored
// (each about rows / 2,500 rows from the last), the grid moving to each;
// beside the engine's indexed lookup of the next match and its read of the
// screen of rows there.
void FindNextMatch(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("find", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    q.RecordCount();  // the background count settled, as after a moment's use
    auto* find = w.form().DBGrid1->findChild<jetdb::grid::GridFind*>();
    find->Open();
    const QString name = FindPrefix(rows);
    find->Dialog()->findChild<QLineEdit*>(QStringLiteral("FindText"))->setText(name);
    for (const char* option : {"FindWidth", "FindKana"})
        find->Dialog()->findChild<QCheckBox*>(QString::fromLatin1(option))->setChecked(false);
    find->Dialog()->findChild<QCheckBox*>(QStringLiteral("FindCase"))->setChecked(true);
    EnginePrefixLookup engine(site.file(), name);
    Alternate(
        state,
        [&] {
            const double seconds = Timed([&] { find->FindNext(true); });
            // On a small table the one row of that name is its own next match.
            if (q.Fields(1).AsString() != name) {
                state.SkipWithError("F3 did not move to a match");
                return -1.0;
            }
            return seconds;
        },
        [&] { return engine.NextAndScreen(state); });
}

// The find's own part of F3: the lookup through the layer on the window's
// connection, from match to match, without moving the grid.
void FindLookup(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("find", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    const jetdb::data::FindQuery find{q.KeysetTable(), QStringLiteral("SHIMEI"), false, jetdb::data::FindHow::Prefix,
                                      FindPrefix(rows), {}, {}};
    EnginePrefixLookup engine(site.file(), FindPrefix(rows));
    std::optional<qint64> key;
    Alternate(
        state,
        [&] {
            return Timed([&] {
                key = q.Find(find, {true, key, std::nullopt}, {})->Take().key;
                benchmark::DoNotOptimize(key);
            });
        },
        [&] { return engine.Next(state); });
}

// A name prefix as people write it (full-width and half-width, hiragana and
// katakana alike, case ignored: the dialog's defaults) through the layer,
// from match to match: the table read on a worker from the last match to the
// next; beside the engine's indexed lookup of the prefix as stored.
void FoldedFind(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    const Site site = MakeSite(SiteDir("find", rows), FileFor(rows), false);
    Window w(site);
    if (Fail(state, w.Press())) return;
    TADOQuery& q = *w.form().ADOQuery1;
    jetdb::data::FindQuery find{q.KeysetTable(), QStringLiteral("SHIMEI"), false, jetdb::data::FindHow::Prefix,
                                FindPrefix(rows), {}, {}};
    find.fold = {.width = true, .kana = true, .caseSensitive = false};
    EnginePrefixLookup engine(site.file(), FindPrefix(rows));
    std::optional<qint64> key;
    Alternate(
        state,
        [&] {
            bool failed = false;
            const double seconds = Timed([&] {
                auto r = q.Find(find, {true, key, std::nullopt}, {})->Take();
                failed = r.error != nullptr;
                key = r.key;
                benchmark::DoNotOptimize(key);
            });
            if (failed) {
                state.SkipWithError("the folded find failed");
                return -1.0;
            }
            return seconds;
        },
        [&] { return engine.Next(state); });
}

// --- the window over a server ------------------------------------------------
//
// The window's settings name the run's PostgreSQL server (bench/PersonServer)
// instead of a file. Both sides connect each time: a press closes the
// window's connection and opens a new one, as it does for a user.

// The settings file names the server while this lives; the file's own
// settings come back after.
class ServerSettings {
public:
    explicit ServerSettings(const QString& database) : m_file(SettingsFilePath())
    {
        QFile f(m_file);
        if (f.open(QIODevice::ReadOnly)) m_saved = f.readAll();
        jetdb::test::PgServer& server = BenchServer();
        Write(WithSetting(WithSetting({}, QStringLiteral("DatabasePassword"), server.Password()), QStringLiteral("DatabaseServer"),
                          server.TcpConnectionString(database)));
    }
    ~ServerSettings() { Write(m_saved); }
    ServerSettings(const ServerSettings&) = delete;
    ServerSettings& operator=(const ServerSettings&) = delete;

private:
    void Write(const QByteArray& ini) const
    {
        QFile f(m_file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(ini) != ini.size())
            throw std::runtime_error("cannot write the settings file");
        f.close();
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);  // else a warning box
    }

    QString m_file;
    QByteArray m_saved;
};

// A working directory with no TEST.mdb: on a server the file is never touched.
Site ServerSite(const char* figure, int rows)
{
    Site site{SiteDir(figure, rows)};
    QDir(site.root).removeRecursively();
    if (!QDir().mkpath(site.work())) throw std::runtime_error("cannot make " + site.work().toStdString());
    return site;
}

struct ServerPerson {
    QString database;        // the window's
    QString engineDatabase;  // the same table for the engine's writes, which the window does not hear
};

// PERSON on the server with `rows` rows, made by a press on an empty
// database as a user's first press makes it, then filled. Kept for the run.
const ServerPerson& PersonOnServer(int rows)
{
    static std::map<int, ServerPerson> made;
    if (const auto it = made.find(rows); it != made.end()) return it->second;
    ServerPerson p;
    p.database = BenchServer().NewDatabase();
    {
        const ServerSettings settings(p.database);
        Window w(ServerSite("server-create", rows));
        if (const QString error = w.Press(); !error.isEmpty())
            throw std::runtime_error("the press did not make PERSON on the server: " + error.toStdString());
    }
    FillPerson(p.database, rows);
    p.engineDatabase = CopyDatabase(p.database);
    return made.emplace(rows, p).first->second;
}

// libpq itself, connected with the options the program connects with.
class PgSession {
public:
    explicit PgSession(const QString& database)
    {
        jetdb::test::PgServer& server = BenchServer();
        const QByteArray info = server.TcpConnectionString(database).toUtf8();
        const QByteArray password = server.Password().toUtf8();
        const char* keys[] = {"dbname", "password", "client_encoding", nullptr};
        const char* values[] = {info.constData(), password.constData(), "UTF8", nullptr};
        m_conn = PQconnectdbParams(keys, values, 1);
        if (PQstatus(m_conn) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(m_conn);
            PQfinish(m_conn);
            throw std::runtime_error("cannot connect to the server: " + why);
        }
    }
    ~PgSession() { PQfinish(m_conn); }
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;

    PGconn* get() const { return m_conn; }
    // Throws with the server's message unless `r` is `ok`; clears it then.
    static PGresult* Check(PGresult* r, ExecStatusType ok)
    {
        if (PQresultStatus(r) == ok) return r;
        const std::string why = r ? PQresultErrorMessage(r) : "no result";
        PQclear(r);
        throw std::runtime_error(why);
    }

private:
    PGconn* m_conn = nullptr;
};

// The engine's press on a kept connection: the first screen in ID order, its
// rows read. A press must make sure PERSON and its index are there (another
// session may have dropped either since), so the catalog is asked too; both
// statements go in one message, one round trip, the least a client can wait.
double EngineServerScreen(const PgSession& s)
{
    return Timed([&] {
        const std::string sql = "SELECT count(*) = 2 FROM pg_class WHERE oid IN (to_regclass('person'), to_regclass('idx_shimei'));"
                                "SELECT id, shimei, address FROM person ORDER BY id LIMIT " +
                                std::to_string(g_screenRows);
        if (!PQsendQuery(s.get(), sql.c_str())) throw std::runtime_error(PQerrorMessage(s.get()));
        PGresult* there = PgSession::Check(PQgetResult(s.get()), PGRES_TUPLES_OK);
        const bool both = std::string_view(PQgetvalue(there, 0, 0)) == "t";
        PQclear(there);
        PGresult* r = PgSession::Check(PQgetResult(s.get()), PGRES_TUPLES_OK);
        size_t bytes = 0;
        for (int i = 0; i < PQntuples(r); ++i)
            bytes += static_cast<size_t>(std::atoi(PQgetvalue(r, i, 0)) + PQgetlength(r, i, 1) + PQgetlength(r, i, 2));
        PQclear(r);
        while (PGresult* rest = PQgetResult(s.get())) PQclear(rest);
        if (!both) throw std::runtime_error("PERSON or IDX_SHIMEI is missing on the server");
        benchmark::DoNotOptimize(bytes);
    });
}

// A figure's body; what it throws skips the figure with its message.
template <class F>
void Guarded(benchmark::State& state, F f)
{
    try {
        f();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        // What the server said about it, when there is one.
        try {
            const QStringList log = BenchServer().LogText().split(u'\n');
            std::fprintf(stderr, "the server's log ends:\n%s\n",
                         log.mid(std::max<qsizetype>(0, log.size() - 20)).join(u'\n').toUtf8().constData());
        } catch (const std::exception&) {
        }
    }
}

// From the press to the grid's first paint, beside the engine's first screen
// on a kept connection and one paint of the grid, as second-press's baseline paints.
void ServerScreen(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        const ServerPerson& p = PersonOnServer(rows);
        const ServerSettings settings(p.database);
        const Site site = ServerSite("server-screen", rows);
        Window w(site);
        // Two presses with their counts settled, as after a moment's use (as
        // second-press settles its first): the first starts the listener, the
        // second counts while it listens, so later presses of the unchanged
        // table keep those keys.
        for (int i = 0; i < 2; ++i) {
            if (Fail(state, w.Press())) return;
            w.form().ADOQuery1->RecordCount();
        }
        // Connected once, outside the timing: the window keeps its connection
        // from press to press, so a baseline that connected, signed in and
        // started a server process each time would pay what the window does not.
        const PgSession session(p.database);
        double paint = 0;
        int kept = 0;
        Alternate(
            state,
            [&] {
                const double seconds = ProgramPress(state, w);
                if (w.form().ADOQuery1->RecordCountKnown()) ++kept;
                return seconds;
            },
            [&] {
                const double read = EngineServerScreen(session);
                const double painted = Timed([&] { PaintScreen(w); });
                paint += painted;
                return read + painted;
            });
        // The baseline's share that is the grid's paint: without it, the baseline is the server's alone.
        state.counters["paint_ms"] =
            benchmark::Counter(paint * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
        // The share of presses that counted nothing: the table never changes here.
        state.counters["keys_kept"] = static_cast<double>(kept) / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
        if (!state.error_occurred() && w.form().ADOQuery1->RecordCount() != rows)
            Fail(state, QStringLiteral("the grid does not hold every row"));
        if (QFile::exists(site.file())) Fail(state, QStringLiteral("a press on the server made a file"));
    });
}

// One row written through the window's dataset: the name of the current
// row changed and posted. Beside the engine's one-row UPDATE in its own
// transaction on the same table in a copy of the database: the window
// hears every change on its own table and reads the keys again, which is
// what others' writes cost it, not what its own write costs. The engine's
// UPDATE writes only where the row still holds what was read, as the
// program's does: without that check a user would overwrite another's
// change unawares.
void ServerRowWrite(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    Guarded(state, [&] {
        const ServerPerson& p = PersonOnServer(rows);
        const ServerSettings settings(p.database);
        Window w(ServerSite("server-row-write", rows));
        if (Fail(state, w.Press())) return;
        TADOQuery& q = *w.form().ADOQuery1;
        q.RecordCount();  // the background count settled, as after a moment's use
        const int row = rows / 2, id = row + 1;
        q.MoveToRow(row);
        if (q.Fields(0).Value().toInt() != id) {
            Fail(state, QStringLiteral("the dataset is not on the row written"));
            return;
        }
        const PgSession engine(p.engineDatabase);
        PQclear(PgSession::Check(PQprepare(engine.get(), "update",
                                           "UPDATE person SET shimei = $1 WHERE id = $2 AND shimei IS NOT DISTINCT FROM $3 "
                                           "AND address IS NOT DISTINCT FROM $4",
                                           4, nullptr),
                                 PGRES_COMMAND_OK));
        const QByteArray idText = QByteArray::number(id);
        QByteArray held, address;  // the engine's row as read
        {
            const char* params[] = {idText.constData()};
            PGresult* r = PgSession::Check(
                PQexecParams(engine.get(), "SELECT shimei, address FROM person WHERE id = $1", 1, nullptr, params, nullptr, nullptr, 0),
                PGRES_TUPLES_OK);
            if (PQntuples(r) == 1) {
                held = PQgetvalue(r, 0, 0);
                address = PQgetvalue(r, 0, 1);
            }
            PQclear(r);
            if (held.isEmpty()) {
                Fail(state, QStringLiteral("the engine's copy has no row to write"));
                return;
            }
        }
        // The copy's table is listened to as the window listens to its own,
        // so that a write there signals a listener as the program's does.
        const PgSession listener(p.engineDatabase);
        PQclear(PgSession::Check(PQexec(listener.get(), "DO $$BEGIN EXECUTE format('LISTEN %I', 'jetdb_' || "
                                                        "'person'::regclass::oid); END$$"),
                                 PGRES_COMMAND_OK));
        const auto drain = [&] {
            PQconsumeInput(listener.get());
            while (PGnotify* n = PQnotifies(listener.get())) PQfreemem(n);
        };
        bool flip = false, engineFlip = false;
        QString written;
        Alternate(
            state,
            [&] {
                written = QString::fromUtf8(AltName(id, flip = !flip));
                const double seconds = Timed([&] {
                    q.Edit();
                    q.Fields(1).SetAsString(written);
                    q.Post();
                });
                if (q.State() != dsBrowse || q.Fields(1).AsString() != written) {
                    Fail(state, QStringLiteral("the post did not write the row"));
                    return -1.0;
                }
                QCoreApplication::processEvents();  // what the window does between a user's writes
                return seconds;
            },
            [&] {
                const QByteArray name = AltName(id, engineFlip = !engineFlip);
                const char* params[] = {name.constData(), idText.constData(), held.constData(), address.constData()};
                PGresult* r = nullptr;
                const double seconds =
                    Timed([&] { r = PQexecPrepared(engine.get(), "update", 4, params, nullptr, nullptr, 0); });
                held = name;
                PgSession::Check(r, PGRES_COMMAND_OK);
                const bool one = std::string_view(PQcmdTuples(r)) == "1";
                PQclear(r);
                drain();
                if (!one) Fail(state, QStringLiteral("the UPDATE changed no row"));
                return one ? seconds : -1.0;
            });
        if (!state.error_occurred() &&
            BenchServer().Scalar(QStringLiteral("SELECT shimei FROM person WHERE id = %1").arg(id), p.database).toString() != written)
            Fail(state, QStringLiteral("the server does not hold the name last written"));
    });
}

// Not a cost to compare against: the bytes of the rows' values, for scale.
void MemoryEngine(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(rows);
    state.counters["bytes_per_row"] = DataBytesPerRow(rows);
}

// --- the engine's wiping of freed memory ----------------------------------------
//
// The program leaves it off. Once on it stays on for the process, so its
// cost is second-press and row-write in a run of their own with it on,
// beside the same in a run with it off, one after the other:
// "memory-wiping" and "memory-wiping-write".

struct WipingRun {
    double press = 0, write = 0;  // ms
};

// This benchmark again on second-press and row-write alone; none once reported.
std::optional<WipingRun> RunWiping(benchmark::State& state, int rows, bool wiping)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (wiping) env.insert(QStringLiteral("JETDB_BENCH_WIPING"), QStringLiteral("1"));
    else env.remove(QStringLiteral("JETDB_BENCH_WIPING"));
    env.insert(QStringLiteral("JETDB_BENCH_ROWS"), QString::number(rows));
    env.insert(QStringLiteral("JETDB_BENCH_DATA"), g_config.dataDir);
    env.insert(QStringLiteral("JETDB_BENCH_REPETITIONS"), QString::number(g_config.repetitions));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--benchmark_filter=^(second-press|row-write)/program/%1/").arg(rows)});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        Fail(state, QStringLiteral("the run with the engine's wiping %1 failed").arg(wiping ? u"on" : u"off"));
        return std::nullopt;
    }
    // Its report: "<figure> <rows> rows <value> ms ...".
    static const QRegularExpression line(QStringLiteral("^(second-press|row-write) +\\d+ rows +([0-9.]+) ms"),
                                         QRegularExpression::MultilineOption);
    WipingRun run;
    for (auto m = line.globalMatch(QString::fromUtf8(child.readAllStandardOutput())); m.hasNext();) {
        const QRegularExpressionMatch found = m.next();
        (found.captured(1) == u"second-press" ? run.press : run.write) = found.captured(2).toDouble();
    }
    if (run.press <= 0 || run.write <= 0) {
        Fail(state, QStringLiteral("the run with the engine's wiping %1 reported no figure").arg(wiping ? u"on" : u"off"));
        return std::nullopt;
    }
    return run;
}

void MemoryWiping(benchmark::State& state)
{
    const int rows = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::optional<WipingRun> on = RunWiping(state, rows, true);
        const std::optional<WipingRun> off = on ? RunWiping(state, rows, false) : std::nullopt;
        if (!off) return;
        state.counters["wiping_press_ms"] = on->press;
        state.counters["wiping_write_ms"] = on->write;
        state.counters["unwiped_press_ms"] = off->press;
        state.counters["unwiped_write_ms"] = off->write;
    }
}

}  // namespace

// The pragma on a keyed connection of its own; what it reads back with `set`.
bool EngineWiping(const char* set)
{
    sqlite3* db = nullptr;
    bool on = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_key(db, "-", 1) == SQLITE_OK && (!set || sqlite3_exec(db, set, nullptr, nullptr, nullptr) == SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    on = on && sqlite3_prepare_v2(db, "PRAGMA cipher_memory_security", -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) == 1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return on;
}

bool TurnOnEngineWiping() { return EngineWiping("PRAGMA cipher_memory_security = ON"); }
bool EngineWipes() { return EngineWiping(nullptr); }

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
        void (*run)(benchmark::State&);
        bool fixedIterations;  // each iteration needs an untimed press
    };
    static const Figure kFigures[] = {
        {"press-to-grid", Press, false},
        {"press-after-delete", PressWithGap, false},
        {"second-press", SecondPress, false},
        {"restart-press", RestartPress, true},
        {"press-plain", PressPlain, false},
        {"scroll-exact", ScrollExact, false},
        {"jump-to-last", Jump, true},
        {"close-during-count", CloseDuringCount, true},
        {"press-during-count", PressDuringCount, true},
        {"screen-paint", ScreenPaint, false},
        {"row-write", RowWrite, false},
        {"row-append", RowAppend, false},
        {"find-name-prefix", FindNextMatch, false},
        {"find-name-prefix-lookup", FindLookup, false},
        {"find-folded-prefix", FoldedFind, false},
        {"server-screen", ServerScreen, false},
        {"server-row-write", ServerRowWrite, false},
        {"csv-export", CsvExport, false},
        {"csv-import", CsvImport, false},
        {"paste", Paste, false},
        {"backup", BackupFile, false},
    };
    const auto spread = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    };
    for (int rows : config.rows) {
        for (const Figure& f : kFigures) {
            // An import of more than a million rows, or a paste into a table
            // larger, says nothing the smaller ones do not.
            const std::string_view figure(f.name);
            if ((figure == "csv-import" || figure == "paste" || figure == "backup") && rows > 1000000) continue;
            const std::string name = std::string(f.name) + "/program";
            auto* b = benchmark::RegisterBenchmark(name.c_str(), f.run);
            b->Arg(rows)->Unit(benchmark::kMillisecond)->UseManualTime();
            if (f.fixedIterations) b->Iterations(rows >= 1000000 ? 5 : figure == "restart-press" ? 10 : 20);
            if (std::string_view(f.name).starts_with("row-")) b->MinTime(2.0);
            b->Repetitions(config.repetitions)->ComputeStatistics("spread", spread)->ReportAggregatesOnly(true);
        }
        // What a press keeps: one run each, the engine's side only for scale.
        struct Memory {
            const char* name;
            void (*run)(benchmark::State&);
        };
        static const Memory kMemory[] = {{"memory/program", MemoryProgram},
                                         {"memory/engine", MemoryEngine},
                                         {"memory-sparse/program", MemorySparseProgram},
                                         {"memory-sparse/engine", MemoryEngine}};
        for (const Memory& m : kMemory)
            benchmark::RegisterBenchmark(m.name, m.run)->Arg(rows)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark("memory-wiping/program", MemoryWiping)
            ->Arg(rows)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1)
            ->UseRealTime();
    }
}

int ScreenRows() { return g_screenRows; }

int RestartChild(int argc, char** argv)
{
    if (argc != 5) return 2;
    const QString side = QString::fromLocal8Bit(argv[2]);
    const Site site{QString::fromLocal8Bit(argv[3])};
    g_screenRows = QString::fromLocal8Bit(argv[4]).toInt();
    try {
        Window w(site);
        double seconds = 0;
        if (side == u"engine") {
            std::string key;
            std::getline(std::cin, key);
            const QString rawKey = QString::fromStdString(key);
            QStandardItemModel model(0, 3);
            QTableView table;
            table.setModel(&model);
            table.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            table.resize(w.form().DBGrid1->size());
            table.show();
            if (!QTest::qWaitForWindowExposed(&table)) throw std::runtime_error("the table was not shown");
            seconds = Timed([&] {
                Raw raw(site.file(), rawKey);
                sqlite3_stmt* st = nullptr;
                Check(raw.db(), sqlite3_prepare_v2(raw.db(), "SELECT ID, SHIMEI, ADDRESS FROM PERSON LIMIT ?1", -1, &st, nullptr),
                      "prepare");
                sqlite3_bind_int(st, 1, g_screenRows);
                while (sqlite3_step(st) == SQLITE_ROW) {
                    QList<QStandardItem*> row;
                    for (int c = 0; c < 3; ++c)
                        row << new QStandardItem(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                                   sqlite3_column_bytes(st, c)));
                    model.appendRow(row);
                }
                sqlite3_finalize(st);
                // The grid's titles come with the press, as the window's do.
                model.setHorizontalHeaderLabels({QStringLiteral("ID"), QStringLiteral("氏名"), QStringLiteral("住所")});
                table.horizontalHeader()->viewport()->repaint();
                table.verticalHeader()->viewport()->repaint();
                table.verticalScrollBar()->repaint();
                table.viewport()->repaint();
            });
            if (model.rowCount() != g_screenRows) throw std::runtime_error("the engine read less than a screen");
        } else {
            const auto t0 = Clock::now();
            const QString error = w.Press();
            seconds = Seconds(t0);
            if (!error.isEmpty()) {
                std::printf("error %s\n", error.toStdString().c_str());
                return 0;
            }
        }
        std::printf("seconds %.9f derived %d\n", seconds, jetdb::engine::derived_keys::Derivations());
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}

}  // namespace bench
