// The grid as a person at the keyboard uses it: real key and mouse events on
// the real widget, over a real PERSON table, with what lands in the file read
// back through a second connection.
#include "support/MessageBoxes.h"
#include "support/db_files.h"
#include "ui/DBGridModel.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QPushButton>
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

const QString kWindowOptions = QStringLiteral(
    "dgEditing,dgAlwaysShowEditor,dgTitles,dgIndicator,dgColumnResize,dgColLines,dgRowLines,dgTabs,"
    "dgConfirmDelete,dgCancelOnExit");

enum Column { colId, colName, colAddress };

// What the item-model tester complains about fails the test that caused it.
std::vector<QString> g_modelComplaints;
QtMessageHandler g_previousHandler = nullptr;

void CollectComplaints(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category && QByteArray(context.category) == "qt.modeltest") g_modelComplaints.push_back(message);
    else if (g_previousHandler) g_previousHandler(type, context, message);
}

}  // namespace

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(u'|').toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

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
        PersonDb::SetUp();
        g_modelComplaints.clear();
        g_previousHandler = qInstallMessageHandler(CollectComplaints);
        InsertRows({{"1", "yamada", "tokyo"}, {"2", "sato", "osaka"}, {"3", "suzuki", "nagoya"}});
    }

    void TearDown() override
    {
        window.reset();
        qInstallMessageHandler(g_previousHandler);
        EXPECT_TRUE(g_modelComplaints.empty()) << g_modelComplaints.front().toStdString();
        PersonDb::TearDown();
    }

    // Opens the SELECT and shows the grid with the focus in it, on (row, column).
    void Show(int row = 0, int column = colId, const QString& options = kWindowOptions)
    {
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
        tester = std::make_unique<QAbstractItemModelTester>(grid->GridModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Warning);
        const QString fields[] = {"ID", "SHIMEI", "ADDRESS"};
        const QString titles[] = {"ID", "氏名", "住所"};
        const int widths[] = {50, 90, 210};
        for (int i = 0; i < 3; ++i) grid->Columns()[i].SetFieldName(fields[i]);
        for (int i = 0; i < 3; ++i) grid->Columns()[i].Title().SetCaption(titles[i]);
        for (int i = 0; i < 3; ++i) grid->Columns()[i].SetWidth(widths[i]);
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        grid->setFocus(Qt::TabFocusReason);
        if (row > 0 || column > 0) Click(row, column);
        ASSERT_EQ(query.CurrentRow(), row);
    }

    QWidget* Focused() const { return QApplication::focusWidget(); }

    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        ASSERT_NE(Focused(), nullptr);
        QTest::keyClick(Focused(), static_cast<Qt::Key>(key), mods);
    }

    void Type(const QString& text)
    {
        ASSERT_NE(Focused(), nullptr);
        QTest::keyClicks(Focused(), text);
    }

    // Text an input method commits, sent where the platform sends it.
    void Commit(const QString& text)
    {
        ASSERT_NE(Focused(), nullptr);
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(Focused(), &event);
    }

    void Click(int row, int column)
    {
        const QRect cell = grid->visualRect(grid->GridModel()->index(row, column));
        ASSERT_TRUE(cell.isValid());
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    // Moves the focus to the other button and lets the queued work run.
    void LeaveGrid()
    {
        other->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
    }

    QString Cell(int row, int column) const
    {
        return grid->GridModel()->index(row, column).data().toString();
    }

    int Rows() const { return grid->GridModel()->rowCount(); }

    Indicator IndicatorAt(int row) const
    {
        return static_cast<Indicator>(grid->GridModel()->headerData(row, Qt::Vertical, kIndicatorRole).toInt());
    }

    QString EditorText() const { return grid->Editor() ? grid->Editor()->text() : QStringLiteral("<no editor>"); }

    // The file's rows ordered by ID, read through a connection of its own.
    std::vector<QStringList> FileRows()
    {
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
                row << (v.isNull() ? QStringLiteral("NULL") : v.toString());
            }
            rows.push_back(row);
        }
        std::sort(rows.begin(), rows.end(), [](const QStringList& a, const QStringList& b) {
            return a[0].toLongLong() < b[0].toLongLong();
        });
        return rows;
    }

    const std::vector<QStringList> kSeeded = {
        {"1", "yamada", "tokyo"}, {"2", "sato", "osaka"}, {"3", "suzuki", "nagoya"}};

    TDataSource source;
    std::unique_ptr<QWidget> window;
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

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class LeavingAChangedRow : public Grid, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingAChangedRow, WritesIt)
{
    const LeaveCase& c = GetParam();
    Show(1, c.column);
    BoxAnswerer boxes;
    const QString typed = c.column == colId ? QStringLiteral("7") : QStringLiteral("X");
    Type(typed);
    // The dataset is editing as soon as the text changed, and the indicator says so.
    EXPECT_EQ(query.State(), dsEdit);
    EXPECT_EQ(IndicatorAt(1), indEdit);
    EXPECT_EQ(FileRows(), kSeeded);

    c.leave(*this);

    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(query.CurrentRow(), c.rowAfter);
    EXPECT_EQ(IndicatorAt(c.rowAfter), indCurrent);
    std::vector<QStringList> expected = kSeeded;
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
        LeaveCase{"PostEditing", colName, [](Grid& g) { EXPECT_TRUE(g.grid->PostEditing()); }, 1}),
    [](const auto& info) { return std::string(info.param.name); });
