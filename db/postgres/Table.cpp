/*
 * Builds and runs the SQL that reads, counts, searches and changes one table's rows by integer
 * key. Statements a caller waits for go through the link's ReadOnLink and WriteOnLink, while whole
 * key lists can also be read by a worker on a connection lent by KeptConnection. A stamp ties a
 * key list to the table's state: KeepKeys files the list under it in one process-wide slot, and a
 * later ReadHead takes the list back if the stamp still agrees. Updates and deletes carry the row
 * as it was read in their WHERE, and WhyNot explains one that touched nothing.
 */
#include "db/postgres/Table.h"

#include "db/Actions.h"
#include "db/postgres/Dialect.h"

#include <algorithm>
#include <climits>
#include <libpq-fe.h>

namespace jetdb::seam {

using pg::Connection;

namespace {

const QString kActionOpen = action::OpenDataset();
const QString kActionCount = QStringLiteral("行を数えられません");

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

// The keys a closed dataset held, exactly the server's at the stamp: the
// next open of the same table, on the same server and database, takes them
// while the stamp stands, instead of counting again. One table's, for the
// whole process, since a press opens a new link.
struct KeptKeys {
    // Held for the whole of each comparison or exchange, because the fields mean something only
    // together.
    std::mutex mutex;
    std::vector<std::pair<QByteArray, QByteArray>> options;  // the target's
    unsigned oid = 0;
    QByteArray stamp;
    data::Keyset keys;
};
KeptKeys& Kept()
{
    // Built at the first call; the language makes that first construction safe between threads.
    static KeptKeys kept;
    return kept;
}

}  // namespace

QString ServerTable::Channel() const { return QLatin1String(kChannelPrefix) + QString::number(oid); }

// The catalog's versions and the listener's hearing together: the rows can
// change without an announcement only through the catalog (a trigger
// disabled, dropped or replaced, the table rewritten), which the versions
// show, or by a session that fires no triggers at all, which no open window
// would hear of either.
QByteArray ServerTable::Stamp(const pg::Hearing* hearing) const
{
    // Empty means that nothing vouches for the table's state, so ReadHead then leaves the kept
    // keys alone.
    if (!hearing || catalogStamp.isEmpty()) return {};
    return catalogStamp + '/' + hearing->Stamp();
}

Head ServerTable::ReadHead(int n)
{
    // The first keys and the highest in one statement: one snapshot. The
    // keys come as one array in one row: a thousand rows cost libpq far
    // more to take apart than one value.
    const QString sql = QStringLiteral("SELECT (SELECT array_agg(k ORDER BY k) FROM (SELECT %1 AS k FROM %2 ORDER BY %1 LIMIT $1) s), "
                                       "(SELECT max(%1) FROM %2)")
                            .arg(key, shape.table);
    // One key more than asked for shows whether the table goes on: for n = 100 the limit is 101,
    // and a 101st key sets `more` below.
    const pg::Result r = m_server.ReadOnLink(kActionOpen, [&](Connection& c) {
        return c.ExecPrepared(sql, {n + 1}, kActionOpen);
    });
    Head head;
    // Read after the statement: what was announced before its snapshot has had the longest to arrive.
    head.stamp = Stamp(m_server.HearingOf(Channel()).get());
    // array_agg over no rows gives NULL, so an empty table returns here with its stamp and no
    // keys.
    if (r.Rows() != 1 || r.IsNull(0, 0)) return head;
    head.keys = r.Integers(0, 0);
    const qint64 highest = r.Int(0, 1);
    if (!head.stamp.isEmpty()) {
        KeptKeys& kept = Kept();
        const std::lock_guard lock(kept.mutex);
        // The first keys and the highest as read now agree with them too.
        const auto agree = [&] {
            // The last kept key must be the highest, and the first ones must equal those just
            // read. With n = 100 and 101 keys read, the kept list needs at least 101. With 40
            // read, the table was read whole, so it must hold exactly 40.
            const data::Keyset& k = kept.keys;
            const int read = static_cast<int>(head.keys.size());
            if (k.empty() || k[k.size() - 1] != highest || k.size() < read) return false;
            return k.Slice(0, read) == head.keys && (read > n || k.size() == read);
        };
        // An oid is unique only within one database, so the connection options have to match as
        // well.
        if (kept.oid == oid && kept.stamp == head.stamp && kept.options == m_server.Target().options && agree()) {
            // The list is moved out, not copied, so the slot is spent. Clearing its stamp keeps it
            // from matching again until KeepKeys refills it, as only a stamp that is not empty
            // gets this far.
            head.kept = std::move(kept.keys);
            head.keys.clear();
            kept.stamp.clear();
            return head;
        }
    }
    // The extra key was only a probe and is dropped, so the caller gets n keys at most.
    if (static_cast<int>(head.keys.size()) > n) {
        head.keys.pop_back();
        head.more = true;
        // Keys are distinct integers, so at most this many can follow the last one returned: after
        // key 100 with a highest of 250, 150. The subtraction is unsigned because the distance
        // from a very low negative key to a high one can overflow a signed 64-bit value.
        const quint64 after = static_cast<quint64>(highest) - static_cast<quint64>(head.keys.back());
        // At least 1, since the probe key exists, and low enough that n plus the guess still fits
        // an int.
        head.tailGuess = static_cast<int>(std::clamp<quint64>(after, 1, INT_MAX - n));
    }
    return head;
}

// Replaces whatever the slot held, even another table's keys. Keys filed with an empty stamp are
// never taken, since ReadHead looks here only with a stamp of its own.
void ServerTable::KeepKeys(data::Keyset keys, QByteArray stamp)
{
    KeptKeys& kept = Kept();
    const std::lock_guard lock(kept.mutex);
    kept.options = m_server.Target().options;
    kept.oid = oid;
    kept.stamp = std::move(stamp);
    kept.keys = std::move(keys);
}

namespace {

void AllKeys(Connection& c, const QString& key, const QString& table, data::Keyset& keys, const QString& action)
{
    // The ORDER BY is what lets the result go to AssignSorted without sorting here.
    const pg::Result r = c.Exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(key, table), {}, action);
    std::vector<qint64> all(static_cast<size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) all[static_cast<size_t>(i)] = r.Int(i, 0);
    keys.AssignSorted(all);
}

}  // namespace

void ServerTable::ReadKeys(data::Keyset& keys)
{
    m_server.ReadOnLink(kActionOpen, [&](Connection& c) {
        AllKeys(c, key, shape.table, keys, kActionOpen);
        // The keys have already gone out through the reference; this empty result only satisfies
        // the Statement signature.
        return pg::Result();
    });
}

// Gives the highest n keys above `after`, in ascending order. The descending sort makes LIMIT keep
// the top end, and the loop fills the vector from its back: for keys 101 to 110 with after = 100
// and n = 3, the server sends 110, 109, 108 and the caller gets 108, 109, 110.
std::vector<qint64> ServerTable::ReadTail(qint64 after, int n)
{
    const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %1 > $1 ORDER BY %1 DESC LIMIT $2").arg(key, shape.table);
    const pg::Result r = m_server.ReadOnLink(kActionOpen, [&](Connection& c) {
        return c.ExecPrepared(sql, {after, n}, kActionOpen);
    });
    std::vector<qint64> keys(static_cast<size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) keys[keys.size() - 1 - static_cast<size_t>(i)] = r.Int(i, 0);
    return keys;
}

std::unique_ptr<data::BackgroundCount> ServerTable::CountInBackground(std::function<void()> done)
{
    // Without a catalog stamp no hearing is passed, so the count comes back with no stamp and
    // cannot later pass for the table's current state.
    return KeysOnWorker(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(key, shape.table), {}, std::move(done),
                        catalogStamp.isEmpty() ? nullptr : m_server.HearingOf(Channel()));
}

// Returns those of `keys` that the table still has. They go as one array parameter, such as
// {3,5,9}, so the statement's text is the same for any number of them; an empty list becomes {}
// and matches nothing. No hearing is passed, because a part of the keys cannot stand for the whole
// table.
std::unique_ptr<data::BackgroundCount> ServerTable::RecheckInBackground(std::vector<qint64> keys, std::function<void()> done)
{
    QStringList list;
    for (const qint64 k : keys) list << QString::number(k);
    return KeysOnWorker(QStringLiteral("SELECT %1 FROM %2 WHERE %1 = ANY ($1::bigint[]) ORDER BY %1").arg(key, shape.table),
                        {u'{' + list.join(u',') + u'}'}, std::move(done));
}

std::unique_ptr<data::BackgroundCount> ServerTable::KeysOnWorker(QString sql, std::vector<QVariant> params, std::function<void()> done,
                                                                 std::shared_ptr<const pg::Hearing> hearing)
{
    // The worker's own connection, made with a copy of the options once and
    // kept between reads, and from press to press: others' news, and every
    // press's count, would otherwise cost a sign-in each.
    data::RemoteWork remote{QStringLiteral("サーバー「%1」の応答").arg(m_workerConnection->Target().where), kActionCount};
    // The job captures copies and the shared KeptConnection, not `this`, so it can outlive the
    // table that started it.
    return std::make_unique<data::BackgroundCount>(
        data::Work::Count,
        [kept = m_workerConnection, sql = std::move(sql), params = std::move(params), hearing = std::move(hearing),
         catalog = catalogStamp](std::stop_token stop, std::atomic<qint64>&) {
            // A stop gives the connection up, as a person's 中止 does: the
            // one who stops it never waits for a server that does not answer.
            const data::StopEndsWaits interrupt(stop);
            data::KeysRead result;
            // Take empties the slot, so two workers running at once never share a connection; the
            // second gets an idle or a new one. If the statement throws, `c` is closed here and
            // does not go back.
            std::unique_ptr<Connection> c = kept->Take();
            if (!c) c = std::make_unique<Connection>(kept->Target());
            // A stop that came while connecting ends the job before it sends the statement.
            if (stop.stop_requested()) return result;
            const pg::Result r = c->Exec(sql, params, kActionCount);
            std::vector<qint64> all(static_cast<size_t>(r.Rows()));
            for (int i = 0; i < r.Rows(); ++i) all[static_cast<size_t>(i)] = r.Int(i, 0);
            result.keys.AssignSorted(all);
            // After the snapshot, as ReadHead's.
            if (hearing) result.stamp = catalog + '/' + hearing->Stamp();
            kept->Keep(std::move(c));
            return result;
        },
        std::move(done), std::move(remote));
}

// Needs no lock, as only the last owner gets here. The pointer is null when no worker has left a
// connection behind.
KeptConnection::~KeptConnection() { pg::KeepIdle(std::move(m_connection), m_target); }

std::unique_ptr<Connection> KeptConnection::Take()
{
    // The lock covers only the move, so another worker does not wait while this one checks the
    // connection or asks for an idle one.
    std::unique_ptr<Connection> c;
    {
        const std::lock_guard lock(m_mutex);
        c = std::move(m_connection);
    }
    // A connection still inside a transaction would run the next read in that transaction, so it
    // is dropped like a broken one.
    if (c && (c->Broken() || c->InTransaction())) c.reset();
    return c ? std::move(c) : pg::TakeIdle(m_target);
}

void KeptConnection::Keep(std::unique_ptr<Connection> c)
{
    // A connection refused here is closed on return, as the parameter owns it.
    if (!c || c->Broken() || c->InTransaction()) return;
    const std::lock_guard lock(m_mutex);
    // When two workers finish one after the other, the later connection replaces the earlier,
    // which is closed.
    m_connection = std::move(c);
}

// A key with no row on the server is simply absent from the map, and the rows come in no set
// order.
std::unordered_map<qint64, data::Row> ServerTable::Fetch(const std::vector<qint64>& keys)
{
    QStringList list;
    for (qint64 k : keys) list << QString::number(k);
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %1 = ANY ($1::bigint[])")
                            .arg(key, quoted.join(QStringLiteral(", ")), shape.table);
    const pg::Result r = m_server.ReadOnLink(kActionOpen, [&](Connection& c) {
        return c.ExecPrepared(sql, {u'{' + list.join(u',') + u'}'}, QStringLiteral("行を読み込めません"));
    });
    std::unordered_map<qint64, data::Row> got;
    for (int i = 0; i < r.Rows(); ++i) {
        data::Row row;
        // Column 0 is the key selected for the map; the fields start at 1, in the order of
        // `quoted`.
        for (int c = 1; c < r.Columns(); ++c) row.push_back(r.Value(i, c));
        got.emplace(r.Int(i, 0), std::move(row));
    }
    return got;
}

// IS NOT DISTINCT FROM counts two NULLs as equal, where = would yield NULL and make a row with an
// empty field never match. For columns "a" and "b" with first = 2, the test uses $2 and $3, so the
// caller must append the original values in column order from there.
QString ServerTable::StillAsRead(int first) const
{
    QStringList same;
    for (int i = 0; i < quoted.size(); ++i) same << QStringLiteral("%1 IS NOT DISTINCT FROM $%2").arg(quoted[i]).arg(first + i);
    return same.join(QStringLiteral(" AND "));
}

// Reads the key a RETURNING clause sent back. No row means the server carried out nothing; Update
// and Delete then ask WhyNot for the reason, while Insert leaves it at Ignored, as when a BEFORE
// trigger returns NULL.
Table::Result ServerTable::Written(const pg::Result& r) const
{
    Result result;
    if (r.Rows() == 0) {
        result.outcome = data::WriteOutcome::Ignored;
        return result;
    }
    result.key = r.Int(0, 0);
    return result;
}

// Looks at the row again after a write that hit nothing. No row under the key means Gone. If the
// fields still equal `original`, the write's WHERE was met and something on the server, such as a
// trigger, suppressed it: Ignored. Otherwise someone else altered the row: Changed.
data::WriteOutcome ServerTable::WhyNot(qint64 k, const data::Row& original, const QString& action)
{
    std::vector<QVariant> params{k};
    params.insert(params.end(), original.begin(), original.end());
    const pg::Result r = m_server.WriteOnLink(action, [&](Connection& c) {
        return c.Exec(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = $1").arg(StillAsRead(2), shape.table, key), params, action);
    });
    if (r.Rows() == 0) return data::WriteOutcome::Gone;
    return r.Text(0, 0) == u"t" ? data::WriteOutcome::Ignored : data::WriteOutcome::Changed;
}

Table::Result ServerTable::Update(const data::RowUpdate& row, const QString& action)
{
    const qint64 k = row.key;
    const std::vector<bool>& changed = row.changed;
    const data::Row& values = row.values;
    const data::Row& original = row.original;
    std::vector<QVariant> params;
    bool keyChanged = false;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        params.push_back(values[i]);
        keyChanged = keyChanged || quoted[static_cast<qsizetype>(i)] == key;
    }
    // Parameters run in the order new values, old key, original values. With three columns, of
    // which the first and third changed, $1 and $2 are the new values, $3 the key and $4 to $6 the
    // originals. The SQL below numbers them the same way.
    const int keyAt = static_cast<int>(params.size()) + 1;
    params.push_back(k);
    params.insert(params.end(), original.begin(), original.end());
    // The text depends only on which fields changed, since the table and its columns stay fixed,
    // so each combination is built once and reused with fresh values.
    QString& sql = m_updates[changed];
    if (sql.isEmpty()) {
        QStringList set;
        for (size_t i = 0, n = 1; i < changed.size(); ++i)
            if (changed[i]) set << QStringLiteral("%1 = $%2").arg(quoted[static_cast<qsizetype>(i)]).arg(n++);
        // The key comes back only when it changed; otherwise the count says it.
        sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = $%4 AND %5%6")
                  .arg(shape.table, set.join(QStringLiteral(", ")), key)
                  .arg(keyAt)
                  .arg(StillAsRead(keyAt + 1), keyChanged ? QStringLiteral(" RETURNING ") + key : QString());
    }
    const pg::Result r = m_server.WriteOnLink(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    Result result;
    // A changed key is read back from the server, since a trigger may have altered it; otherwise
    // the old key still names the row.
    if (keyChanged) result = Written(r);
    else if (r.Affected() == 1) result.key = k;
    else result.outcome = data::WriteOutcome::Ignored;
    if (result.outcome == data::WriteOutcome::Ignored) result.outcome = WhyNot(k, original, action);
    return result;
}

// Only the fields marked in `changed` are named, so the others get their column defaults.
// RETURNING brings back the key, including one the server assigned.
Table::Result ServerTable::Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action)
{
    QStringList names, marks;
    std::vector<QVariant> params;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        params.push_back(values[i]);
        names << quoted[static_cast<qsizetype>(i)];
        marks << QStringLiteral("$%1").arg(params.size());
    }
    // PostgreSQL does not accept an empty column list, so a row with no field set needs DEFAULT
    // VALUES.
    const QString sql = names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES RETURNING %2").arg(shape.table, key)
                                        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) RETURNING %4")
                                              .arg(shape.table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")), key);
    const pg::Result r = m_server.WriteOnLink(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    return Written(r);
}

Table::Result ServerTable::Delete(qint64 k, const data::Row& original, const QString& action)
{
    std::vector<QVariant> params{k};
    params.insert(params.end(), original.begin(), original.end());
    // RETURNING gives Written a row to tell a delete that happened from one that matched nothing.
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = $1 AND %3 RETURNING %2").arg(shape.table, key, StillAsRead(2));
    const pg::Result r = m_server.WriteOnLink(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    Result result = Written(r);
    if (result.outcome == data::WriteOutcome::Ignored) result.outcome = WhyNot(k, original, action);
    return result;
}

// One statement on the server, answered at once: through an index for a
// prefix compared as stored, else by the server reading the table.
std::unique_ptr<Table::FindJob> ServerTable::Find(const data::FindQuery& q, const data::KeyRange& range,
                                                  std::function<void()> /*done*/)
{
    data::Found found;
    // The statement runs here, so a refusal is thrown from Find itself and not delivered through
    // the job.
    found.key = FindKey(q, range, found.column);
    return std::make_unique<FindJob>(found);
}

namespace {

// Hiragana U+3041..U+3096 and the katakana U+30A1..U+30F6 each stands
// beside: the same order in both blocks, so the pairs are arithmetic.
QString KanaRange(char16_t first)
{
    QString s;
    // 0x56 is 86 letters, the last being first + 0x55: U+3096 or U+30F6. Both strings must be
    // equally long, because translate() pairs them by position and deletes a letter that has no
    // partner.
    for (char16_t c = first; c < first + 0x56; ++c) s += QChar(c);
    return s;
}

}  // namespace

std::optional<qint64> ServerTable::FindKey(const data::FindQuery& q, const data::KeyRange& range, int& matched)
{
    const QString action = QStringLiteral("検索できません");
    const auto columnOf = [&](const QString& name, bool integer) {
        qsizetype at = -1;
        for (qsizetype i = 0; i < static_cast<qsizetype>(shape.columns.size()); ++i)
            if (shape.columns[static_cast<size_t>(i)].name.compare(name, Qt::CaseInsensitive) == 0) at = i;
        if (at < 0) Refuse(action, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(name));
        // The text functions and LIKE need text, so an integer column is compared by its digits:
        // 12 is found by the prefix 1.
        return integer ? quoted[at] + QStringLiteral("::text") : quoted[at];
    };
    std::vector<QVariant> params;
    const bool exact = q.fold.Exact();
    // Folded as the client folds: NFKC (PostgreSQL 13 and later), hiragana
    // as katakana, letter case by lower(); the text typed the same way.
    QString kana;
    // These two go in first as $1 and $2 and serve every folded expression; the text searched for
    // then becomes $3.
    if (q.fold.kana) {
        params.push_back(KanaRange(u'\u3041'));
        params.push_back(KanaRange(u'\u30A1'));
        kana = QStringLiteral("$%1, $%2").arg(params.size() - 1).arg(params.size());
    }
    // Applied alike to the column and to the typed text, so both sides meet in one form. With all
    // three folds, Ａか becomes Aか, then Aカ, then aカ.
    const auto fold = [&](QString e) {
        if (q.fold.width) e = QStringLiteral("normalize(%1, NFKC)").arg(e);
        if (q.fold.kana) e = QStringLiteral("translate(%1, %2)").arg(e, kana);
        if (!q.fold.caseSensitive) e = QStringLiteral("lower(%1)").arg(e);
        return e;
    };
    QString text = q.text;
    if (exact && q.how != data::FindHow::Whole) {
        // The backslash is escaped first, or the ones added for % and _ would be doubled. A prefix
        // search for 50% becomes 50\%%, where only the last % is a wildcard.
        text.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
        text = (q.how == data::FindHow::Contains ? QStringLiteral("%") : QString()) + text + u'%';
    }
    params.push_back(text);
    const QString typed = fold(QStringLiteral("$%1::text").arg(params.size()));
    const auto condition = [&](const QString& column) {
        // Exact tests leave the column bare, without a function around it, so that an ordinary
        // index on it stays usable.
        if (exact)
            return q.how == data::FindHow::Whole ? QStringLiteral("%1 = %2").arg(column, typed)
                                                 : QStringLiteral("%1 LIKE %2 ESCAPE '\\'").arg(column, typed);
        switch (q.how) {
        case data::FindHow::Prefix: return QStringLiteral("starts_with(%1, %2)").arg(fold(column), typed);
        // strpos counts from 1 and gives 0 when the text does not occur. The text is taken
        // literally here, so it was not escaped above.
        case data::FindHow::Contains: return QStringLiteral("strpos(%1, %2) > 0").arg(fold(column), typed);
        case data::FindHow::Whole: break;
        }
        return QStringLiteral("%1 = %2").arg(fold(column), typed);
    };
    QStringList tests{condition(columnOf(q.column, q.integer))};
    for (const data::FindColumn& other : q.others) tests << condition(columnOf(other.name, other.integer));
    QString which = QStringLiteral("0");
    if (tests.size() > 1) {
        QString cases;
        // CASE takes the first test that holds, so the main column wins over the others: a row
        // matching the second and third columns reports 1. WHERE demands one of the same tests, so
        // a returned row always has a number.
        for (qsizetype i = 0; i < tests.size(); ++i) cases += QStringLiteral(" WHEN %1 THEN %2").arg(tests[i]).arg(i);
        which = QStringLiteral("CASE%1 END").arg(cases);
    }
    // The parentheses keep the key limits, joined by AND, applying to each of the OR tests.
    QStringList where{tests.size() > 1 ? u'(' + tests.join(QStringLiteral(" OR ")) + u')' : tests.front()};
    // `after` is left out of the range and `until` belongs to it. Forward from 10 until 50 tests
    // key > 10 and key <= 50; backward from 50 until 10 tests key < 50 and key >= 10. The matching
    // sort order makes LIMIT 1 pick the nearest hit.
    const QString below = range.forward ? QStringLiteral(">") : QStringLiteral("<");
    const QString within = range.forward ? QStringLiteral("<=") : QStringLiteral(">=");
    if (range.after) {
        params.push_back(*range.after);
        where << QStringLiteral("%1 %2 $%3").arg(key, below).arg(params.size());
    }
    if (range.until) {
        params.push_back(*range.until);
        where << QStringLiteral("%1 %2 $%3").arg(key, within).arg(params.size());
    }
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %4 ORDER BY %1 %5 LIMIT 1")
                            .arg(key, which, shape.table, where.join(QStringLiteral(" AND ")),
                                 range.forward ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    const pg::Result r = m_server.ReadOnLink(action, [&](Connection& c) { return c.Exec(sql, params, action); });
    // Set before the empty case returns, so the caller never reads a stale column number.
    matched = 0;
    if (r.Rows() == 0) return std::nullopt;
    matched = static_cast<int>(r.Int(0, 1));
    return r.Int(0, 0);
}

}  // namespace jetdb::seam
