// Find in the grid of the real window: the 「検索」 dialog, F3 and Shift+F3,
// and the grid's context menu that leads to them.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/PgServer.h"
#include "support/ProgramFolder.h"
#include "support/Typing.h"
#include "support/db_files.h"
#include "ui/GridFind.h"
#include "ui/GridMenu.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

// PERSON as the tests find in it; display rows in this order.
const std::vector<QStringList> kRows = {
    {"1", "山田太郎", "東京都港区"},
    {"2", "田中花子", "大阪府"},
    {"3", "山本一郎", "東京都新宿区"},
    {"4", "佐藤", "京都府"},
    {"5", "山田花子", "NULL"},
    {"12", "山", "北海道"},
};

enum Where { kName, kAddress, kId };
enum How { kPrefix, kContains, kWhole };

struct FindCase {
    const char* name;
    Where where;
    How how;
    const char* text;
    bool forward;
    int from;     // the current row before the find
    int found;    // the row found; -1 for none
    bool wraps;   // past the end or the start
};

void PrintTo(const FindCase& c, std::ostream* os) { *os << c.name; }

const FindCase kCases[] = {
    {"NamePrefixNext", kName, kPrefix, "山田", true, 0, 4, false},
    {"NamePrefixWraps", kName, kPrefix, "山田", true, 4, 0, true},
    {"NamePrefixPrevious", kName, kPrefix, "山田", false, 4, 0, false},
    {"NamePrefixPreviousWraps", kName, kPrefix, "山田", false, 0, 4, true},
    {"NamePrefixOnlyTheCurrentRowWrapsToIt", kName, kPrefix, "佐", true, 3, 3, true},
    {"NamePrefixOneCharacter", kName, kPrefix, "山", true, 4, 5, false},
    {"NamePrefixIsNotContains", kName, kPrefix, "花子", true, 0, -1, false},
    {"NameContains", kName, kContains, "花子", true, 1, 4, false},
    {"NameWhole", kName, kWhole, "山", true, 0, 5, false},
    {"NameWholeIsNotPrefix", kName, kWhole, "山田", true, 0, -1, false},
    {"AddressPrefix", kAddress, kPrefix, "京都", true, 0, 3, false},
    {"AddressContains", kAddress, kContains, "東京", true, 0, 2, false},
    {"AddressWhole", kAddress, kWhole, "大阪府", false, 0, 1, true},
    {"AddressNeverMatchesNull", kAddress, kContains, "NULL", true, 0, -1, false},
    {"IdWhole", kId, kWhole, "3", true, 0, 2, false},
    {"IdPrefix", kId, kPrefix, "1", true, 0, 5, false},
    {"IdContainsFullWidth", kId, kContains, "２", true, 0, 1, false},
    {"NoMatch", kName, kPrefix, "鈴木", true, 0, -1, false},
};

// Names as people type them, and as they are stored: full-width,
// half-width kana, hiragana, katakana, letters of either case.
const std::vector<QStringList> kWrittenRows = {
    {"1", "佐藤", "東京都"},
    {"2", "スズキ一郎", "大阪府"},
    {"3", "ﾔﾏﾀﾞ花子", "京都府"},
    {"4", "ABC商事", "NULL"},
    {"5", "すずき次郎", "北海道"},
    {"6", "ＡＢＣ", "福岡県"},
    {"7", "abc", "沖縄県"},
    {"8", "田中", "ヤマダ町"},
};

enum Option { kWidth = 1, kKana = 2, kCase = 4 };
constexpr int kDefaults = kWidth | kKana;
constexpr int kEvery = 3;  // 「すべての列」

struct FoldCase {
    const char* name;
    int where;  // Where, or kEvery
    How how;
    const char* text;
    int options;  // Option bits checked
    int from;     // the current row before the find
    int found;    // the row found; -1 for none
    int column;   // the grid column the cursor goes to
};


// The dialog's options, each with its object name and whether it starts checked.
const struct {
    const char* name;
    int option;
    bool byDefault;
} kOptionBoxes[] = {{"FindWidth", kWidth, true}, {"FindKana", kKana, true}, {"FindCase", kCase, false}};

const FoldCase kFoldCases[] = {
    {"HiraganaFindsKatakana", kName, kPrefix, "すずき", kDefaults, 0, 1, 1},
    {"KatakanaFindsHiragana", kName, kPrefix, "スズキ", kDefaults, 1, 4, 1},
    {"FullWidthKatakanaFindsHalfWidth", kName, kPrefix, "ヤマダ", kDefaults, 0, 2, 1},
    {"HalfWidthFindsHalfWidthThroughTheFold", kName, kPrefix, "ﾔﾏﾀﾞ", kDefaults, 0, 2, 1},
    {"FullWidthLettersFindAnyCase", kName, kPrefix, "ＡＢＣ", kDefaults, 0, 3, 1},
    {"WholeFullWidthIsLowerCaseToo", kName, kWhole, "abc", kDefaults, 3, 5, 1},
    {"CaseKeptSkipsTheUpperCase", kName, kWhole, "abc", kDefaults | kCase, 3, 6, 1},
    {"CaseKeptFullWidthFoldsToUpper", kName, kPrefix, "ABC", kDefaults | kCase, 3, 5, 1},
    {"KanaKeptFindsOnlyHiragana", kName, kPrefix, "すずき", kWidth, 0, 4, 1},
    {"WidthKeptMissesHalfWidth", kName, kPrefix, "ヤマダ", kKana, 0, -1, 1},
    {"AsStored", kName, kPrefix, "abc", kCase, 0, 6, 1},
    {"EveryColumnFindsTheAddress", kEvery, kContains, "やまだ", kDefaults, 2, 7, 2},
    {"EveryColumnFindsTheName", kEvery, kPrefix, "ｽｽﾞｷ", kDefaults, 0, 1, 1},
    {"EveryColumnFindsTheId", kEvery, kWhole, "８", kDefaults, 0, 7, 0},
};

class GridFindTest : public ::testing::TestWithParam<FindCase> {
protected:
    void SetUp() override
    {
        MakeRows();
        ShowWindow();
    }
    // PERSON holding Rows(), where the press finds it.
    virtual const std::vector<QStringList>& Rows() const { return kRows; }
    virtual void MakeRows()
    {
        folder.SetPassword(kPassword);
        MakePersonFile(folder.Db(), kPassword, Rows());
    }
    void ShowWindow()
    {
        ASSERT_NO_FATAL_FAILURE(folder.ShowActiveAndPress(form));
        ASSERT_TRUE(boxes.TakeTexts().isEmpty());
        grid()->setFocus(Qt::OtherFocusReason);
        find = grid()->findChild<jetdb::grid::GridFind*>();
        ASSERT_NE(find, nullptr);
    }
    void TearDown() override { form.reset(); }

    TDBGrid* grid() const { return form->DBGrid1; }
    TADOQuery* ds() const { return form->ADOQuery1.get(); }
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QTest::keyClick(target, key, mods);
    }
    // Waits for a find on the worker to end.
    void Settle()
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !find->Running(); }, 10000));
    }
    // Ctrl+F in the grid, the text and choices set, Enter.
    void FindInDialog(const QString& text, Where where, How how)
    {
        Key(Qt::Key_F, Qt::ControlModifier);
        QDialog* dialog = find->Dialog();
        ASSERT_TRUE(dialog->isVisible());
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("FindText"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == edit; }));
        edit->selectAll();
        CommitText(edit, text);
        dialog->findChild<QComboBox*>(QStringLiteral("FindWhere"))->setCurrentIndex(where);
        dialog->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(how);
        QTest::keyClick(edit, Qt::Key_Return);
        Settle();
    }
    QString Status() const { return find->Dialog()->findChild<QLabel*>(QStringLiteral("FindStatus"))->text(); }
    // From row c.from, as c says; the row it finds, or a box that none is.
    void FindFrom(const FindCase& c);
    // Each case of kFoldCases in turn, the options first as the dialog opens.
    void FindAllWritten()
    {
        for (const auto& b : kOptionBoxes)
            EXPECT_EQ(find->Dialog()->findChild<QCheckBox*>(QString::fromLatin1(b.name))->isChecked(), b.byDefault) << b.name;
        for (const FoldCase& c : kFoldCases) {
            SCOPED_TRACE(c.name);
            FindWritten(c);
        }
    }
    // From row c.from, as c says, with c's options checked.
    void FindWritten(const FoldCase& c)
    {
        QDialog* dialog = find->Dialog();
        for (const auto& b : kOptionBoxes) {
            auto* box = dialog->findChild<QCheckBox*>(QString::fromLatin1(b.name));
            ASSERT_NE(box, nullptr) << b.name;
            box->setChecked(c.options & b.option);
        }
        QApplication::setActiveWindow(form.get());  // a box of the case before may have had it
        grid()->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(grid()->GoToCell(c.from, 0));
        Key(Qt::Key_F, Qt::ControlModifier);
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("FindText"));
        edit->setText(QString::fromUtf8(c.text));
        auto* where = dialog->findChild<QComboBox*>(QStringLiteral("FindWhere"));
        EXPECT_EQ(where->itemText(kEvery), QStringLiteral("すべての列"));
        where->setCurrentIndex(c.where);
        dialog->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(c.how);
        QTest::keyClick(edit, Qt::Key_Return);
        Settle();
        if (c.found < 0) {
            EXPECT_EQ(ds()->CurrentRow(), c.from);
            EXPECT_EQ(boxes.TakeTexts(), QStringList{QStringLiteral("「%1」は見つかりませんでした。").arg(QString::fromUtf8(c.text))});
            return;
        }
        EXPECT_TRUE(boxes.TakeTexts().isEmpty());
        EXPECT_EQ(ds()->CurrentRow(), c.found);
        EXPECT_EQ(grid()->currentIndex().column(), c.column);
    }


    const QString kPassword = QStringLiteral("123");
    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
    jetdb::grid::GridFind* find = nullptr;
};

// In the dialog: the first match from the current row, the grid's cursor
// on the matched column; the wrap said in the dialog; no match in a box.
TEST_P(GridFindTest, InTheDialog) { FindFrom(GetParam()); }

void GridFindTest::FindFrom(const FindCase& c)
{
    ASSERT_TRUE(grid()->GoToCell(c.from, 0));
    FindInDialog(QString::fromUtf8(c.text), kName, kPrefix);  // opens it first
    boxes.Clear();
    ASSERT_TRUE(grid()->GoToCell(c.from, 0));
    QDialog* dialog = find->Dialog();
    dialog->findChild<QComboBox*>(QStringLiteral("FindWhere"))->setCurrentIndex(c.where);
    dialog->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(c.how);
    QApplication::setActiveWindow(dialog);  // the first find's box had it
    if (c.forward)
        QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("FindText")), Qt::Key_Return);
    else
        QTest::keyClick(dialog->findChild<QLineEdit*>(QStringLiteral("FindText")), Qt::Key_F3, Qt::ShiftModifier);
    Settle();
    if (c.found < 0) {
        EXPECT_EQ(ds()->CurrentRow(), c.from);
        EXPECT_EQ(boxes.TakeTexts(), QStringList{QStringLiteral("「%1」は見つかりませんでした。").arg(QString::fromUtf8(c.text))});
        return;
    }
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
    EXPECT_EQ(ds()->CurrentRow(), c.found);
    EXPECT_EQ(grid()->currentIndex().column(), static_cast<int>(c.where == kName ? 1 : c.where == kAddress ? 2 : 0));
    EXPECT_EQ(Status().isEmpty(), !c.wraps) << Status().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, GridFindTest, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The same finds in PERSON on a server, which reads the table where it is.
class GridFindOnServer : public GridFindTest {
protected:
    void MakeRows() override
    {
        server = jetdb::test::PgServer::Shared();
        const QString db = server->NewDatabase();
        QStringList rows;
        for (const QStringList& r : Rows())
            rows << QStringLiteral("(%1, '%2', %3)").arg(r[0], r[1], r[2] == u"NULL" ? r[2] : u'\'' + r[2] + u'\'');
        server->Sql(QStringLiteral("CREATE TABLE person (id integer PRIMARY KEY, shimei varchar(255), address varchar(255));"
                                   "CREATE INDEX idx_shimei ON person (shimei);"
                                   "INSERT INTO person VALUES %1; GRANT SELECT ON person TO %2")
                        .arg(rows.join(u','), QString::fromLatin1(jetdb::test::PgServer::kUser)),
                    db);
        WriteSettingsFile(folder.Settings(), {{QStringLiteral("DatabasePassword"), server->Password()},
                                              {QStringLiteral("DatabaseServer"), server->SocketConnectionString(db)}});
    }
    std::shared_ptr<jetdb::test::PgServer> server;
};

TEST_P(GridFindOnServer, InTheDialog) { FindFrom(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, GridFindOnServer, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

using GridFindKeys = GridFindTest;
const FindCase kOneCase[] = {kCases[0]};
INSTANTIATE_TEST_SUITE_P(Window, GridFindKeys, ::testing::ValuesIn(kOneCase),
                         [](const auto& row) { return std::string(row.param.name); });

// With the dialog closed, F3 and Shift+F3 go on from the current row; the
// editor opens on the matched cell; a wrap is said in a box.
TEST_P(GridFindKeys, F3AndShiftF3WithTheDialogClosed)
{
    FindInDialog(QStringLiteral("山"), kName, kPrefix);
    EXPECT_EQ(ds()->CurrentRow(), 2);
    Key(Qt::Key_Escape);
    ASSERT_FALSE(find->Dialog()->isVisible());
    QApplication::setActiveWindow(form.get());
    grid()->setFocus(Qt::OtherFocusReason);
    const int expected[] = {4, 5, 0};
    for (int row : expected) {
        Key(Qt::Key_F3);
        Settle();
        EXPECT_EQ(ds()->CurrentRow(), row);
    }
    EXPECT_EQ(boxes.TakeTexts(), QStringList{QStringLiteral("最後の行まで検索したので、先頭の行から続けて検索しました。")});
    QApplication::setActiveWindow(form.get());
    grid()->setFocus(Qt::OtherFocusReason);
    Key(Qt::Key_F3, Qt::ShiftModifier);
    Settle();  // folded, it reads the table
    EXPECT_EQ(ds()->CurrentRow(), 5);
    ASSERT_NE(grid()->Editor(), nullptr);
    EXPECT_EQ(grid()->currentIndex().column(), 1);
    EXPECT_EQ(grid()->Editor()->text(), QStringLiteral("山"));
}

// A row being typed is stored before the find, and can be the match.
TEST_P(GridFindKeys, StoresTheRowBeingTypedFirst)
{
    ASSERT_TRUE(grid()->GoToCell(5, 0));
    Key(Qt::Key_Down);
    ASSERT_EQ(ds()->State(), dsInsert);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("20"));
    Key(Qt::Key_Tab);
    CommitText(QApplication::focusWidget(), QStringLiteral("山田次郎"));
    FindInDialog(QStringLiteral("山田次"), kName, kPrefix);
    EXPECT_TRUE(boxes.TakeTexts().isEmpty());
    EXPECT_EQ(ds()->State(), dsBrowse);
    EXPECT_EQ(ds()->CurrentRow(), 6);
    const std::vector<QStringList> stored =
        RawDb(folder.Db(), kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI FROM PERSON WHERE ID = 20"));
    EXPECT_EQ(stored, (std::vector<QStringList>{{"20", "山田次郎"}}));
}

// Right click, the Menu key and Shift+F10 open the grid's menu; its
// 「検索(&F)...」 opens the dialog with the text to find focused.
TEST_P(GridFindKeys, ContextMenuOpensTheDialog)
{
    QMenu* menu = grid()->Menu().Menu();
    const auto opened = [&](const std::function<void()>& how) {
        how();
        const bool shown = QTest::qWaitFor([&] { return menu->isVisible(); }, 2000);
        menu->hide();
        QApplication::setActiveWindow(form.get());
        grid()->setFocus(Qt::OtherFocusReason);
        return shown;
    };
    EXPECT_TRUE(opened([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Menu); })) << "Menu key";
    EXPECT_TRUE(opened([&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10, Qt::ShiftModifier); })) << "Shift+F10";
    EXPECT_TRUE(opened([&] {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), grid()->viewport()->mapToGlobal(QPoint(5, 5)));
        QWidget* under = grid()->Editor() ? static_cast<QWidget*>(grid()->Editor()) : grid()->viewport();
        QApplication::sendEvent(under, &event);
    })) << "right click";
    QAction* findAction = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("検索(&F)...")) findAction = a;
    ASSERT_NE(findAction, nullptr);
    findAction->trigger();
    ASSERT_TRUE(find->Dialog()->isVisible());
    EXPECT_EQ(find->Dialog()->windowTitle(), QStringLiteral("検索"));
}

}  // namespace

namespace {

// A find that reads the table runs on a worker: the grid takes typing
// meanwhile, Esc in the dialog stops the find (and keeps the dialog), and
// the next find stores the row typed before it looks.
TEST_P(GridFindKeys, AWorkerFindStopsAndTypingGoesOn)
{
    jetdb::data::HoldWorkers(jetdb::data::Work::Find, true);
    const auto release = qScopeGuard([] { jetdb::data::HoldWorkers(jetdb::data::Work::Find, false); });
    Key(Qt::Key_F, Qt::ControlModifier);
    QDialog* dialog = find->Dialog();
    auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("FindText"));
    CommitText(edit, QStringLiteral("東京"));
    dialog->findChild<QComboBox*>(QStringLiteral("FindWhere"))->setCurrentIndex(kAddress);
    dialog->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(kContains);
    QTest::keyClick(edit, Qt::Key_Return);
    ASSERT_TRUE(find->Running());
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("FindProgress"))->isVisibleTo(dialog));
    EXPECT_TRUE(dialog->findChild<QWidget*>(QStringLiteral("FindStopButton"))->isVisibleTo(dialog));

    QApplication::setActiveWindow(form.get());
    grid()->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(grid()->GoToCell(0, 1));
    ASSERT_NE(grid()->Editor(), nullptr);
    grid()->Editor()->selectAll();
    CommitText(grid()->Editor(), QStringLiteral("東京太郎"));
    EXPECT_EQ(ds()->State(), dsEdit);

    QApplication::setActiveWindow(dialog);
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_FALSE(find->Running());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(Status(), QStringLiteral("検索を中止しました。"));
    EXPECT_EQ(ds()->CurrentRow(), 0);
    EXPECT_EQ(ds()->State(), dsEdit);

    jetdb::data::HoldWorkers(jetdb::data::Work::Find, false);
    QTest::keyClick(edit, Qt::Key_Return);
    Settle();
    EXPECT_EQ(ds()->CurrentRow(), 2);
    EXPECT_EQ(RawDb(folder.Db(), kPassword).Scalar(QStringLiteral("SELECT SHIMEI FROM PERSON WHERE ID = 1")),
              QStringLiteral("東京太郎"));
}

}  // namespace

namespace {

// Each case of kFoldCases on the file, one after the other from its own row.
class GridFindAsWritten : public GridFindTest {
protected:
    const std::vector<QStringList>& Rows() const override { return kWrittenRows; }
};

TEST_F(GridFindAsWritten, InTheDialog) { FindAllWritten(); }

// The same on a server, which folds with its own normalize() and translate().
class GridFindAsWrittenOnServer : public GridFindOnServer {
protected:
    const std::vector<QStringList>& Rows() const override { return kWrittenRows; }
};

TEST_F(GridFindAsWrittenOnServer, InTheDialog) { FindAllWritten(); }

}  // namespace
