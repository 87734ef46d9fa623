/*
 * Updates, inserts and deletes single rows, and explains in terms of the file's rules why a write
 * was refused or did nothing. Each public method builds its SQL, takes the prepared statement from
 * Kept, binds it and hands it to Run, which judges success by the rowid that RETURNING gives back.
 * Only when the engine refuses does Run call back into RefusingRule, which searches the foreign
 * keys for the one to blame. When no row comes back, Update and Delete ask WhyNot. The writer
 * holds a reference to the connection and statements prepared on it, so the connection must
 * outlive it.
 */
#include "db/sqlcipher/RowWriter.h"

#include "db/sqlcipher/Engine.h"
#include "db/SqlDialect.h"

#include <QRegularExpression>
#include <sqlite3.h>

namespace jetdb::data {

using engine::Statement;

namespace {

// from[i] refers to to[i]. The names are plain, not quoted, so they go through QuoteName before
// they enter SQL.
struct ForeignKey {
    QString child, parent;
    QStringList from, to;
    QString onUpdate, onDelete;
};

// Every foreign key of the file; one that names no parent columns refers to
// the parent's primary key, spelt out here.
std::vector<ForeignKey> ForeignKeys(engine::Database& db, const QString& action)
{
    std::vector<ForeignKey> keys;
    // Gives one row per column of a key; the ordering keeps a key's columns together and in
    // sequence, which the grouping below needs.
    Statement st = db.Prepare(QStringLiteral("SELECT m.name, f.id, f.\"table\", f.\"from\", f.\"to\", f.on_update, f.on_delete "
                                             "FROM sqlite_schema AS m, pragma_foreign_key_list(m.name) AS f "
                                             "WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq"),
                              action);
    qint64 lastId = -1;
    while (st.Step()) {
        const QString child = st.Column(0).toString();
        const qint64 id = st.ColumnInt64(1);
        // Key ids start again at 0 in each table, so the id alone would merge the last key of one
        // table with the first of the next when both are 0.
        if (keys.empty() || keys.back().child != child || id != lastId)
            keys.push_back({child, st.Column(2).toString(), {}, {}, st.Column(5).toString(), st.Column(6).toString()});
        lastId = id;
        keys.back().from << st.Column(3).toString();
        // The parent column is NULL when the key names none; `to` then stays empty and is filled
        // from the primary key below.
        if (st.Column(4).isValid()) keys.back().to << st.Column(4).toString();
    }
    for (ForeignKey& k : keys) {
        if (!k.to.isEmpty()) continue;
        // pk is a column's place in the primary key, counted from 1, and 0 for the rest. Ordering
        // by it pairs a composite key's columns correctly even if the table declares them in
        // another order.
        Statement pk = db.Prepare(QStringLiteral("SELECT name FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk"), action);
        pk.Bind(1, k.parent);
        while (pk.Step()) k.to << pk.Column(0).toString();
    }
    return keys;
}

QString Quoted(const QStringList& names)
{
    QStringList q;
    for (const QString& n : names) q << sql::QuoteName(n);
    return q.join(QStringLiteral(", "));
}

// The rule as its table states it: "ORDERS(PERSON_ID) → PERSON(ID) ON DELETE RESTRICT".
QString Described(const ForeignKey& k, const QString& clause)
{
    QString d = QStringLiteral("%1(%2) → %3(%4)")
                    .arg(k.child, k.from.join(QStringLiteral(", ")), k.parent, k.to.join(QStringLiteral(", ")));
    return clause.isEmpty() ? d : d + u' ' + clause;
}

// These actions leave child rows as they are, so a child that still refers to the row blocks the
// write. CASCADE, SET NULL and SET DEFAULT change the child instead.
bool Keeps(const QString& action) { return action == QLatin1String("NO ACTION") || action == QLatin1String("RESTRICT"); }

// Ignores case as SQLite does for names, since a foreign key may spell a column differently from
// the dataset. Gives -1 when the dataset lacks the column.
int IndexOf(const QStringList& names, const QString& name)
{
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(name, Qt::CaseInsensitive) == 0) return i;
    return -1;
}

}  // namespace

RowWriter::RowWriter(engine::Database& db, QString table, QStringList columns)
    : m_db(db), m_table(std::move(table)), m_columns(std::move(columns))
{
}

// IS rather than = because NULL = NULL is not true in SQL, and a row holding a NULL would never
// match. The placeholders run rowid first, then the columns in m_columns order, and
// BindStillAsRead must follow that.
QString RowWriter::StillAsRead() const
{
    QStringList where{QStringLiteral("rowid = ?")};
    for (const QString& c : m_columns) where << QStringLiteral("%1 IS ?").arg(sql::QuoteName(c));
    return where.join(QStringLiteral(" AND "));
}

// `original` needs one value per entry of m_columns, in the same order. Returns the next free
// parameter number.
int RowWriter::BindStillAsRead(Statement& st, int first, qint64 key, const Row& original) const
{
    st.Bind(first++, key);
    for (const QVariant& o : original) st.Bind(first++, o);
    return first;
}

// Runs after the engine has refused and undone the write, so its queries see the row as it was
// before. A new row comes with key -1, and a deletion with null `changed` and `values`.
QString RowWriter::RefusingRule(qint64 key, const std::vector<bool>* changed, const Row* values, bool deleting) const
{
    const QString action = QStringLiteral("外部キーの規則を調べられません");
    // Turns the quoted table name back into the plain one that the foreign key list uses: the
    // outer quotes go and doubled ones become single, so "a""b" gives a"b.
    QString self = m_table.mid(1, m_table.size() - 2);
    self.replace(QStringLiteral("\"\""), QStringLiteral("\""));
    // The index of a column that was typed into, else -1; a null `changed` gives -1 throughout.
    const auto typed = [&](const QString& column) {
        const int i = IndexOf(m_columns, column);
        return i >= 0 && changed && (*changed)[static_cast<size_t>(i)] ? i : -1;
    };
    for (const ForeignKey& k : ForeignKeys(m_db, action)) {
        if (k.from.size() != k.to.size()) continue;  // a rule the engine itself cannot apply
        // A row that refers to this one, kept by a rule that lets it not go.
        const QString clause = deleting ? k.onDelete : k.onUpdate;
        // A deletion concerns every rule that points at this table, an update only those whose
        // referenced columns were typed into.
        bool touched = deleting;
        for (const QString& c : k.to) touched = touched || typed(c) >= 0;
        if (key >= 0 && touched && Keeps(clause) && k.parent.compare(self, Qt::CaseInsensitive) == 0) {
            // Compares whole column lists, so composite keys work too. A NULL on either side
            // matches nothing, just as such a child refers to no parent.
            Statement child = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE (%2) = (SELECT %3 FROM %4 WHERE rowid = ?) LIMIT 1")
                                               .arg(sql::QuoteName(k.child), Quoted(k.from), Quoted(k.to), m_table),
                                           action);
            child.Bind(1, key);
            if (child.Step())
                return QStringLiteral("表「%1」の行がこの行を参照しています (外部キー %2)")
                    .arg(k.child, Described(k, (deleting ? QStringLiteral("ON DELETE ") : QStringLiteral("ON UPDATE ")) + clause));
        }
        // A value written that no row of the parent holds: the values typed,
        // else what the row holds (NULL in a new row, which any rule lets be).
        if (deleting || k.child.compare(self, Qt::CaseInsensitive) != 0) continue;
        // Builds the child's key as it would be after the write. For a key (A, B) where only A was
        // typed, as 5 in row 12, the expressions are ? and a subquery reading B, bound to 5 and
        // 12. Each entry adds one placeholder and one bound value, which keeps the two lists in
        // step.
        QStringList exprs;
        Row bound;
        bool anyTyped = false, anyNull = false;
        for (const QString& c : k.from) {
            const int i = typed(c);
            anyTyped = anyTyped || i >= 0;
            if (i >= 0) {
                anyNull = anyNull || !(*values)[static_cast<size_t>(i)].isValid();
                exprs << QStringLiteral("?");
                bound.push_back((*values)[static_cast<size_t>(i)]);
            } else if (key >= 0) {
                exprs << QStringLiteral("(SELECT %1 FROM %2 WHERE rowid = ?)").arg(sql::QuoteName(c), m_table);
                bound.push_back(key);
            } else {
                anyNull = true;
            }
        }
        // A key with no typed column was not changed by this write, and SQLite does not check a
        // key that has a NULL in it.
        if (!anyTyped || anyNull) continue;
        Statement parent = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE (%2) = (%3) LIMIT 1")
                                            .arg(sql::QuoteName(k.parent), Quoted(k.to), exprs.join(QStringLiteral(", "))),
                                        action);
        for (size_t i = 0; i < bound.size(); ++i) parent.Bind(static_cast<int>(i) + 1, bound[i]);
        if (!parent.Step())
            return QStringLiteral("表「%1」に「%2」の値の行がありません (外部キー %3)")
                .arg(k.parent, k.from.join(QStringLiteral("」「")), Described(k, {}));
    }
    return {};
}

// SQLite reports a mismatched foreign key while preparing, before any row is touched, so it is
// translated here and not in Run. Other errors are rethrown unchanged.
Statement RowWriter::PrepareWrite(const QString& sql, const QString& action) const
{
    try {
        return m_db.Prepare(sql, action);
    } catch (const EDatabaseError& e) {
        // A rule another tool wrote that points at columns that are not a
        // key: the engine then refuses every deletion of the parent's rows.
        static const QRegularExpression mismatch(QStringLiteral("^foreign key mismatch - \"(.+)\" referencing \"(.+)\"$"));
        const auto m = e.Code() == SQLITE_ERROR ? mismatch.match(e.EngineText()) : QRegularExpressionMatch();
        if (!m.hasMatch()) throw;
        throw EDatabaseError(e.Action(), DbCause::RuleRefused,
                             QStringLiteral("表「%1」の外部キーが表「%2」の主キーでも一意でもない列を参照しているため、"
                                            "ファイルの規則として使えません")
                                 .arg(m.captured(1), m.captured(2)),
                             e.EngineText(), e.Code());
    }
}

Statement& RowWriter::Kept(const QString& sql, const QString& action)
{
    // The action is part of the key because a statement is prepared with it; the same SQL under
    // another action gets its own statement. References into the map stay valid as it grows.
    const auto [it, made] = m_kept.try_emplace(action + QChar(u'\n') + sql);
    if (made) {
        try {
            it->second = PrepareWrite(sql, action);
        } catch (...) {
            // Without this the empty statement would stay in the map, and the next call would take
            // it for a prepared one.
            m_kept.erase(it);
            throw;
        }
    }
    // Run resets only after success, so a statement whose write threw is still unreset here and
    // could not take new bindings.
    it->second.Reset();
    return it->second;
}

// `refusing` is called only after a refusal, because it reads every foreign key of the file and
// would slow down ordinary writes.
RowWriter::Result RowWriter::Run(Statement& st, const std::function<QString()>& refusing) const
{
    const qint64 before = m_db.TotalChanges();
    Result r;
    bool any = false;
    try {
        // Stepping on to the end lets the statement finish; stopping at the returned row would
        // leave it open.
        while (st.Step()) {
            r.key = st.ColumnInt64(0);
            any = true;
        }
    } catch (const EDatabaseError& e) {
        // The engine names no rule; the one found is named, or at least the
        // kind. A RESTRICT rule refuses as a trigger of the engine's own.
        const bool foreignKey = e.Code() == SQLITE_CONSTRAINT_FOREIGNKEY;
        QString refusal;
        try {
            // The file's own triggers raise the same code as a RESTRICT rule. If no foreign key is
            // found for it, `refusal` stays empty and the error goes on unchanged.
            if (foreignKey || e.Code() == SQLITE_CONSTRAINT_TRIGGER) refusal = refusing();
        } catch (const EDatabaseError&) {
            // The rule cannot be looked for; the refusal still says what kind it is.
        }
        if (foreignKey || !refusal.isEmpty()) {
            throw EDatabaseError(e.Action(), DbCause::RuleRefused,
                                 refusal.isEmpty() ? QStringLiteral("ファイルの外部キーの規則に合いません")
                                                   : QStringLiteral("外部キーの規則に合いません。%1").arg(refusal),
                                 e.EngineText(), e.Code());
        }
        // "CHECK constraint failed: <name or expression>": the program names
        // its own checks after their column; anything else is the table's.
        const QString rule = e.EngineText().section(QStringLiteral("failed: "), 1);
        // From "CHECK constraint failed: AGE" the rule is AGE. If the dataset has that column the
        // original error goes on; a rule named otherwise is reported as the table's.
        if (e.Code() != SQLITE_CONSTRAINT_CHECK || m_columns.contains(rule, Qt::CaseInsensitive)) throw;
        throw EDatabaseError(e.Action(), DbCause::InvalidValue,
                             QStringLiteral("行が表の規則「%1」に合いません").arg(rule), e.EngineText(), e.Code());
    }
    st.Reset();  // a kept statement holds nothing between writes
    r.outcome = any ? Outcome::Written : Outcome::Ignored;
    // The total also counts rows changed by triggers and foreign key actions: a deletion that
    // cascades to 3 children adds 4, so other rows were changed.
    r.otherRows = m_db.TotalChanges() - before > 1;
    return r;
}

// Compares the full row first. If it still matches, the condition was met and something such as a
// trigger held the write back. Otherwise the rowid alone tells a changed row from a missing one.
RowWriter::Outcome RowWriter::WhyNot(qint64 key, const Row& original, const QString& action) const
{
    Statement still = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2").arg(m_table, StillAsRead()), action);
    BindStillAsRead(still, 1, key, original);
    if (still.Step()) return Outcome::Ignored;
    Statement probe = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?").arg(m_table), action);
    probe.Bind(1, key);
    return probe.Step() ? Outcome::Changed : Outcome::Gone;
}

RowWriter::Result RowWriter::Update(const RowUpdate& row, const QString& action)
{
    const qint64 key = row.key;
    const std::vector<bool>& changed = row.changed;
    const Row& values = row.values;
    const Row& original = row.original;
    QStringList sets;
    // `changed` and `values` run parallel to m_columns. At least one field must be marked, as SQL
    // allows no empty SET list.
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) sets << QStringLiteral("%1 = ?").arg(sql::QuoteName(m_columns[static_cast<int>(i)]));
    Statement& st = Kept(QStringLiteral("UPDATE OR ABORT %1 SET %2 WHERE %3 RETURNING rowid")
                                    .arg(m_table, sets.join(QStringLiteral(", ")), StillAsRead()),
                                action);
    // Parameters follow the text: with columns NAME and AGE and only AGE typed, 1 is the new AGE,
    // 2 the rowid, and 3 and 4 the original NAME and AGE.
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    BindStillAsRead(st, n, key, original);
    // The lookup uses the old key, under which the row still exists after a refusal. The result's
    // key comes from RETURNING and differs from it if the update changed the rowid.
    Result r = Run(st, [&] { return RefusingRule(key, &changed, &values, false); });
    if (r.outcome != Outcome::Written) r.outcome = WhyNot(key, original, action);
    return r;
}

RowWriter::Result RowWriter::Insert(const std::vector<bool>& changed, const Row& values, const QString& action)
{
    QStringList names, marks;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        names << sql::QuoteName(m_columns[static_cast<int>(i)]);
        marks << QStringLiteral("?");
    }
    // SQLite accepts no empty column list, so a row with nothing typed needs the DEFAULT VALUES
    // form.
    const QString sql =
        names.isEmpty() ? QStringLiteral("INSERT OR ABORT INTO %1 DEFAULT VALUES RETURNING rowid").arg(m_table)
                        : QStringLiteral("INSERT OR ABORT INTO %1 (%2) VALUES (%3) RETURNING rowid")
                              .arg(m_table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    Statement& st = Kept(sql, action);
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    // With -1 the search for referring child rows is skipped, as nothing can refer to a row that
    // was never added. WhyNot is not asked either, since there is no original to compare.
    return Run(st, [&] { return RefusingRule(-1, &changed, &values, false); });
}

RowWriter::Result RowWriter::Delete(qint64 key, const Row& original, const QString& action)
{
    // DELETE takes no OR clause in SQLite, unlike the other two writes.
    Statement& st =
        Kept(QStringLiteral("DELETE FROM %1 WHERE %2 RETURNING rowid").arg(m_table, StillAsRead()), action);
    BindStillAsRead(st, 1, key, original);
    Result r = Run(st, [&] { return RefusingRule(key, nullptr, nullptr, true); });
    if (r.outcome != Outcome::Written) r.outcome = WhyNot(key, original, action);
    // Set even when nothing was deleted, so the result still names the row that was asked for.
    r.key = key;
    return r;
}

}  // namespace jetdb::data
