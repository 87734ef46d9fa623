/*
 * Holds a sequence of 64-bit keys by position, compactly, as a list of segments: a base key, the
 * position of the segment's first key, and a bitmap of 32-bit offsets from the base. Within a
 * segment keys ascend; from one segment to the next they need not, so a key can go in at any
 * position, at the cost of more segments. Lookups by position go through SegmentOf(); insert() and
 * erase() change a segment, move the later positions with Shift() and adjust m_count before
 * CheckSegments() tests the result in debug builds. No segment may be empty, since each is asked
 * for its minimum and maximum.
 */
#include "db/Keyset.h"

#include <roaring/roaring.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>

namespace jetdb::data {

namespace {

// key - base as a bitmap value, when it is one.
bool OffsetOf(qint64 base, qint64 key, uint32_t& offset)
{
    // Base 100 and key 105 give offset 5; a key below the base, or more than 2^32 - 1 above it,
    // has none.
    if (key < base) return false;
    const quint64 d = static_cast<quint64>(key) - static_cast<quint64>(base);  // no signed overflow
    if (d > UINT32_MAX) return false;
    offset = static_cast<uint32_t>(d);
    return true;
}

qint64 KeyOf(qint64 base, uint32_t offset) { return static_cast<qint64>(static_cast<quint64>(base) + offset); }

roaring_bitmap_t* Create()
{
    roaring_bitmap_t* bits = roaring_bitmap_create();
    if (!bits) throw std::bad_alloc();
    return bits;
}

}  // namespace

void Keyset::Free::operator()(roaring_bitmap_s* bits) const { roaring_bitmap_free(bits); }

Keyset::Keyset() = default;
Keyset::~Keyset() = default;
Keyset::Keyset(Keyset&& other) noexcept = default;
Keyset& Keyset::operator=(Keyset&& other) noexcept = default;

Keyset::Keyset(const Keyset& other) : m_count(other.m_count)
{
    for (const Segment& s : other.m_segments) {
        roaring_bitmap_t* copy = roaring_bitmap_copy(s.bits.get());
        if (!copy) throw std::bad_alloc();
        m_segments.push_back({s.base, s.pos, Bits(copy)});
    }
}

Keyset& Keyset::operator=(const Keyset& other)
{
    // The copy is complete before anything is replaced: if making it throws, this set stays as it
    // was.
    if (this != &other) *this = Keyset(other);
    return *this;
}

void Keyset::AssignRange(qint64 first, int count)
{
    m_segments.clear();
    m_count = 0;
    if (count <= 0) return;
    Bits bits(Create());
    // The range is closed at both ends: 3 keys from 100 are the offsets 0 to 2. Stored as runs,
    // consecutive keys take little room.
    roaring_bitmap_add_range_closed(bits.get(), 0, static_cast<uint32_t>(count - 1));
    roaring_bitmap_run_optimize(bits.get());
    m_segments.push_back({first, 0, std::move(bits)});
    m_count = count;
    CheckSegments();
}

void Keyset::AssignSorted(const std::vector<qint64>& keys)
{
    m_segments.clear();
    m_count = 0;
    for (const qint64 key : keys) push_back(key);
    for (Segment& s : m_segments) {
        roaring_bitmap_run_optimize(s.bits.get());
        roaring_bitmap_shrink_to_fit(s.bits.get());
    }
}

void Keyset::AssignDistinct(qint64 lowest, const std::function<bool(qint64& key)>& next)
{
    // One bitmap per 2^32 keys above the lowest, in ascending order.
    std::map<quint64, Bits> parts;
    // Keys may come in any order. With a lowest key of 0, the key 2^32 + 7 goes to part 1 as
    // offset 7. The set itself is left alone until the last key is read, so a throw up to then
    // changes nothing.
    qint64 key = 0;
    while (next(key)) {
        if (key < lowest) throw std::out_of_range("Keyset::AssignDistinct: a key below the lowest");
        const quint64 d = static_cast<quint64>(key) - static_cast<quint64>(lowest);
        Bits& bits = parts[d >> 32];
        if (!bits) bits.reset(Create());
        if (!roaring_bitmap_add_checked(bits.get(), static_cast<uint32_t>(d)))
            throw std::invalid_argument("Keyset::AssignDistinct: a key given twice");
    }
    m_segments.clear();
    m_count = 0;
    for (auto& [high, bits] : parts) {
        roaring_bitmap_run_optimize(bits.get());
        roaring_bitmap_shrink_to_fit(bits.get());
        const int count = static_cast<int>(roaring_bitmap_get_cardinality(bits.get()));
        m_segments.push_back({static_cast<qint64>(static_cast<quint64>(lowest) + (high << 32)), m_count, std::move(bits)});
        m_count += count;
    }
    CheckSegments();
}

qint64 Keyset::at(int pos) const
{
    if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::at");
    const size_t i = SegmentOf(pos);
    return KeyAt(i, pos - m_segments[i].pos);
}

qint64 Keyset::KeyAt(size_t i, int rank) const
{
    const Segment& s = m_segments[i];
    uint32_t offset = 0;
    // The two ends come straight from the bitmap; select has to count its way through. Offsets {0,
    // 2, 5} on base 100 give 102 for rank 1.
    if (rank == 0) offset = roaring_bitmap_minimum(s.bits.get());
    else if (rank == Length(i) - 1) offset = roaring_bitmap_maximum(s.bits.get());
    else roaring_bitmap_select(s.bits.get(), static_cast<uint32_t>(rank), &offset);
    return KeyOf(s.base, offset);
}

// Whether `key` can sit at `rank` in segment i: above the key before it and
// below the key after it, within the segment's reach.
bool Keyset::Fits(size_t i, int rank, qint64 key) const
{
    // Rank Length(i) means after the last key. Both comparisons below are strict, so a key equal
    // to its neighbour does not fit.
    uint32_t offset = 0;
    if (!OffsetOf(m_segments[i].base, key, offset)) return false;
    return (rank == 0 || KeyAt(i, rank - 1) < key) && (rank == Length(i) || key < KeyAt(i, rank));
}

void Keyset::Add(size_t i, qint64 key)
{
    uint32_t offset = 0;
    OffsetOf(m_segments[i].base, key, offset);
    roaring_bitmap_add(m_segments[i].bits.get(), offset);
}

void Keyset::Shift(size_t from, int by)
{
    for (size_t i = from; i < m_segments.size(); ++i) m_segments[i].pos += by;
}

// Segment i becomes two, the second starting at `rank` (0 < rank < its length).
void Keyset::Split(size_t i, int rank)
{
    // Both halves keep the same base. Offsets {0, 2, 5} split at rank 1 have first = 2 and become
    // {0} and {2, 5}. A rank above 0 makes `first` at least 1, so first - 1 cannot wrap.
    uint32_t first = 0;
    roaring_bitmap_select(m_segments[i].bits.get(), static_cast<uint32_t>(rank), &first);
    Bits tail(roaring_bitmap_copy(m_segments[i].bits.get()));
    if (!tail) throw std::bad_alloc();
    roaring_bitmap_remove_range_closed(m_segments[i].bits.get(), first, UINT32_MAX);
    roaring_bitmap_remove_range_closed(tail.get(), 0, first - 1);
    Segment second{m_segments[i].base, m_segments[i].pos + rank, std::move(tail)};
    m_segments.insert(m_segments.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(second));
}

void Keyset::insert(int pos, qint64 key)
{
    if (pos < 0 || pos > m_count) throw std::out_of_range("Keyset::insert");
    size_t at = 0;
    if (!m_segments.empty()) {
        const size_t i = pos == m_count ? m_segments.size() - 1 : SegmentOf(pos);
        const int rank = pos - m_segments[i].pos;
        // In the segment holding pos, or at the end of the one before it.
        for (const auto& [j, r] : {std::pair{i, rank}, std::pair{i - 1, i > 0 && rank == 0 ? Length(i - 1) : -1}}) {
            // r is -1 when the segment before is no candidate. It is tested first because i - 1
            // has wrapped when i is 0, and must not be used as an index.
            if (r < 0 || !Fits(j, r, key)) continue;
            Add(j, key);
            Shift(j + 1, 1);
            ++m_count;
            CheckSegments();
            return;
        }
        // No segment can take the key in place, so it gets one of its own: before segment i, after
        // it, or between its two halves. Inserting 50 at position 1 of the keys 100, 101, 102
        // splits them into {100} and {101, 102}, and 50 goes between as segment 1.
        if (rank == 0) at = i;
        else if (rank == Length(i)) at = i + 1;
        else {
            Split(i, rank);
            at = i + 1;
        }
    }
    Bits bits(Create());
    roaring_bitmap_add(bits.get(), 0);
    // The key is its own base, so later keys can join this segment only from above.
    m_segments.insert(m_segments.begin() + static_cast<std::ptrdiff_t>(at), Segment{key, pos, std::move(bits)});
    Shift(at + 1, 1);
    ++m_count;
    CheckSegments();
}

void Keyset::erase(int pos)
{
    if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::erase");
    size_t i = SegmentOf(pos);
    if (Length(i) == 1) {
        // The next segment moves into index i, so the shift starts there. In the other branch
        // segment i keeps its place, and the shift starts one later.
        m_segments.erase(m_segments.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
        uint32_t offset = 0;
        OffsetOf(m_segments[i].base, KeyAt(i, pos - m_segments[i].pos), offset);
        // The base stays even when the lowest key goes, so a base need not be a key of the set;
        // the lowest key has to be asked of the bitmap.
        roaring_bitmap_remove(m_segments[i].bits.get(), offset);
        ++i;
    }
    Shift(i, -1);
    --m_count;
    CheckSegments();
}

std::vector<qint64> Keyset::Slice(int first, int count) const
{
    if (first < 0 || count < 0 || first + count > m_count) throw std::out_of_range("Keyset::Slice");
    std::vector<qint64> keys;
    keys.reserve(static_cast<size_t>(count));
    for (size_t i = count > 0 ? SegmentOf(first) : m_segments.size(); keys.size() < static_cast<size_t>(count); ++i) {
        const Segment& s = m_segments[i];
        // Only the first segment can be entered midway. With segments at positions 0 and 3,
        // Slice(2, 3) takes rank 2 of the first, then ranks 0 and 1 of the second.
        const int rank = std::max(first, s.pos) - s.pos;
        uint32_t start = 0;
        roaring_bitmap_select(s.bits.get(), static_cast<uint32_t>(rank), &start);
        roaring_uint32_iterator_t it;
        roaring_init_iterator(s.bits.get(), &it);
        roaring_move_uint32_iterator_equalorlarger(&it, start);
        for (int left = Length(i) - rank; it.has_value && left > 0 && keys.size() < static_cast<size_t>(count); --left) {
            keys.push_back(KeyOf(s.base, it.current_value));
            roaring_advance_uint32_iterator(&it);
        }
    }
    return keys;
}

int Keyset::IndexOf(qint64 key) const
{
    for (const Segment& s : m_segments) {
        uint32_t offset = 0;
        // The bitmap's rank counts the values up to and including the offset, hence the - 1: in
        // {0, 2, 5}, offset 2 has rank 2 and sits at s.pos + 1.
        if (OffsetOf(s.base, key, offset) && roaring_bitmap_contains(s.bits.get(), offset))
            return s.pos + static_cast<int>(roaring_bitmap_rank(s.bits.get(), offset)) - 1;
    }
    return -1;
}

// Counts the keys at or below `key`. The binary search holds only while Ascending() is true. With
// the keys 100, 102, 105, both 102 and 103 give 2, and 99 gives 0.
int Keyset::UpperBound(qint64 key) const
{
    // The last segment whose lowest key is at or below `key`.
    const auto it = std::partition_point(m_segments.begin(), m_segments.end(), [&](const Segment& s) {
        return KeyOf(s.base, roaring_bitmap_minimum(s.bits.get())) <= key;
    });
    if (it == m_segments.begin()) return 0;
    const size_t i = static_cast<size_t>(it - m_segments.begin()) - 1;
    uint32_t offset = 0;
    if (!OffsetOf(m_segments[i].base, key, offset)) return m_segments[i].pos + Length(i);  // beyond its reach
    return m_segments[i].pos + static_cast<int>(roaring_bitmap_rank(m_segments[i].bits.get(), offset));
}

bool Keyset::Ascending() const
{
    // Within a segment keys ascend; only where one meets the next may they not.
    for (size_t i = 1; i < m_segments.size(); ++i)
        if (KeyOf(m_segments[i].base, roaring_bitmap_minimum(m_segments[i].bits.get())) <=
            KeyOf(m_segments[i - 1].base, roaring_bitmap_maximum(m_segments[i - 1].bits.get())))
            return false;
    return true;
}

void Keyset::AppendFrom(const Keyset& other, int from)
{
    if (from >= other.m_count) return;
    for (size_t i = other.SegmentOf(std::max(from, 0)); i < other.m_segments.size(); ++i) {
        const Segment& s = other.m_segments[i];
        Bits bits(roaring_bitmap_copy(s.bits.get()));
        if (!bits) throw std::bad_alloc();
        int count = other.Length(i);
        // Only the first segment copied can have keys to leave out: with `from` 5 and a segment at
        // position 3, skip is 2.
        if (const int skip = from - s.pos; skip > 0) {
            uint32_t first = 0;
            roaring_bitmap_select(bits.get(), static_cast<uint32_t>(skip), &first);
            roaring_bitmap_remove_range_closed(bits.get(), 0, first - 1);
            count -= skip;
        }
        Append(s.base, std::move(bits), count);
    }
    CheckSegments();
}

// Appends `count` keys, base + the values of `bits`: into the last segment
// when they follow its keys within its reach, else as a segment of their own.
void Keyset::Append(qint64 base, Bits bits, int count)
{
    const qint64 lowest = KeyOf(base, roaring_bitmap_minimum(bits.get()));
    const qint64 highest = KeyOf(base, roaring_bitmap_maximum(bits.get()));
    uint32_t offset = 0;
    // Both ends must be in reach: the lowest key above the last one held, the highest within 2^32
    // - 1 of the base.
    if (!m_segments.empty() && Fits(m_segments.size() - 1, Length(m_segments.size() - 1), lowest) &&
        OffsetOf(m_segments.back().base, highest, offset)) {
        Segment& last = m_segments.back();
        if (last.base == base) {
            roaring_bitmap_or_inplace(last.bits.get(), bits.get());
        } else {
            std::vector<uint32_t> values(static_cast<size_t>(count));
            roaring_bitmap_to_uint32_array(bits.get(), values.data());
            // Values of base 40 joining base 100: `by` is -60 modulo 2^64, and the value 70, key
            // 110, becomes offset 10.
            const quint64 by = static_cast<quint64>(base) - static_cast<quint64>(last.base);  // wraps back below 2^32
            for (uint32_t& v : values) v = static_cast<uint32_t>(v + by);
            roaring_bitmap_add_many(last.bits.get(), values.size(), values.data());
        }
    } else {
        m_segments.push_back({base, m_count, std::move(bits)});
    }
    m_count += count;
}

// Each segment starts where the one before it ends, holds as many keys as
// its length says and at least one, and together they hold m_count keys.
void Keyset::CheckSegments() const
{
#ifndef QT_NO_DEBUG
    int pos = 0;
    for (size_t i = 0; i < m_segments.size(); ++i) {
        Q_ASSERT(m_segments[i].pos == pos);
        Q_ASSERT(Length(i) > 0);
        Q_ASSERT(roaring_bitmap_get_cardinality(m_segments[i].bits.get()) == static_cast<uint64_t>(Length(i)));
        pos += Length(i);
    }
    Q_ASSERT(pos == m_count);
#endif
}

size_t Keyset::SegmentOf(int pos) const
{
    // Finds the last segment starting at or before pos: with starts 0, 3 and 7, pos 3 gives
    // segment 1. There must be a segment and pos must not be negative, or the - 1 below wraps.
    const auto it = std::upper_bound(m_segments.begin(), m_segments.end(), pos, [](int p, const Segment& s) { return p < s.pos; });
    return static_cast<size_t>(it - m_segments.begin()) - 1;
}

}  // namespace jetdb::data
