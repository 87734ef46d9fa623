// A second press of the window's button on TEST.mdb: the window keeps its
// connection for it when nothing has changed the file since the first, and
// notices every change another program made in between as a first press
// would. The files are made and changed by the sqlcipher tool and plain file
// operations; each is last written an hour before the first press, so the
// first press can vouch for it.
#include "app/Unit1.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/Leftovers.h"
#include "support/MessageBoxes.h"
#include "support/PeerProcess.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTest>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Rows = std::vector<QStringList>;
using jetdb::engine::Database;

const QString kPassword = QStringLiteral("123");
const QString kPersonTable =
    QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                   "INSERT INTO PERSON VALUES (1, '一郎', '東京'), (2, '二郎', '大阪');\n");
const Rows kTwoRows = {{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")},
                       {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("大阪")}};

void Tool(const QString& path, const QString& script, const QString& password = kPassword)
{
    const CliResult r = RunSqlcipher(path, QStringLiteral("PRAGMA key = %1;\n").arg(Quoted(password)) + script);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// Sets the file's modification time an hour back, as a file last saved
// earlier in the day has it.
void Age(const QString& path)
{
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 3600, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

// Whether a descriptor of this process refers to `path`.
bool HeldOpen(const QString& path)
{
    const QString target = QFileInfo(path).canonicalFilePath();
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System))
        if (fd.symLinkTarget() == target) return true;
    return false;
}

class PressAgain : public ::testing::Test {
protected:
    // TEST.mdb with PERSON and two rows, aged, and the window's first press.
    void SetUp() override
    {
        folder.SetPassword(kPassword);
        Tool(folder.Db(), kPersonTable);
        Age(folder.Db());
        folder.ShowActiveAndPress(form);
        ASSERT_TRUE(boxes.Seen().empty()) << boxes.Seen()[0].text.toStdString();
        ASSERT_EQ(Shown(), kTwoRows);
    }
    // The second press, from the event loop as a click comes; the reopens
    // it took.
    int PressAgainNow()
    {
        const int before = Database::Reopens();
        QTest::mouseClick(form->btnCreate, Qt::LeftButton);
        QApplication::processEvents();
        return Database::Reopens() - before;
    }
    Rows Shown() const
    {
        TADOQuery& q = *form->ADOQuery1;
        Rows rows;
        if (!q.Active()) return rows;
        for (q.First(); !q.Eof(); q.Next())
            rows.push_back({q.FieldByName(QStringLiteral("ID")).AsString(), q.FieldByName(QStringLiteral("SHIMEI")).AsString(),
                            q.FieldByName(QStringLiteral("ADDRESS")).AsString()});
        q.First();
        return rows;
    }

    // The vertical bar the user sees.
    QScrollBar* RowBar() const
    {
        QScrollBar* bar = nullptr;
        for (QScrollBar* b : form->DBGrid1->findChildren<QScrollBar*>())
            if (b->orientation() == Qt::Vertical && b->isVisible()) bar = b;
        return bar;
    }

    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

TEST_F(PressAgain, OnTheUnchangedFileTakesTheKeptConnectionAndShowsTheSame)
{
    EXPECT_EQ(PressAgainNow(), 1);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(Shown(), kTwoRows);
    EXPECT_EQ(PressAgainNow(), 1);
    EXPECT_EQ(Shown(), kTwoRows);
    ASSERT_NE(RowBar(), nullptr);
    EXPECT_TRUE(RowBar()->isEnabled());
    EXPECT_EQ(RowBar()->maximum(), 1);
}

// Keys forgotten in between (as a start without them): the press opens and
// keys the file again.
TEST_F(PressAgain, AfterTheKeysAreForgottenOpensAfresh)
{
    jetdb::engine::derived_keys::Forget();
    EXPECT_EQ(PressAgainNow(), 0);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(Shown(), kTwoRows);
}

// What another program does between the two presses, and what the second
// press then shows: the rows, or the start of the message a first press
// on that file shows.
struct Change {
    const char* name;
    void (*change)(const ProgramFolder& f);
    Rows shown;
    const char* says;  // nullptr: no box
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

QString Aside(const ProgramFolder& f) { return f.dir.Path(QStringLiteral("aside.mdb")); }

// Bytes of the first page overwritten in place, the file's times then put
// back as they were: only the bytes (and the change time) tell.
void Scribble(const ProgramFolder& f)
{
    const QByteArray native = QFile::encodeName(f.Db());
    struct stat st {};
    ASSERT_EQ(::stat(native.constData(), &st), 0);
    const int fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const QByteArray noise(64, '\x5a');
    EXPECT_EQ(::pwrite(fd, noise.constData(), static_cast<size_t>(noise.size()), 32), noise.size());
    ::close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, native.constData(), times, 0), 0);
}

const Change kChanges[] = {
    {"RowAddedByTheTool",
     [](const ProgramFolder& f) { Tool(f.Db(), QStringLiteral("INSERT INTO PERSON VALUES (3, '三郎', '京都');\n")); },
     {kTwoRows[0], kTwoRows[1], {QStringLiteral("3"), QStringLiteral("三郎"), QStringLiteral("京都")}},
     nullptr},
    {"TableDroppedByTheTool", [](const ProgramFolder& f) { Tool(f.Db(), QStringLiteral("DROP TABLE PERSON;\n")); }, {}, nullptr},
    {"PasswordChangedByTheTool",
     [](const ProgramFolder& f) { Tool(f.Db(), QStringLiteral("PRAGMA rekey = 'other';\n")); },
     {},
     "パスワード"},
    {"ReplacedByAnotherFile",
     [](const ProgramFolder& f) {
         Tool(Aside(f), QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                                       "INSERT INTO PERSON VALUES (5, '五郎', '福岡');\n"));
         Age(Aside(f));
         ASSERT_EQ(std::rename(QFile::encodeName(Aside(f)).constData(), QFile::encodeName(f.Db()).constData()), 0);
     },
     {{QStringLiteral("5"), QStringLiteral("五郎"), QStringLiteral("福岡")}},
     nullptr},
    {"DamagedInPlaceTimesPutBack", Scribble, {}, "壊れて"},
    {"MadeReadOnly", [](const ProgramFolder& f) { SetMode(f.Db(), 0444); }, {}, "読み取り専用"},
    {"SettingsPasswordChanged", [](const ProgramFolder& f) { f.SetPassword(QStringLiteral("other")); }, {}, "パスワード"},
};

class PressAgainAfter : public PressAgain, public ::testing::WithParamInterface<Change> {};

TEST_P(PressAgainAfter, OpensTheFileAfreshAndShowsWhatAFirstPressShows)
{
    const Change& c = GetParam();
    c.change(folder);
    EXPECT_EQ(PressAgainNow(), 0);
    const QStringList said = boxes.TakeTexts();
    if (c.says) {
        ASSERT_EQ(said.size(), 1);
        EXPECT_TRUE(said[0].contains(QString::fromUtf8(c.says))) << said[0].toStdString();
        EXPECT_FALSE(form->ADOQuery1->Active());
        // The bar of the empty grid, once the loop ran.
        ASSERT_NE(RowBar(), nullptr);
        EXPECT_FALSE(RowBar()->isEnabled());
        EXPECT_EQ(RowBar()->maximum(), 0);
    } else {
        EXPECT_TRUE(said.isEmpty()) << said.join(u'\n').toStdString();
        EXPECT_EQ(Shown(), c.shown);
        EXPECT_TRUE(form->ADOQuery1->Active());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PressAgainAfter, ::testing::ValuesIn(kChanges),
                         [](const auto& param) { return std::string(param.param.name); });

// A killed start's temporary file that appeared meanwhile goes, and the user
// hears of it, also when the connection is kept.
TEST_F(PressAgain, RemovesALeftoverThatAppearedMeanwhileAndSaysSo)
{
    const QString leftover = folder.dir.Path(QStringLiteral(".TEST.mdb.jetdb-checking-AbC123"));
    ASSERT_TRUE(jetdb::engine::leftovers::IsOwnName(QFileInfo(leftover).fileName()));
    QFile made(leftover);
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.write("left by a killed start");
    made.close();
    EXPECT_EQ(PressAgainNow(), 1);
    const QStringList said = boxes.TakeTexts();
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(QStringLiteral("一時ファイルを削除しました"))) << said[0].toStdString();
    EXPECT_FALSE(QFile::exists(leftover));
    EXPECT_EQ(Shown(), kTwoRows);
}

// A crash record another process left meanwhile is played as at a first
// press: the killed transaction undone, the user told where the file as it
// was is kept.
TEST_F(PressAgain, PlaysACrashRecordLeftMeanwhile)
{
    {
        PeerProcess spill({QStringLiteral("spill"), folder.Db(), kPassword, QStringLiteral("300")});
        ASSERT_EQ(spill.NextLine(), QStringLiteral("spilled"));
        spill.Kill();
    }
    ASSERT_TRUE(QFile::exists(QFileInfo(folder.Db()).canonicalFilePath() + QStringLiteral("-journal")));
    EXPECT_EQ(PressAgainNow(), 0);
    const QStringList said = boxes.TakeTexts();
    ASSERT_EQ(said.size(), 1);
    EXPECT_TRUE(said[0].contains(QStringLiteral("異常終了の記録"))) << said[0].toStdString();
    EXPECT_EQ(Shown(), kTwoRows);
}

// The connection the window closed is closed for good once the event loop
// runs: nothing of this process holds the file after its window went.
TEST_F(PressAgain, NothingHoldsTheFileOnceTheWindowClosedAndTheLoopRan)
{
    ASSERT_EQ(PressAgainNow(), 1);
    ASSERT_TRUE(HeldOpen(folder.Db()));
    form->close();
    form.reset();
    QApplication::processEvents();
    EXPECT_FALSE(HeldOpen(folder.Db()));
}

}  // namespace
