#include "db/Seam.h"

#include "db/DBError.h"

namespace jetdb::seam {

std::unique_ptr<Copy> Link::Backup(const QString& target)
{
    throw EDatabaseError(QStringLiteral("バックアップ「%1」を作成できません").arg(target), DbCause::WrongState, QStringLiteral("このデータベースはこのプログラムではバックアップできません"));
}

}  // namespace jetdb::seam
