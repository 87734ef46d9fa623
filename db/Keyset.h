#pragma once
// The row keys of an open dataset, by position.

#include <QtGlobal>
#include <functional>
#include <memory>
#include <vector>

struct roaring_bitmap_s;

namespace jetdb::data {

// Row keys by position, kept as compressed bitmaps: each segment holds keys
// in ascending order within 2^32 of its base, so the keys a table hands out
// (ascending, with gaps where rows were deleted) are one bitmap of a few
// bytes per 65,536 keys when unbroken, and at most one bit per key in the
// range otherwise. Positions shift on insert and erase like a vector's, and
// a key out of order starts a segment of its own; at() and erase() throw
// std::out_of_range outside it.
class Keyset {
public:
    Keyset();
    ~Keyset();
    Keyset(const Keyset& other);
    Keyset& operator=(const Keyset& other);
    Keyset(Keyset&& other) noexcept;
    Keyset& operator=(Keyset&& other) noexcept;

    // Keys first, first + 1, ..., first + count - 1.
    void AssignRange(qint64 first, int count);
    // Keys in ascending order.
    void AssignSorted(const std::vector<qint64>& keys);
    // Distinct keys, none below `lowest`, in any order, from `next` until it
    // returns false; held in ascending order. Throws std::out_of_range for a
    // key below `lowest` and std::invalid_argument for a key given twice.
    void AssignDistinct(qint64 lowest, const std::function<bool(qint64& key)>& next);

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
    // The keys at positions first .. first + count - 1, in one walk: a
    // screen's keys cost one lookup, not one each.
    std::vector<qint64> Slice(int first, int count) const;
    // Position of `key`, or -1.
    int IndexOf(qint64 key) const;
    // For keys in ascending order: the position of the first key above `key`.
    int UpperBound(qint64 key) const;
    // Whether every key is above the one before it, as the engine hands them out.
    bool Ascending() const;
    // Appends the keys of `other` from position `from` on.
    void AppendFrom(const Keyset& other, int from);

    // Bitmaps held, for tests of the representation.
    int SegmentCount() const { return static_cast<int>(m_segments.size()); }

private:
    struct Free {
        void operator()(roaring_bitmap_s* bits) const;
    };
    using Bits = std::unique_ptr<roaring_bitmap_s, Free>;
    struct Segment {
        qint64 base;  // keys are base + the bitmap's values
        int pos;      // position of its lowest key; it lasts until the next one's pos
        Bits bits;
    };

    size_t SegmentOf(int pos) const;
    int Length(size_t i) const { return (i + 1 < m_segments.size() ? m_segments[i + 1].pos : m_count) - m_segments[i].pos; }
    qint64 KeyAt(size_t i, int rank) const;
    bool Fits(size_t i, int rank, qint64 key) const;
    void Add(size_t i, qint64 key);
    void Split(size_t i, int rank);
    void Shift(size_t from, int by);
    void Append(qint64 base, Bits bits, int count);
    void CheckSegments() const;  // asserts the segments' invariants

    std::vector<Segment> m_segments;
    int m_count = 0;
};

}  // namespace jetdb::data
