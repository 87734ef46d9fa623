#pragma once
// The record a dataset is editing or inserting.

#include <QVariant>
#include <algorithm>
#include <vector>

namespace jetdb::data {

using Row = std::vector<QVariant>;

// What writing a record did. Changed or Gone: someone else changed or
// deleted the row since it was read, and nothing was written. Ignored: the
// table's own rules (a trigger) kept the row as it was, though nobody else
// changed it.
enum class WriteOutcome { Written, Changed, Gone, Ignored };
struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Written;
    qint64 key = 0;          // the row's key afterwards (an ID that is the key moves it)
    bool otherRows = false;  // triggers changed further rows
};

// One row's update: by names, so that the row as typed and the row as read
// cannot be swapped.
struct RowUpdate {
    qint64 key;
    const std::vector<bool>& changed;  // which fields were typed into
    const Row& values;                 // as they are to be stored
    const Row& original;               // as the row was read
};

// What Post writes: the operation, the values as typed, the values the row
// was read with (what an optimistic write compares against; all NULL for a
// new row), which fields were typed into, and where a new row shows.
struct EditRecord {
    enum Op { None, Update, Insert };

    Op op = None;
    Row current;
    Row original;
    std::vector<bool> changed;
    int insertPos = -1;  // display row of an Insert, else -1

    // The one place a record begins: current starts as the original.
    void Begin(Op o, Row read, int pos = -1)
    {
        op = o;
        current = read;
        original = std::move(read);
        changed.assign(original.size(), false);
        insertPos = o == Insert ? pos : -1;
    }
    // The one place it ends, posted or cancelled.
    void Clear() { *this = EditRecord(); }

    bool Active() const { return op != None; }
    bool Modified() const { return std::find(changed.begin(), changed.end(), true) != changed.end(); }
    void Set(size_t field, const QVariant& v)
    {
        current.at(field) = v;
        changed.at(field) = true;
    }
};

}  // namespace jetdb::data
