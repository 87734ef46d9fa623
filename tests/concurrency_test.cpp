// Two instances on one file: this process and another one (db_peer), each
// with its own connection through the data-access layer. Both show the
// table; a write waits for the other's write lock a bounded time and then
// fails with a clear message, leaving the record to retry; an edit of a row
// the other changed or deleted is refused; every committed change lands.

#include "db/sqlcipher/FileLink.h"
#include "db/ADODB.h"
#include "support/PeerProcess.h"
#include "support/db_files.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Rows = std::vector<QStringList>;

const Rows kThreeRows = {
    {QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")},
    {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("大阪")},
    {QStringLiteral("3"), QStringLiteral("三郎"), QStringLiteral("札幌")},
};
const QStringList kPeerRow = {QStringLiteral("50"), QStringLiteral("他人"), QStringLiteral("福岡")};
const QString kPeerInsert = QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (50, '他人', '福岡')");

// PERSON with three rows, open here on the program's SELECT, and the other
// instance serving commands on the same file.
class TwoInstances : public PersonDb {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        InsertRows(kThreeRows);
        OpenSelect();
        other = std::make_unique<PeerProcess>(QStringList{QStringLiteral("serve"), path, password});
        ASSERT_EQ(Other({QStringLiteral("open")}), QStringLiteral("ok 3"));
    }
    void TearDown() override
    {
        if (other) other->Ask({QStringLiteral("quit")});
        PersonDb::TearDown();
    }

    QString Other(const QStringList& command) { return other->Ask(command); }
    // Both instances wait briefly for each other's locks; set before the other starts.
    ShortLockWait shortWait;
    void ExpectOk(const QStringList& command)
    {
        const QString answer = Other(command);
        EXPECT_TRUE(answer.startsWith(u"ok")) << command.join(u' ').toStdString() << ": " << answer.toStdString();
    }
    // The other instance's error for a command, which must be refused.
    QString OtherRefuses(const QStringList& command)
    {
        const QString answer = Other(command);
        EXPECT_TRUE(answer.startsWith(u"error ")) << command.join(u' ').toStdString() << ": " << answer.toStdString();
        return answer.mid(6);
    }
    QString Shimei() { return query.FieldByName(QStringLiteral("SHIMEI")).AsString(); }

    std::unique_ptr<PeerProcess> other;
};

// A refusal a user can act on: Japanese, naming what happened, no password.
void ExpectClear(const QString& message, const QString& phrase)
{
    EXPECT_TRUE(HasJapanese(message)) << message.toStdString();
    EXPECT_TRUE(message.contains(phrase)) << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("123"))) << message.toStdString();
}

// Runs `action`, which must fail; returns its message.
QString Refused(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    ADD_FAILURE() << "went through";
    return {};
}

const QString kLocked = QStringLiteral("ロック");

// ---------------------------------------------------------------- showing

TEST_F(TwoInstances, BothShowTheTableAndAReaderHoldsNoWriterBack)
{
    EXPECT_EQ(Other({QStringLiteral("rows")}), QStringLiteral("ok 1|一郎|東京;2|二郎|大阪;3|三郎|札幌"));
    ASSERT_EQ(query.RecordCount(), 3);
    query.Last();
    EXPECT_EQ(Shimei(), QStringLiteral("三郎"));

    // Both datasets stay open; each one's write goes through at once.
    ExpectOk({QStringLiteral("append"), kPeerRow[0], kPeerRow[1], kPeerRow[2]});
    ExpectOk({QStringLiteral("post")});
    query.First();
    query.Edit();
    query.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("一子"));
    query.Post();

    query.Refresh();
    EXPECT_EQ(query.RecordCount(), 4);
    ExpectOk({QStringLiteral("close")});
    ExpectOk({QStringLiteral("open")});
    EXPECT_EQ(Other({QStringLiteral("rows")}), QStringLiteral("ok 1|一子|東京;2|二郎|大阪;3|三郎|札幌;50|他人|福岡"));
}

TEST_F(TwoInstances, ReadingWhileTheOtherHoldsAWriteSeesOnlyCommittedRows)
{
    ExpectOk({QStringLiteral("begin")});
    ExpectOk({QStringLiteral("exec"), kPeerInsert});
    query.Close();
    query.Open();
    EXPECT_EQ(query.RecordCount(), 3);
    query.Last();
    EXPECT_EQ(Shimei(), QStringLiteral("三郎"));
    ExpectOk({QStringLiteral("commit")});
    query.Refresh();
    EXPECT_EQ(query.RecordCount(), 4);
}

// ---------------------------------------------------------------- locks

// The other instance holds an open write transaction (one inserted row);
// this instance's write must wait, fail with the lock message and leave its
// work to retry; once the other commits, the retry stores it.
struct LockCase {
    const char* name;
    std::function<void(TADOQuery&)> prepare;  // before the attempt, e.g. start an edit
    std::function<void(TADOQuery&)> attempt;  // the write that meets the lock
    TDataSetState stateAfterRefusal;
    Rows stored;  // after the retry, with the other's row
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

void AppendRow4(TADOQuery& q)
{
    q.Append();
    q.FieldByName(QStringLiteral("ID")).SetValue(4);
    q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("四郎"));
    q.FieldByName(QStringLiteral("ADDRESS")).SetAsString(QStringLiteral("仙台"));
}
void EditFirstShimei(TADOQuery& q)
{
    q.First();
    q.Edit();
    q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("一子"));
}
void Post(TADOQuery& q) { q.Post(); }
void DeleteFirst(TADOQuery& q)
{
    q.First();
    q.Delete();
}
void CreateTableInTransaction(TADOQuery& q)
{
    TADOConnection& c = *q.Connection();
    c.BeginTrans();
    try {
        ExecLines(q, {QStringLiteral("CREATE TABLE OTHER (X INT)")});
    } catch (...) {
        c.RollbackTrans();
        throw;
    }
    c.CommitTrans();
}

const LockCase kLockCases[] = {
    {"PostAppendedRow", AppendRow4, Post, dsInsert,
     {kThreeRows[0], kThreeRows[1], kThreeRows[2],
      {QStringLiteral("4"), QStringLiteral("四郎"), QStringLiteral("仙台")}, kPeerRow}},
    {"PostEditedRow", EditFirstShimei, Post, dsEdit,
     {{QStringLiteral("1"), QStringLiteral("一子"), QStringLiteral("東京")}, kThreeRows[1], kThreeRows[2], kPeerRow}},
    {"DeleteRow", [](TADOQuery&) {}, DeleteFirst, dsBrowse, {kThreeRows[1], kThreeRows[2], kPeerRow}},
    {"CreateTableInATransaction", [](TADOQuery&) {}, CreateTableInTransaction, dsInactive,
     {kThreeRows[0], kThreeRows[1], kThreeRows[2], kPeerRow}},
};

class LockTest : public TwoInstances, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockTest, WaitsThenFailsClearlyAndTheRetryGoesThrough)
{
    const LockCase& c = GetParam();
    c.prepare(query);
    ExpectOk({QStringLiteral("begin")});
    ExpectOk({QStringLiteral("exec"), kPeerInsert});

    const LockWaitSeen wait(jetdb::engine::FileDatabase(connection.Link()));
    ExpectClear(Refused([&] { c.attempt(query); }), kLocked);
    wait.ExpectWaited();
    EXPECT_EQ(query.State(), c.stateAfterRefusal);
    EXPECT_FALSE(connection.InTransaction());
    if (c.stateAfterRefusal == dsEdit) {
        EXPECT_EQ(Shimei(), QStringLiteral("一子"));  // the typing is still there
    }
    if (c.stateAfterRefusal == dsBrowse) {
        EXPECT_EQ(query.RecordCount(), 3);
    }
    EXPECT_EQ(StoredRows(), kThreeRows) << "nothing of either write is in the file yet";

    ExpectOk({QStringLiteral("commit")});
    c.attempt(query);
    EXPECT_EQ(StoredRows(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(OtherHoldsAWrite, LockTest, ::testing::ValuesIn(kLockCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(TwoInstances, TheOthersPostWaitsForThisOnesTransaction)
{
    connection.BeginTrans();
    ExecLines(query, {QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (4, '四郎', '仙台')")});
    ExpectOk({QStringLiteral("append"), kPeerRow[0], kPeerRow[1], kPeerRow[2]});
    ExpectClear(OtherRefuses({QStringLiteral("post")}), kLocked);
    EXPECT_EQ(Other({QStringLiteral("state")}), QStringLiteral("ok %1").arg(dsInsert));
    connection.CommitTrans();
    ExpectOk({QStringLiteral("post")});
    EXPECT_EQ(StoredRows(), (Rows{kThreeRows[0], kThreeRows[1], kThreeRows[2],
                                  {QStringLiteral("4"), QStringLiteral("四郎"), QStringLiteral("仙台")}, kPeerRow}));
}

// Each side waits for the other: this one has read inside its transaction,
// the other has written in its own. Neither hangs; the other's commit and
// this one's write both fail with the lock message, and once this one rolls
// back the other's commit goes through.
TEST_F(TwoInstances, CrossedTransactionsFailInsteadOfHanging)
{
    connection.BeginTrans();
    TStringList names;
    connection.GetTableNames(names, false);
    ExpectOk({QStringLiteral("begin")});
    ExpectOk({QStringLiteral("exec"), kPeerInsert});
    ExpectClear(OtherRefuses({QStringLiteral("commit")}), kLocked);
    ExpectClear(Refused([&] { ExecLines(query, {QStringLiteral("CREATE TABLE OTHER (X INT)")}); }), kLocked);
    connection.RollbackTrans();
    ExpectOk({QStringLiteral("commit")});
    EXPECT_EQ(StoredRows(), (Rows{kThreeRows[0], kThreeRows[1], kThreeRows[2], kPeerRow}));
}

// ---------------------------------------------------------------- conflicts

// Both instances have read the rows; one writes first, the other's write of
// the same row is refused and overwrites nothing.
class ConflictTest;
struct ConflictCase {
    const char* name;
    std::function<QString(ConflictTest&)> race;  // runs the refused write, returns its message
    QString phrase;
    Rows stored;
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

class ConflictTest : public TwoInstances, public ::testing::WithParamInterface<ConflictCase> {
public:
    using TwoInstances::ExpectOk;
    using TwoInstances::Other;
    using TwoInstances::OtherRefuses;
    using PersonDb::query;

    // This instance starts editing row 0, the other one then writes first.
    QString EditHereAfter(const std::vector<QStringList>& otherCommands)
    {
        EditFirstShimei(query);
        for (const QStringList& c : otherCommands) ExpectOk(c);
        const QString message = Refused([&] { query.Post(); });
        EXPECT_EQ(query.State(), dsEdit);
        EXPECT_EQ(Shimei(), QStringLiteral("一子"));
        return message;
    }
};

const ConflictCase kConflicts[] = {
    {"OtherChangedTheRowWhileThisEdited",
     [](ConflictTest& t) {
         return t.EditHereAfter({{QStringLiteral("edit"), QStringLiteral("0"), QStringLiteral("ADDRESS"), QStringLiteral("那覇")},
                                 {QStringLiteral("post")}});
     },
     QStringLiteral("ほかのユーザーが変更"),
     {{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("那覇")}, kThreeRows[1], kThreeRows[2]}},
    {"OtherDeletedTheRowWhileThisEdited",
     [](ConflictTest& t) { return t.EditHereAfter({{QStringLiteral("delete"), QStringLiteral("0")}}); },
     QStringLiteral("ほかのユーザーが削除"), {kThreeRows[1], kThreeRows[2]}},
    {"OtherChangedTheIdWhileThisEdited",
     [](ConflictTest& t) {
         return t.EditHereAfter({{QStringLiteral("edit"), QStringLiteral("0"), QStringLiteral("ID"), QStringLiteral("9")},
                                 {QStringLiteral("post")}});
     },
     QStringLiteral("ほかのユーザーが変更"),
     {kThreeRows[1], kThreeRows[2], {QStringLiteral("9"), QStringLiteral("一郎"), QStringLiteral("東京")}}},
    {"OtherChangedTheRowThenThisDeleted",
     [](ConflictTest& t) {
         t.query.First();
         EXPECT_EQ(t.query.FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("一郎"));  // read here first
         t.ExpectOk({QStringLiteral("edit"), QStringLiteral("0"), QStringLiteral("SHIMEI"), QStringLiteral("他人")});
         t.ExpectOk({QStringLiteral("post")});
         const QString message = Refused([&] { t.query.Delete(); });
         EXPECT_EQ(t.query.RecordCount(), 3);
         return message;
     },
     QStringLiteral("ほかのユーザーが変更"),
     {{QStringLiteral("1"), QStringLiteral("他人"), QStringLiteral("東京")}, kThreeRows[1], kThreeRows[2]}},
    {"ThisChangedTheRowWhileTheOtherEdited",
     [](ConflictTest& t) {
         t.ExpectOk({QStringLiteral("edit"), QStringLiteral("0"), QStringLiteral("SHIMEI"), QStringLiteral("他人")});
         EditFirstShimei(t.query);
         t.query.Post();
         const QString message = t.OtherRefuses({QStringLiteral("post")});
         EXPECT_EQ(t.Other({QStringLiteral("state")}), QStringLiteral("ok %1").arg(dsEdit));
         return message;
     },
     QStringLiteral("ほかのユーザーが変更"),
     {{QStringLiteral("1"), QStringLiteral("一子"), QStringLiteral("東京")}, kThreeRows[1], kThreeRows[2]}},
    {"BothAppendedTheSameId",
     [](ConflictTest& t) {
         AppendRow4(t.query);
         t.ExpectOk({QStringLiteral("append"), QStringLiteral("4"), QStringLiteral("他人"), QStringLiteral("福岡")});
         t.ExpectOk({QStringLiteral("post")});
         const QString message = Refused([&] { t.query.Post(); });
         EXPECT_EQ(t.query.State(), dsInsert);
         return message;
     },
     QStringLiteral("「ID」"),
     {kThreeRows[0], kThreeRows[1], kThreeRows[2], {QStringLiteral("4"), QStringLiteral("他人"), QStringLiteral("福岡")}}},
};

TEST_P(ConflictTest, TheLaterWriteIsRefusedAndOverwritesNothing)
{
    ExpectClear(GetParam().race(*this), GetParam().phrase);
    EXPECT_EQ(StoredRows(), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(AcrossProcesses, ConflictTest, ::testing::ValuesIn(kConflicts),
                         [](const auto& row) { return std::string(row.param.name); });

// Both instances write their own rows in turns, each on a dataset opened
// before the other's writes; at the end the file holds every one of them.
TEST_F(TwoInstances, AlternatingWritersLoseNothing)
{
    Rows expected = kThreeRows;
    for (int i = 0; i < 10; ++i) {
        const QString mine = QString::number(100 + i);
        const QString theirs = QString::number(200 + i);
        query.Append();
        query.FieldByName(QStringLiteral("ID")).SetAsString(mine);
        query.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("こちら"));
        query.Post();
        ExpectOk({QStringLiteral("append"), theirs, QStringLiteral("あちら"), QString()});
        ExpectOk({QStringLiteral("post")});
        // Each side also edits a row of its own that the other has never shown.
        query.Edit();
        query.FieldByName(QStringLiteral("ADDRESS")).SetAsString(QStringLiteral("東京") + mine);
        query.Post();
        expected.push_back({mine, QStringLiteral("こちら"), QStringLiteral("東京") + mine});
        expected.push_back({theirs, QStringLiteral("あちら"), QStringLiteral("NULL")});
    }
    ExpectOk({QStringLiteral("edit"), QStringLiteral("1"), QStringLiteral("ADDRESS"), QStringLiteral("神戸")});
    ExpectOk({QStringLiteral("post")});
    expected[1][2] = QStringLiteral("神戸");
    std::sort(expected.begin(), expected.end(), [](const QStringList& a, const QStringList& b) { return a[0].toInt() < b[0].toInt(); });
    EXPECT_EQ(StoredRows(), expected);
}

}  // namespace

namespace {

// --------------------------------------------- this process's own write lock

// Each case: how this process opens the file again while its own write is
// under way (the background count opens read-only, a second press read-write).
struct ReopenCase {
    const char* name;
    TConnectMode mode;
};

const ReopenCase kReopens[] = {
    {"ReadWrite", cmReadWrite},
    {"ReadOnly", cmRead},
};

class OwnWriteLock : public PersonDb, public ::testing::WithParamInterface<ReopenCase> {
protected:
    // The standard tool's attempt to start writing, at once; its error text.
    QString OtherWriterError()
    {
        return RunSqlcipher(path, QStringLiteral("PRAGMA key = '%1';\nBEGIN IMMEDIATE;\nROLLBACK;\n").arg(password)).err;
    }
};

TEST_P(OwnWriteLock, StaysHeldWhenThisProcessOpensTheFileAgain)
{
    connection.BeginTrans();
    connection.Execute(QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (7, '七郎', '仙台')"));
    ASSERT_TRUE(OtherWriterError().contains(QStringLiteral("locked")));

    TADOConnection again;
    again.SetConnectionString(JetConnectionString(path, password));
    again.SetMode(GetParam().mode);
    again.Open();
    again.Close();

    EXPECT_TRUE(OtherWriterError().contains(QStringLiteral("locked")))
        << "another process could write during this one's transaction";
    connection.CommitTrans();
    EXPECT_EQ(StoredRows(), (Rows{{QStringLiteral("7"), QStringLiteral("七郎"), QStringLiteral("仙台")}}));
}

INSTANTIATE_TEST_SUITE_P(Reopen, OwnWriteLock, ::testing::ValuesIn(kReopens),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
