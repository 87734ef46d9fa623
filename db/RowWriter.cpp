/*
 * Writes single rows with SQL that takes effect only while the row still holds the values read
 * earlier. Update and Delete put the key and the original values into the WHERE clause, execute
 * through Run, and ask WhyNot for the reason when no row came back. Insert has no earlier row to
 * compare, so it ends with Run. RETURNING rowid is what tells Run that a row was written.
 */
#include "db/RowWriter.h"

#include "db/Engine.h"
#include "db/SqlDialect.h"

#include <sqlite3.h>

namespace jetdb::data {

using engine::Statement;

RowWriter::RowWriter(engine::Database& db, QString table, QStringList columns)
    : m_db(db), m_table(std::move(table)), m_columns(std::move(columns))
{
}

QString RowWriter::StillAsRead() const
{
    QStringList where{QStringLiteral("rowid = ?")};
    // IS rather than =, because = with NULL is never true and a row holding NULL would look
    // changed.
    for (const QString& c : m_columns) where << QStringLiteral("%1 IS ?").arg(sql::QuoteName(c));
    return where.join(QStringLiteral(" AND "));
}

int RowWriter::BindStillAsRead(Statement& st, int first, qint64 key, const Row& original) const
{
    st.Bind(first++, key);
    // Needs one value per column, in the order of m_columns, to match the markers from
    // StillAsRead.
    for (const QVariant& o : original) st.Bind(first++, o);
    return first;
}

RowWriter::Result RowWriter::Run(Statement& st) const
{
    const qint64 before = m_db.TotalChanges();
    Result r;
    bool any = false;
    try {
        while (st.Step()) {
            r.key = st.ColumnInt64(0);
            any = true;
        }
    } catch (const EDatabaseError& e) {
        // "CHECK constraint failed: <name or expression>": the program names
        // its own checks after their column; anything else is the table's.
        const QString rule = e.EngineText().section(QStringLiteral("failed: "), 1);
        if (e.Code() != SQLITE_CONSTRAINT_CHECK || m_columns.contains(rule, Qt::CaseInsensitive)) throw;
        throw EDatabaseError(e.Action(), DbCause::InvalidValue,
                             QStringLiteral("行が表の規則「%1」に合いません").arg(rule), e.EngineText(), e.Code());
    }
    r.outcome = any ? Outcome::Written : Outcome::Ignored;
    // One change is the row itself; more means other rows changed with it, as a trigger can cause.
    r.otherRows = m_db.TotalChanges() - before > 1;
    return r;
}

RowWriter::Outcome RowWriter::WhyNot(qint64 key, const Row& original, const QString& action) const
{
    Statement still = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE %2").arg(m_table, StillAsRead()), action);
    BindStillAsRead(still, 1, key, original);
    // The row is there just as read, yet the statement left it alone, as a trigger with
    // RAISE(IGNORE) does. The rowid alone could not tell this from a changed row, so the full
    // match comes first.
    if (still.Step()) return Outcome::Ignored;
    Statement probe = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?").arg(m_table), action);
    probe.Bind(1, key);
    return probe.Step() ? Outcome::Changed : Outcome::Gone;
}

RowWriter::Result RowWriter::Update(qint64 key, const std::vector<bool>& changed, const Row& values,
                                    const Row& original, const QString& action)
{
    QStringList sets;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) sets << QStringLiteral("%1 = ?").arg(sql::QuoteName(m_columns[static_cast<int>(i)]));
    // OR ABORT overrides a conflict rule in the table's definition, such as REPLACE, which would
    // delete another row. At least one column must be marked changed, or the SET list is empty.
    Statement st = m_db.Prepare(QStringLiteral("UPDATE OR ABORT %1 SET %2 WHERE %3 RETURNING rowid")
                                    .arg(m_table, sets.join(QStringLiteral(", ")), StillAsRead()),
                                action);
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    // The numbering goes on after the SET values: with one changed column the key is marker 2.
    BindStillAsRead(st, n, key, original);
    Result r = Run(st);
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
    // Unmarked columns are left out so that their defaults apply; SQL takes no empty column list,
    // hence DEFAULT VALUES when none is marked.
    const QString sql =
        names.isEmpty() ? QStringLiteral("INSERT OR ABORT INTO %1 DEFAULT VALUES RETURNING rowid").arg(m_table)
                        : QStringLiteral("INSERT OR ABORT INTO %1 (%2) VALUES (%3) RETURNING rowid")
                              .arg(m_table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    Statement st = m_db.Prepare(sql, action);
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    return Run(st);
}

RowWriter::Result RowWriter::Delete(qint64 key, const Row& original, const QString& action)
{
    Statement st =
        m_db.Prepare(QStringLiteral("DELETE FROM %1 WHERE %2 RETURNING rowid").arg(m_table, StillAsRead()), action);
    BindStillAsRead(st, 1, key, original);
    Result r = Run(st);
    if (r.outcome != Outcome::Written) r.outcome = WhyNot(key, original, action);
    // When nothing was deleted no row came back to supply the key, so it is set here.
    r.key = key;
    return r;
}

}  // namespace jetdb::data
