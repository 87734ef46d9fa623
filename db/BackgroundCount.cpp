#include "db/BackgroundCount.h"

#include "db/DBError.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "db/sqlcipher/Engine.h"

#include <QScopeGuard>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sqlite3.h>
#include <vector>

using jetdb::engine::Database;
using jetdb::engine::Statement;

namespace jetdb::data {

namespace {

const QString kActionCount = QStringLiteral("行数を数えられません");

qint64 Scalar(Database& db, const QString& sql, const QString& action)
{
    Statement st = db.Prepare(sql, action);
    return st.Step() ? st.ColumnInt64(0) : 0;
}

// Test seam: while held, workers wait before they open the file.
std::mutex g_holdMutex;
std::condition_variable_any g_holdChanged;
bool g_hold = false;

// The engine calls this on the worker's connection: a non-zero result ends
// the statement with SQLITE_INTERRUPT.
int StopRequested(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

}  // namespace

void InOneSnapshot(Database& db, const QString& action, const std::function<void()>& reads)
{
    db.Exec(QStringLiteral("SAVEPOINT jetdb_keys"), action);
    try {
        reads();
        db.Exec(QStringLiteral("RELEASE jetdb_keys"), action);
    } catch (...) {
        try {
            db.Exec(QStringLiteral("ROLLBACK TO jetdb_keys"), action);
            db.Exec(QStringLiteral("RELEASE jetdb_keys"), action);
        } catch (...) {
            // The first error is the one to report.
        }
        throw;
    }
}

// Counting is the engine's cheapest pass over a table (it walks the smallest
// b-tree without decoding a row), and when the keys then turn out to be one
// unbroken range nothing more is read. Otherwise the keys come from the
// narrowest b-tree the engine picks and are ordered by the bitmaps holding
// them: reading them in rowid order would decrypt every page of the table.
QByteArray FileStamp(Database& db)
{
    try {
        // Holds the engine's shared lock: no commit lands while page 1 is read.
        Scalar(db, QStringLiteral("SELECT count(*) FROM sqlite_master"), kActionCount);
        Statement mode = db.Prepare(QStringLiteral("PRAGMA journal_mode"), kActionCount);
        if (!mode.Step() || mode.Column(0).toString().compare(u"wal", Qt::CaseInsensitive) == 0) return {};
        const qint64 pageSize = Scalar(db, QStringLiteral("PRAGMA page_size"), kActionCount);
        // Page 1 as the engine's own file handle reads it: the salt, and the
        // change counter every commit moves, which re-encrypts the page.
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(db.Handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods || pageSize <= 0 || pageSize > 65536)
            return {};
        QByteArray page(static_cast<qsizetype>(pageSize), '\0');
        if (file->pMethods->xRead(file, page.data(), static_cast<int>(pageSize), 0) != SQLITE_OK) return {};
        return QByteArray(sqlite3_db_filename(db.Handle(), "main")) + '\0' + page;
    } catch (const EDatabaseError&) {
        return {};  // then the keys are read again
    }
}

void ReadKeys(Database& db, const QString& table, const QString& action, Keyset& keys, QByteArray* stamp)
{
    InOneSnapshot(db, action, [&] {
        if (stamp) *stamp = FileStamp(db);
        const qint64 count = Scalar(db, QStringLiteral("SELECT count(*) FROM %1").arg(table), action);
        const qint64 lo = count ? Scalar(db, QStringLiteral("SELECT min(rowid) FROM %1").arg(table), action) : 0;
        const qint64 hi = count ? Scalar(db, QStringLiteral("SELECT max(rowid) FROM %1").arg(table), action) : -1;
        // Keys may span more than 2^63: the width is computed unsigned.
        if (count > 0 && static_cast<quint64>(hi) - static_cast<quint64>(lo) == static_cast<quint64>(count - 1)) {
            keys.AssignRange(lo, static_cast<int>(count));
        } else {
            // Straight into the bitmaps, in whatever order they come.
            Statement st = db.Prepare(QStringLiteral("SELECT rowid FROM %1").arg(table), action);
            keys.AssignDistinct(lo, [&st](qint64& key) {
                if (!st.Step()) return false;
                key = st.ColumnInt64(0);
                return true;
            });
        }
    });
}

BackgroundCount::BackgroundCount(ConnectionProperties props, QString table, std::function<void()> done)
    : m_thread([this, props = std::move(props), table = std::move(table), done = std::move(done)](
                   std::stop_token stop) mutable {
          Run(stop, std::move(props), table);
          if (!stop.stop_requested() && done) done();
      })
{
}

BackgroundCount::BackgroundCount(Reader read, std::function<void()> done)
    : m_thread([this, read = std::move(read), done = std::move(done)](std::stop_token stop) {
          const auto finish = [&](State s) { m_state = stop.stop_requested() ? State::Stopped : s; };
          if (!PassHold(stop)) return finish(State::Stopped);
          try {
              read(stop, m_result);
              finish(State::Finished);
          } catch (...) {
              m_result.error = std::current_exception();
              finish(State::Failed);
          }
          if (!stop.stop_requested() && done) done();
      })
{
}

bool BackgroundCount::PassHold(std::stop_token stop)
{
    std::unique_lock lock(g_holdMutex);
    g_holdChanged.wait(lock, stop, [] { return !g_hold; });
    return !stop.stop_requested();
}

BackgroundCount::~BackgroundCount() { Stop(); }

void BackgroundCount::Stop()
{
    m_thread.request_stop();  // wakes a held worker too
    if (m_thread.joinable()) m_thread.join();
}

void BackgroundCount::Run(std::stop_token stop, ConnectionProperties props, const QString& table)
{
    // The worker's own copy of the password has served once the file is open,
    // or failed to.
    const auto wipe = qScopeGuard([&] { jetdb::engine::Wipe(props.password); });
    // Its waits for another process's lock, the open's first, end at a stop.
    const jetdb::engine::StopLockWaits stopWaits(stop);
    const auto finish = [&](State s) {
        m_state = stop.stop_requested() ? State::Stopped : s;
    };
    if (!PassHold(stop)) return finish(State::Stopped);
    try {
        std::unique_ptr<Database> db = Database::Open(props, jetdb::engine::OpenMode::ReadOnly);
        jetdb::engine::Wipe(props.password);
        if (stop.stop_requested()) return finish(State::Stopped);
        sqlite3* handle = db->Handle();
        sqlite3_progress_handler(handle, 1000, &StopRequested, &stop);
        {
            // The count is one step of the engine's, which checks only for an
            // interrupt; a statement begun after it forgets that, and meets
            // the progress handler instead.
            const std::stop_callback interrupt(stop, [handle] { sqlite3_interrupt(handle); });
            ReadKeys(*db, table, kActionCount, m_result.keys, &m_result.stamp);
        }
        sqlite3_progress_handler(handle, 0, nullptr, nullptr);
        finish(State::Finished);
    } catch (...) {
        m_result.error = std::current_exception();
        finish(State::Failed);
    }
}

BackgroundCount::Result BackgroundCount::Take()
{
    if (m_thread.joinable()) m_thread.join();
    State expected = State::Finished;
    if (m_state.compare_exchange_strong(expected, State::Taken)) return std::move(m_result);
    expected = State::Failed;
    if (m_state.compare_exchange_strong(expected, State::Taken)) return std::move(m_result);
    return {{}, {}, std::make_exception_ptr(EDatabaseError(kActionCount, DbCause::WrongState,
                                                       QStringLiteral("行数はもう数えられていません")))};
}

void BackgroundCount::Hold(bool hold)
{
    {
        const std::lock_guard lock(g_holdMutex);
        g_hold = hold;
    }
    g_holdChanged.notify_all();
}

}  // namespace jetdb::data
