// The grid as a person at the keyboard uses it: real key and mouse events on
// the real widget, over a real PERSON table, with what lands in the file read
// back through a second connection.
#include "support/MessageBoxes.h"
#include "support/Typing.h"
#include "support/db_files.h"
#include "ui/DBGridModel.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QImage>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QWindow>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <vector>

using jetdb::grid::Indicator;
using jetdb::grid::indCurrent;
using jetdb::grid::indEdit;
using jetdb::grid::indInsert;
using jetdb::grid::indNone;
using jetdb::grid::kIndicatorRole;

namespace {

// Show uses this list unless a test passes its own. TypingIntoACell cuts "dgAlwaysShowEditor," out
// of it as text, comma included, so that name must stay in the list with another one after it.
const QString kWindowOptions = QStringLiteral(
    "dgEditing,dgAlwaysShowEditor,dgTitles,dgIndicator,dgColumnResize,dgColLines,dgRowLines,dgTabs,"
    "dgConfirmDelete,dgCancelOnExit");

// The enumerators follow the order in which Show binds the fields and in which FileRows returns
// them, so one value indexes both a model column and a stored row, as in expected[1][colName].
enum Column { colId, colName, colAddress };

// What the item-model tester complains about fails the test that caused it.
std::vector<QString> g_modelComplaints;
// The handler in place before SetUp. Messages from other categories are passed on to it, and
// TearDown installs it again.
QtMessageHandler g_previousHandler = nullptr;

// Qt takes a plain function pointer as message handler, so this cannot be a member of the fixture,
// and what it collects has to be global.
void CollectComplaints(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // The category may be null, hence the check before the comparison. The QByteArray makes it a
    // comparison of contents, not of pointers. A message of another category is dropped if there
    // was no earlier handler.
    if (context.category && QByteArray(context.category) == "qt.modeltest") g_modelComplaints.push_back(message);
    else if (g_previousHandler) g_previousHandler(type, context, message);
}

}  // namespace

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads have to stand in the
// namespace of the Qt types. A stored row prints as [2|sato|osaka].
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(u'|').toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

// Message boxes are answered and compared by the caption of their buttons, and the Cancel caption
// depends on the language of Qt's own texts. CtrlDelete uses this for the answer as well as for
// the expected list of buttons.
QString CancelText()
{
    return Application->QtTextsJapanese() ? QStringLiteral("キャンセル") : QStringLiteral("Cancel");
}

}  // namespace

// A window with the grid over PERSON, set up as the main window sets up its
// grid, and a button to take the focus away.
class Grid : public PersonDb {
public:
    void SetUp() override
    {
        // The base fixture comes first because Show inserts rows and opens the query on what it
        // prepares. The complaints are cleared because the global vector outlives each test, and
        // the handler is in place before Show creates the model tester, so complaints from the
        // tester's first pass count too.
        PersonDb::SetUp();
        g_modelComplaints.clear();
        g_previousHandler = qInstallMessageHandler(CollectComplaints);
    }

    void TearDown() override
    {
        // The window takes the grid with it while the query is still there and while complaints
        // are still being collected, so trouble during destruction also fails this test. The
        // handler is put back only after that.
        window.reset();
        qInstallMessageHandler(g_previousHandler);
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(g_modelComplaints.empty()) << g_modelComplaints.front().toStdString();
        PersonDb::TearDown();
    }

    // Opens the SELECT and shows the grid with the focus in it, on (row, column).
    void Show(int row = 0, int column = colId, const QString& options = kWindowOptions)
    {
        // The rows have to be in the file before the SELECT opens. A test that wants an empty
        // table or rows of its own sets seed to false before calling Show.
        if (seed) InsertRows(kSeeded);
        OpenSelect();
        source.SetDataSet(&query);
        window = std::make_unique<QWidget>();
        window->resize(500, 400);
        auto* layout = new QVBoxLayout(window.get());
        grid = new TDBGrid(window.get());
        other = new QPushButton(QStringLiteral("other"), window.get());
        layout->addWidget(grid);
        layout->addWidget(other);
        grid->SetOptionsText(options);
        grid->SetColumnTitleAlignments(QStringLiteral("taCenter,taCenter,taLeftJustify"));
        grid->SetDataSource(&source);
        // Attached before the columns get their fields, so the changes that follow run under the
        // tester as well. In Warning mode it logs under qt.modeltest, the category
        // CollectComplaints picks out, and does not abort the program.
        tester = std::make_unique<QAbstractItemModelTester>(grid->GridModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        // The three arrays run in parallel with the Column enumerators: entry i of each belongs to
        // the same column.
        const QString fields[] = {"ID", "SHIMEI", "ADDRESS"};
        const QString titles[] = {"ID", "氏名", "住所"};
        const int widths[] = {50, 90, 210};
        for (int i = 0; i < 3; ++i) grid->Columns()[i].SetFieldName(fields[i]);
        for (int i = 0; i < 3; ++i) grid->Columns()[i].Title().SetCaption(titles[i]);
        for (int i = 0; i < 3; ++i) grid->Columns()[i].SetWidth(widths[i]);
        window->show();
        // QApplication::focusWidget() returns a widget only in the active window, so without
        // activation Key, Type, Compose and Commit would have no target.
        QApplication::setActiveWindow(window.get());
        // A failed ASSERT returns from Show only. The test that called it goes on and may then
        // fail further down for the same reason.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        grid->setFocus(Qt::TabFocusReason);
        // The grid already starts on row 0, column 0, so only other cells need the click. The
        // click is real input, so it also moves the dataset's current record.
        if (row > 0 || column > 0) Click(row, column);
        ASSERT_EQ(grid->currentIndex().row(), row);
    }

    // Asked anew for each event because the focus changes as the editor opens and closes. With the
    // editor open this is the line edit, not the grid.
    QWidget* Focused() const { return QApplication::focusWidget(); }

    // The key goes to the focus widget, so with the editor open the grid has to pick up Down, Tab,
    // Esc and the like from there.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        ASSERT_NE(Focused(), nullptr);
        QTest::keyClick(Focused(), static_cast<Qt::Key>(key), mods);
    }

    // Key by key to whatever has the focus then, as a keyboard does.
    void Type(const QString& text)
    {
        // The focus widget is looked up for each character: in a cell without an editor the first
        // one goes to the grid and may open an editor that has to receive the rest. An empty text
        // sends nothing, which NewRowLetGo uses.
        for (QChar c : text) {
            ASSERT_NE(Focused(), nullptr);
            QTest::keyClicks(Focused(), QString(c));
        }
    }

    // The offscreen platform does not give the window back its activation
    // when a message box closes; a desktop does.
    void BackFromBox()
    {
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // What an input method sends, sent where the platform sends it: the
    // focus widget of the moment.
    void Compose(const QString& preedit)
    {
        ASSERT_NE(Focused(), nullptr);
        QInputMethodEvent event(preedit, {});
        QApplication::sendEvent(Focused(), &event);
    }

    void Click(int row, int column)
    {
        // visualRect answers in viewport coordinates, which is why the click goes to the viewport
        // and not to the grid. The row is a row of the model; over a long table that is not the
        // dataset's row number.
        const QRect cell = grid->visualRect(grid->GridModel()->index(row, column));
        ASSERT_TRUE(cell.isValid());
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    // Moves the focus to the other button and lets the queued work run.
    void LeaveGrid()
    {
        // Taking the focus away only queues the write, so checks made before processEvents would
        // still find the row editing.
        other->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
    }

    QString Cell(int row, int column) const
    {
        // The row is the model's. Over a long table the model holds about a screen of rows, so the
        // same record has another number in query.CurrentRow().
        return grid->GridModel()->index(row, column).data().toString();
    }

    // At most about a screen of rows over a long table; query.DisplayRowCount() is the number for
    // the whole table.
    int Rows() const { return grid->GridModel()->rowCount(); }

    // IDs 1 .. rows with `deletion` run behind the layer's back; the rows
    // the file then holds, read past the layer.
    std::vector<QStringList> ManyRows(int rows, const char* deletion)
    {
        seed = false;
        std::vector<QStringList> many;
        for (int i = 1; i <= rows; ++i) many.push_back({QString::number(i), "n", "a"});
        InsertRows(many);
        if (deletion) RawDb(path, password).Exec(QString::fromUtf8(deletion));
        return StoredRows();
    }

    // The vertical bar the user sees, or null.
    QScrollBar* RowBar() const
    {
        QScrollBar* bar = nullptr;
        for (QScrollBar* b : grid->findChildren<QScrollBar*>())
            if (b->orientation() == Qt::Vertical && b->isVisible()) bar = b;
        return bar;
    }

    Indicator IndicatorAt(int row) const
    {
        // The vertical header hands out the indicator under a role of its own.
        // IndicatorGlyphIsPaintedOnTheCurrentRowOnly covers the drawing of it.
        return static_cast<Indicator>(grid->GridModel()->headerData(row, Qt::Vertical, kIndicatorRole).toInt());
    }

    // The placeholder lets a missing editor fail a comparison with a readable message instead of a
    // null dereference, and keeps it distinct from an open editor with no text.
    QString EditorText() const { return grid->Editor() ? grid->Editor()->text() : QStringLiteral("<no editor>"); }

    // The file's rows ordered by ID, read through a connection of its own.
    std::vector<QStringList> FileRows()
    {
        // A connection of its own sees what has reached the file and not what the grid's dataset
        // still holds as an edit. That is what lets the tests tell typed from stored.
        TADOConnection reader;
        reader.SetConnectionString(JetConnectionString(path, password));
        reader.Open();
        TADOQuery select;
        select.SetConnection(&reader);
        select.SQL().Add(kSelectPersonLine);
        select.Open();
        std::vector<QStringList> rows;
        for (int r = 0; r < select.DisplayRowCount(); ++r) {
            QStringList row;
            for (int f = 0; f < select.FieldCount(); ++f) {
                const QVariant v = select.DisplayValue(r, f);
                // NULL gets a text of its own so that it does not compare equal to an empty
                // string.
                row << (v.isNull() ? QStringLiteral("NULL") : v.toString());
            }
            rows.push_back(row);
        }
        // Sorted as numbers, since as text "10" would come before "2". Expected rows therefore
        // have to be listed in numeric order of ID.
        std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) {
            return a[0].toLongLong() < b[0].toLongLong();
        });
        return rows;
    }

    bool seed = true;  // the three rows of kSeeded
    // Also the expected contents wherever nothing may have been written. It is in ID order, so it
    // compares directly with FileRows().
    const std::vector<QStringList> kSeeded = {
        {"1", "yamada", "tokyo"}, {"2", "sato", "osaka"}, {"3", "suzuki", "nagoya"}};

    // Declared before the window and therefore destroyed after it, so it outlasts the grid that
    // refers to it.
    TDataSource source;
    std::unique_ptr<QWidget> window;
    // Owned by the window, like the button below. Both pointers dangle once window has been reset.
    TDBGrid* grid = nullptr;
    QPushButton* other = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// ------------------------------------------------------------ leaving a row

struct LeaveCase {
    const char* name;
    int column;                        // where the typing happens, on row 1
    std::function<void(Grid&)> leave;  // how the user leaves the row
    int rowAfter;                      // the dataset's current row afterwards
};

// Without this GoogleTest would print the bytes of the struct as the parameter's value.
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

// Grid is already a test fixture, so only WithParamInterface is added. TestWithParam would bring
// in a second testing::Test base.
class LeavingAChangedRow : public Grid, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingAChangedRow, WritesIt)
{
    const LeaveCase& c = GetParam();
    Show(1, c.column);
    BoxAnswerer boxes;
    // The ID has to be a number that is still free; the other two columns take any text. In each
    // case the typing replaces the whole cell: the name ends up as "X", not as "satoX".
    const QString typed = c.column == colId ? QStringLiteral("7") : QStringLiteral("X");
    Type(typed);
    // The dataset is editing as soon as the text changed, and the indicator says so.
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(IndicatorAt(1), indEdit);
    // So far the change exists only in the dataset. Whatever is in the file below was therefore
    // written by the way of leaving.
    EXPECT_EQ(FileRows(), kSeeded);

    c.leave(*this);

    // A row that is accepted brings up no message box.
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(query.CurrentRow(), c.rowAfter);
    EXPECT_EQ(IndicatorAt(c.rowAfter), indCurrent);
    std::vector<QStringList> expected = kSeeded;
    // With 7 typed over ID 2 the expected rows read 1, 7, 3 at this point and have to be sorted to
    // 1, 3, 7 before they compare with FileRows(). The dataset itself is not reordered, so
    // rowAfter counts positions on screen.
    expected[1][c.column] = typed;
    std::sort(expected.begin(), expected.end(),
              [](const QStringList& a, const QStringList& b) { return a[0].toInt() < b[0].toInt(); });
    EXPECT_EQ(FileRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, LeavingAChangedRow,
    ::testing::Values(
        LeaveCase{"Down", colName, [](Grid& g) { g.Key(Qt::Key_Down); }, 2},
        LeaveCase{"Up", colName, [](Grid& g) { g.Key(Qt::Key_Up); }, 0},
        LeaveCase{"PageDown", colName, [](Grid& g) { g.Key(Qt::Key_PageDown); }, 2},
        LeaveCase{"PageUp", colName, [](Grid& g) { g.Key(Qt::Key_PageUp); }, 0},
        LeaveCase{"TabPastTheRowsEnd", colAddress, [](Grid& g) { g.Key(Qt::Key_Tab); }, 2},
        LeaveCase{"BacktabPastTheRowsStart", colId, [](Grid& g) { g.Key(Qt::Key_Backtab, Qt::ShiftModifier); }, 0},
        LeaveCase{"ClickOnAnotherRow", colName, [](Grid& g) { g.Click(2, colAddress); }, 2},
        LeaveCase{"FocusToAnotherWidget", colName, [](Grid& g) { g.LeaveGrid(); }, 1},
        LeaveCase{"CtrlTabToTheNextWidget", colName,
                  [](Grid& g) {
                      g.Key(Qt::Key_Tab, Qt::ControlModifier);
                      EXPECT_EQ(g.Focused(), g.other);
                      QCoreApplication::processEvents();
                  },
                  1},
        LeaveCase{"PostEditing", colName, [](Grid& g) { EXPECT_TRUE(g.grid->PostEditing()); }, 1}),
    [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ options

// The layout names the options as text; the names are the enumerators'.
struct OptionsCase {
    const char* name;
    const char* text;   // as the layout gives it
    int options;        // what the grid takes
    const char* shown;  // OptionsText() afterwards
};

void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

// The names can be parsed without a database or a window, so this suite does without the Grid
// fixture.
class OptionNames : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionNames, AreReadAndWrittenAsTheLayoutHasThem)
{
    const OptionsCase& c = GetParam();
    TDBGrid grid;
    grid.SetOptionsText(QString::fromUtf8(c.text));
    EXPECT_EQ(grid.Options(), c.options);
    EXPECT_EQ(grid.OptionsText(), QString::fromUtf8(c.shown));
}

INSTANTIATE_TEST_SUITE_P(
    Grid, OptionNames,
    ::testing::Values(
        OptionsCase{"TheWindowsSet", "dgEditing,dgAlwaysShowEditor,dgTitles,dgIndicator,dgColumnResize,dgColLines,"
                                     "dgRowLines,dgTabs,dgConfirmDelete,dgCancelOnExit",
                    dgEditing | dgAlwaysShowEditor | dgTitles | dgIndicator | dgColumnResize | dgColLines | dgRowLines |
                        dgTabs | dgConfirmDelete | dgCancelOnExit,
                    "dgEditing,dgAlwaysShowEditor,dgTitles,dgIndicator,dgColumnResize,dgColLines,dgRowLines,dgTabs,"
                    "dgConfirmDelete,dgCancelOnExit"},
        OptionsCase{"BracketsSpacesAndAnyOrder", " [dgTabs , dgEditing] ", dgEditing | dgTabs, "dgEditing,dgTabs"},
        OptionsCase{"UnknownNameIgnored", "dgEditing,dgNoSuchOption", dgEditing, "dgEditing"},
        OptionsCase{"OtherCaseIsUnknown", "DGEDITING,dgTitles", dgTitles, "dgTitles"},
        OptionsCase{"QualifiedNameIsUnknown", "TDBGridOptionNames::dgTabs", 0, ""},
        OptionsCase{"NonLatinNameIsUnknown", "dgタブ", 0, ""},
        OptionsCase{"Empty", "", 0, ""},
        OptionsCase{"LastOption", "dgTitleHotTrack", dgTitleHotTrack, "dgTitleHotTrack"}),
    [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ the editor

// The indicator is drawn, not only reported: dark glyph pixels in the
// current row's section, none in another row's.
TEST_F(Grid, IndicatorGlyphIsPaintedOnTheCurrentRowOnly)
{
    Show();
    QHeaderView* header = grid->verticalHeader();
    // Counts the pixels darker than grey level 80 of 255 within the row's section. Two pixels are
    // left out on each side so that borders and grid lines do not count as ink. The header is
    // grabbed again on each call, so the lambda sees the state after the key press.
    const auto inkIn = [&](int row) {
        const QImage image = header->viewport()->grab().toImage();
        const int top = header->sectionViewportPosition(row);
        int dark = 0;
        for (int y = top + 2; y < top + header->sectionSize(row) - 2; ++y)
            for (int x = 2; x < image.width() - 2; ++x)
                if (qGray(image.pixel(x, y)) < 80) ++dark;
        return dark;
    };
    EXPECT_GT(inkIn(0), 0);
    EXPECT_EQ(inkIn(1), 0);
    QTest::keyClick(Focused(), Qt::Key_Down);
    EXPECT_EQ(inkIn(0), 0);
    EXPECT_GT(inkIn(1), 0);
}

// The indicator's changes repaint its sections, and the screen shows them:
// the header's viewport is painted where it left and where it now is, also
// when it only changes its glyph on the same row.
TEST_F(Grid, TheIndicatorsChangesRepaintItsSections)
{
    Show();
    QHeaderView* header = grid->verticalHeader();
    struct Painted : QObject {
        QRegion region;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(e)->region();
            return false;
        }
    } painted;
    QCoreApplication::processEvents();
    header->viewport()->installEventFilter(&painted);
    const auto section = [&](int row) {
        return QRect(0, header->sectionViewportPosition(row), header->viewport()->width(), header->sectionSize(row));
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        int from;
        int to;
        Indicator shown;
    };
    const Step steps[] = {
        {"Down", [&] { QTest::keyClick(Focused(), Qt::Key_Down); }, 0, 1, indCurrent},
        {"Typed", [&] { Type(QStringLiteral("x")); }, 1, 1, indEdit},
        {"Cancelled", [&] { QTest::keyClick(Focused(), Qt::Key_Escape); }, 1, 1, indCurrent},
        {"ToTheLast", [&] { QTest::keyClick(Focused(), Qt::Key_End, Qt::ControlModifier); }, 1, 2, indCurrent},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        painted.region = {};
        step.act();
        EXPECT_EQ(IndicatorAt(step.to), step.shown);
        EXPECT_TRUE(QTest::qWaitFor([&] { return painted.region.contains(section(step.to)); }, 5000));
        EXPECT_TRUE(painted.region.contains(section(step.from)));
    }
    header->viewport()->removeEventFilter(&painted);
}

// What the screen shows, not what a fresh paint would: after each move, edit
// and new row the window's own pixels of the rows' header, the rows (with the
// editor) and the bar are what the grid now paints, and the header has a glyph
// on the current row's section only, also where the window of rows moved
// under it and where the count placed the last rows read before it.
struct ScreenCase {
    const char* name;
    int rows;
    const char* deletion;  // behind the layer's back, before the press
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

const ScreenCase kScreenCases[] = {
    // The count moves the last rows it places: fewer are left than the first keys said.
    {"TheCountMovesTheLastRows", 3000, "DELETE FROM PERSON WHERE ID % 3 = 0"},
    // The last rows read are all there are: how many follow the first ones changes with them.
    {"TheLastRowsReadAreAll", TADOQuery::kCacheRows + 150, "DELETE FROM PERSON WHERE ID > 1100 AND ID % 3 = 0"},
};

class Screen : public Grid, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(Screen, ShowsTheIndicatorRowsAndBarAsTheyAreAfterEveryStep)
{
    const std::vector<QStringList> file = ManyRows(GetParam().rows, GetParam().deletion);
    const int stored = static_cast<int>(file.size());
    TADOQuery::HoldBackgroundCounts(true);
    const auto release = qScopeGuard([] { TADOQuery::HoldBackgroundCounts(false); });
    Show();
    ASSERT_FALSE(query.RecordCountKnown());
    QHeaderView* header = grid->verticalHeader();
    struct Paints : QObject {
        int seen = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Paint) ++seen;
            return false;
        }
    } paints;
    header->viewport()->installEventFilter(&paints);
    QImage screen;
    const auto onScreen = [&](QWidget* w) {
        const QRect at(w->mapTo(window.get(), QPoint(0, 0)), w->size());
        return screen.copy(at).convertToFormat(QImage::Format_RGB32);
    };
    const auto painted = [](QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); };
    struct Step {
        const char* name;
        std::function<void()> act;
        int current;  // the dataset's current row afterwards, or with fromEnd how far before its last one
        Indicator shown;
        bool moves = true;  // the glyph changes: its sections are painted again
        bool sameRows = false;  // the rows shown stay: no reset and no header change is told
        bool fromEnd = false;
    };
    const Step steps[] = {
        {"Down", [&] { Key(Qt::Key_Down); }, 1, indCurrent},
        {"CtrlEndBeforeTheCount", [&] { Key(Qt::Key_End, Qt::ControlModifier); }, 0, indCurrent, true, true, true},
        {"Typed", [&] { Type(QStringLiteral("x")); }, 0, indEdit, true, false, true},
        {"Cancelled", [&] { Key(Qt::Key_Escape); }, 0, indCurrent, true, false, true},
        {"Up", [&] { Key(Qt::Key_Up); }, 1, indCurrent, true, false, true},
        {"CountPlacesTheLastRows",
         [&] {
             TADOQuery::HoldBackgroundCounts(false);
             ASSERT_TRUE(QTest::qWaitFor([&] { return query.RecordCountKnown(); }, 60000));
         },
         stored - 2, indCurrent, false, true},
        {"DownToTheBlankNewRow",
         [&] {
             Key(Qt::Key_Down);
             Key(Qt::Key_Down);
         },
         stored, indInsert},
        {"TypedIntoIt", [&] { Type(QStringLiteral("9999")); }, stored, indInsert, false},
        {"StoredByUp", [&] { Key(Qt::Key_Up); }, stored - 1, indCurrent},
        {"CtrlHome", [&] { Key(Qt::Key_Home, Qt::ControlModifier); }, 0, indCurrent},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        QCoreApplication::processEvents();
        const int before = paints.seen;
        QSignalSpy resets(grid->GridModel(), &QAbstractItemModel::modelReset);
        QSignalSpy headers(grid->GridModel(), &QAbstractItemModel::headerDataChanged);
        step.act();
        const int current = step.fromEnd ? query.DisplayRowCount() - 1 - step.current : step.current;
        ASSERT_EQ(query.CurrentRow(), current);
        if (step.sameRows) {
            EXPECT_EQ(resets.count(), 0) << "the grid was told of a new table";
            EXPECT_EQ(headers.count(), 0) << "the header was told its texts changed";
        }
        const int row = grid->currentIndex().row();
        ASSERT_GE(row, 0);
        ASSERT_EQ(IndicatorAt(row), step.shown);
        if (step.moves) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return paints.seen > before; }, 5000)) << "the header was never painted";
        }
        QCoreApplication::processEvents();  // what is pending is painted too
        screen = window->windowHandle()->screen()->grabWindow(window->winId()).toImage();
        ASSERT_FALSE(screen.isNull());
        EXPECT_TRUE(onScreen(header->viewport()) == painted(header->viewport())) << "the rows' header is out of date";
        EXPECT_TRUE(onScreen(grid->viewport()) == painted(grid->viewport())) << "the rows are out of date";
        EXPECT_TRUE(onScreen(RowBar()) == painted(RowBar())) << "the bar is out of date";
        const QImage shown = onScreen(header->viewport());
        for (int r = 0; r < Rows(); ++r) {
            const int top = header->sectionViewportPosition(r);
            int ink = 0;
            for (int y = top + 2; y < top + header->sectionSize(r) - 2 && y < shown.height(); ++y)
                for (int x = 2; x < shown.width() - 2; ++x)
                    if (qGray(shown.pixel(x, y)) < 80) ++ink;
            if (r == row) EXPECT_GT(ink, 0) << "no glyph on the current row " << r;
            else EXPECT_EQ(ink, 0) << "a glyph left on row " << r;
        }
        ASSERT_NE(grid->Editor(), nullptr);
        EXPECT_TRUE(grid->Editor()->isVisible());
        EXPECT_EQ(grid->Editor()->geometry(), grid->visualRect(grid->currentIndex()));
        EXPECT_EQ(RowBar()->value(), current);
    }
    header->viewport()->removeEventFilter(&paints);
}

INSTANTIATE_TEST_SUITE_P(Grid, Screen, ::testing::ValuesIn(kScreenCases), [](const auto& row) { return std::string(row.param.name); });

TEST_F(Grid, EditorIsOpenOnTheCurrentCellAndFollowsItsField)
{
    Show();
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(Focused(), grid->Editor());
    EXPECT_EQ(EditorText(), QStringLiteral("1"));
    EXPECT_EQ(IndicatorAt(0), indCurrent);
    EXPECT_EQ(IndicatorAt(1), indNone);
    // The integer column is right-aligned, in the cells and in the editor.
    EXPECT_TRUE(grid->Editor()->alignment() & Qt::AlignRight);
    EXPECT_TRUE(Qt::Alignment(grid->GridModel()->index(0, colId).data(Qt::TextAlignmentRole).toInt()) & Qt::AlignRight);
    EXPECT_TRUE(Qt::Alignment(grid->GridModel()->index(0, colName).data(Qt::TextAlignmentRole).toInt()) & Qt::AlignLeft);

    Click(2, colName);
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(Focused(), grid->Editor());
    EXPECT_EQ(EditorText(), QStringLiteral("suzuki"));
    EXPECT_EQ(IndicatorAt(2), indCurrent);
    EXPECT_EQ(IndicatorAt(0), indNone);
    EXPECT_TRUE(grid->Editor()->alignment() & Qt::AlignLeft);
    // The editor takes no more characters than the field holds, counting a
    // character outside the BMP as one and never splitting it.
    const int size = query.FieldByName("SHIMEI").Size();
    Type(QString(300, u'a'));
    EXPECT_EQ(EditorText().size(), size);
    grid->Editor()->clear();
    QString emoji;
    for (int i = 0; i < 300; ++i) emoji += QStringLiteral("😀");
    CommitText(Focused(), emoji);
    EXPECT_EQ(EditorText(), emoji.left(2 * size));
}

// One editor serves every cell: moving on hides it and shows it again on the
// new cell with that cell's text.
TEST_F(Grid, OneEditorServesEveryCellAndRow)
{
    Show(0, colName);
    // Kept so that each step can compare the pointer: an equal text in a newly created line edit
    // would not be enough.
    QLineEdit* const editor = grid->Editor();
    ASSERT_NE(editor, nullptr);
    Type(QStringLiteral("X"));
    struct Step {
        const char* name;
        std::function<void(Grid&)> act;
        int row, column;
        const char* text;
    };
    // Each step starts where the one before it ended. Insert puts the new row at row 2 itself, so
    // the row number stays and the text becomes empty; Esc removes that row and "3" is back in its
    // place.
    const Step steps[] = {
        {"Tab", [](Grid& g) { g.Key(Qt::Key_Tab); }, 0, colAddress, "tokyo"},
        {"Down", [](Grid& g) { g.Key(Qt::Key_Down); }, 1, colAddress, "osaka"},
        {"Click", [](Grid& g) { g.Click(2, colId); }, 2, colId, "3"},
        {"Insert", [](Grid& g) { g.Key(Qt::Key_Insert); }, 2, colId, ""},
        {"Esc", [](Grid& g) { g.Key(Qt::Key_Escape); }, 2, colId, "3"},
        {"FocusOutAndBack",
         [](Grid& g) {
             g.LeaveGrid();
             // Editor() returns null while the grid is without focus, yet the same line edit has
             // to come back afterwards.
             EXPECT_EQ(g.grid->Editor(), nullptr);
             g.grid->setFocus(Qt::TabFocusReason);
         },
         2, colId, "3"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*this);
        EXPECT_EQ(grid->Editor(), editor);
        EXPECT_EQ(Focused(), editor);
        EXPECT_EQ(grid->currentIndex(), grid->GridModel()->index(step.row, step.column));
        EXPECT_EQ(EditorText(), QString::fromUtf8(step.text));
    }
    // Counted in the viewport so that a hidden editor left behind by one of the steps would show
    // up too.
    EXPECT_EQ(grid->viewport()->findChildren<QLineEdit*>().size(), 1);
    std::vector<QStringList> expected = kSeeded;
    // The X typed at the start survived Tab within row 0 and was written when Down left that row.
    // The inserted row was cancelled and left nothing.
    expected[0][colName] = QStringLiteral("X");
    EXPECT_EQ(FileRows(), expected);
}

// The model takes edits as any Qt model does, on the current record only.
TEST_F(Grid, ModelTakesEditsThroughSetDataOnTheCurrentRecord)
{
    Show(1, colName);
    QAbstractItemModel* model = grid->GridModel();
    // Row 0 is not the current record, so the edit is refused and, as the state further down
    // shows, nothing starts.
    EXPECT_FALSE(model->setData(model->index(0, colName), QStringLiteral("elsewhere")));
    // Setting the value the cell already has succeeds but does not put the dataset into edit
    // state. Otherwise merely passing through a cell would make its row count as changed.
    EXPECT_TRUE(model->setData(model->index(1, colName), QStringLiteral("sato")));  // what it holds
    EXPECT_EQ(query.State(), dsBrowse);
    // Any column of the current record will do, not only the one the cursor is in.
    EXPECT_TRUE(model->setData(model->index(1, colAddress), QStringLiteral("kyoto")));
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(IndicatorAt(1), indEdit);
    EXPECT_EQ(Cell(1, colAddress), QStringLiteral("kyoto"));
    EXPECT_EQ(Cell(0, colName), QStringLiteral("yamada"));
    EXPECT_TRUE(grid->PostEditing());
    std::vector<QStringList> expected = kSeeded;
    expected[1][colAddress] = QStringLiteral("kyoto");
    EXPECT_EQ(FileRows(), expected);
}

// A command that stores the row first (find, undo, backup, export) finds
// nothing to store when nothing was typed: the editor keeps the cursor
// where the user put it, and nothing is written.
TEST_F(Grid, PostingWithNothingTypedLeavesTheEditorAsItWas)
{
    Show(1, colName);
    ASSERT_NE(grid->Editor(), nullptr);
    grid->Editor()->setCursorPosition(2);
    ASSERT_FALSE(grid->Editor()->hasSelectedText());
    EXPECT_TRUE(grid->PostEditing());
    EXPECT_EQ(EditorText(), QStringLiteral("sato"));
    EXPECT_EQ(grid->Editor()->cursorPosition(), 2);
    EXPECT_FALSE(grid->Editor()->hasSelectedText());
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(FileRows(), kSeeded);
}

TEST_F(Grid, ColumnsTakeTheirSettingsAndFollowTheUsersResizing)
{
    Show();
    QHeaderView* titles = grid->horizontalHeader();
    EXPECT_TRUE(titles->isVisible());
    EXPECT_TRUE(grid->verticalHeader()->isVisible());
    EXPECT_TRUE(titles->sectionsMovable());
    EXPECT_EQ(titles->sectionResizeMode(0), QHeaderView::Interactive);
    const int widths[] = {50, 90, 210};
    const char* captions[] = {"ID", "氏名", "住所"};
    const Qt::Alignment alignments[] = {Qt::AlignHCenter, Qt::AlignHCenter, Qt::AlignLeft};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(grid->columnWidth(i), widths[i]);
        EXPECT_EQ(grid->GridModel()->headerData(i, Qt::Horizontal).toString(), QString::fromUtf8(captions[i]));
        // The value holds horizontal and vertical flags together, so the horizontal one is picked
        // out with & and not compared for equality.
        EXPECT_TRUE(Qt::Alignment(grid->GridModel()->headerData(i, Qt::Horizontal, Qt::TextAlignmentRole).toInt()) &
                    alignments[i]);
    }
    titles->resizeSection(2, 120);
    // The header's new width has to find its way back into the column object.
    EXPECT_EQ(grid->Columns()[2].Width(), 120);
    // Moving a column on screen keeps the columns' own order and Tab follows the screen.
    titles->moveSection(2, 0);
    EXPECT_EQ(grid->Columns()[2].FieldName(), QStringLiteral("ADDRESS"));
    // The screen order is now ADDRESS, ID, SHIMEI. Tab from ADDRESS therefore goes to ID in the
    // same row; in the columns' own order ADDRESS is last and Tab would leave the row.
    Click(0, colAddress);
    Key(Qt::Key_Tab);
    EXPECT_EQ(grid->currentIndex().column(), colId);
}

TEST_F(Grid, TabMovesBetweenCellsOfTheRowWithoutWriting)
{
    Show(1, colId);
    Type(QStringLiteral("7"));
    Key(Qt::Key_Tab);
    EXPECT_EQ(grid->currentIndex().column(), colName);
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(EditorText(), QStringLiteral("sato"));
    Key(Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(grid->currentIndex().column(), colId);
    // The editor had moved on to the name in between, so the 7 comes back from the dataset's
    // pending edit, not from text left over in the line edit.
    EXPECT_EQ(EditorText(), QStringLiteral("7"));
    EXPECT_EQ(FileRows(), kSeeded);
}

// A name another tool stored in Shift_JIS: shown decoded, passed over
// without a change, and kept byte for byte when the address is typed.
TEST_F(Grid, NameInAnOlderEncodingShowsDecodedAndKeepsItsBytes)
{
    seed = false;
    // Written past the layer under test: the CAST stores the given bytes as TEXT without
    // converting them, although they are not valid UTF-8.
    RawDb(path, password).Exec(QStringLiteral("INSERT INTO PERSON VALUES (1, CAST(X'82A082A2' AS TEXT), 'kyoto'), "
                                              "(2, 'sato', 'osaka')"));
    Show(0, colName);
    BoxAnswerer boxes;
    EXPECT_EQ(Cell(0, colName), QStringLiteral("あい"));
    EXPECT_EQ(EditorText(), QStringLiteral("あい"));
    Key(Qt::Key_Tab);
    // Only the address changes, yet the whole row is posted on Down. Writing back the decoded name
    // would store it in another encoding.
    Type(QStringLiteral("kobe"));
    Key(Qt::Key_Down);

    EXPECT_TRUE(boxes.Seen().empty()) << boxes.Seen().front().text.toStdString();
    EXPECT_EQ(query.State(), dsBrowse);
    // hex() compares the stored bytes. Reading the column as text would also pass if the name had
    // been converted. 7361746F is "sato" in ASCII.
    EXPECT_EQ(RawDb(path, password).Rows(QStringLiteral("SELECT ID, hex(SHIMEI), ADDRESS FROM PERSON ORDER BY ID")),
              (std::vector<QStringList>{{"1", "82A082A2", "kobe"}, {"2", "7361746F", "osaka"}}));
}

TEST_F(Grid, IdThenNameOfTheSameRowAreBothStored)
{
    Show(0, colId);
    Type(QStringLiteral("10"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("kato"));
    Key(Qt::Key_Down);
    // Tab does not write, so the new ID and the new name are stored together on Down. The address
    // that was not touched stays, and 10 sorts after 3 because FileRows orders by number.
    EXPECT_EQ(FileRows(), (std::vector<QStringList>{{"2", "sato", "osaka"}, {"3", "suzuki", "nagoya"}, {"10", "kato", "tokyo"}}));
}

// Text typed into a cell that was not editing yet lands whole, first
// character included, whether an input method commits it or keys type it.
struct TypingCase {
    const char* name;
    bool alwaysShowEditor;
    enum { Keys, Commit, ComposeThenCommit } how;
    const char* text;
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class TypingIntoACell : public Grid, public ::testing::WithParamInterface<TypingCase> {};

TEST_P(TypingIntoACell, LandsWhole)
{
    const TypingCase& c = GetParam();
    QString options = kWindowOptions;
    if (!c.alwaysShowEditor) options.remove(QStringLiteral("dgAlwaysShowEditor,"));
    Show(0, colName, options);
    ASSERT_EQ(grid->Editor() != nullptr, c.alwaysShowEditor);
    const QString text = QString::fromUtf8(c.text);
    switch (c.how) {
    case TypingCase::Keys: Type(text); break;
    case TypingCase::Commit: CommitText(Focused(), text); break;
    case TypingCase::ComposeThenCommit:
        Compose(QStringLiteral("やまだ"));
        EXPECT_EQ(EditorText(), QString()) << "the preedit is shown, not yet the text";
        Compose(QStringLiteral("やまだた"));
        CommitText(Focused(), text);
        break;
    }
    EXPECT_EQ(EditorText(), text);
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(IndicatorAt(0), indEdit);
    Key(Qt::Key_Down);
    EXPECT_EQ(FileRows()[0], (QStringList{"1", text, "tokyo"}));
}

INSTANTIATE_TEST_SUITE_P(
    Grid, TypingIntoACell,
    ::testing::Values(TypingCase{"InputMethodIntoTheOpenEditor", true, TypingCase::Commit, "山田太郎"},
                      TypingCase{"ComposedIntoTheOpenEditor", true, TypingCase::ComposeThenCommit, "山田太郎"},
                      TypingCase{"InputMethodIntoACellWithoutEditor", false, TypingCase::Commit, "山田太郎"},
                      TypingCase{"ComposedIntoACellWithoutEditor", false, TypingCase::ComposeThenCommit, "山田太郎"},
                      TypingCase{"KeysIntoACellWithoutEditor", false, TypingCase::Keys, "abc"}),
    [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ new rows

struct NewRowCase {
    const char* name;
    int startRow;
    Qt::Key key;  // Down on the last row or Insert
    int newRow;   // where the new row appears
};

void PrintTo(const NewRowCase& c, std::ostream* os) { *os << c.name; }

// Shared by NewRow and NewRowLetGo. Insert puts the new row in the place of the current one and
// moves that one down, so newRow equals startRow; Down on the last row, 2, appends row 3.
const NewRowCase kNewRows[] = {
    {"DownOnTheLastRow", 2, Qt::Key_Down, 3},
    {"InsertInTheMiddle", 1, Qt::Key_Insert, 1},
    {"InsertOnTheFirstRow", 0, Qt::Key_Insert, 0},
};

class NewRow : public Grid, public ::testing::WithParamInterface<NewRowCase> {};

TEST_P(NewRow, AppearsThereAndIsWrittenWhenLeft)
{
    const NewRowCase& c = GetParam();
    Show(c.startRow, colId);
    Key(c.key);
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_EQ(query.CurrentRow(), c.newRow);
    EXPECT_EQ(IndicatorAt(c.newRow), indInsert);
    EXPECT_EQ(EditorText(), QString());
    Type(QStringLiteral("9"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("new"));
    LeaveGrid();
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(Rows(), 4);
    // The stored row keeps the place where it was inserted until the query is opened again, even
    // when its ID would sort it elsewhere.
    EXPECT_EQ(Cell(c.newRow, colId), QStringLiteral("9"));
    std::vector<QStringList> expected = kSeeded;
    // The address was never typed and is stored as NULL, not as an empty string. 9 is higher than
    // the seeded IDs, so the new row belongs at the end of the sorted list.
    expected.push_back({"9", "new", "NULL"});
    EXPECT_EQ(FileRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(Grid, NewRow,
                         ::testing::ValuesIn(kNewRows),
                         [](const auto& row) { return std::string(row.param.name); });

// A new row that ends up unchanged goes without a trace, however the user
// lets it go.
struct LetGoCase {
    const char* name;
    const char* typed;  // typed into the new row's ID first
    std::function<void(Grid&)> letGo;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class NewRowLetGo : public Grid, public ::testing::WithParamInterface<std::tuple<NewRowCase, LetGoCase>> {};

TEST_P(NewRowLetGo, LeavesNoTrace)
{
    const auto& [made, letGo] = GetParam();
    Show(made.startRow, colId);
    Key(made.key);
    ASSERT_EQ(Rows(), 4);
    Type(QString::fromUtf8(letGo.typed));
    letGo.letGo(*this);
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(FileRows(), kSeeded);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, NewRowLetGo,
    ::testing::Combine(::testing::ValuesIn(kNewRows),
                       ::testing::Values(LetGoCase{"UntouchedThenFocusOut", "", [](Grid& g) { g.LeaveGrid(); }},
                                         LetGoCase{"TypedAndErasedThenFocusOut", "5",
                                                   [](Grid& g) {
                                                       g.Key(Qt::Key_Backspace);
                                                       g.LeaveGrid();
                                                   }},
                                         LetGoCase{"TypedThenEsc", "9", [](Grid& g) { g.Key(Qt::Key_Escape); }})),
    [](const auto& row) {
        return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
    });

// Moving away from an untouched new row drops it and lands on the row the
// user aimed at.
struct DropCase {
    const char* name;
    Qt::Key key;
    int rowAfter;
    QString nameAfter;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class UntouchedInsertLeftByKey : public Grid, public ::testing::WithParamInterface<DropCase> {};

TEST_P(UntouchedInsertLeftByKey, IsDropped)
{
    const DropCase& c = GetParam();
    Show(1, colName);
    Key(Qt::Key_Insert);
    ASSERT_EQ(Rows(), 4);
    // The empty row is at 1 and "sato" has moved down to 2. Down aims at "sato", which is row 1
    // again once the empty row is gone, so the expected row is 1 and not 2. Up aims at "yamada",
    // whose row does not change.
    Key(c.key);
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(query.CurrentRow(), c.rowAfter);
    EXPECT_EQ(EditorText(), c.nameAfter);
    EXPECT_EQ(FileRows(), kSeeded);
}

INSTANTIATE_TEST_SUITE_P(Grid, UntouchedInsertLeftByKey,
                         ::testing::Values(DropCase{"Up", Qt::Key_Up, 0, "yamada"},
                                           DropCase{"Down", Qt::Key_Down, 1, "sato"},
                                           DropCase{"Esc", Qt::Key_Escape, 1, "sato"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Grid, DownOnAnUntouchedAppendedRowAddsNoSecondOne)
{
    Show(2, colId);
    Key(Qt::Key_Down);
    Key(Qt::Key_Down);
    // Three seeded rows and a single new one, after two presses of Down.
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(query.State(), dsInsert);
}

TEST_F(Grid, EmptyTableTakesTheFirstRowAtOnce)
{
    seed = false;
    Show();
    // The file has no rows at all, but the grid offers an empty one to type into. It counts as
    // current and not as inserted until the first character arrives.
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(IndicatorAt(0), indCurrent);
    ASSERT_NE(grid->Editor(), nullptr);
    Type(QStringLiteral("5"));
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_EQ(IndicatorAt(0), indInsert);
    // Typing turns the offered row into the new record and does not add another below it.
    EXPECT_EQ(Rows(), 1);
    Key(Qt::Key_Tab);
    Type(QStringLiteral("first"));
    EXPECT_TRUE(grid->PostEditing());
    EXPECT_EQ(FileRows(), (std::vector<QStringList>{{"5", "first", "NULL"}}));
    EXPECT_EQ(Rows(), 1);
    // Once stored it is an ordinary last row, so Down appends as it does elsewhere.
    Key(Qt::Key_Down);
    EXPECT_EQ(Rows(), 2);
    EXPECT_EQ(query.State(), dsInsert);
}

TEST_F(Grid, EmptyTableLeftUntouchedWritesNothing)
{
    seed = false;
    Show();
    Type(QStringLiteral("5"));
    Key(Qt::Key_Escape);
    // Esc takes back the insert, but the empty row to type into stays, as an empty table always
    // offers one here.
    EXPECT_EQ(Rows(), 1);
    LeaveGrid();
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_TRUE(FileRows().empty());
}

// ------------------------------------------------------------ Esc and delete

TEST_F(Grid, EscCancelsTheEditOfAStoredRow)
{
    Show(1, colName);
    Type(QStringLiteral("X"));
    Key(Qt::Key_Escape);
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(IndicatorAt(1), indCurrent);
    EXPECT_EQ(EditorText(), QStringLiteral("sato"));
    EXPECT_EQ(Cell(1, colName), QStringLiteral("sato"));
    // Leaving the row after Esc shows that no part of the cancelled edit was still waiting to be
    // written.
    Key(Qt::Key_Down);
    EXPECT_EQ(FileRows(), kSeeded);
}

struct DeleteCase {
    const char* name;
    bool ok;  // the answer to the confirmation
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class CtrlDelete : public Grid, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(CtrlDelete, AsksFirst)
{
    const DeleteCase& c = GetParam();
    Show(1, colName);
    // Created before the key press that brings up the box, with the caption of the button to
    // answer with.
    BoxAnswerer boxes(c.ok ? QStringLiteral("OK") : CancelText());
    Key(Qt::Key_Delete, Qt::ControlModifier);
    BackFromBox();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].caption, QStringLiteral("確認"));
    EXPECT_EQ(boxes.Seen()[0].text, QStringLiteral("レコードを削除しますか？"));
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes.Seen()[0].buttons, (QStringList{QStringLiteral("OK"), CancelText()}));
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(Focused(), grid->Editor());
    std::vector<QStringList> expected = kSeeded;
    if (c.ok) expected.erase(expected.begin() + 1);
    EXPECT_EQ(FileRows(), expected);
    EXPECT_EQ(Rows(), static_cast<int>(expected.size()));
    // After the deletion the next record moves up into row 1, so the editor shows "suzuki". After
    // Cancel it is still on "sato".
    EXPECT_EQ(EditorText(), c.ok ? QStringLiteral("suzuki") : QStringLiteral("sato"));
}

INSTANTIATE_TEST_SUITE_P(Grid, CtrlDelete,
                         ::testing::Values(DeleteCase{"OkDeletes", true}, DeleteCase{"CancelKeeps", false}),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ refused rows

// A row the engine refuses is shown once through the default error display
// and stays as typed, editing, for the user to fix or cancel.
struct RefusedCase {
    const char* name;
    bool newRow;     // appended below the last row, else row 1 edited
    const char* id;  // typed into ID ("" erases it)
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRow : public Grid, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRow, StaysEditingAndWritesNothing)
{
    const RefusedCase& c = GetParam();
    const QString id = QString::fromUtf8(c.id);
    // Down appends only from the last row, so a new row starts from row 2. An edit of a stored row
    // starts from row 1.
    Show(c.newRow ? 2 : 1, colId);
    if (c.newRow) Key(Qt::Key_Down);
    const int row = query.CurrentRow();
    // The editor has the whole ID selected, so one Backspace empties it. In a new row the ID is
    // empty already and nothing changes.
    if (id.isEmpty()) Key(Qt::Key_Backspace);
    else Type(id);
    Key(Qt::Key_Tab);
    // The name also makes sure that a new row without an ID counts as changed. An untouched one
    // would be dropped quietly and never reach the engine.
    Type(QStringLiteral("new"));
    // Either dsInsert or dsEdit. A refusal has to leave exactly this state, so it is remembered
    // before the attempt.
    const TDataSetState editing = query.State();

    BoxAnswerer boxes;
    // Up has to post first. As the engine refuses the row, the move does not take place either.
    Key(Qt::Key_Up);
    BackFromBox();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.Seen()[0].caption, Application->Title());
    EXPECT_EQ(query.State(), editing);
    EXPECT_EQ(query.CurrentRow(), row);
    EXPECT_EQ(IndicatorAt(row), c.newRow ? indInsert : indEdit);
    // The typed text is kept as it is, even "abc" in an integer column, so that the user can
    // correct it.
    EXPECT_EQ(Cell(row, colId), id);
    EXPECT_EQ(EditorText(), QStringLiteral("new"));
    EXPECT_EQ(Focused(), grid->Editor());
    EXPECT_EQ(FileRows(), kSeeded);

    // Leaving through the focus tries again, once.
    boxes.Clear();
    // Once means one box for the one attempt that the loss of focus makes. The refused row stays
    // in its editing state with the grid out of focus.
    LeaveGrid();
    BackFromBox();
    EXPECT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(query.State(), editing);

    grid->setFocus();
    Key(Qt::Key_Escape);
    EXPECT_EQ(query.State(), dsBrowse);
    // Back to three rows in both situations: an appended row disappears, and an edited one gets
    // its stored values back.
    EXPECT_EQ(Rows(), 3);
    EXPECT_EQ(FileRows(), kSeeded);
}

INSTANTIATE_TEST_SUITE_P(Grid, RefusedRow,
                         ::testing::Values(RefusedCase{"NewRowWithADuplicateId", true, "1"},
                                           RefusedCase{"NewRowWithTextInId", true, "abc"},
                                           RefusedCase{"NewRowWithoutId", true, ""},
                                           RefusedCase{"NewRowWithAnIdOutOfRange", true, "2147483648"},
                                           RefusedCase{"StoredRowGivenADuplicateId", false, "3"},
                                           RefusedCase{"StoredRowGivenTextInId", false, "abc"},
                                           RefusedCase{"StoredRowWithIdErased", false, ""}),
                         [](const auto& row) { return std::string(row.param.name); });

// The window's button posts before its work; the focus leaving the grid for
// that button posts too. The user sees the refusal once.
TEST_F(Grid, RefusalBeforeTheButtonsWorkIsShownOnce)
{
    Show(2, colId);
    // Starts as true, so false at the end proves that the button's handler ran and that the post
    // was refused.
    bool posted = true;
    QObject::connect(other, &QPushButton::clicked, [&] { posted = grid->PostEditing(); });
    Key(Qt::Key_Down);
    Type(QStringLiteral("1"));
    BoxAnswerer boxes;
    // The press moves the focus to the button, which queues a post, and the release runs the
    // handler with its own post. processEvents then lets anything still queued run, so both
    // attempts are over before the boxes are counted.
    QTest::mouseClick(other, Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_FALSE(posted);
    EXPECT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_EQ(Cell(3, colId), QStringLiteral("1"));
    EXPECT_EQ(FileRows(), kSeeded);
}

TEST_F(Grid, FocusGoingToAnotherWindowKeepsTheEdit)
{
    Show(1, colName);
    Type(QStringLiteral("X"));
    QWidget elsewhere;
    auto* field = new QLineEdit(&elsewhere);
    elsewhere.show();
    QApplication::setActiveWindow(&elsewhere);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    field->setFocus();
    // A write queued by the loss of focus would run here. The edit must still be open, because the
    // focus went to another window and not to another widget of this one.
    QCoreApplication::processEvents();
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(FileRows(), kSeeded);

    elsewhere.hide();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    EXPECT_EQ(Focused(), grid->Editor());
    EXPECT_EQ(EditorText(), QStringLiteral("X"));
    // The edit has to be usable after the return and not merely displayed: leaving the row now
    // stores it.
    Key(Qt::Key_Down);
    EXPECT_EQ(FileRows()[1], (QStringList{"2", "X", "osaka"}));
}

// ------------------------------------------------------------ the dataset

TEST_F(Grid, ReopeningTheQueryShowsTheNewContentsInTheSameColumns)
{
    Show(1, colName);
    // A width the user has set belongs to the column and has to survive the reopening.
    grid->horizontalHeader()->resizeSection(colAddress, 100);
    InsertRows({{"4", "ito", "kobe"}});
    // With the controls disabled the grid does not follow the closed state in between and takes up
    // the new contents at EnableControls. Each Disable needs its Enable.
    query.DisableControls();
    query.Close();
    query.SQL().Clear();
    query.SQL().Add(kSelectPersonLine);
    query.Open();
    query.EnableControls();
    EXPECT_EQ(Rows(), 4);
    EXPECT_EQ(Cell(3, colName), QStringLiteral("ito"));
    EXPECT_EQ(grid->columnWidth(colAddress), 100);
    // Reopening starts on the first record, although row 1 was current before. The cursor stays in
    // the name column, so the editor shows "yamada".
    EXPECT_EQ(query.CurrentRow(), 0);
    EXPECT_EQ(grid->currentIndex().row(), 0);
    EXPECT_EQ(IndicatorAt(0), indCurrent);
    EXPECT_EQ(EditorText(), QStringLiteral("yamada"));
}

TEST_F(Grid, ClosedQueryShowsNoRowsAndTakesNoTyping)
{
    Show(1, colName);
    query.Close();
    EXPECT_EQ(Rows(), 0);
    EXPECT_EQ(IndicatorAt(0), indNone);
    // The keys still go to whatever has the focus and must have no effect: no row appears and no
    // edit begins.
    Type(QStringLiteral("x"));
    Key(Qt::Key_Down);
    Key(Qt::Key_Insert);
    // True means that nothing is left unsaved, which also holds when there is no open dataset.
    EXPECT_TRUE(grid->PostEditing());
    EXPECT_EQ(FileRows(), kSeeded);
}

// While the rows are counted in the background the first screen shows and
// takes typing; the scroll bar stands for what the range says, then settles
// on the count. Ctrl+Home and Ctrl+End work before the count has finished,
// dragging the bar too, and the window goes away safely while it runs.
struct FirstScreenCase {
    const char* name;
    const char* deletion;  // behind the layer's back, before the press
    int beforeSettling;    // 0 waits for the count, 1 Ctrl+End, 2 drags the bar, 3 closes the window
};

void PrintTo(const FirstScreenCase& c, std::ostream* os) { *os << c.name; }

// Removing every third ID from 1 to 3000 leaves 2000 rows with 2999 as the highest ID. The range
// of IDs then says more than the table holds, and the bar has something to settle.
const FirstScreenCase kFirstScreenCases[] = {
    {"OneRangeSettles", nullptr, 0},
    {"DeletedRowsSettle", "DELETE FROM PERSON WHERE ID % 3 = 0", 0},
    {"CtrlEndBeforeTheCount", "DELETE FROM PERSON WHERE ID % 3 = 0", 1},
    {"BarDraggedBeforeTheCount", "DELETE FROM PERSON WHERE ID % 3 = 0", 2},
    {"WindowClosedDuringTheCount", "DELETE FROM PERSON WHERE ID % 3 = 0", 3},
};

class FirstScreen : public Grid, public ::testing::WithParamInterface<FirstScreenCase> {};

TEST_P(FirstScreen, TheFirstScreenDoesNotWaitForTheCount)
{
    const FirstScreenCase& c = GetParam();
    constexpr int kRows = 3000;
    const std::vector<QStringList> file = ManyRows(kRows, c.deletion);  // read past the layer: it is held
    const int stored = static_cast<int>(file.size());
    // The range after the first keys read: every ID up to the last one.
    const int known = TADOQuery::kCacheRows;
    const int provisional = known + file.back()[0].toInt() - file[known - 1][0].toInt();
    struct Held {
        Held() { TADOQuery::HoldBackgroundCounts(true); }
        ~Held() { TADOQuery::HoldBackgroundCounts(false); }
    } held;
    Show();
    ASSERT_FALSE(query.RecordCountKnown());
    QScrollBar* bar = RowBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->maximum(), provisional - 1) << "what the range says";
    EXPECT_EQ(provisional == stored, c.deletion == nullptr);
    EXPECT_EQ(Cell(0, colId), "1");
    // Typed into the first row and stored before the count is known.
    Click(0, colName);
    Type(QStringLiteral("x"));
    Key(Qt::Key_Down);
    Key(Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(query.CurrentRow(), 0);
    EXPECT_EQ(StoredRows().front(), (QStringList{"1", "x", "a"}));
    EXPECT_FALSE(query.RecordCountKnown());

    TADOQuery::HoldBackgroundCounts(false);
    if (c.beforeSettling == 3) {
        window.reset();
        query.Close();
        QCoreApplication::processEvents();
        return;
    }
    if (c.beforeSettling == 1) Key(Qt::Key_End, Qt::ControlModifier);
    if (c.beforeSettling == 2) {
        bar->setSliderDown(true);
        bar->setSliderPosition(kRows - 1);
        bar->setSliderDown(false);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == stored - 1; }, 60000));
    EXPECT_EQ(query.RecordCount(), stored);
    const int current = c.beforeSettling ? stored - 1 : 0;
    EXPECT_EQ(query.CurrentRow(), current);
    EXPECT_EQ(bar->value(), current);
    const int row = grid->currentIndex().row();
    ASSERT_GE(row, 0);
    EXPECT_EQ(Cell(row, colId), c.beforeSettling ? QString::number(kRows - (c.deletion ? 1 : 0)) : QString("1"));
    EXPECT_EQ(Cell(row, colId), query.DisplayValue(current, 0).toString());
    Key(Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(Cell(grid->currentIndex().row(), colId), "1");
    window.reset();
    query.Close();
}

INSTANTIATE_TEST_SUITE_P(Grid, FirstScreen, ::testing::ValuesIn(kFirstScreenCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Ctrl+End before the count shows the last rows at once and takes typing
// there; when the count comes the screen keeps what it showed, the same
// record current, and the bar says where it is.
struct LastScreenCase {
    const char* name;
    const char* deletion;  // behind the layer's back, before the press
    bool type;             // a name typed into the last row before the count
};

void PrintTo(const LastScreenCase& c, std::ostream* os) { *os << c.name; }

const LastScreenCase kLastScreenCases[] = {
    {"OneRange", nullptr, false},
    {"DeletedRows", "DELETE FROM PERSON WHERE ID % 3 = 0", false},
    {"TypedBeforeTheCount", "DELETE FROM PERSON WHERE ID % 3 = 0", true},
};

class LastScreen : public Grid, public ::testing::WithParamInterface<LastScreenCase> {};

TEST_P(LastScreen, ShowsBeforeTheCountAndStaysWhenItComes)
{
    const LastScreenCase& c = GetParam();
    const std::vector<QStringList> file = ManyRows(3000, c.deletion);
    const int stored = static_cast<int>(file.size());
    TADOQuery::HoldBackgroundCounts(true);
    const auto release = qScopeGuard([] { TADOQuery::HoldBackgroundCounts(false); });
    Show();
    ASSERT_FALSE(query.RecordCountKnown());
    QScrollBar* bar = RowBar();
    ASSERT_NE(bar, nullptr);
    Click(0, colName);
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_FALSE(query.RecordCountKnown()) << "waited for the count";
    const auto shownIds = [&] {
        QStringList out;
        for (int r = 0; r < Rows(); ++r) out << Cell(r, colId);
        return out;
    };
    const QStringList shown = shownIds();
    ASSERT_GT(shown.size(), 2);
    EXPECT_EQ(grid->currentIndex().row(), shown.size() - 1);
    for (int r = 0; r < shown.size(); ++r) EXPECT_EQ(shown[r], file[static_cast<size_t>(stored - shown.size() + r)][0]) << r;
    EXPECT_EQ(bar->value(), bar->maximum());
    if (c.type) {
        Type(QStringLiteral("zz"));
        Key(Qt::Key_Up);
        EXPECT_EQ(StoredRows().back(), (QStringList{file.back()[0], "zz", "a"}));
        EXPECT_EQ(Cell(grid->currentIndex().row(), colId), file[file.size() - 2][0]);
        Key(Qt::Key_Down);
        EXPECT_FALSE(query.RecordCountKnown());
    }

    TADOQuery::HoldBackgroundCounts(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == stored - 1; }, 60000));
    EXPECT_EQ(query.CurrentRow(), stored - 1);
    EXPECT_EQ(bar->value(), stored - 1);
    EXPECT_EQ(shownIds(), shown) << "the screen kept its rows";
    EXPECT_EQ(grid->currentIndex().row(), shown.size() - 1);
    EXPECT_EQ(Cell(grid->currentIndex().row(), colName), c.type ? "zz" : "n");
    Key(Qt::Key_PageUp);
    EXPECT_EQ(Cell(grid->currentIndex().row(), colId), query.DisplayValue(query.CurrentRow(), 0).toString());
    window.reset();
    query.Close();
}

INSTANTIATE_TEST_SUITE_P(Grid, LastScreen, ::testing::ValuesIn(kLastScreenCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Over a table of many rows the view holds a window of about a screen; the
// scroll bar stands for the whole table and follows the current record.
TEST_F(Grid, ShowsAWindowOfRowsAndTheScrollBarStandsForTheTable)
{
    seed = false;
    constexpr int kRows = 1000;
    std::vector<QStringList> many;
    for (int i = 1; i <= kRows; ++i) many.push_back({QString::number(i), "n", "a"});
    InsertRows(many);
    Show();
    std::vector<QScrollBar*> bars;  // the one the user sees
    for (QScrollBar* b : grid->findChildren<QScrollBar*>())
        if (b->orientation() == Qt::Vertical && b->isVisible()) bars.push_back(b);
    ASSERT_EQ(bars.size(), 1u);
    QScrollBar* bar = bars[0];
    const int onScreen = grid->viewport()->height() / grid->verticalHeader()->defaultSectionSize() + 1;
    struct Step {
        const char* name;
        std::function<void(Grid&)> act;
        int current;  // the dataset's current row afterwards
        int count;    // the dataset's rows afterwards
    };
    const Step steps[] = {
        {"Start", [](Grid&) {}, 0, kRows},
        {"CtrlEnd", [](Grid& g) { g.Key(Qt::Key_End, Qt::ControlModifier); }, kRows - 1, kRows},
        {"DownAppends", [](Grid& g) { g.Key(Qt::Key_Down); }, kRows, kRows + 1},
        {"TypedAndStored",
         [](Grid& g) {
             g.Type(QStringLiteral("5000"));
             g.Key(Qt::Key_Up);
         },
         kRows - 1, kRows + 1},
        {"CtrlHome", [](Grid& g) { g.Key(Qt::Key_Home, Qt::ControlModifier); }, 0, kRows + 1},
        {"PageDown", [](Grid& g) { g.Key(Qt::Key_PageDown); }, onScreen - 1, kRows + 1},
        {"WheelDown",
         [](Grid& g) {
             QWheelEvent wheel(QPointF(10, 10), g.grid->viewport()->mapToGlobal(QPointF(10, 10)), {}, {0, -120},
                               Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
             QApplication::sendEvent(g.grid->viewport(), &wheel);
         },
         onScreen - 1 + QApplication::wheelScrollLines(), kRows + 1},
        {"BarDraggedToTheMiddle",
         [bar](Grid&) {
             bar->setSliderDown(true);
             bar->setSliderPosition(500);
             bar->setSliderDown(false);
         },
         500, kRows + 1},
        {"InsertInTheMiddle", [](Grid& g) { g.Key(Qt::Key_Insert); }, 500, kRows + 2},
        {"EscDropsIt", [](Grid& g) { g.Key(Qt::Key_Escape); }, 500, kRows + 1},
        // Keys back to back while the window moves under them.
        {"TypedAheadAcrossTheWindowsEdge",
         [](Grid& g) {
             g.Key(Qt::Key_PageDown);
             g.Type(QStringLiteral("7001"));
             g.Key(Qt::Key_Down);
             g.Type(QStringLiteral("7002"));
             g.Key(Qt::Key_Down);
         },
         500 + onScreen + 1, kRows + 1},
        {"BarToTheEnd", [bar](Grid&) { bar->triggerAction(QAbstractSlider::SliderToMaximum); }, kRows, kRows + 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act(*this);
        EXPECT_LE(Rows(), onScreen);
        EXPECT_EQ(grid->verticalHeader()->count(), Rows());
        EXPECT_EQ(query.CurrentRow(), step.current);
        EXPECT_EQ(query.DisplayRowCount(), step.count);
        EXPECT_EQ(bar->maximum(), step.count - 1);
        EXPECT_EQ(bar->value(), step.current);
        const int row = grid->currentIndex().row();
        ASSERT_GE(row, 0);
        EXPECT_EQ(IndicatorAt(row), query.State() == dsInsert ? indInsert : indCurrent);
        EXPECT_EQ(Cell(row, colId), query.DisplayValue(step.current, 0).toString());
        EXPECT_EQ(EditorText(), Cell(row, colId));
        // The current record shows whole.
        EXPECT_TRUE(grid->viewport()->rect().contains(grid->visualRect(grid->currentIndex())));
    }
    const std::vector<QStringList> stored = FileRows();
    ASSERT_EQ(stored.size(), static_cast<size_t>(kRows + 1));
    EXPECT_EQ(stored[kRows - 2], (QStringList{"5000", "NULL", "NULL"}));
    EXPECT_EQ(stored[kRows - 1], (QStringList{"7001", "n", "a"}));
    EXPECT_EQ(stored[kRows], (QStringList{"7002", "n", "a"}));
    // The two records typed over, the 500 + onScreen'th and the next, had IDs one higher.
    EXPECT_EQ(stored[static_cast<size_t>(500 + onScreen - 1)], (QStringList{QString::number(500 + onScreen + 2), "n", "a"}));
}

TEST_F(Grid, RowsThatCannotBeReadShowOneErrorNotOnePerCell)
{
    seed = false;
    std::vector<QStringList> many;
    // Three blocks, so that the last rows are still unread after opening and have to be fetched
    // when Ctrl+End goes there.
    for (int i = 1; i <= 3 * TADOQuery::kFetchBlock; ++i) many.push_back({QString::number(i), "n", "a"});
    InsertRows(many);
    Show();
    // Done behind the open query's back: the rows already read stay available, and the next fetch
    // fails.
    RawDb(path, password).Exec(QStringLiteral("DROP TABLE PERSON"));
    BoxAnswerer boxes;
    Key(Qt::Key_End, Qt::ControlModifier);  // to rows not read yet
    ASSERT_EQ(query.CurrentRow(), 3 * TADOQuery::kFetchBlock - 1);
    // Each repaint asks again for the cells of the unreadable rows. Neither the many cells nor the
    // repetition may bring up another box.
    for (int i = 0; i < 3; ++i) {
        grid->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    // A cell that cannot be read shows as empty, and the record stays current.
    EXPECT_EQ(Cell(grid->currentIndex().row(), colId), QString());
}
