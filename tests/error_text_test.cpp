// What a user reads of a failure: the action, the reason and, where the
// window or the grid knows one, what to do next.
#include "db/DBError.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, NextStepFollowsTheReasonAndKeepsTheRest)
{
    const struct {
        const char* name;
        QString reason;
        QString reasonAfter;
        QString message;
    } cases[] = {
        {"AfterTheReason", u"ファイルが読み取り専用です"_qs, u"ファイルが読み取り専用です。書き込めるようにしてください"_qs,
         u"行を保存できません: ファイルが読み取り専用です。書き込めるようにしてください"_qs},
        {"AloneWithoutAReason", QString(), u"書き込めるようにしてください"_qs,
         u"行を保存できません: 書き込めるようにしてください"_qs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EDatabaseError e(u"行を保存できません"_qs, DbCause::ReadOnly, c.reason, u"attempt to write"_qs, 8);
        const EDatabaseError next = e.WithNextStep(u"書き込めるようにしてください"_qs);
        EXPECT_EQ(next.Reason(), c.reasonAfter);
        EXPECT_EQ(next.Message(), c.message);
        EXPECT_EQ(next.Action(), e.Action());
        EXPECT_EQ(next.Cause(), DbCause::ReadOnly);
        EXPECT_EQ(next.EngineText(), e.EngineText());
        EXPECT_EQ(next.Code(), 8);
        EXPECT_STREQ(next.what(), c.message.toStdString().c_str());
    }
}

// The grid's titles put in for the columns' names wherever a reason names a
// field, in any letter case (the server's columns are lower case), the keys
// of several fields included; everything else of the failure as it was.
TEST(ErrorText, FieldsNamedByTheirTitles)
{
    const EDatabaseError::Titles titles = {{u"ID"_qs, u"ID"_qs}, {u"SHIMEI"_qs, u"氏名"_qs}, {u"ADDRESS"_qs, u"住所"_qs}};
    const struct {
        const char* name;
        QString reason;
        QString named;
    } cases[] = {
        {"OneField", u"フィールド「SHIMEI」の値が長すぎます"_qs, u"フィールド「氏名」の値が長すぎます"_qs},
        {"LowerCase", u"フィールド「address」には値が必要です"_qs, u"フィールド「住所」には値が必要です"_qs},
        {"AKeyOfTwo", u"フィールド「SHIMEI」「ADDRESS」の値はほかの行と重複しています"_qs,
         u"フィールド「氏名」「住所」の値はほかの行と重複しています"_qs},
        {"TheValueLeftAlone", u"2 行目: フィールド「ID」の値「SHIMEI」は整数ではありません"_qs,
         u"2 行目: フィールド「ID」の値「SHIMEI」は整数ではありません"_qs},
        {"AFieldNoTitleNames", u"フィールド「KANA」の値が長すぎます"_qs, u"フィールド「KANA」の値が長すぎます"_qs},
        {"NoFieldAtAll", u"列「SHIMEI」がありません"_qs, u"列「SHIMEI」がありません"_qs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const EDatabaseError e(u"行を保存できません"_qs, DbCause::InvalidValue, c.reason, u"engine text"_qs, 19);
        const EDatabaseError named = e.NamingFields(titles);
        EXPECT_EQ(named.Reason(), c.named);
        EXPECT_EQ(named.Message(), u"行を保存できません: "_qs + c.named);
        EXPECT_EQ(named.Cause(), DbCause::InvalidValue);
        EXPECT_EQ(named.EngineText(), e.EngineText());
        EXPECT_EQ(named.Code(), 19);
    }
    EXPECT_EQ(jetdb::FieldText(QStringList{u"SHIMEI"_qs, u"ADDRESS"_qs}), u"フィールド「SHIMEI」「ADDRESS」"_qs);
}

}  // namespace
