#include "db/Keyset.h"

#include <algorithm>
#include <stdexcept>

namespace jetdb::data {

void Keyset::AssignRange(qint64 first, int count)
{
    m_runs.clear();
    m_count = count;
    if (count > 0) m_runs.push_back({first, 0});
}

void Keyset::AssignSorted(const std::vector<qint64>& keys)
{
    m_runs.clear();
    m_count = static_cast<int>(keys.size());
    for (int i = 0; i < m_count; ++i)
        if (i == 0 || keys[i] != keys[i - 1] + 1) m_runs.push_back({keys[i], i});
}

qint64 Keyset::at(int pos) const
{
    if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::at");
    const Run& r = m_runs[RunOf(pos)];
    return r.first + (pos - r.pos);
}

void Keyset::insert(int pos, qint64 key)
{
    if (pos < 0 || pos > m_count) throw std::out_of_range("Keyset::insert");
    if (pos == m_count && !m_runs.empty() && at(m_count - 1) + 1 == key) {
        ++m_count;  // an append that continues the last run
        return;
    }
    const size_t slot = pos == m_count ? m_runs.size() : Split(pos);
    m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(slot), Run{key, pos});
    for (size_t i = slot + 1; i < m_runs.size(); ++i) ++m_runs[i].pos;
    ++m_count;
}

void Keyset::erase(int pos)
{
    if (pos < 0 || pos >= m_count) throw std::out_of_range("Keyset::erase");
    size_t i = Split(pos);  // the run now starts at pos
    if (Length(i) == 1) {
        m_runs.erase(m_runs.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
        ++m_runs[i].first;
        ++i;
    }
    for (; i < m_runs.size(); ++i) --m_runs[i].pos;
    --m_count;
}

int Keyset::IndexOf(qint64 key) const
{
    for (size_t i = 0; i < m_runs.size(); ++i)
        if (key >= m_runs[i].first && key < m_runs[i].first + Length(i)) return m_runs[i].pos + static_cast<int>(key - m_runs[i].first);
    return -1;
}

int Keyset::UpperBound(qint64 key) const
{
    // The last run starting at or below `key`; a key inside it sits at a known offset.
    const auto it = std::upper_bound(m_runs.begin(), m_runs.end(), key, [](qint64 k, const Run& r) { return k < r.first; });
    if (it == m_runs.begin()) return 0;
    const size_t i = static_cast<size_t>(it - m_runs.begin()) - 1;
    const auto past = static_cast<quint64>(key) - static_cast<quint64>(m_runs[i].first);  // no signed overflow
    return m_runs[i].pos + (past >= static_cast<quint64>(Length(i)) ? Length(i) : static_cast<int>(past) + 1);
}

void Keyset::AppendFrom(const Keyset& other, int from)
{
    if (from >= other.m_count) return;
    size_t i = other.RunOf(from);
    push_back(other.m_runs[i].first + (from - other.m_runs[i].pos));  // joins the last run when it continues it
    const int headLength = other.Length(i) - (from - other.m_runs[i].pos) - 1;
    m_count += headLength;
    for (++i; i < other.m_runs.size(); ++i) {
        const int length = other.Length(i);
        push_back(other.m_runs[i].first);
        m_count += length - 1;
    }
}

size_t Keyset::RunOf(int pos) const
{
    const auto it =
        std::upper_bound(m_runs.begin(), m_runs.end(), pos, [](int p, const Run& r) { return p < r.pos; });
    return static_cast<size_t>(it - m_runs.begin()) - 1;
}

// Makes a run start at pos (0 <= pos < size) and returns its index.
size_t Keyset::Split(int pos)
{
    const size_t i = RunOf(pos);
    if (m_runs[i].pos == pos) return i;
    const Run tail{m_runs[i].first + (pos - m_runs[i].pos), pos};
    m_runs.insert(m_runs.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
    return i + 1;
}

}  // namespace jetdb::data
