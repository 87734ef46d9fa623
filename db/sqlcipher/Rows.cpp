/*
 * Builds the two jobs that a worker runs against a table: one pushes its rows into a callback, the
 * other stores rows pulled from one. Each job opens a connection of its own, does its work in a
 * single transaction and counts finished rows in the shared progress counter. A stop request is
 * checked between the steps and, through SQLite's progress handler, inside a running statement.
 * Scope guards declared after the connection end the transaction before it closes.
 */
#include "db/sqlcipher/Rows.h"

#include "db/Secret.h"
#include "db/SqlDialect.h"
#include "db/sqlcipher/Engine.h"

#include <QScopeGuard>
#include <sqlite3.h>

namespace jetdb::engine {

namespace {

const QString kActionRead = QStringLiteral("行を読み取れません");
const QString kActionWrite = QStringLiteral("行をまとめて保存できません");

// SQLite calls this inside a running statement; a nonzero result interrupts that statement.
int StopRequested(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

// The worker's own connection, its password wiped once it served; a stop
// ends its statements and its waits for others' locks.
class OwnConnection {
public:
    OwnConnection(ConnectionProperties& props, OpenMode mode, std::stop_token& stop)
    {
        // Runs when Open throws too. `props` refers to the job's captured copy, so it is that
        // copy's password that goes.
        const auto wipe = qScopeGuard([&] { secret::Wipe(props.password); });
        m_db = Database::Open(props, mode);
        // Asks about every 1000 virtual machine instructions. SQLite keeps the token's address, so
        // the token must outlive this object.
        sqlite3_progress_handler(m_db->Handle(), 1000, &StopRequested, &stop);
    }
    ~OwnConnection() { sqlite3_progress_handler(m_db->Handle(), 0, nullptr, nullptr); }
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;
    Database& operator*() const { return *m_db; }

private:
    std::unique_ptr<Database> m_db;
};

// Needs at least one column: an empty list gives an empty string, and the SQL built around it
// would not compile.
QString ColumnList(const QStringList& columns)
{
    QStringList quoted;
    for (const QString& c : columns) quoted << sql::QuoteName(c);
    return quoted.join(QStringLiteral(", "));
}

}  // namespace

std::unique_ptr<seam::Table::RowsJob> ReadRows(ConnectionProperties props, QString table, QStringList columns,
                                               seam::Table::RowSink row, std::function<void()> end,
                                               std::function<void()> done)
{
    return std::make_unique<seam::Table::RowsJob>(
        data::Work::ReadRows,
        [props = std::move(props), table = std::move(table), columns = std::move(columns), row = std::move(row),
         end = std::move(end)](std::stop_token stop, std::atomic<qint64>& progress) mutable {
            // Set up before the connection, so that a stop also ends a wait for a lock during the
            // open.
            const StopLockWaits stopWaits(stop);
            data::RowsDone read;
            OwnConnection own(props, OpenMode::ReadOnly, stop);
            if (stop.stop_requested()) return read;
            Database& db = *own;
            // One read transaction: no commit of another's lands in between.
            db.Exec(QStringLiteral("BEGIN"), kActionRead);
            // An exception leaving a scope guard would end the program, hence the catch.
            const auto close = qScopeGuard([&] {
                try {
                    db.Exec(QStringLiteral("COMMIT"), kActionRead);
                } catch (const EDatabaseError&) {
                    // A read-only transaction has nothing to lose.
                }
            });
            // Giving arg() both values at once fills the markers in one pass, so a "%2" inside a
            // column name stays as it is.
            Statement st = db.Prepare(QStringLiteral("SELECT %1 FROM %2 ORDER BY rowid").arg(ColumnList(columns), table),
                                      kActionRead);
            const int n = static_cast<int>(columns.size());
            data::Row values(static_cast<size_t>(n));
            while (st.Step()) {
                for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = st.Column(i);
                // The same buffer is refilled for the next row, so the sink cannot hold on to a
                // reference to it.
                row(values);
                read.rows = ++progress;
            }
            // Finalizes the SELECT before end() is called and before the guard commits.
            st = Statement();
            if (!stop.stop_requested()) end();
            return read;
        },
        std::move(done));
}

std::unique_ptr<seam::Table::RowsJob> InsertRows(ConnectionProperties props, QString table, QStringList columns,
                                                 seam::Table::RowSource next, std::function<void()> done)
{
    return std::make_unique<seam::Table::RowsJob>(
        data::Work::WriteRows,
        [props = std::move(props), table = std::move(table), columns = std::move(columns),
         next = std::move(next)](std::stop_token stop, std::atomic<qint64>& progress) mutable {
            const StopLockWaits stopWaits(stop);
            data::RowsDone stored;
            OwnConnection own(props, OpenMode::ReadWrite, stop);
            if (stop.stop_requested()) return stored;
            Database& db = *own;
            db.CheckFileInPlace(kActionWrite, QStringLiteral("どの行も保存されていません"));
            // The write lock first: a wait for it comes before any row, not at the commit.
            db.Exec(QStringLiteral("BEGIN IMMEDIATE"), kActionWrite);
            // Autocommit is on again after a successful COMMIT, or when SQLite has rolled back by
            // itself; a ROLLBACK would then fail.
            const auto undo = qScopeGuard([&] {
                if (sqlite3_get_autocommit(db.Handle())) return;
                try {
                    db.Exec(QStringLiteral("ROLLBACK"), kActionWrite);
                } catch (const EDatabaseError&) {
                    // Closing the connection rolls back all the same.
                }
            });
            QStringList marks;
            // Three columns give ?1,?2,?3; parameters count from 1, which is why Bind gets i + 1.
            for (int i = 1; i <= columns.size(); ++i) marks << QStringLiteral("?%1").arg(i);
            Statement insert = db.Prepare(
                QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(table, ColumnList(columns), marks.join(u',')),
                kActionWrite);
            data::Row values;
            int at = 0;
            while (next(values)) {
                if (stop.stop_requested()) return stored;
                try {
                    for (int i = 0; i < static_cast<int>(values.size()) && i < columns.size(); ++i)
                        insert.Bind(i + 1, values[static_cast<size_t>(i)]);
                    insert.Step();
                    insert.Reset();
                } catch (const EDatabaseError& e) {
                    // `at` counts from 0: a refusal of the third row carries 2.
                    throw data::ERowRefused(e, at);
                }
                // Read at once, because the next INSERT on this connection replaces it.
                stored.keys.push_back(sqlite3_last_insert_rowid(db.Handle()));
                ++at;
                stored.rows = ++progress;
            }
            insert = Statement();
            // A stop after the last row still undoes every row, through the guard.
            if (stop.stop_requested()) return stored;
            try {
                db.Exec(QStringLiteral("COMMIT"), kActionWrite);
            } catch (const EDatabaseError& e) {
                // No single row is to blame for a failed commit, so the index is -1.
                throw data::ERowRefused(e, -1);
            }
            return stored;
        },
        std::move(done));
}

}  // namespace jetdb::engine
