#include "db/RowBatch.h"

#include "db/Transaction.h"

#include <QScopeGuard>

namespace jetdb::data {

namespace {

const QString kAction = QStringLiteral("行をまとめて保存できません");

// Begins the inserted record for a row: at `pos`, or after the last row.
void BeginAt(TADOQuery& ds, int pos)
{
    if (pos < 0 || pos >= ds.DisplayRowCount()) {
        ds.Append();
        return;
    }
    ds.MoveToRow(pos);
    ds.Insert();
}

}  // namespace

void InsertRows(TADOQuery& ds, const std::vector<int>& fields, const std::vector<QStringList>& rows)
{
    TADOConnection* conn = ds.Connection();
    if (!ds.Active() || !conn) throw EDatabaseError(kAction, DbCause::WrongState, QStringLiteral("データセットが開いていません"));
    const bool inserting = ds.State() == dsInsert;
    if (ds.State() == dsEdit || (inserting && ds.Modified()))
        throw EDatabaseError(kAction, DbCause::WrongState, QStringLiteral("入力中の行があります"));
    if (conn->InTransaction())
        throw EDatabaseError(kAction, DbCause::WrongState, QStringLiteral("トランザクションが既に開始されています"));
    if (rows.empty()) return;
    // Where the untouched new record is; the count's worker must be done
    // before the write lock is taken, since appending waits for it.
    const int home = inserting ? ds.CurrentRow() : -1;
    const bool homeAtEnd = !inserting || home >= ds.RecordCount();

    ds.DisableControls();
    const auto enable = qScopeGuard([&] { ds.EnableControls(); });
    // The batch is one change to take back; rolled back, it is none.
    bool stored = false;
    ds.BeginChanges();
    const auto step = qScopeGuard([&] { ds.EndChanges(stored); });
    Transaction transaction(*conn);
    int row = 0;
    // Whatever stops the batch, the rows written are undone and the keys the
    // dataset took in for them are read again.
    const auto undo = [&] {
        ds.Cancel();
        transaction.Rollback();
        ds.Refresh();
        if (inserting) BeginAt(ds, homeAtEnd ? -1 : home);
    };
    try {
        for (; row < static_cast<int>(rows.size()); ++row) {
            if (row > 0) BeginAt(ds, ds.CurrentRow() + 1);
            else if (!inserting) ds.Append();
            const QStringList& texts = rows[static_cast<size_t>(row)];
            for (size_t i = 0; i < fields.size() && i < static_cast<size_t>(texts.size()); ++i)
                ds.Fields(fields[i]).SetAsString(texts[static_cast<qsizetype>(i)]);
            ds.Post();
        }
        row = -1;
        transaction.Commit();
        stored = true;
    } catch (const EDatabaseError& e) {
        undo();
        throw ERowRefused(e, row);
    } catch (...) {
        undo();
        throw;
    }
}

}  // namespace jetdb::data
