#include "db/RowWriter.h"

#include "db/Engine.h"
#include "db/SqlDialect.h"

namespace jetdb::data {

using engine::Statement;

RowWriter::RowWriter(engine::Database& db, QString table, QStringList columns)
    : m_db(db), m_table(std::move(table)), m_columns(std::move(columns))
{
}

QString RowWriter::StillAsRead() const
{
    QStringList where{QStringLiteral("rowid = ?")};
    for (const QString& c : m_columns) where << QStringLiteral("%1 IS ?").arg(sql::QuoteName(c));
    return where.join(QStringLiteral(" AND "));
}

int RowWriter::BindStillAsRead(Statement& st, int first, qint64 key, const Row& original) const
{
    st.Bind(first++, key);
    for (const QVariant& o : original) st.Bind(first++, o);
    return first;
}

RowWriter::Outcome RowWriter::Update(qint64 key, const std::vector<bool>& changed, const Row& values,
                                     const Row& original, const QString& action)
{
    QStringList sets;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) sets << QStringLiteral("%1 = ?").arg(sql::QuoteName(m_columns[static_cast<int>(i)]));
    Statement st = m_db.Prepare(
        QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(m_table, sets.join(QStringLiteral(", ")), StillAsRead()), action);
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    BindStillAsRead(st, n, key, original);
    st.Step();
    if (m_db.Changes() == 1) return Outcome::Written;
    Statement probe = m_db.Prepare(QStringLiteral("SELECT 1 FROM %1 WHERE rowid = ?").arg(m_table), action);
    probe.Bind(1, key);
    return probe.Step() ? Outcome::Changed : Outcome::Gone;
}

qint64 RowWriter::Insert(const std::vector<bool>& changed, const Row& values, const QString& action)
{
    QStringList names, marks;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        names << sql::QuoteName(m_columns[static_cast<int>(i)]);
        marks << QStringLiteral("?");
    }
    const QString sql = names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_table)
                                        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                              .arg(m_table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    Statement st = m_db.Prepare(sql, action);
    int n = 1;
    for (size_t i = 0; i < changed.size(); ++i)
        if (changed[i]) st.Bind(n++, values[i]);
    st.Step();
    return m_db.LastInsertRowId();
}

bool RowWriter::Delete(qint64 key, const Row& original, const QString& action)
{
    Statement st = m_db.Prepare(QStringLiteral("DELETE FROM %1 WHERE %2").arg(m_table, StillAsRead()), action);
    BindStillAsRead(st, 1, key, original);
    st.Step();
    return m_db.Changes() == 1;
}

}  // namespace jetdb::data
