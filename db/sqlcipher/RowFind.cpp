/*
 * Finds the nearest row key, forward or backward, whose column matches a text. FindKey is the
 * entry: Indexed decides whether a range of an index can answer, and then IndexedFind runs one min
 * or max query; otherwise ScanFind walks the table in blocks of rowids. Both paths use ?1 for the
 * text and ?3 and ?4 for the key bounds, so the code that builds the SQL and the code that binds
 * it must change together. FindOnWorker runs FindKey on a read-only connection of its own.
 */
#include "db/sqlcipher/RowFind.h"

#include "db/DBError.h"
#include "db/Fold.h"
#include "db/Secret.h"
#include "db/sqlcipher/Engine.h"
#include "db/SqlDialect.h"
#include "db/Text.h"

#include <QScopeGuard>
#include <sqlite3.h>

using jetdb::engine::Database;
using jetdb::engine::Statement;

namespace jetdb::data {

namespace {

const QString kActionFind = QStringLiteral("行を検索できません");
constexpr int kBlockRows = 4096;

// As a progress handler, a nonzero result makes SQLite abandon the running statement. The token is
// the address of a stop_token, which must outlive the statements run under the handler.
int StopRequested(void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; }

// The least text above every text that begins with `prefix`, as the engine
// orders text (by its UTF-8 bytes): the prefix with its last byte raised,
// which no UTF-8 text ends in 0xFF to overflow.
QVariant PrefixEnd(const QString& prefix)
{
    // Needs a prefix that is not empty, since back() needs a byte; FindKey turns empty texts away
    // first. "ab" becomes "ac", so the range from "ab" up to but without "ac" holds "abz". The
    // raised bytes may be invalid UTF-8 (C2 BF becomes C2 C0), so they are passed on as bytes, not
    // as a QString.
    QByteArray end = prefix.toUtf8();
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return QVariant::fromValue(text::StoredText{end, {}});
}

// The start key is excluded and the end key included: after 10 until 50, a forward find takes
// rowid > 10 and <= 50. The numbers ?3 and ?4 stay fixed whichever bound is absent, which
// BindBounds relies on.
QString KeyBounds(const KeyRange& range, const QString& rowid)
{
    QString where;
    if (range.after) where += QStringLiteral(" AND %1 %2 ?3").arg(rowid, range.forward ? u">" : u"<");
    if (range.until) where += QStringLiteral(" AND %1 %2 ?4").arg(rowid, range.forward ? u"<=" : u">=");
    return where;
}

void BindBounds(Statement& st, const KeyRange& range)
{
    if (range.after) st.Bind(3, *range.after);
    if (range.until) st.Bind(4, *range.until);
}

// The key is compared with a unary plus so that the engine reads the
// index's range of matches rather than the table from the key on.
QString IndexedSql(const FindStatements::Shape& s)
{
    // Only the presence of a bound shapes the SQL. The zeros are never bound; the real keys come
    // later through BindBounds, so one statement serves different keys.
    KeyRange bounds{s.forward, std::nullopt, std::nullopt};
    if (s.after) bounds.after = 0;
    if (s.until) bounds.until = 0;
    // The index gives its matches in text order, not key order, so the aggregate picks the nearest
    // key: of matches 45, 12 and 30 after key 10, a forward find takes 12.
    return QStringLiteral("SELECT %1(rowid) FROM %2 WHERE %3 >= ?1 AND %3 < ?2%4")
        .arg(s.forward ? u"min" : u"max", sql::QuoteName(s.table), sql::QuoteName(s.column),
             KeyBounds(bounds, QStringLiteral("+rowid")));
}

std::optional<qint64> IndexedFind(Database& db, const FindQuery& q, const KeyRange& range, FindStatements* kept)
{
    const FindStatements::Shape shape{q.table, q.column, range.forward, range.after.has_value(), range.until.has_value()};
    Statement own;
    FindStatements::Kept* k = kept ? &kept->Get(db, shape, IndexedSql) : nullptr;
    if (!k) own = db.Prepare(IndexedSql(shape), kActionFind);
    Statement& st = k ? k->statement : own;
    // Declared after `own`, so it runs while that statement still exists, and it ends the read on
    // a throw as well.
    const auto reset = qScopeGuard([&] { st.Reset(); });
    if (!k || k->boundText != q.text) {
        // Cleared first, so that a Bind that throws leaves no claim about what ?1 and ?2 hold. An
        // empty boundText equals no query text that gets here, so the next find binds again.
        if (k) k->boundText.clear();
        st.Bind(1, q.text);
        st.Bind(2, PrefixEnd(q.text));
        if (k) k->boundText = q.text;
    }
    BindBounds(st, range);
    if (!st.Step()) return std::nullopt;
    const QVariant key = st.Column(0);
    // An aggregate returns a row even when nothing matched; its NULL means not found.
    if (!key.isValid() || key.isNull()) return std::nullopt;
    return key.toLongLong();
}

// One column's test, true or false; ?1 is the text, folded when the find folds.
QString Condition(const FindQuery& q, const QString& column, bool integer)
{
    // The cast makes the comparison one of text. Without it, a column of INTEGER affinity would
    // turn ?1 into a number, and a whole find for "007" would match 7.
    const QString value = integer ? QStringLiteral("CAST(%1 AS TEXT)").arg(sql::QuoteName(column)) : sql::QuoteName(column);
    if (!q.fold.Exact())
        return QStringLiteral("jetdb_find(%1, ?1, %2, %3)").arg(value).arg(static_cast<int>(q.how)).arg(text::FoldFlags(q.fold));
    switch (q.how) {
    case FindHow::Prefix: return QStringLiteral("substr(%1, 1, length(?1)) = ?1").arg(value);
    case FindHow::Contains: return QStringLiteral("instr(%1, ?1) > 0").arg(value);
    case FindHow::Whole: break;
    }
    return QStringLiteral("%1 = ?1").arg(value);
}

// 1 + the first column that matches, 0 for none.
QString Matched(const FindQuery& q)
{
    QString cases = QStringLiteral("WHEN %1 THEN 1").arg(Condition(q, q.column, q.integer));
    // The first column is 1, so others[0] is 2. With two others and a match only in the second,
    // the result is 3, which ScanFind hands out as column 2. A condition that is NULL counts as
    // not met, and CASE goes on to the next column.
    for (size_t i = 0; i < q.others.size(); ++i)
        cases += QStringLiteral(" WHEN %1 THEN %2").arg(Condition(q, q.others[i].name, q.others[i].integer)).arg(i + 2);
    return QStringLiteral("CASE %1 ELSE 0 END").arg(cases);
}

// jetdb_find(value, folded text, how, flags): whether the value, folded,
// matches. NULL never does. The folded text is read once per statement.
void FindFunction(sqlite3_context* context, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
        sqlite3_result_int(context, 0);
        return;
    }
    // A C++ exception must not unwind through SQLite's C frames, so it is turned into an SQL error
    // here.
    try {
        auto* needle = static_cast<QString*>(sqlite3_get_auxdata(context, 1));
        if (!needle) {
            const void* text = sqlite3_value_text16(argv[1]);
            needle = new QString(QString::fromUtf16(static_cast<const char16_t*>(text), sqlite3_value_bytes16(argv[1]) / 2));
            // SQLite owns the string from here and may delete it at once when it lacks memory. It
            // is therefore fetched again, and a null then means the allocation failed.
            sqlite3_set_auxdata(context, 1, needle, [](void* p) { delete static_cast<QString*>(p); });
            needle = static_cast<QString*>(sqlite3_get_auxdata(context, 1));
            if (!needle) {
                sqlite3_result_error_nomem(context);
                return;
            }
        }
        const void* value = sqlite3_value_text16(argv[0]);
        const QString stored = QString::fromUtf16(static_cast<const char16_t*>(value), sqlite3_value_bytes16(argv[0]) / 2);
        const auto how = static_cast<FindHow>(sqlite3_value_int(argv[2]));
        const QString folded = text::Folded(stored, text::FoldFromFlags(sqlite3_value_int(argv[3])));
        sqlite3_result_int(context, text::FoldedMatch(folded, *needle, how) ? 1 : 0);
    } catch (const std::exception& e) {
        sqlite3_result_error(context, e.what(), -1);
    }
}

// On the connection that reads, for this query only: never reachable from
// the file's own schema or triggers.
void AddFindFunction(Database& db)
{
    if (sqlite3_create_function_v2(db.Handle(), "jetdb_find", 4, SQLITE_UTF16 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                   nullptr, &FindFunction, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw EDatabaseError(kActionFind, DbCause::OutOfMemory, QString(), QString::fromUtf8(sqlite3_errmsg(db.Handle())));
}

// Block by block, so that the rows read can be counted while it runs.
std::optional<qint64> ScanFind(Database& db, const FindQuery& q, KeyRange range, std::stop_token stop,
                               std::atomic<qint64>* read, int* column)
{
    // Must come before prepare(), because SQLite resolves function names while preparing.
    if (!q.fold.Exact()) AddFindFunction(db);
    const QString needle = q.fold.Exact() ? q.text : text::Folded(q.text, q.fold);
    // Captures `range` by reference, so a later call sees the moved start key and writes the ?3
    // bound into the text.
    const auto prepare = [&] {
        return db.Prepare(QStringLiteral("SELECT rowid, %1 FROM %2 WHERE 1%3 ORDER BY rowid %4 LIMIT %5")
                              .arg(Matched(q), sql::QuoteName(q.table), KeyBounds(range, QStringLiteral("rowid")),
                                   range.forward ? u"ASC" : u"DESC")
                              .arg(kBlockRows),
                          kActionFind);
    };
    Statement st = prepare();
    bool bounded = range.after.has_value();
    for (;;) {
        st.Bind(1, needle);
        BindBounds(st, range);
        int rows = 0;
        while (st.Step()) {
            ++rows;
            if (const qint64 matched = st.ColumnInt64(1); matched != 0) {
                if (read) *read += rows;
                if (column) *column = static_cast<int>(matched - 1);
                return st.ColumnInt64(0);
            }
            // The next block starts after the last row read, so no row is read twice or skipped
            // between blocks.
            range.after = st.ColumnInt64(0);
        }
        if (read) *read += rows;
        // A short block means the range is used up. 10000 rows without a match take blocks of
        // 4096, 4096 and 1808; exactly 8192 rows take two full blocks and an empty third.
        if (rows < kBlockRows || stop.stop_requested()) return std::nullopt;
        if (!bounded) {
            st = prepare();  // the next blocks start after a key
            bounded = true;
        } else {
            // SQLite refuses new bindings on a statement that has run and not been reset.
            st.Reset();
        }
    }
}

}  // namespace

FindStatements::Kept& FindStatements::Get(Database& db, const Shape& shape, QString (*sql)(const Shape&))
{
    for (const std::unique_ptr<Kept>& k : m_kept) {
        if (k->shape == shape) {
            k->statement.Reset();
            return *k;
        }
    }
    // Preparing comes before the push, so a failure adds no entry. Each entry is allocated on its
    // own, so references handed out earlier survive the vector's growth.
    m_kept.push_back(std::make_unique<Kept>(Kept{shape, db.Prepare(sql(shape), kActionFind), {}}));
    return *m_kept.back();
}

std::optional<bool>& FindStatements::IndexedCache(const FindQuery& q)
{
    for (Known& k : m_indexed)
        if (k.table.compare(q.table, Qt::CaseInsensitive) == 0 && k.column.compare(q.column, Qt::CaseInsensitive) == 0)
            return k.indexed;
    // An empty optional means not asked yet; Indexed fills it through the returned reference.
    m_indexed.push_back({q.table, q.column, std::nullopt});
    return m_indexed.back().indexed;
}

bool Indexed(Database& db, const FindQuery& q, FindStatements* kept)
{
    // Only a prefix maps to one contiguous range of text. An index orders integers by value, not
    // by their digits as text, and one column's range says nothing about the other columns.
    if (q.integer || q.how != FindHow::Prefix || !q.others.empty()) return false;
    // The index orders stored text; a folded text stands for many stored
    // ones (ﾔ, や and ヤ; a radical ⼭ for 山), so a folded find reads the table.
    if (!q.fold.Exact()) return false;
    std::optional<bool>* known = kept ? &kept->IndexedCache(q) : nullptr;
    if (known && known->has_value()) return **known;
    // A partial index lacks rows, and a column that is not the first is not sorted on its own. The
    // range in IndexedSql holds only in byte order, hence BINARY.
    Statement st = db.Prepare(QStringLiteral("SELECT 1 FROM pragma_index_list(?1) AS l, pragma_index_xinfo(l.name) AS x "
                                             "WHERE l.partial = 0 AND x.seqno = 0 AND x.key = 1 "
                                             "AND x.name = ?2 COLLATE NOCASE AND x.coll = 'BINARY'"),
                              kActionFind);
    st.Bind(1, q.table);
    st.Bind(2, q.column);
    const bool indexed = st.Step();
    // Stored only after Step has returned, so a failed query is asked again next time.
    if (known) *known = indexed;
    return indexed;
}

std::optional<qint64> FindKey(Database& db, const FindQuery& q, const KeyRange& range, std::stop_token stop,
                              std::atomic<qint64>* read, FindStatements* kept, int* column)
{
    // Set up front because the index path searches q.column alone and never reports a column.
    if (column) *column = 0;
    if (q.text.isEmpty()) return std::nullopt;
    if (Indexed(db, q, kept)) return IndexedFind(db, q, range, kept);
    return ScanFind(db, q, range, stop, read, column);
}

std::unique_ptr<Worker<Found>> FindOnWorker(ConnectionProperties props, FindQuery q, KeyRange range,
                                            std::function<void()> done)
{
    return std::make_unique<Worker<Found>>(
        Work::Find,
        [props = std::move(props), q = std::move(q), range](std::stop_token stop, std::atomic<qint64>& read) mutable {
            // Covers the case where Open throws; on success the password is wiped right after
            // opening, before the search starts.
            const auto wipe = qScopeGuard([&] { secret::Wipe(props.password); });
            const engine::StopLockWaits stopWaits(stop);
            std::unique_ptr<Database> db = Database::Open(props, engine::OpenMode::ReadOnly);
            secret::Wipe(props.password);
            sqlite3* handle = db->Handle();
            // Works together with the interrupt below: sqlite3_interrupt does nothing when no
            // statement is running, so a stop that falls between two statements is caught here
            // once the next one runs.
            sqlite3_progress_handler(handle, 1000, &StopRequested, &stop);
            // Declared after `db` so that it is destroyed first. Its destructor waits for a
            // callback running on another thread, so the handle is not interrupted after the
            // connection closes.
            const std::stop_callback interrupt(stop, [handle] { sqlite3_interrupt(handle); });
            Found found;
            found.key = FindKey(*db, q, range, stop, &read, nullptr, &found.column);
            return found;
        },
        std::move(done));
}

}  // namespace jetdb::data
