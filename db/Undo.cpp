/*
 * Stored changes are gathered into steps on two stacks, one to undo and one to redo, and replayed
 * against the table. Record and EndStep feed the undo stack; Move takes a step from one stack, has
 * Apply write it inside a single transaction, and only then passes it to the other. Check turns a
 * write that did not take effect into an exception, which unwinds the transaction and leaves both
 * stacks untouched.
 */
#include "db/Undo.h"

#include "db/Seam.h"
#include "db/Transaction.h"

namespace jetdb::data {

namespace {

const QString kActionUndo = QStringLiteral("元に戻せません");
const QString kActionRedo = QStringLiteral("やり直せません");

void Check(const WriteResult& r, const QString& action)
{
    switch (r.outcome) {
    case WriteOutcome::Written: return;
    case WriteOutcome::Ignored:
        throw EDatabaseError(action, DbCause::NotStored, QStringLiteral("表のトリガーが変更を取り消しました。どの行も変更されていません"));
    case WriteOutcome::Changed:
    case WriteOutcome::Gone: break;
    }
    throw EDatabaseError(action, DbCause::Moved,
                         r.outcome == WriteOutcome::Changed
                             ? QStringLiteral("この行は保存した後にほかのユーザーが変更しています。どの行も変更されていません")
                             : QStringLiteral("この行は保存した後にほかのユーザーが削除しています。どの行も変更されていません"));
}

}  // namespace

void UndoList::Record(Change change)
{
    // Inside a step the redo list stays, since EndStep may still drop the batch.
    if (m_depth > 0) {
        m_open.push_back(std::move(change));
        return;
    }
    m_undone.clear();
    m_done.push_back(Step{std::move(change)});
    if (m_done.size() > kSteps) m_done.pop_front();
}

void UndoList::BeginStep()
{
    if (m_depth++ == 0) m_open.clear();
}

void UndoList::EndStep(bool keep)
{
    // An inner end only lowers the depth; an end without a beginning is ignored.
    if (m_depth == 0 || --m_depth > 0) return;
    Step step = std::move(m_open);
    m_open.clear();
    if (!keep || step.empty()) return;
    m_undone.clear();
    m_done.push_back(std::move(step));
    if (m_done.size() > kSteps) m_done.pop_front();
}

void UndoList::Clear()
{
    m_done.clear();
    m_undone.clear();
    // The depth is kept, so the EndStep of a step still open finds its match.
    m_open.clear();
}

qint64 UndoList::Undo(seam::Table& table, TADOConnection& connection) { return Move(true, table, connection); }
qint64 UndoList::Redo(seam::Table& table, TADOConnection& connection) { return Move(false, table, connection); }

// The last step of one list written back or again, then the other's last.
qint64 UndoList::Move(bool undo, seam::Table& table, TADOConnection& connection)
{
    std::deque<Step>& from = undo ? m_done : m_undone;
    std::deque<Step>& to = undo ? m_undone : m_done;
    if (from.empty())
        throw EDatabaseError(undo ? kActionUndo : kActionRedo, DbCause::WrongState,
                             undo ? QStringLiteral("元に戻す変更がありません") : QStringLiteral("やり直す変更がありません"));
    // Work goes on a copy because Apply rewrites keys row by row; if a later row fails, the listed
    // step must still hold the old ones.
    Step step = from.back();
    const qint64 key = Apply(step, undo, table, connection);
    from.pop_back();
    to.push_back(std::move(step));
    return key;
}

// Writes `step` back (undo) or again, updating its keys; the caller keeps
// the copy only when every row was written and committed.
qint64 UndoList::Apply(Step& step, bool undo, seam::Table& table, TADOConnection& connection)
{
    const QString& action = undo ? kActionUndo : kActionRedo;
    if (connection.InTransaction())
        throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("トランザクションが既に開始されています"));
    Transaction transaction(connection);
    qint64 current = -1;
    const auto each = [&](Change& c) {
        const std::vector<bool> every(c.kind == Change::Inserted ? c.after.size() : c.before.size(), true);
        // Taking back an insert or writing a delete again removes the row;
        // the others store it.
        const bool removes = (c.kind == Change::Inserted) == undo;
        if (c.kind == Change::Updated) {
            const Row& from = undo ? c.after : c.before;
            const Row& to = undo ? c.before : c.after;
            const WriteResult r = table.Update({.key = c.key, .changed = c.changed, .values = to, .original = from}, action);
            Check(r, action);
            c.key = r.key;
            current = r.key;
        } else if (removes) {
            const Row& as = c.kind == Change::Inserted ? c.after : c.before;
            Check(table.Delete(c.key, as, action), action);
            current = -1;
        } else {
            const Row& values = c.kind == Change::Inserted ? c.after : c.before;
            const WriteResult r = table.Insert(every, values, action);
            Check(r, action);
            // A row inserted again may get a new key, and taking this write back later has to
            // address the row by that one.
            c.key = r.key;
            current = r.key;
        }
    };
    // Undo runs backwards because changes may build on each other: a step that inserted a row and
    // then updated it must restore the inserted values before Delete checks the row against them.
    if (undo)
        for (auto it = step.rbegin(); it != step.rend(); ++it) each(*it);
    else
        for (Change& c : step) each(c);
    transaction.Commit();
    return current;
}

}  // namespace jetdb::data
