/*
 * Puts an SQLCipher file behind the Link and Table interfaces. A select on an ordinary rowid table
 * is served by key: the first keys come at once, the full key list comes from a background count,
 * and rows are fetched in small groups as they are asked for. Anything else, such as a view or a
 * join, is read whole into memory and takes no changes. Short reads and single-row writes use the
 * link's own connection, while long jobs are started with connection properties of their own.
 * Closing a link first ends its running copies, then parks or closes the connection; the keys
 * handed back by a table are held for the whole process so that a later open can reuse them.
 */
#include "db/sqlcipher/FileLink.h"

#include "db/Actions.h"
#include "db/Classes.h"
#include "db/Engines.h"
#include "db/Secret.h"
#include "db/sqlcipher/Backup.h"
#include "db/sqlcipher/Dialect.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/Keys.h"
#include "db/sqlcipher/Recovery.h"
#include "db/sqlcipher/RowFind.h"
#include "db/sqlcipher/Rows.h"
#include "db/sqlcipher/RowWriter.h"

#include <QScopeGuard>
#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <sqlite3.h>

namespace jetdb::engine {

using namespace jetdb::seam;

namespace {

// Fetches and key reads carry this action too, so an error in them is reported in the same words
// as a failed open.
const QString kActionOpen = action::OpenDataset();

// Does not return, so a caller may go on to use the pointer or iterator it has just tested without
// an else branch.
[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

// Only Table is opened by key. The other three are read whole and are read-only; None also covers
// an empty name, a name that is not found, and virtual or shadow tables.
enum class Kind { None, Table, WithoutRowid, View };

// What `name` is in the connection's main file.
Kind KindOf(Database& db, const QString& name, const QString& action)
{
    if (name.isEmpty()) return Kind::None;
    const Database::KeptUse st = db.Kept(
        QStringLiteral("SELECT type, wr FROM pragma_table_list WHERE schema = 'main' AND name = ?1 COLLATE NOCASE"), action);
    // NOCASE matches the way the engine itself compares table names, so a query may spell the name
    // in another case than the schema does.
    st->Bind(1, name);
    if (!st->Step()) return Kind::None;
    const QString type = st->Column(0).toString();
    if (type == QLatin1String("view")) return Kind::View;
    if (type != QLatin1String("table")) return Kind::None;
    // The wr column is 1 for a WITHOUT ROWID table. Such a table has no rowid, and every keyed
    // statement in FileTable depends on one.
    return st->ColumnInt64(1) ? Kind::WithoutRowid : Kind::Table;
}

// Why a dataset of that kind takes no changes.
QString ReadOnlyReason(Kind kind, const QString& name)
{
    switch (kind) {
    case Kind::View: return reason::ViewIsReadOnly(name);
    case Kind::WithoutRowid:
        return QStringLiteral("表「%1」は WITHOUT ROWID の表で、このプログラムは行を特定できないため変更できません").arg(name);
    // Reached for None; a Table goes to OpenKeyset and needs no reason.
    default: return reason::NotOneTablesRows();
    }
}

std::vector<Column> TableColumns(Database& db, const QString& table, const QString& action)
{
    std::vector<Column> columns;
    Statement info = db.Prepare(QStringLiteral("PRAGMA table_info(%1)").arg(table), action);
    // Result columns 1, 2, 3 and 5 are the name, declared type, NOT NULL flag and primary key
    // position. The last is 0 for a column outside the key and counts from 1 inside it, so a
    // column is marked when it is declared NOT NULL or belongs to the key.
    while (info.Step())
        columns.push_back({info.Column(1).toString(), info.Column(2).toString(),
                           info.Column(3).toLongLong() != 0 || info.Column(5).toLongLong() != 0});
    return columns;
}

// The keys a closed dataset held, exactly the file's at the stamp (which
// names the file and its committed state): a later open of the same table
// on the unchanged file takes them instead of reading them again. One
// table's, for the whole process, since a press opens a new connection.
struct KeptKeys {
    // Guards the three fields below, which have to change together: keys are only right for the
    // table and stamp stored beside them.
    std::mutex mutex;
    QString table;
    QByteArray stamp;
    data::Keyset keys;
};

KeptKeys& Kept()
{
    // Built on the first call, which the language makes safe even when two threads arrive
    // together.
    static KeptKeys kept;
    return kept;
}

// Serves one of two forms, chosen by calling either OpenKeyset or ReadWhole once after
// construction. After ReadWhole the table name, column list and fetch statements stay empty, so
// the methods that work by key are meant for the keyset form only.
class FileTable final : public Table {
public:
    FileTable(Database& db, std::function<ConnectionProperties()> props) : m_db(db), m_props(std::move(props)) {}

    const Shape& Layout() const override { return m_shape; }

    void OpenKeyset(const sql::SimpleSelect& shape)
    {
        m_shape.keyset = true;
        m_shape.table = sql::QuoteName(shape.table);
        // The unquoted name is kept beside the quoted one: table goes into SQL text, tableName
        // does not.
        m_shape.tableName = shape.table;
        const QString& table = m_shape.table;
        const std::vector<Column> all = TableColumns(m_db, table, kActionOpen);
        QStringList wanted = shape.columns;
        // An empty column list means all columns, in table order.
        if (wanted.isEmpty())
            for (const Column& c : all) wanted << c.name;
        for (const QString& w : wanted) {
            // Matching ignores case, and the table's own spelling is what gets stored: a query for
            // NAME on a column declared Name yields Name.
            const auto it = std::find_if(all.begin(), all.end(),
                                         [&](const Column& c) { return c.name.compare(w, Qt::CaseInsensitive) == 0; });
            if (it == all.end()) Refuse(kActionOpen, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(w));
            // m_shape.columns and m_columns must stay in the same order. The fetch statements
            // select rowid first and then m_columns, so column c of the shape is result column c +
            // 1.
            m_shape.columns.push_back(*it);
            m_columns << it->name;
        }
        QStringList quoted, marks;
        for (const QString& c : m_columns) quoted << sql::QuoteName(c);
        // The marker count is fixed at kFetchBlock, so one prepared statement serves groups of any
        // size up to that.
        for (int i = 1; i <= kFetchBlock; ++i) marks << QStringLiteral("?%1").arg(i);
        // Prepared when first needed: a screen of rows is a range.
        m_fetchSql = QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid IN (%3)")
                         .arg(quoted.join(QStringLiteral(", ")), table, marks.join(u','));
        m_fetchRange = m_db.Prepare(QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid BETWEEN ?1 AND ?2")
                                        .arg(quoted.join(QStringLiteral(", ")), table),
                                    kActionOpen);
    }

    void ReadWhole(Statement& select, Kind kind, const QString& name)
    {
        // Setting the reason is what marks this form as closed to changes.
        m_shape.readOnlyReason = ReadOnlyReason(kind, name);
        for (int i = 0; i < select.ColumnCount(); ++i)
            m_shape.columns.push_back({select.ColumnName(i), select.ColumnDeclType(i), false});
        while (select.Step()) {
            data::Row r;
            for (int i = 0; i < select.ColumnCount(); ++i) r.push_back(select.Column(i));
            m_shape.whole.push_back(std::move(r));
        }
    }

    // Returns at most n keys in ascending order, or the complete kept key list if the file has not
    // changed since it was stored.
    Head ReadHead(int n) override
    {
        Head head;
        const QString& table = m_shape.table;
        // The first keys in rowid order read a few pages of the table; a
        // table with more than those is counted in the background.
        InOneSnapshot(m_db, kActionOpen, [&] {
            // Read inside the same snapshot as the keys, so the stamp describes exactly the state
            // they come from.
            head.stamp = FileStamp(m_db);
            // An empty stamp means the file's state could not be told, so kept keys cannot be
            // matched and are passed over.
            if (!head.stamp.isEmpty()) {
                KeptKeys& kept = Kept();
                const std::lock_guard lock(kept.mutex);
                if (kept.table == table && kept.stamp == head.stamp) {
                    // The keys are moved out, not copied. Clearing the table and stamp afterwards
                    // keeps a second open from matching an entry whose keys are gone. The return
                    // leaves only the lambda; the snapshot is still released.
                    head.kept = std::move(kept.keys);
                    kept.table.clear();
                    kept.stamp.clear();
                    return;
                }
            }
            {
                // One key more than asked for shows whether the table goes on. With n = 100, a
                // result of 101 keys sets more and drops the extra one; 100 or fewer is the whole
                // table.
                const Database::KeptUse st = m_db.Kept(
                    QStringLiteral("SELECT rowid FROM %1 ORDER BY rowid LIMIT %2").arg(table).arg(n + 1), kActionOpen);
                while (st->Step()) head.keys.push_back(st->ColumnInt64(0));
            }
            if (static_cast<int>(head.keys.size()) > n) {
                head.keys.pop_back();
                head.more = true;
                const Database::KeptUse last = m_db.Kept(QStringLiteral("SELECT max(rowid) FROM %1").arg(table), kActionOpen);
                const qint64 hi = last->Step() ? last->ColumnInt64(0) : 0;
                // Unsigned, because two rowids can lie more than 2^63 apart, which would overflow
                // a signed subtraction.
                const quint64 after = static_cast<quint64>(hi) - static_cast<quint64>(head.keys.back());
                // Rowids are distinct integers, so the distance to the largest bounds how many can
                // follow. If the head ends at key 100 and the maximum is 5000, the guess is 4900,
                // exact only when there are no gaps. The cap keeps head plus guess within an int.
                head.tailGuess = static_cast<int>(std::clamp<quint64>(after, 1, static_cast<quint64>(INT_MAX - n)));
            }
        });
        return head;
    }

    void ReadKeys(data::Keyset& keys) override { engine::ReadKeys(m_db, m_shape.table, kActionOpen, keys); }

    std::vector<qint64> ReadTail(qint64 after, int n) override
    {
        std::vector<qint64> keys;
        InOneSnapshot(m_db, kActionOpen, [&] {
            // Descending order with a limit takes the last n keys without walking those before
            // them. For keys 1 to 10, after = 4 and n = 3, it gives 10, 9, 8.
            Statement st = m_db.Prepare(
                QStringLiteral("SELECT rowid FROM %1 WHERE rowid > ?1 ORDER BY rowid DESC LIMIT ?2").arg(m_shape.table),
                kActionOpen);
            st.Bind(1, after);
            st.Bind(2, static_cast<qint64>(n));
            while (st.Step()) keys.push_back(st.ColumnInt64(0));
        });
        // Back to ascending order: 8, 9, 10 in the example above.
        std::reverse(keys.begin(), keys.end());
        return keys;
    }

    void KeepKeys(data::Keyset keys, QByteArray stamp) override
    {
        // Replaces whatever was kept, for this or another table. The stamp has to be the one read
        // in the same snapshot as the keys, or a later open would take keys that do not fit the
        // file.
        KeptKeys& kept = Kept();
        const std::lock_guard lock(kept.mutex);
        kept.table = m_shape.table;
        kept.stamp = std::move(stamp);
        kept.keys = std::move(keys);
    }

    std::unique_ptr<data::BackgroundCount> CountInBackground(std::function<void()> done) override
    {
        // The worker opens its own connection from these properties and does not touch m_db.
        return CountKeys(m_props(), m_shape.table, std::move(done));
    }

    std::unordered_map<qint64, data::Row> Fetch(const std::vector<qint64>& keys) override
    {
        // A key whose row no longer exists is simply absent from the result, so callers must look
        // each key up and not rely on the count.
        std::unordered_map<qint64, data::Row> got;
        got.reserve(keys.size());
        const size_t columns = m_shape.columns.size();
        // Keys close together (a screen of rows, as a table hands them out)
        // are one walk along the table from the first: one seek instead of
        // one per key. Rows between them that are not asked for are skipped.
        if (!keys.empty() && std::is_sorted(keys.begin(), keys.end()) &&
            static_cast<quint64>(keys.back()) - static_cast<quint64>(keys.front()) < 2 * keys.size()) {
            // Taken when the keys span less than twice their number: 10 to 14 is five keys
            // spanning 4, under 10, while 10 and 30 span 20, not under 4, and go to the blocks
            // below. The guard resets the statement on every way out, since one left in mid-run
            // cannot be bound again and holds its read open.
            const auto reset = qScopeGuard([&] { m_fetchRange.Reset(); });
            m_fetchRange.Bind(1, keys.front());
            m_fetchRange.Bind(2, keys.back());
            auto wanted = keys.begin();
            while (m_fetchRange.Step()) {
                const qint64 key = m_fetchRange.ColumnInt64(0);
                // Rows and keys both ascend, so the search starts where the last one stopped. For
                // keys 10 and 12, row 11 moves wanted to 12, does not match and is skipped; row 12
                // then matches.
                wanted = std::lower_bound(wanted, keys.end(), key);
                if (wanted == keys.end()) break;
                if (*wanted != key) continue;
                data::Row r;
                r.reserve(columns);
                for (int c = 0; c < static_cast<int>(columns); ++c) r.push_back(m_fetchRange.Column(c + 1));
                got.emplace(key, std::move(r));
            }
            return got;
        }
        // Prepared once and reused by later calls.
        if (!m_fetch) m_fetch = m_db.Prepare(m_fetchSql, kActionOpen);
        for (size_t from = 0; from < keys.size(); from += kFetchBlock) {
            m_fetch.Reset();
            // A short block leaves its unused markers NULL, which match no rowid. With 70 keys the
            // second block binds 6; without the clearing, markers 7 to 64 would still hold keys of
            // the block before.
            m_fetch.ClearBindings();
            const size_t to = std::min(keys.size(), from + kFetchBlock);
            for (size_t i = from; i < to; ++i) m_fetch.Bind(static_cast<int>(i - from + 1), keys[i]);
            try {
                while (m_fetch.Step()) {
                    data::Row r;
                    r.reserve(columns);
                    for (int c = 0; c < static_cast<int>(columns); ++c) r.push_back(m_fetch.Column(c + 1));
                    got.emplace(m_fetch.ColumnInt64(0), std::move(r));
                }
            } catch (...) {
                // Leaves the statement ready for the next call before the error goes on.
                m_fetch.Reset();
                throw;
            }
        }
        m_fetch.Reset();
        return got;
    }

    // A name prefix that an index answers is found here, through the
    // statements kept for it; any other find reads the table on a worker.
    std::unique_ptr<FindJob> Find(const data::FindQuery& q, const data::KeyRange& range, std::function<void()> done) override
    {
        // This route and the indexed one return a job that already holds its result, and done is
        // not passed on; only the worker route receives it.
        if (q.text.isEmpty()) return std::make_unique<FindJob>(data::Found{});
        if (data::Indexed(m_db, q, &m_finds))
            return std::make_unique<FindJob>(data::Found{data::FindKey(m_db, q, range, {}, nullptr, &m_finds)});
        return data::FindOnWorker(m_props(), q, range, std::move(done));
    }

    std::unique_ptr<RowsJob> ReadRows(RowSink row, std::function<void()> end, std::function<void()> done) override
    {
        return engine::ReadRows(m_props(), m_shape.table, m_columns, std::move(row), std::move(end), std::move(done));
    }
    std::unique_ptr<RowsJob> InsertRows(RowSource next, std::function<void()> done) override
    {
        return engine::InsertRows(m_props(), m_shape.table, m_columns, std::move(next), std::move(done));
    }

    Result Update(const data::RowUpdate& row, const QString& action) override { return Writer().Update(row, action); }
    Result Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action) override
    {
        return Writer().Insert(changed, values, action);
    }
    Result Delete(qint64 key, const data::Row& original, const QString& action) override
    {
        return Writer().Delete(key, original, action);
    }

private:
    // Sets both the number of markers in m_fetchSql and the step of the loop in Fetch, which must
    // agree.
    static constexpr int kFetchBlock = 64;
    data::RowWriter& Writer()
    {
        // Built at the first change, so a table that is only read never makes one. Rows given to
        // it hold their values in the order of m_columns.
        if (!m_writer) m_writer.emplace(m_db, m_shape.table, m_columns);
        return *m_writer;
    }

    // A reference, not ownership: the link's database must outlive this table and the statements
    // prepared on it.
    Database& m_db;
    std::function<ConnectionProperties()> m_props;
    Shape m_shape;
    QStringList m_columns;
    QString m_fetchSql;
    Statement m_fetch;
    Statement m_fetchRange;
    data::FindStatements m_finds;  // kept prepared: preparing costs more than an indexed find
    std::optional<data::RowWriter> m_writer;
};

class FileEngine final : public Link {
public:
    FileEngine(std::unique_ptr<Database> db, std::function<ConnectionProperties()> props)
        : m_db(std::move(db)), m_props(std::move(props))
    {
    }
    ~FileEngine() override { EndCopies(); }

    bool Has(Feature f) const override
    {
        switch (f) {
        case Feature::OnlineBackup:
        case Feature::StateStamp:
        case Feature::FileAtPath: return true;
        case Feature::AnnouncesChanges: return false;
        }
        return false;
    }

    // A plain BEGIN is deferred: the engine takes no lock on the file until the first statement
    // that reads or writes, so a lock conflict shows up there and not here.
    void Begin() override { m_db->Exec(QStringLiteral("BEGIN"), action::BeginTransaction()); }
    void Commit() override { m_db->Exec(QStringLiteral("COMMIT"), action::CommitTransaction()); }
    void Rollback() override
    {
        // After an I/O error or a full disk the engine may have rolled back
        // by itself.
        if (sqlite3_get_autocommit(m_db->Handle())) return;
        m_db->Exec(QStringLiteral("ROLLBACK"), action::RollbackTransaction());
    }
    // Autocommit is on exactly when no transaction is open.
    bool Idle() const override { return sqlite3_get_autocommit(m_db->Handle()) != 0; }

    void TableNames(TStrings& list, bool systemTables) override
    {
        // In LIKE an underscore stands for any one character, hence the escape: without it a
        // user's table named sqlite3data would be hidden along with sqlite_sequence.
        const Database::KeptUse st = m_db->Kept(
            systemTables ? QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name")
                         : QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                                          "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
            action::ListTables());
        while (st->Step()) list.Add(st->Column(0).toString());
    }

    void Execute(const QString& sql) override
    {
        m_db->Exec(Translate(sql), action::ExecSql());
    }

    std::unique_ptr<Table> Select(const QString& text, const sql::SimpleSelect& shape) override
    {
        auto t = std::make_unique<FileTable>(*m_db, m_props);
        // Preparing the statement as written reports a missing table or column.
        Statement select = m_db->Prepare(Translate(text), kActionOpen);
        // Looked up only after the statement has been prepared, so a missing table is reported by
        // the engine and is not mistaken for a kind that is read whole.
        const Kind kind = KindOf(*m_db, shape.table, kActionOpen);
        if (kind == Kind::Table) t->OpenKeyset(shape);
        else t->ReadWhole(select, kind, shape.table);
        return t;
    }

    void WaitForLocks(bool wait) override
    {
        // The NoWait object's existence is the setting. Asking twice for no waiting keeps the one
        // object, so a single call with true ends it.
        if (wait) m_noWait.reset();
        else if (!m_noWait) m_noWait = std::make_unique<Database::NoWait>(*m_db);
    }
    bool WaitsForLocks() const override { return !m_noWait; }

    QString Path() const override { return m_db->Path(); }
    bool InPlace() const override { return m_db->WhereIsFile() == engine::FileAtPath::Same; }
    void CheckInPlace(const QString& action, const QString& consequence) const override
    {
        m_db->CheckFileInPlace(action, consequence);
    }
    QString Notice() const override { return m_db->Notice(); }

    std::unique_ptr<Copy> Backup(const QString& target) override
    {
        // The list goes along so that EndCopies can reach the copy while it is still running.
        return std::make_unique<OnlineBackup>(*m_db, m_props(), m_copies, target);
    }

    void Close() override
    {
        // Copies and the NoWait object both work on the database, so they end before it is parked
        // or closed. Afterwards m_db is null, and methods that use the connection must not be
        // called.
        EndCopies();
        m_noWait.reset();
        std::unique_ptr<Database> db = std::move(m_db);
        // The press that closes this link opens the same file again at once.
        if (Database::Park(db)) return;
        db->Close();
    }

    Database& Handle() { return *m_db; }

private:
    // A copy still reading from the file ends before the file closes.
    void EndCopies()
    {
        // The list is emptied first, so the loop does not depend on m_copies while copies react,
        // and a second call, from the destructor after Close, finds nothing to do.
        for (OnlineBackup* copy : std::exchange(m_copies, {})) copy->SourceClosing();
    }

    // Declared before m_noWait, so it is destroyed after it; the NoWait object refers to this
    // database.
    std::unique_ptr<Database> m_db;
    std::function<ConnectionProperties()> m_props;
    std::unique_ptr<Database::NoWait> m_noWait;
    OnlineBackup::Copies m_copies;
};

}  // namespace

Database& FileDatabase(Link& link)
{
    auto* file = dynamic_cast<FileEngine*>(&link);
    if (!file) Refuse(QStringLiteral("データベース ファイルを使えません"), DbCause::WrongState, QStringLiteral("ファイルのデータベースではありません"));
    // The reference is good only until the link is closed.
    return file->Handle();
}

std::unique_ptr<Link> FileLink(std::unique_ptr<Database> db, std::function<ConnectionProperties()> props)
{
    return std::make_unique<FileEngine>(std::move(db), std::move(props));
}

}  // namespace jetdb::engine

namespace jetdb::engines {

std::unique_ptr<seam::Link> OpenFile(const ConnectionProperties& props, Access access, WorkerProperties again)
{
    // Any access other than the two named ones tries read-write and accepts read-only.
    const auto mode = access == Access::ReadOnly    ? engine::OpenMode::ReadOnly
                      : access == Access::ReadWrite ? engine::OpenMode::ReadWrite
                                                    : engine::OpenMode::ReadWriteOrReadOnly;
    return engine::FileLink(engine::Database::Open(props, mode, engine::Recovery::Play), std::move(again));
}

std::unique_ptr<data::Worker<seam::Recovered>> RecoverFile(const ConnectionProperties& props, Access access,
                                                            std::function<void()> done)
{
    // Null means there is nothing to recover, so the caller must test the result before using it
    // as a job.
    if (!engine::recovery::CompanionBeside(FilePath(props.dataSource))) return nullptr;
    const auto mode = access == Access::ReadOnly    ? engine::OpenMode::ReadOnly
                      : access == Access::ReadWrite ? engine::OpenMode::ReadWrite
                                                    : engine::OpenMode::ReadWriteOrReadOnly;
    return std::make_unique<data::Worker<seam::Recovered>>(
        data::Work::Recover,
        [props = ConnectionProperties(props), mode](std::stop_token, std::atomic<qint64>& progress) mutable {
            // Covers an Open that throws; on success the password is wiped right after the open,
            // before the rest of the work.
            const auto wipe = qScopeGuard([&] { secret::Wipe(props.password); });
            const engine::recovery::CountCopies counting(progress);
            // The open plays the record at its first read, here.
            std::unique_ptr<engine::Database> db = engine::Database::Open(props, mode, engine::Recovery::Play);
            secret::Wipe(props.password);
            // The notice is taken while the database is still open, then handed over as the job's
            // result.
            seam::Recovered recovered{db->Notice()};
            db->Close();
            return recovered;
        },
        std::move(done));
}

std::unique_ptr<seam::Link> CreateFile(const ConnectionProperties& props, WorkerProperties again)
{
    return engine::FileLink(engine::Database::Create(props), std::move(again));
}

bool CanEncrypt() { return engine::Database::CanEncrypt(); }

}  // namespace jetdb::engines
