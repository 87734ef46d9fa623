#include "db/sqlcipher/Keys.h"

#include "db/DBError.h"
#include "db/Secret.h"
#include "db/sqlcipher/Engine.h"

#include <QScopeGuard>

#include <algorithm>
#include <malloc.h>
#include <sqlite3.h>
#include <vector>


namespace jetdb::engine {

namespace {

const QString kActionCount = QStringLiteral("行数を数えられません");

qint64 Scalar(Database& db, const QString& sql, const QString& action)
{
    Statement st = db.Prepare(sql, action);
    return st.Step() ? st.ColumnInt64(0) : 0;
}

// The engine calls this on the worker's connection: a non-zero result ends
// the statement with SQLITE_INTERRUPT.
int StopRequested(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

}  // namespace

void InOneSnapshot(Database& db, const QString& action, const std::function<void()>& reads)
{
    db.ExecKept(QStringLiteral("SAVEPOINT jetdb_keys"), action);
    try {
        reads();
        db.ExecKept(QStringLiteral("RELEASE jetdb_keys"), action);
    } catch (...) {
        try {
            db.ExecKept(QStringLiteral("ROLLBACK TO jetdb_keys"), action);
            db.ExecKept(QStringLiteral("RELEASE jetdb_keys"), action);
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
        db.ExecKept(QStringLiteral("SELECT count(*) FROM sqlite_master"), kActionCount);
        {
            const Database::KeptUse mode = db.Kept(QStringLiteral("PRAGMA journal_mode"), kActionCount);
            if (!mode->Step() || mode->Column(0).toString().compare(u"wal", Qt::CaseInsensitive) == 0) return {};
        }
        // Not kept: the engine writes the size into the statement when it
        // prepares it.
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

void ReadKeys(Database& db, const QString& table, const QString& action, data::Keyset& keys, QByteArray* stamp)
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

std::unique_ptr<data::BackgroundCount> CountKeys(ConnectionProperties props, QString table, std::function<void()> done)
{
    return std::make_unique<data::BackgroundCount>(
        data::Work::Count,
        [props = std::move(props), table = std::move(table)](std::stop_token stop, std::atomic<qint64>&) mutable {
            // The worker's own copy of the password has served once the file
            // is open, or failed to.
            const auto wipe = qScopeGuard([&] { secret::Wipe(props.password); });
            // Its waits for another process's lock, the open's first, end at a stop.
            const StopLockWaits stopWaits(stop);
            data::KeysRead read;
            std::unique_ptr<Database> db = Database::Open(props, OpenMode::ReadOnly);
            secret::Wipe(props.password);
            if (stop.stop_requested()) return read;
            {
                sqlite3* handle = db->Handle();
                sqlite3_progress_handler(handle, 1000, &StopRequested, &stop);
                // The count is one step of the engine's, which checks only for an
                // interrupt; a statement begun after it forgets that, and meets
                // the progress handler instead.
                const std::stop_callback interrupt(stop, [handle] { sqlite3_interrupt(handle); });
                ReadKeys(*db, table, kActionCount, read.keys, &read.stamp);
                sqlite3_progress_handler(handle, 0, nullptr, nullptr);
            }
            // The connection's page cache, filled by reading every key, goes
            // back to the system, not kept by the allocator for the process's
            // life; the interrupt above is gone before the connection.
            db.reset();
            malloc_trim(0);
            return read;
        },
        std::move(done));
}

}  // namespace jetdb::engine
