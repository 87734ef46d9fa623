#pragma once
// The stored changes of one open dataset, to take back and write again.
// Kept in memory only, while the dataset is open; its values reach no log.

#include "db/EditRecord.h"

#include <QString>
#include <QtGlobal>
#include <deque>
#include <vector>

class TADOConnection;
namespace jetdb::seam { class Table; }

namespace jetdb::data {

// One row as a write left it.
struct Change {
    enum Kind { Updated, Inserted, Deleted };
    Kind kind = Updated;
    qint64 key = 0;              // the row's key now
    Row before;                  // as it was read (Updated, Deleted)
    Row after;                   // as it was stored (Updated, Inserted)
    std::vector<bool> changed;   // the fields the write set
};

class UndoList {
public:
    // The oldest steps go past this many.
    static constexpr size_t kSteps = 1000;

    // A change just stored: part of the step begun with BeginStep, or a
    // step of its own. Once it is a step, what was taken back can no longer
    // be written again.
    void Record(Change change);
    // The changes recorded until the matching EndStep are one step; with
    // `keep` false (the batch was rolled back) they are dropped. Nests.
    void BeginStep();
    void EndStep(bool keep);
    void Clear();

    bool CanUndo() const { return !m_done.empty(); }
    bool CanRedo() const { return !m_undone.empty(); }

    // Takes back the last step, its rows in reverse order, each through the
    // table's check that the row still holds what this step stored; Redo
    // writes the last step taken back again, checked alike. One transaction
    // of `connection` (which must have none open). Returns the key of the
    // row to make current, -1 when that row is gone. Throws EDatabaseError:
    // DbCause::Moved when someone else changed or deleted a row since,
    // WrongState when there is nothing to do or a transaction is open; on
    // any failure nothing is written and both lists stay as they were.
    qint64 Undo(seam::Table& table, TADOConnection& connection);
    qint64 Redo(seam::Table& table, TADOConnection& connection);

private:
    using Step = std::vector<Change>;
    qint64 Move(bool undo, seam::Table& table, TADOConnection& connection);
    qint64 Apply(Step& step, bool undo, seam::Table& table, TADOConnection& connection);

    std::deque<Step> m_done;
    std::deque<Step> m_undone;
    Step m_open;
    int m_depth = 0;
};

}  // namespace jetdb::data
