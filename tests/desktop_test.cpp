// The real window on an X display with a window manager (see
// under_window_manager.sh), where focus and activation are the window
// manager's and the keys come from the X server: where the keys go after
// the 「検索」 dialog closes or its box is answered, where the dialog opens,
// and how the grid marks its current cell.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"
#include "ui/GridFind.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

namespace {

const std::vector<QStringList> kRows = {
    {"1", "山田太郎", "東京都港区"},
    {"2", "田中花子", "大阪府"},
    {"3", "鈴木一郎", "京都府"},
    {"4", "佐藤", "北海道"},
};
constexpr int kSuzuki = 2;  // its display row
constexpr int kNameColumn = 1;

// Keys as the X server delivers them to the window that has its focus.
void XKeys(const QStringList& keys)
{
    QStringList args{QStringLiteral("key"), QStringLiteral("--clearmodifiers")};
    args << keys;
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0);
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through under_window_manager.sh";
        folder.SetPassword(kPassword);
        MakePersonFile(folder.Db(), kPassword, kRows);
        folder.dir.EnterWorkDir();
        form = std::make_unique<TForm1>();
        form->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get(), 10000));
        QTest::mouseClick(form->btnCreate, Qt::LeftButton);
        ASSERT_TRUE(boxes.TakeTexts().isEmpty());
        form->DBGrid1->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(Wait([&] { return Editor() && QApplication::focusWidget() == Editor(); }));
        find = form->DBGrid1->findChild<jetdb::grid::GridFind*>();
        ASSERT_NE(find, nullptr);
    }
    void TearDown() override { form.reset(); }

    static bool Wait(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 10000); }
    QLineEdit* Editor() const { return form->DBGrid1->Editor(); }
    QDialog* Dialog() const { return find->Dialog(); }
    QLineEdit* FindText() const { return Dialog()->findChild<QLineEdit*>(QStringLiteral("FindText")); }
    // Ctrl+F from the grid; the dialog active with its text focused.
    void OpenDialog()
    {
        XKeys({QStringLiteral("ctrl+f")});
        ASSERT_TRUE(Wait([&] { return QApplication::activeWindow() == Dialog() && QApplication::focusWidget() == FindText(); }));
    }
    // Typed into the dialog, Enter.
    void FindFromDialog(const QString& text)
    {
        OpenDialog();
        FindText()->setText(text);
        XKeys({QStringLiteral("Return")});
    }
    QString Stored(int id) const
    {
        return RawDb(folder.Db(), kPassword).Scalar(QStringLiteral("SELECT SHIMEI FROM PERSON WHERE ID = %1").arg(id));
    }

    const QString kPassword = QStringLiteral("123");
    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
    jetdb::grid::GridFind* find = nullptr;
};

// However the dialog closes, the keys go to the grid's editor, open on the
// cell found: what is typed next replaces that cell's text.
TEST_F(Desktop, KeysGoToTheCellFoundWhenTheDialogCloses)
{
    const struct {
        const char* name;
        std::function<void()> close;
    } ways[] = {
        {"Esc", [] { XKeys({QStringLiteral("Escape")}); }},
        {"閉じる", [this] { QTest::mouseClick(Dialog()->findChild<QPushButton*>(QStringLiteral("FindCloseButton")), Qt::LeftButton); }},
        {"the close box (the window manager's Alt+F4)", [] { XKeys({QStringLiteral("alt+F4")}); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(form->DBGrid1->GoToCell(0, 0));
        FindFromDialog(QStringLiteral("鈴木"));
        ASSERT_TRUE(Wait([&] { return form->ADOQuery1->CurrentRow() == kSuzuki; }))
            << form->ADOQuery1->CurrentRow() << " " << boxes.TakeTexts().join(u'|').toStdString() << " "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
        EXPECT_TRUE(boxes.TakeTexts().isEmpty());
        way.close();
        ASSERT_TRUE(Wait([&] { return !Dialog()->isVisible(); }));
        ASSERT_TRUE(Wait([&] { return Editor() && QApplication::focusWidget() == Editor(); }));
        EXPECT_EQ(form->DBGrid1->currentIndex().column(), kNameColumn);
        EXPECT_EQ(Editor()->text(), QStringLiteral("鈴木一郎"));
        XKeys({QStringLiteral("x")});
        ASSERT_TRUE(Wait([&] { return Editor() && Editor()->text() == u"x"; }));
        EXPECT_EQ(form->ADOQuery1->CurrentRow(), kSuzuki);
        XKeys({QStringLiteral("Escape")});
        ASSERT_TRUE(Wait([&] { return form->ADOQuery1->State() == dsBrowse; }));
    }
    EXPECT_EQ(Stored(3), QStringLiteral("鈴木一郎"));
}

// The box saying nothing was found is the dialog's: its OK hands the keys
// back to the dialog, so a key meant for the dialog changes no cell (a
// Backspace in the grid would empty the cell's selected text). A long
// text is quoted cut to fit, the box and its OK on the screen.
TEST_F(Desktop, TheNotFoundBoxReturnsToTheDialog)
{
    const struct {
        const char* name;
        QString text;
    } texts[] = {
        {"short", QStringLiteral("該当なし")},
        {"100 KB", QString(100 * 1024 / 2, u'漢')},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        QWidget* boxParent = nullptr;
        QRect boxFrame;
        boxes.OnShow = [&] {
            QWidget* box = QApplication::activeModalWidget();
            boxParent = box->parentWidget();
            boxFrame = box->frameGeometry();
        };
        FindFromDialog(t.text);
        ASSERT_TRUE(Wait([&] { return !boxes.Seen().empty(); }));
        boxes.OnShow = nullptr;
        const QStringList said = boxes.TakeTexts();
        ASSERT_EQ(said.size(), 1);
        EXPECT_TRUE(said[0].startsWith(u'「') && said[0].endsWith(QStringLiteral("」は見つかりませんでした。")));
        EXPECT_EQ(boxParent, Dialog());
        const QRect screen = form->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(boxFrame)) << boxFrame.width() << "x" << boxFrame.height();
        ASSERT_TRUE(Wait([&] { return QApplication::activeWindow() == Dialog(); }));
        const QString before = form->DBGrid1->model()->index(0, kNameColumn).data().toString();
        const QString typed = FindText()->text();
        XKeys({QStringLiteral("BackSpace")});
        ASSERT_TRUE(Wait([&] { return FindText()->hasFocus() && FindText()->text() == typed.chopped(1); }));
        EXPECT_EQ(form->ADOQuery1->State(), dsBrowse);
        EXPECT_EQ(form->DBGrid1->model()->index(0, kNameColumn).data().toString(), before);
        XKeys({QStringLiteral("Escape")});
        ASSERT_TRUE(Wait([&] { return !Dialog()->isVisible(); }));
    }
    EXPECT_EQ(Stored(1), QStringLiteral("山田太郎"));
}

// The dialog opens beside the main window, not over the grid, on the side
// the screen has room on; it stays where it is while a find runs, and
// 「中止」 shows only then.
TEST_F(Desktop, TheDialogOpensBesideTheWindow)
{
    const QRect screen = form->screen()->availableGeometry();
    const struct {
        const char* name;
        int left;  // of the main window's frame
    } places[] = {
        {"centred", form->frameGeometry().left()},
        {"at the right edge", screen.right() + 1 - form->frameGeometry().width()},
        {"at the left edge", screen.left()},
    };
    QWidget* stop = Dialog()->findChild<QWidget*>(QStringLiteral("FindStopButton"));
    for (const auto& place : places) {
        SCOPED_TRACE(place.name);
        form->move(place.left, form->frameGeometry().top());
        ASSERT_TRUE(Wait([&] { return form->frameGeometry().left() == place.left; }));
        OpenDialog();
        ASSERT_TRUE(Wait([&] { return Dialog()->frameGeometry().size() != Dialog()->size(); }));  // framed
        const QRect frame = Dialog()->frameGeometry();
        EXPECT_FALSE(frame.intersects(form->frameGeometry()));
        EXPECT_TRUE(screen.contains(frame));
        EXPECT_FALSE(stop->isVisible());

        jetdb::data::HoldWorkers(jetdb::data::Work::Find, true);
        const auto release = qScopeGuard([] { jetdb::data::HoldWorkers(jetdb::data::Work::Find, false); });
        FindText()->setText(QStringLiteral("府"));
        Dialog()->findChild<QComboBox*>(QStringLiteral("FindWhere"))->setCurrentIndex(1);  // 住所
        Dialog()->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(1);    // 部分一致
        XKeys({QStringLiteral("Return")});
        ASSERT_TRUE(Wait([&] { return find->Running(); }));
        EXPECT_TRUE(stop->isVisible());
        jetdb::data::HoldWorkers(jetdb::data::Work::Find, false);
        ASSERT_TRUE(Wait([&] { return !find->Running(); }));
        EXPECT_FALSE(stop->isVisible());
        EXPECT_EQ(Dialog()->frameGeometry().topLeft(), frame.topLeft());
        Dialog()->findChild<QComboBox*>(QStringLiteral("FindWhere"))->setCurrentIndex(0);
        Dialog()->findChild<QComboBox*>(QStringLiteral("FindHow"))->setCurrentIndex(0);
        XKeys({QStringLiteral("Escape")});
        ASSERT_TRUE(Wait([&] { return !Dialog()->isVisible() && QApplication::activeWindow() == form.get(); }));
    }
}

// Without always-show-selection among the grid's options, the current cell
// is not marked while the button has the focus, and is again once the grid
// has it back.
TEST_F(Desktop, TheCurrentCellIsUnmarkedWhileTheButtonHasTheFocus)
{
    ASSERT_TRUE(form->DBGrid1->GoToCell(1, 1));
    const QColor highlight = form->DBGrid1->palette().color(QPalette::Active, QPalette::Highlight);
    const QColor inactive = form->DBGrid1->palette().color(QPalette::Inactive, QPalette::Highlight);
    const auto marked = [&] {
        const QRect cell = form->DBGrid1->visualRect(form->DBGrid1->currentIndex());
        const QImage image = form->DBGrid1->viewport()->grab(cell).toImage();
        const QRgb at = image.pixel(image.width() - 3, image.height() / 2);
        return at == highlight.rgb() || at == inactive.rgb();
    };
    XKeys({QStringLiteral("ctrl+Tab")});  // out of the grid, to the button
    ASSERT_TRUE(Wait([&] { return QApplication::focusWidget() == form->btnCreate; }));
    EXPECT_FALSE(marked());
    EXPECT_FALSE(form->DBGrid1->selectionModel()->hasSelection());
    form->DBGrid1->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(Wait([&] { return Editor() && QApplication::focusWidget() == Editor(); }));
    EXPECT_TRUE(form->DBGrid1->selectionModel()->isSelected(form->DBGrid1->currentIndex()));
}

}  // namespace
