/*
 * Condenses announced changes into either a short sorted key list or "anything", and supplies the
 * backup refusal for links without their own.
 */
#include "db/Seam.h"

#include "db/DBError.h"

#include <algorithm>

namespace jetdb::seam {

Changed Changed::Keys(std::vector<qint64> keys)
{
    // std::unique drops only neighbouring duplicates, so the sort must come first; the limit then
    // counts distinct keys.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Changed c;
    c.all = keys.size() > kMostKeys;
    if (!c.all) c.keys = std::move(keys);
    return c;
}

void Changed::Merge(const Changed& other)
{
    if (all) return;
    if (other.all) {
        *this = Changed{};
        return;
    }
    // Both ascending and distinct, and so is their union.
    std::vector<qint64> both;
    both.reserve(keys.size() + other.keys.size());
    std::set_union(keys.begin(), keys.end(), other.keys.begin(), other.keys.end(), std::back_inserter(both));
    // 10,000 distinct keys stay listed; 10,001 become a default Changed, whose all is true.
    if (both.size() > kMostKeys) *this = Changed{};
    else keys = std::move(both);
}

std::unique_ptr<Copy> Link::Backup(const QString& target)
{
    throw EDatabaseError(QStringLiteral("バックアップ「%1」を作成できません").arg(target), DbCause::WrongState, QStringLiteral("このデータベースはこのプログラムではバックアップできません"));
}

}  // namespace jetdb::seam
