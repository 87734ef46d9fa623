/*
 * Edits an ordered string list, running OnChange after the items have changed, so a handler sees
 * the new content.
 */
#include "db/Classes.h"

int TStrings::Add(const QString& s)
{
    m_items.append(s);
    Changed();
    return Count() - 1;
}

void TStrings::Clear()
{
    // Clearing an empty list notifies nobody, whereas Assign notifies even when the lines are
    // equal.
    if (m_items.isEmpty()) return;
    m_items.clear();
    Changed();
}

void TStrings::Assign(const QStringList& lines)
{
    m_items = lines;
    Changed();
}

int TStrings::IndexOf(const QString& s) const
{
    const Qt::CaseSensitivity cs = m_caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
    // With duplicates the lowest index wins.
    for (int i = 0; i < Count(); ++i)
        if (m_items.at(i).compare(s, cs) == 0) return i;
    return -1;
}

QString TStrings::Text() const
{
    QString text;
    for (const QString& line : m_items) {
        text += line;
        text += QStringLiteral("\r\n");
    }
    return text;
}

void TStrings::Changed()
{
    if (OnChange) OnChange();
}
