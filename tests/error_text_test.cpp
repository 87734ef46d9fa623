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

}  // namespace
