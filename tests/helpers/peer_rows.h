#pragma once
// The rows the peer process writes, so a test can tell a whole row from a
// half-written one: every value follows from the row's ID and revision.

#include <QRegularExpression>
#include <QString>

namespace peer {

inline QString NameOf(int id)
{
    return QStringLiteral("山田%1郎・ヤマダ").arg(id);
}

// Long enough that rows spread over many pages.
inline QString AddressOf(int id, int revision)
{
    QString s = QStringLiteral("r%1 東京都千代田区千代田%2番地 ").arg(revision).arg(id);
    while (s.size() < 160) s += QStringLiteral("〒");
    return s;
}

// The revision of an address written by AddressOf for `id`, or -1.
inline int RevisionOf(int id, const QString& address)
{
    static const QRegularExpression re(QStringLiteral("^r([0-9]+) "));
    const auto m = re.match(address);
    if (!m.hasMatch()) return -1;
    const int revision = m.captured(1).toInt();
    return AddressOf(id, revision) == address ? revision : -1;
}

}  // namespace peer
