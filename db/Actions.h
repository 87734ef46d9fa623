#pragma once
// The Japanese texts an EDatabaseError carries for what the program tried
// (its Action()), one for each action, so that a user reads the same words
// whichever engine or component failed at it. Reasons both engines give for
// the same situation live here too. Beneath the seam: engines and components
// may include it.

#include <QString>

namespace jetdb::action {

inline QString OpenDatabase(const QString& path) { return QStringLiteral("データベース「%1」を開けません").arg(path); }
inline QString CreateDatabase(const QString& path) { return QStringLiteral("データベース「%1」を作成できません").arg(path); }
inline QString BeginTransaction() { return QStringLiteral("トランザクションを開始できません"); }
inline QString CommitTransaction() { return QStringLiteral("トランザクションを確定できません"); }
inline QString RollbackTransaction() { return QStringLiteral("トランザクションを取り消せません"); }
inline QString ExecSql() { return QStringLiteral("SQL 文を実行できません"); }
inline QString ListTables() { return QStringLiteral("テーブルの一覧を読み取れません"); }
inline QString OpenDataset() { return QStringLiteral("データセットを開けません"); }
inline QString SaveRow() { return QStringLiteral("行を保存できません"); }
inline QString DeleteRow() { return QStringLiteral("行を削除できません"); }
inline QString ReceiveOthersChanges() { return QStringLiteral("ほかのユーザーの変更を受け取れません"); }

}  // namespace jetdb::action

namespace jetdb::reason {

// Why the rows of an open SELECT cannot be changed.
inline QString ViewIsReadOnly(const QString& name)
{
    return QStringLiteral("「%1」はビューで、このプログラムでは行を変更できません").arg(name);
}
inline QString NotOneTablesRows() { return QStringLiteral("この SELECT の結果は1つの表の行ではないため、変更できません"); }

}  // namespace jetdb::reason
