// The main window as the program shows it, the default error display and the
// message boxes, on the offscreen platform.

#include "app/Unit1.h"
#include "db/DBError.h"
#include "support/MessageBoxes.h"
#include "support/TempDir.h"
#include "support/Typing.h"
#include "support/db_files.h"
#include "ui/Dialogs.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>

namespace {

// Drives the main window and the error and message boxes, checking layout, placement, focus,
// closing and the texts shown. The Window fixture holds a form and an answerer that records the
// boxes and presses their buttons; WindowOnPerson adds a database file with its table open in the
// grid, so typing can be followed into the file. Errors go in through DispatchEvent, a button's
// handler or a posted event, and are read back from the recorded boxes. The helper here gives the
// screen area that placement is measured against.
QRect AvailableArea(const QWidget& w) { return w.screen()->availableGeometry(); }

// boxes is declared before form, so it is made first and destroyed last: a box raised while the
// form is built or torn down still finds an answerer.
class Window : public ::testing::Test {
protected:
    void Show()
    {
        form.show();
        // Showing is asynchronous, so the geometry counts only once the window is exposed. A
        // failed ASSERT leaves Show alone; the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    }

    BoxAnswerer boxes;
    TForm1 form;
};

// ---------------------------------------------------------------- layout

// Each row: the client size to resize to after the first show (none: the
// size the window opens with).
struct LayoutCase {
    const char* name;
    QSize resizeTo;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// Window already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class WindowLayout : public Window, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WindowLayout, PanelAcrossTheTopButtonInPlaceGridTakesTheRest)
{
    Show();
    if (GetParam().resizeTo.isValid()) {
        form.resize(GetParam().resizeTo);
        QApplication::processEvents();
    }
    const QSize client = GetParam().resizeTo.isValid() ? GetParam().resizeTo : QSize(334, 216);
    // Checked first, as the rectangles below are worked out from it. With 140 by 150 the grid is
    // 140 by 114, and the button keeps its width of 150 from x = 13, reaching past the window's
    // right edge.
    ASSERT_EQ(form.size(), client);
    EXPECT_EQ(form.Panel1->geometry(), QRect(0, 0, client.width(), 36));
    EXPECT_EQ(form.btnCreate->geometry(), QRect(13, 6, 150, 25));
    EXPECT_EQ(form.DBGrid1->geometry(), QRect(0, 36, client.width(), client.height() - 36));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowLayout,
    ::testing::Values(LayoutCase{"AtFirstShow", QSize()},
                      LayoutCase{"Larger", QSize(640, 480)},
                      LayoutCase{"NarrowerThanTheButton", QSize(140, 150)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Window, TextsFontIconAndTitleBar)
{
    Show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("JETデータベースの作成"));
    EXPECT_EQ(form.btnCreate->text(), QStringLiteral("作成またはテーブル表示"));

    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    // font() holds what was asked for, in order of preference; QFontInfo further down tells which
    // family was really found. That check needs IPAPGothic installed and the two families before
    // it absent.
    EXPECT_EQ(form.font().families(),
              (QStringList{QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic")}));
    EXPECT_EQ(form.font().pixelSize(), 12);
    // Without the Windows font, the Japanese fallback is what gets drawn,
    // in the button and the grid's titles alike.
    EXPECT_EQ(QFontInfo(form.btnCreate->font()).family(), QStringLiteral("IPAPGothic"));
    EXPECT_EQ(QFontInfo(form.DBGrid1->font()).pixelSize(), 12);

    QList<int> widths;
    for (const QSize& s : form.windowIcon().availableSizes()) widths << s.width();
    std::sort(widths.begin(), widths.end());
    EXPECT_EQ(widths, (QList<int>{16, 24, 32, 48, 256}));
}

TEST_F(Window, GridHasTheFocusWhenTheWindowOpens)
{
    Show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    EXPECT_TRUE(focus == form.DBGrid1 || form.DBGrid1->isAncestorOf(focus)) << focus->metaObject()->className();
}

// The window is not shown here: the links and the closed state must hold from construction alone.
TEST_F(Window, ComponentsLinkedAndNothingConnectedAtStart)
{
    EXPECT_EQ(form.ADOQuery1->Connection(), form.ADOConnection1.get());
    EXPECT_EQ(form.DataSource1->DataSet(), form.ADOQuery1.get());
    EXPECT_EQ(form.DBGrid1->DataSource(), form.DataSource1.get());
    EXPECT_FALSE(form.ADOConnection1->Connected());
    EXPECT_TRUE(form.ADOConnection1->ConnectionString().isEmpty());
    EXPECT_FALSE(form.ADOQuery1->Active());
    EXPECT_EQ(form.ADOQuery1->SQL().Count(), 0);
}

TEST_F(Window, GridShowsThreeBlankColumnsBeforeTheFirstDisplay)
{
    Show();
    const TDBGrid& grid = *form.DBGrid1;
    ASSERT_EQ(grid.Columns().Count(), 3);
    const TAlignment titleAlignments[] = {taCenter, taCenter, taLeftJustify};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(grid.Columns()[i].FieldName(), QString());
        EXPECT_EQ(grid.Columns()[i].Title().Caption(), QString());
        EXPECT_EQ(grid.Columns()[i].Title().Alignment(), titleAlignments[i]);
        EXPECT_EQ(grid.Columns()[i].Width(), TColumn::kDefaultWidth);
        EXPECT_TRUE(grid.Columns()[i].Visible());
        EXPECT_FALSE(grid.Columns()[i].Expanded());
        EXPECT_EQ(grid.GridModel()->headerData(i, Qt::Horizontal).toString(), QString());
    }
    // Compared as a whole set, so an option added fails as much as one lost.
    EXPECT_EQ(grid.Options(), dgEditing | dgAlwaysShowEditor | dgTitles | dgIndicator | dgColumnResize |
                                  dgColLines | dgRowLines | dgTabs | dgConfirmDelete | dgCancelOnExit);
}

// ---------------------------------------------------------------- placement

// Each row: the window size before its first show.
struct PlacementCase {
    const char* name;
    QSize size;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class WindowPlacement : public Window, public ::testing::WithParamInterface<PlacementCase> {};

// Centred on the screen, but never with its top-left corner above or left
// of the screen's, so the title bar stays reachable.
TEST_P(WindowPlacement, CentredAtFirstShowWithinTheScreensTopLeft)
{
    // The resize has to come before Show, since the window is centred at its first show by the
    // size it then has.
    if (GetParam().size.isValid()) form.resize(GetParam().size);
    Show();
    const QRect area = AvailableArea(form);
    const QRect frame = form.frameGeometry();
    // With an available area of 800 by 600 at the origin, a frame 4000 wide would centre at x =
    // 399 - 2000 = -1601, so max() puts it at 0. The tolerance of 1 allows for the rounding of
    // halves.
    const QPoint centred = area.center() - QPoint(frame.width() / 2, frame.height() / 2);
    EXPECT_NEAR(frame.left(), std::max(area.left(), centred.x()), 1);
    EXPECT_NEAR(frame.top(), std::max(area.top(), centred.y()), 1);
    // Exact, because the tolerance above would let the frame start one pixel outside the area.
    EXPECT_GE(frame.left(), area.left());
    EXPECT_GE(frame.top(), area.top());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowPlacement,
    ::testing::Values(PlacementCase{"DesignedSize", QSize()},
                      PlacementCase{"LargerThanTheScreen", QSize(4000, 3000)}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Window, ShownAgainItStaysWhereTheUserMovedIt)
{
    Show();
    // Away from the centred position, so a second centring on the next show would be noticed: it
    // would undo the 20 and 10 pixels.
    const QPoint moved = form.pos() + QPoint(-20, -10);
    form.move(moved);
    form.hide();
    Show();
    EXPECT_EQ(form.pos(), moved);
}

// ---------------------------------------------------------------- closing

TEST_F(Window, ClosingBeforeAnyPressDisconnectsNothingAndCloses)
{
    Show();
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(form.ADOConnection1->Connected());
    EXPECT_TRUE(boxes.Seen().empty());
}

// The window on an open PERSON table, the way the button leaves it.
class WindowOnPerson : public Window {
protected:
    // Builds the state from the file up: keyed file, connection, table, open SELECT, column names,
    // and last the window, made active so that keys reach the grid. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        path = dir.Path(QStringLiteral("TEST.mdb"));
        CreateDatabase(path, kPassword);
        form.ADOConnection1->SetConnectionString(JetConnectionString(path, kPassword));
        form.ADOConnection1->SetConnected(true);
        ExecLines(*form.ADOQuery1, kCreatePersonLines);
        // ExecLines leaves its CREATE lines in the query; they must go before the SELECT line is
        // added, or Open would get both.
        form.ADOQuery1->SQL().Clear();
        form.ADOQuery1->SQL().Add(kSelectPersonLine);
        form.ADOQuery1->Open();
        const char* fields[] = {"ID", "SHIMEI", "ADDRESS"};
        for (int i = 0; i < 3; ++i) form.DBGrid1->Columns()[i].SetFieldName(QString::fromLatin1(fields[i]));
        Show();
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    }

    static void Key(Qt::Key key)
    {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), key);
    }

    std::vector<QStringList> Stored()
    {
        // A connection of its own reads the file, so what was really stored counts, not what the
        // grid or query still holds. A NULL field comes back as the text NULL.
        RawDb raw(path, kPassword);
        return raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"));
    }

    const QString kPassword = QStringLiteral("123");
    TestDir dir;
    QString path;
};

TEST_F(WindowOnPerson, RowBeingTypedIsStoredBeforeTheWindowCloses)
{
    TypeText(QStringLiteral("7"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("山田太郎"));

    // No key has left the row, so closing itself must post it and then disconnect. ADDRESS was not
    // typed and stays NULL.
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_FALSE(form.ADOConnection1->Connected());
    const auto rows = Stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (QStringList{QStringLiteral("7"), QStringLiteral("山田太郎"), QStringLiteral("NULL")}));
}

TEST_F(WindowOnPerson, RowThatCannotBeStoredKeepsTheWindowOpenWithTheTyping)
{
    TypeText(QStringLiteral("abc"));

    // abc cannot be stored as an ID, so posting fails: one error box, close() returns false, and
    // window, connection and typed text are kept for correction.
    EXPECT_FALSE(form.close());
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.ADOConnection1->Connected());
    ASSERT_NE(form.DBGrid1->Editor(), nullptr);
    EXPECT_EQ(form.DBGrid1->Editor()->text(), QStringLiteral("abc"));
    EXPECT_TRUE(Stored().empty());

    // Esc gives the row up; then the window closes.
    form.activateWindow();
    // The offscreen platform does not give the activation back when a box closes, and the keys
    // below need a focus widget to go to.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    Key(Qt::Key_Escape);
    Key(Qt::Key_Escape);
    // Drops the box of the refused close, so the check after the second close sees new boxes only.
    boxes.Clear();
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_TRUE(Stored().empty());
}

// ---------------------------------------------------------------- errors

TEST(ApplicationTitle, IsTheExecutablesNameWithoutExtension)
{
    // Tied to the name of the test's executable: renaming the build target changes the title.
    EXPECT_EQ(Application->Title(), QStringLiteral("window_test"));
}

// How each case raises its error.
enum class Raise { DatabaseError, StdError, Nested };

// Each row: how the error is raised, its (innermost) message, the text the
// box must show.
struct ErrorCase {
    const char* name;
    Raise raise;
    const char* message;
    const char* shown;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class DefaultErrorDisplay : public ::testing::TestWithParam<ErrorCase> {};

// Every path throws. The nested case must call throw_with_nested inside the catch block, where the
// EDatabaseError is the current exception and becomes the inner one. The throw after the switch
// serves a value outside the enum and keeps the function from returning.
[[noreturn]] void RaiseCase(const ErrorCase& c)
{
    const QString message = QString::fromUtf8(c.message);
    switch (c.raise) {
    case Raise::DatabaseError: throw EDatabaseError(message);
    case Raise::StdError: throw std::runtime_error(c.message);
    case Raise::Nested:
        try {
            throw EDatabaseError(message);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    }
    throw std::logic_error("unknown case");
}

TEST_P(DefaultErrorDisplay, ShowsTheInnermostMessageInAnErrorBox)
{
    BoxAnswerer boxes;
    // DispatchEvent returns false for an error it has caught instead of passing it on. The lambda
    // needs no capture because GetParam() is static.
    EXPECT_FALSE(DispatchEvent([] { RaiseCase(GetParam()); }));
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox& box = boxes.Seen()[0];
    EXPECT_EQ(box.text, QString::fromUtf8(GetParam().shown));
    EXPECT_EQ(box.caption, Application->Title());
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
}

// The rows fit one rule: a full stop is added when the last character's code is above that of '.'
// (U+002E). So '!' (U+0021) gets none, while '。' (U+3002) and the '>' ending the markup (U+003E)
// do; an empty message stays empty.
INSTANTIATE_TEST_SUITE_P(
    Messages, DefaultErrorDisplay,
    ::testing::Values(
        ErrorCase{"Empty", Raise::DatabaseError, "", ""},
        ErrorCase{"EndsInFullStop", Raise::DatabaseError, "abc.", "abc."},
        ErrorCase{"EndsInExclamationBelowFullStop", Raise::DatabaseError, "abc!", "abc!"},
        ErrorCase{"EndsInIdeographicFullStop", Raise::DatabaseError, "保存できません。", "保存できません。."},
        ErrorCase{"EndsInLetter", Raise::DatabaseError, "abc", "abc."},
        ErrorCase{"StdErrorUtf8", Raise::StdError, "ファイルがありません", "ファイルがありません."},
        ErrorCase{"NestedShowsInnermost", Raise::Nested, "キーが重複しています", "キーが重複しています."},
        ErrorCase{"MarkupShownAsWritten", Raise::StdError, "<b>x</b>", "<b>x</b>."}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Window, ErrorFromTheButtonIsShownAndTheApplicationCarriesOn)
{
    Show();
    int clicks = 0;
    form.btnCreate->OnClick = [&](QObject* sender) {
        EXPECT_EQ(sender, form.btnCreate);
        ++clicks;
        throw EDatabaseError(QStringLiteral("開けません"));
    };
    QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    EXPECT_EQ(clicks, 2);
    ASSERT_EQ(boxes.Seen().size(), 2u);
    EXPECT_EQ(boxes.Seen()[1].text, QStringLiteral("開けません."));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.btnCreate->isEnabled());
}

// An object whose event handler throws, standing for any handler the layer
// does not wrap itself.
class ThrowingObject : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User) throw std::runtime_error("イベントで失敗");
        return QObject::event(e);
    }
};

TEST(EventLoop, ErrorEscapingAnEventHandlerIsShownNotPropagated)
{
    BoxAnswerer boxes;
    ThrowingObject target;
    QCoreApplication::postEvent(&target, new QEvent(QEvent::User));
    bool later = false;
    // Set after the event is posted: later turning true shows that the loop still delivers after
    // the error.
    QTimer::singleShot(0, [&] { later = true; });
    QTRY_VERIFY_WITH_TIMEOUT(later && boxes.Seen().size() == 1, 5000);
    EXPECT_EQ(boxes.Seen()[0].text, QStringLiteral("イベントで失敗."));
}

TEST(EventLoop, ErrorWhileTheBoxIsUpOpensNoSecondBox)
{
    BoxAnswerer boxes;
    bool secondRan = false;
    // Runs inside the first box's loop.
    QTimer::singleShot(0, [&] {
        secondRan = true;
        EXPECT_FALSE(DispatchEvent([] { throw std::runtime_error("second"); }));
    });
    // The timer set above cannot fire until an event loop runs, and the first box's own loop is
    // the one that runs it. The second error gets no box, yet its DispatchEvent still returns
    // false.
    EXPECT_FALSE(DispatchEvent([] { throw std::runtime_error("first"); }));
    // Without this check the test would pass even if the second error was never raised.
    EXPECT_TRUE(secondRan);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].text, QStringLiteral("first."));

    // The display is usable again afterwards.
    EXPECT_FALSE(DispatchEvent([] { throw std::runtime_error("third"); }));
    ASSERT_EQ(boxes.Seen().size(), 2u);
    EXPECT_EQ(boxes.Seen()[1].text, QStringLiteral("third."));
}

// ---------------------------------------------------------------- boxes

// Each row: the box asked for, the button the user presses, what must show
// and what comes back.
struct BoxCase {
    const char* name;
    TMsgDlgType type;
    int buttons;
    const char* press;
    QMessageBox::Icon icon;
    QStringList shownButtons;
    TModalResult result;
};

void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }

class MessageBoxes : public ::testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxes, IconButtonsInJapaneseAndAnswer)
{
    const BoxCase& c = GetParam();
    BoxAnswerer boxes(QString::fromUtf8(c.press));
    EXPECT_EQ(MessageDlg(nullptr, QStringLiteral("見出し"), QStringLiteral("本文"), c.type, c.buttons), c.result);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].caption, QStringLiteral("見出し"));
    EXPECT_EQ(boxes.Seen()[0].text, QStringLiteral("本文"));
    EXPECT_EQ(boxes.Seen()[0].icon, c.icon);
    EXPECT_EQ(boxes.Seen()[0].buttons, c.shownButtons);
}

const QStringList kOk{QStringLiteral("OK")};
const QStringList kOkCancel{QStringLiteral("OK"), QStringLiteral("キャンセル")};

// Traced for the last row: mbOK | mbCancel shows both buttons, the answerer presses キャンセル, and
// MessageDlg returns mrCancel.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MessageBoxes,
    ::testing::Values(
        BoxCase{"WarningOk", mtWarning, mbOK, "OK", QMessageBox::Warning, kOk, mrOK},
        BoxCase{"ErrorOk", mtError, mbOK, "OK", QMessageBox::Critical, kOk, mrOK},
        BoxCase{"InformationOk", mtInformation, mbOK, "OK", QMessageBox::Information, kOk, mrOK},
        BoxCase{"ConfirmationOk", mtConfirmation, mbOK | mbCancel, "OK", QMessageBox::Question, kOkCancel, mrOK},
        BoxCase{"ConfirmationCancel", mtConfirmation, mbOK | mbCancel, "キャンセル", QMessageBox::Question, kOkCancel,
                mrCancel}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QtTexts, StandardTextsAreJapanese)
{
    ASSERT_TRUE(Application->QtTextsJapanese());
    QLineEdit edit;
    // The caller owns this menu. Declared after edit, it is deleted before the widget its actions
    // work on.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) texts << a->text();
    // Qt puts the shortcut after a tab in the action's text, so with Ctrl+Z as the undo key the
    // whole entry is 元に戻す(&U), a tab, then Ctrl+Z.
    EXPECT_TRUE(texts.contains(QStringLiteral("元に戻す(&U)") + u'\t' + QKeySequence(QKeySequence::Undo).toString(QKeySequence::NativeText)))
        << texts.join(u'|').toStdString();
}

}  // namespace
