#pragma once
// Writes single rows of one table: bound values, one row per statement, each
// write only where the row still holds what it was read with.

#include "db/EditRecord.h"
#include "db/sqlcipher/Engine.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <map>

namespace jetdb::data {

class RowWriter {
public:
    // `table` is quoted; `columns` are the dataset's columns in field order.
    RowWriter(engine::Database& db, QString table, QStringList columns);

    // Ignored: a trigger's RAISE(IGNORE), say.
    using Outcome = WriteOutcome;
    using Result = WriteResult;

    // Every write runs with the statement's own conflict clause (OR ABORT),
    // so a table's ON CONFLICT REPLACE never removes another row; a CHECK
    // that names no column of the dataset is reported as a rule of the
    // table. Throws EDatabaseError with `action` on engine failure.

    // Writes the values of the fields typed into (`row.values`, converted)
    // to row `row.key` where it still holds `row.original`. Changed or Gone when it
    // does not (a write by someone else since it was read); nothing is
    // written then.
    Result Update(const RowUpdate& row, const QString& action);
    // Adds a row with the values typed into (the rest take the table's
    // defaults); Ignored when no row was added.
    Result Insert(const std::vector<bool>& changed, const Row& values, const QString& action);
    // Deletes row `key` where it still holds `original`; anything but
    // Written deletes nothing.
    Result Delete(qint64 key, const Row& original, const QString& action);

private:
    // "rowid = ? AND <each column> IS ?": the row as it was read.
    QString StillAsRead() const;
    int BindStillAsRead(engine::Statement& st, int first, qint64 key, const Row& original) const;
    // Prepares a write; a foreign key the engine cannot apply is refused
    // as a rule of the file, naming its tables.
    engine::Statement PrepareWrite(const QString& sql, const QString& action) const;
    // The write's statement, kept prepared per text and action: preparing
    // each write anew was a twentieth of its time.
    engine::Statement& Kept(const QString& sql, const QString& action);
    // Runs a write that ends in "RETURNING rowid": the key written, if any.
    // A foreign key's refusal is raised naming the rule `refusing` finds.
    Result Run(engine::Statement& st, const std::function<QString()>& refusing) const;
    // The foreign key that refused a write, in Japanese, found by looking
    // for the rows it wants: a child row of row `key` (a deletion or a
    // changed key) or a missing parent of the values written. Empty when
    // none is found.
    QString RefusingRule(qint64 key, const std::vector<bool>* changed, const Row* values, bool deleting) const;
    // Why a write that matched no row did nothing.
    Outcome WhyNot(qint64 key, const Row& original, const QString& action) const;

    engine::Database& m_db;
    QString m_table;
    QStringList m_columns;
    std::map<QString, engine::Statement> m_kept;
};

}  // namespace jetdb::data
