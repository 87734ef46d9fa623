// What the real window says when something stands in the user's way: each
// message names what it means by an absolute path and says what to do next,
// and following it works. Also what the grid shows of a cell too narrow for
// its text.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QHelpEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>
#include <memory>
#include <optional>

namespace {

using Rows = std::vector<QStringList>;

const QString kPassword = QStringLiteral("123");
// Expected word for word in the messages of failed presses, so a change of the button's caption or
// of this sentence in the program has to be made here too.
const QString kPressAgain = QStringLiteral("もう一度「作成またはテーブル表示」を押してください");

// A TEST.mdb as the sqlcipher tool makes it: PERSON with two rows.
void MakeWithTool(const QString& path, const QString& password)
{
    const CliResult r = RunSqlcipher(
        path, ToolKeyLine(path, password) +
                  QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                                 "INSERT INTO PERSON VALUES (1, '一郎', '東京'), (3999000, '二郎', '大阪府大阪市北区梅田一丁目');\n"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// The mode is set last, after the file is closed, so a mode that denies writing cannot get in the
// way of filling the file. An existing file is replaced whole.
void WriteBytes(const QString& path, const QByteArray& bytes, unsigned mode)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(bytes), bytes.size());
    out.close();
    SetMode(path, mode);
}

// The program's folder entered, the real window shown once a case asks.
class Window : public ::testing::Test {
protected:
    // Only the folder is entered here. Tests lay down the database and settings first and then
    // call Show(), so the form is constructed with the files already in place.
    void SetUp() override { folder.dir.EnterWorkDir(); }
    // The form is destroyed while the folder and the box answerer still exist, so whatever closing
    // does still finds both.
    void TearDown() override { form.reset(); }

    void Show()
    {
        form = std::make_unique<TForm1>();
        form->show();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    void Press() { QTest::mouseClick(form->btnCreate, Qt::LeftButton); }
    // Asked again for each key, because the focus can move between the grid and its editor as keys
    // are handled. The grid stands in when no widget has the focus.
    QWidget* Focus() const { return QApplication::focusWidget() ? QApplication::focusWidget() : form->DBGrid1; }
    // The canonical path of a missing file is an empty string, which every message would contain.
    // Call this only once the database exists.
    QString Db() const { return QFileInfo(folder.Db()).canonicalFilePath(); }
    // Takes the texts collected so far, so a second call reports only boxes shown since the first.
    // Seen() leaves them in place.
    QStringList NewBoxes() { return boxes.TakeTexts(); }

    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

// Every message of the default display: the error icon, the title, the
// full stop, and no path relative to the working directory.
void ExpectErrorDisplay(const SeenBox& box)
{
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.caption, Application->Title());
    // The messages are Japanese but end with the ASCII full stop, not with 。.
    EXPECT_TRUE(box.text.endsWith(u'.')) << box.text.toStdString();
    EXPECT_FALSE(box.text.contains(QStringLiteral("../")) || box.text.contains(QStringLiteral("..\\")))
        << box.text.toStdString();
}

// ------------------------------------------------ an existing file, no password setting

// Each case: what the settings file holds before the press (nothing: there
// is none); none of them sets the password.
struct NoSettingCase {
    const char* name;
    // nullopt means no file at all, which is not the same as an empty file; the checks after the
    // press differ accordingly.
    std::optional<QByteArray> settings;
};

void PrintTo(const NoSettingCase& c, std::ostream* os) { *os << c.name; }

const NoSettingCase kNoSetting[] = {
    {"NoSettingsFile", std::nullopt},
    {"OtherKeysOnly", QByteArray("[General]\nLanguage=ja\n")},
    {"SettingCommentedOut", QByteArray("[General]\n; DatabasePassword=123\n")},
};

class ExistingFileWithoutSetting : public Window, public ::testing::WithParamInterface<NoSettingCase> {};

TEST_P(ExistingFileWithoutSetting, IsLeftAloneAndTheMessageNamesTheLineToWrite)
{
    MakeWithTool(folder.Db(), kPassword);
    if (GetParam().settings) WriteBytes(folder.Settings(), *GetParam().settings, 0600);
    // Read after the tool has made the file and before the window exists, so the later comparison
    // covers everything the program does, from construction to the refused press.
    const QByteArray dbBefore = TestDir::ReadAll(folder.Db());
    Show();
    Press();

    // A copy, so these boxes stay readable whatever is collected or cleared later.
    const std::vector<SeenBox> seen = boxes.Seen();
    ASSERT_EQ(seen.size(), 1u);
    ExpectErrorDisplay(seen[0]);
    const QString& text = seen[0].text;
    EXPECT_TRUE(text.contains(QStringLiteral("「") + folder.Settings() + QStringLiteral("」"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("DatabasePassword="))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("[General]"))) << text.toStdString();
    EXPECT_TRUE(text.contains(Db())) << text.toStdString();
    EXPECT_TRUE(text.contains(kPressAgain)) << text.toStdString();
    if (GetParam().settings) {
        EXPECT_EQ(TestDir::ReadAll(folder.Settings()), *GetParam().settings) << "a password was written";
    } else {
        EXPECT_FALSE(QFileInfo::exists(folder.Settings())) << "a settings file was made";
    }
    EXPECT_EQ(TestDir::ReadAll(folder.Db()), dbBefore);
    EXPECT_FALSE(form->ADOConnection1->Connected());
    // The message tells the user to press again, which needs the button still enabled after the
    // failure.
    EXPECT_TRUE(form->btnCreate->isEnabled());

    // Doing what it says opens the file.
    boxes.Clear();
    // The line is appended to what the case started with, or to a bare [General] header when there
    // was no file, since the key belongs in that section. Each case's settings end in a newline,
    // so the new line stands on its own.
    WriteBytes(folder.Settings(), GetParam().settings.value_or(QByteArray("[General]\n")) + "DatabasePassword=123\n", 0600);
    Press();
    EXPECT_TRUE(NewBoxes().isEmpty());
    ASSERT_TRUE(form->ADOQuery1->Active());
    EXPECT_EQ(form->DBGrid1->GridModel()->rowCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Settings, ExistingFileWithoutSetting, ::testing::ValuesIn(kNoSetting),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------ a press that fails says what to do

// Each case: what stands in the way of opening TEST.mdb (kept until the
// case ends), and the phrases the message holds besides the file's path.
struct BlockedCase {
    const char* name;
    // Returns whatever must stay alive while the press is blocked. shared_ptr<void> remembers how
    // to destroy the real object, so a lock can be held without naming its type; an empty pointer
    // means the obstacle is in the file itself.
    std::shared_ptr<void> (*block)(const ProgramFolder& f);
    QStringList says;  // "%1": the settings file
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

const BlockedCase kBlocked[] = {
    {"WrongPassword",
     [](const ProgramFolder& f) {
         MakeWithTool(f.Db(), QStringLiteral("456"));
         return std::shared_ptr<void>();
     },
     {QStringLiteral("パスワードが正しくない"), QStringLiteral("設定ファイル「%1」の DatabasePassword"), kPressAgain}},
    {"LockedByAnotherProcess",
     [](const ProgramFolder& f) {
         MakeWithTool(f.Db(), kPassword);
         return std::shared_ptr<void>(std::make_shared<ForeignLock>(f.Db(), kPassword));
     },
     {QStringLiteral("ロック"), QStringLiteral("ほかのプログラムを閉じて"), kPressAgain}},
};

class BlockedPress : public Window, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(BlockedPress, SaysWhatToDoNextWithAbsolutePaths)
{
    folder.SetPassword(kPassword);
    std::shared_ptr<void> blocking = GetParam().block(folder);
    // Taken with the obstacle already in place, so nothing done to set it up counts as a change
    // made by the press.
    const QByteArray before = TestDir::ReadAll(folder.Db());
    Show();
    Press();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox box = boxes.Seen()[0];
    ExpectErrorDisplay(box);
    EXPECT_TRUE(box.text.contains(QStringLiteral("「") + Db() + QStringLiteral("」"))) << box.text.toStdString();
    // Only phrases with a %1 get the settings path filled in; arg() on a string without a marker
    // would log a warning.
    for (const QString& phrase : GetParam().says)
        EXPECT_TRUE(box.text.contains(phrase.contains(QStringLiteral("%1")) ? phrase.arg(folder.Settings()) : phrase))
            << phrase.toStdString() << " not in " << box.text.toStdString();
    EXPECT_FALSE(box.text.contains(kPassword)) << box.text.toStdString();
    // The lock is released before the file is read again. The failed press must have left every
    // byte as it was.
    blocking.reset();
    EXPECT_EQ(TestDir::ReadAll(folder.Db()), before);
}

INSTANTIATE_TEST_SUITE_P(Press, BlockedPress, ::testing::ValuesIn(kBlocked),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------ a refused row, then closing

TEST_F(Window, RefusedRowAndClosingWithItSayThatEscGivesItUp)
{
    folder.SetPassword(kPassword);
    MakeWithTool(folder.Db(), kPassword);
    Show();
    Press();
    ASSERT_TRUE(NewBoxes().isEmpty());
    form->DBGrid1->setFocus();
    QApplication::processEvents();
    // Ctrl+End goes to the last row, and Down from there opens a new one. Typing 1 repeats the
    // primary key of the first row, and Up leaves the new row, which makes the grid try to store
    // it and be refused.
    QTest::keyClick(Focus(), Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(Focus(), Qt::Key_Down);  // a new row
    QTest::keyClicks(Focus(), QStringLiteral("1"));  // taken
    QTest::keyClick(Focus(), Qt::Key_Up);

    QStringList shown = NewBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("重複"))) << shown[0].toStdString();
    EXPECT_TRUE(shown[0].contains(QStringLiteral("Esc キー"))) << shown[0].toStdString();

    // close() returns false because the refused row is still pending. The window stays and shows
    // one more box, again naming Esc as the way out.
    EXPECT_FALSE(form->close());
    shown = NewBoxes();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_TRUE(shown[0].contains(QStringLiteral("Esc キー"))) << shown[0].toStdString();

    // As it says: Esc gives the row up, and the window closes.
    QTest::keyClick(Focus(), Qt::Key_Escape);
    EXPECT_TRUE(form->close());
    EXPECT_TRUE(NewBoxes().isEmpty());
    // Counted through a separate connection: still the tool's two rows, so the row given up never
    // reached the file.
    EXPECT_EQ(RawDb(folder.Db(), kPassword).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")), QStringLiteral("2"));
}

// ------------------------------------------------ the settings file others can reach

// Each case: the settings file's mode, what the warning must say and what it
// must not.
struct ModeCase {
    const char* name;
    unsigned mode;
    const char* says;
    // Looked for only in the clause that says what other users can do, not in the whole message.
    const char* never;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// The wording follows the permission bits granted beyond the owner, whether to the group or to
// others: 0640 and 0604 give reading, 0660 both, 0602 writing alone.
const ModeCase kModes[] = {
    {"GroupReads", 0640, "ほかのユーザーも読み取れます", "書き"},
    {"OthersRead", 0604, "ほかのユーザーも読み取れます", "書き"},
    {"GroupReadsAndWrites", 0660, "ほかのユーザーも読み書きできます", "読み取れます"},
    {"OthersWriteOnly", 0602, "ほかのユーザーも書き込めます", "読み"},
};

class ReachableSettings : public Window, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReachableSettings, WarningNamesWhatOthersCanDo)
{
    folder.SetPassword(kPassword);
    SetMode(folder.Settings(), GetParam().mode);
    MakeWithTool(folder.Db(), kPassword);
    Show();
    Press();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox box = boxes.Seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_TRUE(box.text.contains(folder.Settings())) << box.text.toStdString();
    EXPECT_TRUE(box.text.contains(QString::fromUtf8(GetParam().says))) << box.text.toStdString();
    // The first section() keeps what follows ほかのユーザーも, the second cuts that at the next 。. For
    // 0640 the clause must not mention 書き, while the rest of the message may use such words
    // freely.
    EXPECT_FALSE(box.text.section(QStringLiteral("ほかのユーザーも"), 1).section(u'。', 0, 0).contains(QString::fromUtf8(GetParam().never)))
        << box.text.toStdString();
    // Unlike the errors above, this box is only a warning: the same press goes on and opens the
    // table.
    EXPECT_TRUE(form->ADOQuery1->Active()) << "the warning stopped the press";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReachableSettings, ::testing::ValuesIn(kModes),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------ text wider than its cell

TEST_F(Window, EditorOnAWideValueShowsItsStart)
{
    folder.SetPassword(kPassword);
    MakeWithTool(folder.Db(), kPassword);
    Show();
    Press();
    form->DBGrid1->setFocus();
    QApplication::processEvents();
    QTest::keyClick(Focus(), Qt::Key_Down);  // onto 3999000
    QLineEdit* editor = form->DBGrid1->Editor();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(editor->text(), QStringLiteral("3999000"));
    // The column keeps its width of 50; the long value must not widen it.
    EXPECT_EQ(form->DBGrid1->Columns()[0].Width(), 50);
    // The whole value is selected with the cursor at its start. Selecting it from start to end
    // would leave the cursor at the end and scroll the leading digits out of sight.
    EXPECT_EQ(editor->cursorPosition(), 0) << "the editor scrolled to the value's end";
    EXPECT_EQ(editor->selectedText(), QStringLiteral("3999000")) << "typing no longer replaces the value";
    // The cursor's drawn place is checked too, since position 0 alone does not tell where the
    // editor has scrolled to.
    EXPECT_LT(editor->inputMethodQuery(Qt::ImCursorRectangle).toRect().left(), editor->width() / 2);

    // Typing still replaces the whole value.
    QTest::keyClicks(editor, QStringLiteral("7"));
    EXPECT_EQ(editor->text(), QStringLiteral("7"));
}

// Each case: a cell, whether the editor stands on it, and whether its text
// is too wide for it.
struct TipCase {
    const char* name;
    int row;
    int column;
    // True when the editor covers the cell, so that the tip has to come from the editor and not
    // from the grid.
    bool current;
    const char* text;
    bool tip;
};

void PrintTo(const TipCase& c, std::ostream* os) { *os << c.name; }

const TipCase kTips[] = {
    {"SevenDigitId", 1, 0, false, "3999000", true},
    {"ShortId", 0, 0, false, "1", false},
    {"ShortName", 1, 1, false, "二郎", false},
    {"SevenDigitIdInTheEditor", 1, 0, true, "3999000", true},
    {"ShortIdInTheEditor", 0, 0, true, "1", false},
};

class CellTip : public Window, public ::testing::WithParamInterface<TipCase> {};

TEST_P(CellTip, ShowsTheWholeTextOnlyWhenItDoesNotFit)
{
    folder.SetPassword(kPassword);
    MakeWithTool(folder.Db(), kPassword);
    Show();
    Press();
    ASSERT_TRUE(form->ADOQuery1->Active());
    const TipCase& c = GetParam();
    form->DBGrid1->setFocus();
    QApplication::processEvents();
    // The grid starts on the first row. For row 1, Down reaches the cell, and Up leaves it again
    // if the editor should be elsewhere. For row 0, no key is needed to stand on it and one Down
    // leaves it.
    if (c.row == 1) QTest::keyClick(Focus(), Qt::Key_Down);
    if (!c.current) QTest::keyClick(Focus(), c.row == 1 ? Qt::Key_Up : Qt::Key_Down);  // the editor elsewhere
    QApplication::processEvents();
    // Another tip beforehand: a cell's own tip replaces it.
    QToolTip::showText(form->DBGrid1->mapToGlobal(QPoint(0, 0)), QStringLiteral("before"), form->DBGrid1);

    const QModelIndex cell = form->DBGrid1->GridModel()->index(c.row, c.column);
    ASSERT_EQ(cell.data().toString(), QString::fromUtf8(c.text));
    QLineEdit* editor = form->DBGrid1->Editor();
    ASSERT_NE(editor, nullptr);
    // Confirms the keys above put the editor where the case wants it. Text and place are both
    // compared, so neither an equal value in another cell nor an editor with other text passes for
    // the right one.
    ASSERT_EQ(editor->text() == QString::fromUtf8(c.text) && editor->geometry().contains(form->DBGrid1->visualRect(cell).center()),
              c.current);
    // The event goes to the widget the mouse would be over, and the point is in that widget's own
    // coordinates: the editor's rectangle, or the cell's rectangle in the viewport.
    QWidget* under = c.current ? static_cast<QWidget*>(editor) : form->DBGrid1->viewport();
    const QPoint at = c.current ? editor->rect().center() : form->DBGrid1->visualRect(cell).center();
    QHelpEvent help(QEvent::ToolTip, at, under->mapToGlobal(at));
    // Sent directly, so the tip is decided before the call returns and the test need not hover and
    // wait.
    QApplication::sendEvent(under, &help);

    if (GetParam().tip) {
        EXPECT_TRUE(QToolTip::isVisible());
        // The earlier tip may still be showing, so visibility alone proves little; the text shows
        // that the cell's own tip took its place.
        EXPECT_EQ(QToolTip::text(), QString::fromUtf8(GetParam().text));
    } else {
        // Only the cell's own text is ruled out. The earlier tip may remain or be gone; both count
        // as no tip for this cell.
        EXPECT_NE(QToolTip::text(), QString::fromUtf8(GetParam().text));
    }
    EXPECT_EQ(form->DBGrid1->Columns()[0].Width(), 50);
}

INSTANTIATE_TEST_SUITE_P(Cells, CellTip, ::testing::ValuesIn(kTips),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
