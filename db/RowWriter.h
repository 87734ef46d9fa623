#pragma once
// Writes single rows of one table: bound values, one row per statement, each
// write only where the row still holds what it was read with.

#include "db/EditRecord.h"

#include <QString>
#include <QStringList>

namespace jetdb::engine {
class Database;
class Statement;
}

namespace jetdb::data {

class RowWriter {
public:
    // `table` is quoted; `columns` are the dataset's columns in field order.
    RowWriter(engine::Database& db, QString table, QStringList columns);

    enum class Outcome { Written, Changed, Gone };

    // Writes the values of the fields typed into (`values`, converted) to
    // row `key` where it still holds `original`. Changed or Gone when it
    // does not (a write by someone else since it was read); nothing is
    // written then. Throws EDatabaseError with `action` on engine failure.
    Outcome Update(qint64 key, const std::vector<bool>& changed, const Row& values, const Row& original,
                   const QString& action);
    // Adds a row with the values typed into (the rest take the table's
    // defaults) and returns its key.
    qint64 Insert(const std::vector<bool>& changed, const Row& values, const QString& action);
    // Deletes row `key` where it still holds `original`; false when it
    // does not, and nothing is deleted.
    bool Delete(qint64 key, const Row& original, const QString& action);

private:
    // "rowid = ? AND <each column> IS ?": the row as it was read.
    QString StillAsRead() const;
    int BindStillAsRead(engine::Statement& st, int first, qint64 key, const Row& original) const;

    engine::Database& m_db;
    QString m_table;
    QStringList m_columns;
};

}  // namespace jetdb::data
