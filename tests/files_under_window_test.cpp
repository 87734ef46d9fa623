// What happens to TEST.mdb while the real window has it open: moved,
// replaced or deleted with plain file operations, or locked by another
// process, while the user types; and typing into a PERSON the program
// cannot write. Every key goes through the window's grid.
#include "app/Unit1.h"
#include "db/sqlcipher/FileLink.h"
#include "db/sqlcipher/Engine.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/Typing.h"
#include "support/db_files.h"

#include <QApplication>
#include <QFile>
#include <QTest>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

namespace {

using Rows = std::vector<QStringList>;

const QString kPassword = QStringLiteral("123");
const QString kPersonTable =
    QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n");
const Rows kTwoRows = {{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")},
                       {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("大阪")}};

// A file as the sqlcipher tool makes it, keyed with the setting's password.
void MakeWithTool(const QString& path, const QString& script)
{
    const CliResult r = RunSqlcipher(path, ToolKeyLine(path, kPassword) + script);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

Rows StoredRows(const QString& path)
{
    return RawDb(path, kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"));
}

class OpenWindow : public ::testing::Test {
protected:
    // TEST.mdb made with `script`, the window shown, the button pressed and
    // the focus in the grid.
    void Open(const QString& script)
    {
        folder.SetPassword(kPassword);
        MakeWithTool(folder.Db(), script);
        folder.dir.EnterWorkDir();
        form = std::make_unique<TForm1>();
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        QTest::mouseClick(form->btnCreate, Qt::LeftButton);
        ASSERT_TRUE(boxes.Seen().empty()) << boxes.Seen()[0].text.toStdString();
        form->DBGrid1->setFocus();
        QApplication::processEvents();
    }
    QWidget* Focus() const { return QApplication::focusWidget() ? QApplication::focusWidget() : form->DBGrid1; }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) { QTest::keyClick(Focus(), key, mods); }
    // A character as the window system delivers it, to the focus.
    void Char(QChar c)
    {
        QTest::sendKeyEvent(QTest::Press, form->windowHandle(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, form->windowHandle(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
    QString Cell(int row, int column) const
    {
        auto* m = form->DBGrid1->GridModel();
        return m->data(m->index(row, column)).toString();
    }
    QStringList NewBoxes() { return boxes.TakeTexts(); }

    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

// ------------------------------------------------ the file changes under the window

// Each case: what is done to TEST.mdb while a new row is typed, the word the
// message must say, and the rows the file at the path holds before the row.
struct ChangeCase {
    const char* name;
    void (*change)(const ProgramFolder& f);
    const char* says;
    Rows atPathBefore;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

QString Aside(const ProgramFolder& f) { return f.dir.Path(QStringLiteral("aside.mdb")); }

const ChangeCase kChanges[] = {
    {"Moved", [](const ProgramFolder& f) { ASSERT_TRUE(QFile::rename(f.Db(), Aside(f))); }, "移動", {}},
    {"Replaced",
     [](const ProgramFolder& f) {
         // The way an editor saves: a new file renamed over the old one.
         MakeWithTool(Aside(f), kPersonTable + QStringLiteral("INSERT INTO PERSON VALUES (5, '五郎', '福岡');\n"));
         ASSERT_EQ(std::rename(QFile::encodeName(Aside(f)).constData(), QFile::encodeName(f.Db()).constData()), 0);
     },
     "置き換え",
     {{QStringLiteral("5"), QStringLiteral("五郎"), QStringLiteral("福岡")}}},
    {"Deleted", [](const ProgramFolder& f) { ASSERT_TRUE(QFile::remove(f.Db())); }, "削除", {}},
};

class FileChanged : public OpenWindow, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(FileChanged, TheRowIsKeptSaidWhyAndStoredInTheFileNowAtThePath)
{
    const ChangeCase& c = GetParam();
    Open(kPersonTable + QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京'), (2, '二郎', '大阪');\n"));
    Key(Qt::Key_End, Qt::ControlModifier);
    Key(Qt::Key_Down);  // a new row below the last
    QTest::keyClicks(Focus(), QStringLiteral("9"));
    Key(Qt::Key_Tab);
    CommitText(Focus(), QStringLiteral("九郎"));
    c.change(folder);

    Key(Qt::Key_Up);  // leaving the row stores it
    QStringList shown = NewBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QString::fromUtf8(c.says))) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains(QStringLiteral("作成またはテーブル表示"))) << shown[0].toStdString();
    EXPECT_EQ(form->ADOQuery1->State(), dsInsert);
    EXPECT_EQ(Cell(2, 0), QStringLiteral("9"));
    EXPECT_EQ(Cell(2, 1), QStringLiteral("九郎"));

    // Closing keeps the window and the row, saying the same.
    EXPECT_FALSE(form->close());
    shown = NewBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QString::fromUtf8(c.says))) << shown[0].toStdString();

    // The press opens the file now at the path and the row waits there.
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    QApplication::processEvents();
    shown = NewBoxes();
    EXPECT_TRUE(shown.isEmpty()) << "the press opens the file at once: " << shown.join(u'|').toStdString();
    ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    const int newRow = static_cast<int>(c.atPathBefore.size());
    EXPECT_EQ(Cell(newRow, 0), QStringLiteral("9"));
    EXPECT_EQ(Cell(newRow, 1), QStringLiteral("九郎"));
    EXPECT_EQ(StoredRows(folder.Db()), c.atPathBefore) << "shown, not yet stored";

    form->DBGrid1->setFocus();
    ASSERT_TRUE(form->DBGrid1->PostEditing());
    EXPECT_TRUE(NewBoxes().isEmpty());
    Rows expected = c.atPathBefore;
    expected.push_back({QStringLiteral("9"), QStringLiteral("九郎"), QStringLiteral("NULL")});
    EXPECT_EQ(StoredRows(folder.Db()), expected);
    if (QFile::exists(Aside(folder)) && c.atPathBefore.empty()) {
        EXPECT_EQ(StoredRows(Aside(folder)), kTwoRows) << "the moved file is untouched";
    }
    EXPECT_TRUE(form->close());
}

INSTANTIATE_TEST_SUITE_P(WhileTyping, FileChanged, ::testing::ValuesIn(kChanges),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------ another process's lock

// Rows on screen are edited from what the grid already read; each attempt
// to store meets the lock once and says so once, the typing stays.
TEST_F(OpenWindow, TypingBehindAnotherProcesssLockReadsNothingAndEachPostSaysItOnce)
{
    Open(kPersonTable + QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京'), (2, '二郎', '大阪');\n"));
    Key(Qt::Key_Tab);  // SHIMEI of the first row
    {
        const ShortLockWait shortWait;
        ForeignLock lock(folder.Db(), kPassword);
        const int fetches = form->ADOQuery1->FetchCount();
        CommitText(Focus(), QStringLiteral("一子"));
        EXPECT_EQ(form->ADOQuery1->State(), dsEdit);
        Key(Qt::Key_Tab);
        CommitText(Focus(), QStringLiteral("京都"));
        EXPECT_TRUE(NewBoxes().isEmpty());
        EXPECT_EQ(form->ADOQuery1->FetchCount(), fetches) << "typing read rows again";

        const LockWaitSeen wait(jetdb::engine::FileDatabase(form->ADOConnection1->Link()));
        for (int attempt = 0; attempt < 2; ++attempt) {
            Key(Qt::Key_Down);
            QApplication::processEvents();
            const QStringList shown = NewBoxes();
            ASSERT_EQ(shown.size(), 1) << "attempt " << attempt;
            EXPECT_TRUE(shown[0].contains(QStringLiteral("ロック"))) << shown[0].toStdString();
            EXPECT_EQ(form->ADOQuery1->State(), dsEdit);
            EXPECT_EQ(Cell(0, 1), QStringLiteral("一子"));
        }
        wait.ExpectWaited(2);
    }
    Key(Qt::Key_Down);
    EXPECT_TRUE(NewBoxes().isEmpty());
    EXPECT_EQ(StoredRows(folder.Db()),
              (Rows{{QStringLiteral("1"), QStringLiteral("一子"), QStringLiteral("京都")}, kTwoRows[1]}));
}

// Rows the grid never read before the lock was taken show empty without
// waiting; typing into one is refused once, saying so, and the keys after
// it neither wait nor raise a box. Once the lock is gone the next key edits.
TEST_F(OpenWindow, TypingIntoARowNotYetReadBehindTheLockIsRefusedOnceWithoutAWaitPerKey)
{
    Open(kPersonTable + QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)\n"
                                       "INSERT INTO PERSON SELECT i, 'name' || i, 'addr' || i FROM n;\n"));
    Key(Qt::Key_Tab);  // SHIMEI
    const jetdb::engine::Database& engine = jetdb::engine::FileDatabase(form->ADOConnection1->Link());
    {
        const ShortLockWait shortWait;
        ForeignLock lock(folder.Db(), kPassword);
        const int waitsBefore = engine.LockWaits();
        Key(Qt::Key_End, Qt::ControlModifier);  // far beyond every row read
        QApplication::processEvents();
        ASSERT_EQ(form->ADOQuery1->CurrentRow(), 499);
        EXPECT_EQ(engine.LockWaits(), waitsBefore) << "painting rows waited for the lock";
        NewBoxes();  // the display may say once why the rows are empty

        for (const QChar typed : QStringLiteral("abcdef")) Char(typed);
        CommitText(Focus(), QStringLiteral("山田"));
        QApplication::processEvents();
        const QStringList shown = NewBoxes();
        ASSERT_EQ(shown.size(), 1) << "one refusal for the attempt, not one per key";
        EXPECT_TRUE(shown[0].contains(QStringLiteral("ロック"))) << shown[0].toStdString();
        EXPECT_TRUE(shown[0].contains(QStringLiteral("編集できません"))) << shown[0].toStdString();
        EXPECT_LE(engine.LockWaits() - waitsBefore, 1) << "the keys waited for the lock one by one";
        EXPECT_EQ(form->ADOQuery1->State(), dsBrowse);
        const QModelIndex current = form->DBGrid1->currentIndex();
        EXPECT_EQ(current.column(), 1);
        EXPECT_EQ(current.data().toString(), QString()) << "the keys were taken back, not shown as typed";
    }
    Char(u'z');
    QApplication::processEvents();
    EXPECT_TRUE(NewBoxes().isEmpty());
    EXPECT_EQ(form->ADOQuery1->State(), dsEdit);
    Key(Qt::Key_Up);
    EXPECT_TRUE(NewBoxes().isEmpty());
    const Rows stored =
        RawDb(folder.Db(), kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON WHERE ID >= 499 ORDER BY ID"));
    EXPECT_EQ(stored, (Rows{{QStringLiteral("499"), QStringLiteral("name499"), QStringLiteral("addr499")},
                            {QStringLiteral("500"), QStringLiteral("z"), QStringLiteral("addr500")}}));
    EXPECT_TRUE(form->close());
}

// ------------------------------------------------ a PERSON the program cannot write

// Each case: a PERSON that is shown but takes no changes, and what the
// message says about why.
struct ReadOnlyCase {
    const char* name;
    const char* script;
    const char* says;
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) { *os << c.name; }

const ReadOnlyCase kReadOnly[] = {
    {"View",
     "CREATE TABLE PEOPLE (ID INT, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "INSERT INTO PEOPLE VALUES (5, '鈴木一郎', '札幌市');\n"
     "CREATE VIEW PERSON AS SELECT ID, SHIMEI, ADDRESS FROM PEOPLE;\n",
     "ビュー"},
    {"WithoutRowid",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255)) WITHOUT ROWID;\n"
     "INSERT INTO PERSON VALUES (5, '鈴木一郎', '札幌市');\n",
     "WITHOUT ROWID"},
};

class CannotWrite : public OpenWindow, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(CannotWrite, TypingSaysSoOnceAndChangesNothing)
{
    Open(QString::fromUtf8(GetParam().script));
    ASSERT_EQ(Cell(0, 1), QStringLiteral("鈴木一郎"));
    QTest::keyClicks(Focus(), QStringLiteral("abc"));
    CommitText(Focus(), QStringLiteral("山田"));
    const QStringList shown = NewBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QString::fromUtf8(GetParam().says))) << shown[0].toStdString();
    EXPECT_EQ(Cell(0, 1), QStringLiteral("鈴木一郎"));
    EXPECT_EQ(form->ADOQuery1->State(), dsBrowse);
    EXPECT_TRUE(form->close());
}

INSTANTIATE_TEST_SUITE_P(Shown, CannotWrite, ::testing::ValuesIn(kReadOnly),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
