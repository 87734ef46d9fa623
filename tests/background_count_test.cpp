// The count on a worker: stopped wherever it is, its result handed back once.
#include "db/BackgroundCount.h"
#include "db/ConnectionString.h"
#include "db/ADODB.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/Keys.h"
#include "support/JetConnection.h"
#include "support/db_files.h"

#include <QTest>
#include <atomic>
#include <thread>
#include <gtest/gtest.h>
#include <stdexcept>

using jetdb::data::BackgroundCount;

namespace {

// Rows 0 .. 2999 with every third one gone, so the keys are read one by one.
class CountTest : public PersonDb {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        std::vector<QStringList> rows;
        for (int i = 0; i < 3000; ++i) rows.push_back({QString::number(i), u"n"_qs, u"a"_qs});
        InsertRows(rows);
        RawDb raw(path, password);
        raw.Exec(u"DELETE FROM PERSON WHERE ID % 3 = 0"_qs);
        // Made by another tool: a view that counts for ever.
        raw.Exec(u"CREATE VIEW FOREVER AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                   u"SELECT n.i FROM n CROSS JOIN PERSON"_qs);
        for (const QStringList& r : raw.Rows(u"SELECT rowid FROM PERSON ORDER BY rowid"_qs)) rowids.push_back(r[0].toLongLong());
    }
    void TearDown() override
    {
        TADOQuery::HoldBackgroundCounts(false);
        PersonDb::TearDown();
    }
    std::unique_ptr<BackgroundCount> Start(const QString& table)
    {
        return jetdb::engine::CountKeys(ParseConnectionString(JetConnectionString(path, password)), table,
                                        [this] { done = true; });
    }
    // True while some connection reads the file: a writer cannot take it.
    bool FileBeingRead()
    {
        RawDb raw(path, password);
        raw.Exec(u"PRAGMA busy_timeout = 0"_qs);
        try {
            raw.Exec(u"BEGIN EXCLUSIVE"_qs);
        } catch (const std::runtime_error&) {
            return true;
        }
        raw.Exec(u"ROLLBACK"_qs);
        return false;
    }
    static std::vector<qint64> Keys(const jetdb::data::Keyset& keys)
    {
        std::vector<qint64> out;
        for (int i = 0; i < keys.size(); ++i) out.push_back(keys[i]);
        return out;
    }
    std::vector<qint64> rowids;
    std::atomic<bool> done{false};
};

struct StopCase {
    const char* name;
    const char* table;
    bool held;  // stopped before it opens the file
};

const StopCase kStops[] = {
    {"BeforeItOpensTheFile", "PERSON", true},
    // Stopping only between statements would never end this one.
    {"InsideAStatementThatNeverEnds", "FOREVER", false},
};

class StopTest : public CountTest, public ::testing::WithParamInterface<StopCase> {};

// A stopped count ends, reports nothing and hands back no keys.
TEST_P(StopTest, EndsWithoutAResult)
{
    TADOQuery::HoldBackgroundCounts(GetParam().held);
    auto count = Start(QString::fromUtf8(GetParam().table));
    if (!GetParam().held) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return FileBeingRead(); }, 60000));
    }
    EXPECT_EQ(count->Current(), BackgroundCount::State::Running);
    count->Stop();
    EXPECT_EQ(count->Current(), BackgroundCount::State::Stopped);
    EXPECT_FALSE(done);
    EXPECT_FALSE(FileBeingRead()) << "the worker's connection stayed open";
    const BackgroundCount::Result r = count->Take();
    EXPECT_TRUE(r.error);
    EXPECT_EQ(r.keys.size(), 0);
}

INSTANTIATE_TEST_SUITE_P(BackgroundCount, StopTest, ::testing::ValuesIn(kStops),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(CountTest, HandsTheKeysBackOnce)
{
    auto count = Start(u"PERSON"_qs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
    BackgroundCount::Result r = count->Take();
    ASSERT_FALSE(r.error);
    EXPECT_EQ(Keys(r.keys), rowids);
    EXPECT_EQ(count->Current(), BackgroundCount::State::Taken);
    r = count->Take();
    EXPECT_TRUE(r.error) << "handed back twice";
    EXPECT_EQ(r.keys.size(), 0);
}

// Another process holds the file: the count fails with the layer's own error.
TEST_F(CountTest, AFailedCountHandsBackItsError)
{
    const BrieflyWaitedLock lock(path, password);
    auto count = Start(u"PERSON"_qs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
    EXPECT_EQ(count->Current(), BackgroundCount::State::Failed);
    const BackgroundCount::Result r = count->Take();
    ASSERT_TRUE(r.error);
    try {
        std::rethrow_exception(r.error);
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Cause(), DbCause::Locked);
        EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
    }
}

// Another process holds the file for longer than any test runs: a stop
// still ends the worker's wait in its open, where no statement of the count
// has begun.
TEST_F(CountTest, AStopEndsTheWaitForAnotherProcesssLock)
{
    jetdb::engine::SetLockWaitMs(10 * 60 * 1000);
    ForeignLock lock(path, password);
    const int before = jetdb::engine::LockWaitsBegun();
    auto count = Start(u"PERSON"_qs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return jetdb::engine::LockWaitsBegun() > before; }, 60000));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        count->Stop();
        stopped = true;
    });
    const bool atOnce = QTest::qWaitFor([&] { return stopped.load(); }, 30000);
    jetdb::engine::SetLockWaitMs(0);  // a wait the stop missed ends now
    stopper.join();
    EXPECT_TRUE(atOnce) << "the stop sat out the other process's lock";
    EXPECT_EQ(count->Current(), BackgroundCount::State::Stopped);
    EXPECT_FALSE(done);
}

}  // namespace
