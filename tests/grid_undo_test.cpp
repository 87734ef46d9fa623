// Taking back stored changes in the real window: Ctrl+Z and Ctrl+Y in the
// grid, each step checked in the stored table, on the file and on a server;
// a row someone else changed since is refused and keeps their change.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/PgServer.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

namespace {

const std::vector<QStringList> kRows = {
    {"1", "山田太郎", "東京都"},
    {"2", "田中花子", "大阪府"},
    {"3", "鈴木一郎", "京都府"},
};

// Public: the table of changes below drives it.
class GridUndo : public ::testing::Test {
public:
    void SetUp() override
    {
        MakeRows();
        ASSERT_NO_FATAL_FAILURE(folder.ShowActiveAndPress(form));
        ASSERT_TRUE(boxes.TakeTexts().isEmpty());
        BackToGrid();
    }
    void TearDown() override { form.reset(); }

    virtual void MakeRows()
    {
        folder.SetPassword(kPassword);
        MakePersonFile(folder.Db(), kPassword, kRows);
    }
    // PERSON as stored, by ID: "ID:SHIMEI:ADDRESS|...", "-" for NULL.
    virtual QString Stored()
    {
        return RawDb(folder.Db(), kPassword)
            .Scalar(QStringLiteral("SELECT group_concat(r, '|') FROM (SELECT ID || ':' || coalesce(SHIMEI, '-') || ':' || "
                                   "coalesce(ADDRESS, '-') AS r FROM PERSON ORDER BY ID)"));
    }
    // Another program changes the name of row `id`.
    virtual void OtherChanges(int id, const QString& name)
    {
        const CliResult r = RunSqlcipher(folder.Db(), QStringLiteral("PRAGMA key = '%1';\nUPDATE PERSON SET SHIMEI = '%2' WHERE ID = %3;\n")
                                                           .arg(kPassword, name)
                                                           .arg(id));
        ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    }

    TDBGrid* grid() const { return form->DBGrid1; }
    TADOQuery* ds() const { return form->ADOQuery1.get(); }
    void BackToGrid()
    {
        QApplication::setActiveWindow(form.get());
        grid()->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(QTest::qWaitFor([&] { return grid()->Editor() && QApplication::focusWidget() == grid()->Editor(); }));
    }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, mods);
    }
    // Typed over the current cell, as an input method commits Japanese.
    void Type(const QString& text)
    {
        grid()->Editor()->selectAll();
        QInputMethodEvent event;
        event.setCommitString(text);
        QCoreApplication::sendEvent(grid()->Editor(), &event);
    }
    // An edit stored, the row changed by another, then Ctrl+Z: refused, theirs kept.
    void RefusedOverAnothersChange()
    {
        ASSERT_TRUE(grid()->GoToCell(1, 1));
        Type(QStringLiteral("田中次郎"));
        Key(Qt::Key_Up);
        OtherChanges(2, QStringLiteral("他人の変更"));
        const QString theirs = Stored();
        ASSERT_TRUE(theirs.contains(QStringLiteral("他人の変更")));
        BackToGrid();
        Key(Qt::Key_Z, Qt::ControlModifier);
        const QStringList said = boxes.TakeTexts();
        ASSERT_EQ(said.size(), 1);
        EXPECT_TRUE(said[0].contains(QStringLiteral("ほかのユーザーが変更"))) << said[0].toStdString();
        EXPECT_EQ(Stored(), theirs);
    }
    QString CurrentId() const { return grid()->GridModel()->index(grid()->currentIndex().row(), 0).data().toString(); }

    const QString kPassword = QStringLiteral("123");
    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

struct Change {
    const char* name;
    std::function<void(GridUndo&)> make;  // stores one change through the grid
    const char* current;                  // the ID of the row current after the undo; "" for the neighbour
};

// Each kind of change taken back and written again, in the stored table.
void UndoAndRedoEach(GridUndo& t, const std::vector<Change>& changes)
{
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        const QString before = t.Stored();
        c.make(t);
        ASSERT_TRUE(t.boxes.TakeTexts().isEmpty());
        const QString after = t.Stored();
        ASSERT_NE(after, before);
        t.BackToGrid();
        ASSERT_TRUE(t.grid()->GoToCell(0, 0));
        t.Key(Qt::Key_Z, Qt::ControlModifier);
        EXPECT_TRUE(t.boxes.TakeTexts().isEmpty());
        EXPECT_EQ(t.Stored(), before);
        if (*c.current) {
            EXPECT_EQ(t.CurrentId(), QString::fromUtf8(c.current));
        }
        t.BackToGrid();
        t.Key(Qt::Key_Y, Qt::ControlModifier);
        EXPECT_TRUE(t.boxes.TakeTexts().isEmpty());
        EXPECT_EQ(t.Stored(), after);
        t.BackToGrid();
        t.Key(Qt::Key_Z, Qt::ControlModifier);  // back where the next case begins
        EXPECT_EQ(t.Stored(), before);
    }
}

QString HundredRows()
{
    QString text;
    for (int i = 0; i < 100; ++i) text += QStringLiteral("%1\t貼付%1\t住所%1\r\n").arg(100 + i);
    return text;
}

const std::vector<Change> kChanges = {
    {"Edit",
     [](GridUndo& t) {
         ASSERT_TRUE(t.grid()->GoToCell(1, 1));
         t.Type(QStringLiteral("田中次郎"));
         t.Key(Qt::Key_Up);  // leaving the row stores it
     },
     "2"},
    {"Insert",
     [](GridUndo& t) {
         ASSERT_TRUE(t.grid()->GoToCell(2, 0));
         t.Key(Qt::Key_Down);
         t.Type(QStringLiteral("9"));
         t.Key(Qt::Key_Tab);
         t.Type(QStringLiteral("新人"));
         t.Key(Qt::Key_Up);
     },
     ""},
    {"Delete",
     [](GridUndo& t) {
         ASSERT_TRUE(t.grid()->GoToCell(1, 0));
         t.Key(Qt::Key_Delete, Qt::ControlModifier);  // the box answered OK
         ASSERT_EQ(t.boxes.TakeTexts(), QStringList{QStringLiteral("レコードを削除しますか？")});
     },
     "2"},
    {"HundredRowPaste",
     [](GridUndo& t) {
         ASSERT_TRUE(t.grid()->GoToCell(2, 0));
         t.Key(Qt::Key_Down);
         QGuiApplication::clipboard()->setText(HundredRows());
         t.Key(Qt::Key_V, Qt::ControlModifier);
     },
     ""},
};

TEST_F(GridUndo, EachChangeIsTakenBackAndWrittenAgain) { UndoAndRedoEach(*this, kChanges); }

// Steps go back in the reverse order they were stored; the cell editor's
// own undo keeps Ctrl+Z while there is typing to take back.
TEST_F(GridUndo, StepsGoBackInReverseAndTypingIsTheEditorsFirst)
{
    const QString start = Stored();
    ASSERT_TRUE(grid()->GoToCell(0, 1));
    Type(QStringLiteral("一"));
    Key(Qt::Key_Down);
    const QString one = Stored();
    Type(QStringLiteral("二"));
    Key(Qt::Key_Down);
    ASSERT_NE(Stored(), one);
    QTest::keyClicks(grid()->Editor(), QStringLiteral("xyz"));
    Key(Qt::Key_Z, Qt::ControlModifier);  // the editor's: the typing
    EXPECT_NE(grid()->Editor()->text(), QStringLiteral("xyz"));
    EXPECT_NE(Stored(), one);
    Key(Qt::Key_Escape);
    BackToGrid();
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Stored(), one);
    EXPECT_EQ(CurrentId(), QStringLiteral("2"));
    BackToGrid();
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Stored(), start);
    EXPECT_EQ(CurrentId(), QStringLiteral("1"));
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
    // Nothing more to take back: nothing happens.
    BackToGrid();
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(Stored(), start);
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
}

// A paste the table refuses is rolled back whole and is no step: what was
// taken back before can still be written again.
TEST_F(GridUndo, ARefusedPasteIsNoStep)
{
    const QString start = Stored();
    ASSERT_TRUE(grid()->GoToCell(1, 1));
    Type(QStringLiteral("田中次郎"));
    Key(Qt::Key_Up);
    const QString edited = Stored();
    BackToGrid();
    Key(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(Stored(), start);
    BackToGrid();
    ASSERT_TRUE(grid()->GoToCell(2, 0));
    Key(Qt::Key_Down);
    QGuiApplication::clipboard()->setText(QStringLiteral("7\t新人\t住所\r\n1\t重複\t住所\r\n"));  // ID 1 is taken
    Key(Qt::Key_V, Qt::ControlModifier);
    ASSERT_EQ(boxes.TakeTexts().size(), 1);
    EXPECT_EQ(Stored(), start);
    BackToGrid();
    Key(Qt::Key_Escape);
    Key(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(Stored(), edited);
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
}

// Another's change since is kept: the undo says why and writes nothing, and
// a press ends the list.
TEST_F(GridUndo, ARowChangedByAnotherIsNotTakenBack)
{
    RefusedOverAnothersChange();
    const QString theirs = Stored();
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    EXPECT_FALSE(ds()->CanUndo());
    BackToGrid();
    Key(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
    EXPECT_EQ(Stored(), theirs);
}

// The same on a server.
class GridUndoOnServer : public GridUndo {
protected:
    void MakeRows() override
    {
        server = jetdb::test::PgServer::Shared();
        db = server->NewDatabase();
        QStringList rows;
        for (const QStringList& r : kRows) rows << QStringLiteral("(%1, '%2', '%3')").arg(r[0], r[1], r[2]);
        server->Sql(QStringLiteral("CREATE TABLE person (id integer PRIMARY KEY, shimei varchar(255), address varchar(255));"
                                   "INSERT INTO person VALUES %1; GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %2")
                        .arg(rows.join(u','), QString::fromLatin1(jetdb::test::PgServer::kUser)),
                    db);
        WriteSettingsFile(folder.Settings(), {{QStringLiteral("DatabasePassword"), server->Password()},
                                              {QStringLiteral("DatabaseServer"), server->SocketConnectionString(db)}});
    }
    QString Stored() override
    {
        return server
            ->Scalar(QStringLiteral("SELECT string_agg(id || ':' || coalesce(shimei, '-') || ':' || coalesce(address, '-'), '|' "
                                    "ORDER BY id) FROM person"),
                     db)
            .toString();
    }
    void OtherChanges(int id, const QString& name) override
    {
        server->Sql(QStringLiteral("UPDATE person SET shimei = '%1' WHERE id = %2").arg(name).arg(id), db);
    }
    std::shared_ptr<jetdb::test::PgServer> server;
    QString db;
};

TEST_F(GridUndoOnServer, EachChangeIsTakenBackAndWrittenAgain) { UndoAndRedoEach(*this, kChanges); }
TEST_F(GridUndoOnServer, ARowChangedByAnotherIsNotTakenBack) { RefusedOverAnothersChange(); }

}  // namespace
