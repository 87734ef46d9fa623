#pragma once
// The row keys of an open dataset, by position.

#include <QtGlobal>
#include <vector>

namespace jetdb::data {

// Row keys by position, kept as runs of consecutive keys: a table whose rows
// were never deleted is one run however long it is, so a million rows cost
// a few bytes instead of eight each. Positions shift on insert and erase
// like a vector's; at() and erase() throw std::out_of_range outside it.
class Keyset {
public:
    // Keys first, first + 1, ..., first + count - 1.
    void AssignRange(qint64 first, int count);
    // Keys in ascending order.
    void AssignSorted(const std::vector<qint64>& keys);

    int size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    qint64 at(int pos) const;
    qint64 operator[](int pos) const { return at(pos); }
    void push_back(qint64 key) { insert(m_count, key); }
    void insert(int pos, qint64 key);  // 0 <= pos <= size()
    void erase(int pos);
    void Replace(int pos, qint64 key)  // the row at pos now has another key
    {
        erase(pos);
        insert(pos, key);
    }
    // Position of `key`, or -1.
    int IndexOf(qint64 key) const;
    // For keys in ascending order: the position of the first key above `key`.
    int UpperBound(qint64 key) const;
    // Appends the keys of `other` from position `from` on, run by run.
    void AppendFrom(const Keyset& other, int from);

    // Runs held, for tests of the representation.
    int RunCount() const { return static_cast<int>(m_runs.size()); }

private:
    struct Run {
        qint64 first;  // key at position pos
        int pos;       // the run lasts until the next run's pos
    };

    size_t RunOf(int pos) const;
    int Length(size_t i) const { return (i + 1 < m_runs.size() ? m_runs[i + 1].pos : m_count) - m_runs[i].pos; }
    size_t Split(int pos);

    std::vector<Run> m_runs;
    int m_count = 0;
};

}  // namespace jetdb::data
