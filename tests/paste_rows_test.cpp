// Rows pasted into the grid from a spreadsheet: the text put on the real
// clipboard, Ctrl+V sent to the real grid on the offscreen platform, what
// lands in the file read back behind the layer's back.
#include "db/RowBatch.h"
#include "support/FaultVfs.h"
#include "support/MessageBoxes.h"
#include "support/OneRowWindow.h"
#include "support/db_files.h"
#include "ui/GridPaste.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

// Checks that spreadsheet text pasted on an untouched new row is stored as whole rows or not at
// all, and that other pastes go to the cell's editor. The grid tests share PasteGrid: Show opens
// the table and clicks a cell, keys then lead to the new row, and Paste sends the text. Results
// are read from the grid's model, the query's state and StoredRows, while a BoxAnswerer made
// before the paste collects the messages. Further suites cover a table longer than the cache, a
// failing disk and the program's own window. The last suite calls ParsePastedRows with no grid at
// all.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
// Declared between the Qt namespace macros so that GoogleTest finds it by argument-dependent
// lookup. The bar between cells keeps {"a", "b"} apart from {"ab"} in a failure message.
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(u'|').toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

// The values serve twice: as column numbers in the grid's model and as indexes into the
// QStringList of an expected row.
enum Column { colId, colName, colAddress };

// Listed in ID order, as StoredRows is expected to return them. The bad paste IdTakenInTheTable
// relies on ID 2 being here, and the good pastes keep clear of 1 to 3.
const std::vector<QStringList> kSeeded = {{"1", "yamada", "tokyo"}, {"2", "sato", "osaka"}, {"3", "suzuki", "nagoya"}};

class PasteGrid : public PersonDb {
public:
    void TearDown() override
    {
        // Deletes the grid while the data source and the query it is connected to still exist. The
        // base teardown then runs with no grid attached.
        window.reset();
        PersonDb::TearDown();
    }

    // Leaves the window active and the clicked cell current, which Key needs. It returns void
    // because the ASSERT macros can only be used in such a function.
    void Show(bool seed, int row, int column)
    {
        // Must come before OpenSelect so that the query finds the rows. With seed false the table
        // keeps what the test itself inserted, which the long table test uses.
        if (seed) InsertRows(kSeeded);
        OpenSelect();
        source.SetDataSet(&query);
        window = std::make_unique<QWidget>();
        window->resize(500, 400);
        auto* layout = new QVBoxLayout(window.get());
        grid = new TDBGrid(window.get());
        // A second widget that can take the focus: a Tab the grid did not handle would move there
        // instead of making a new row.
        auto* other = new QPushButton(QStringLiteral("other"), window.get());
        layout->addWidget(grid);
        layout->addWidget(other);
        // The tests lean on two of these: dgTabs for the Tab that makes a new row, and
        // dgAlwaysShowEditor for an editor that is open without a further key.
        grid->SetOptionsText(QStringLiteral("dgEditing,dgAlwaysShowEditor,dgTitles,dgIndicator,dgColumnResize,"
                                            "dgColLines,dgRowLines,dgTabs,dgConfirmDelete,dgCancelOnExit"));
        grid->SetColumnTitleAlignments(QStringLiteral("taCenter,taCenter,taLeftJustify"));
        grid->SetDataSource(&source);
        // Attached before the columns are bound, so it checks the model's signals and indexes
        // through the binding, the new row and the paste.
        tester = std::make_unique<QAbstractItemModelTester>(grid->GridModel());
        const QString fields[] = {"ID", "SHIMEI", "ADDRESS"};
        // These differ from the field names on purpose of the checks: the TooManyFields message
        // must list these captions, while messages about one field must name SHIMEI or ADDRESS.
        const QString titles[] = {"ID", "氏名", "住所"};
        for (int i = 0; i < 3; ++i) {
            grid->Columns()[i].SetFieldName(fields[i]);
            grid->Columns()[i].Title().SetCaption(titles[i]);
        }
        window->show();
        QApplication::setActiveWindow(window.get());
        // Without an active window QApplication::focusWidget() is null and Key has nowhere to send
        // its keys.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        grid->setFocus(Qt::TabFocusReason);
        // visualRect answers in viewport coordinates, hence the click on the viewport rather than
        // on the grid itself. The cell has to be in view, which the window's size allows for these
        // few rows.
        const QRect cell = grid->visualRect(grid->GridModel()->index(row, column));
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
        ASSERT_EQ(grid->currentIndex().row(), row);
    }

    // Sends the key to whichever widget has the focus, so with a cell editor open the editor gets
    // it first, as it would from a user.
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), mods);
    }

    void Paste(const QString& text, bool shiftInsert = false)
    {
        QGuiApplication::clipboard()->setText(text);
        ASSERT_EQ(QGuiApplication::clipboard()->text(), text);
        if (shiftInsert) Key(Qt::Key_Insert, Qt::ShiftModifier);
        else Key(Qt::Key_V, Qt::ControlModifier);
        // A paste slower than the progress box's moment shows the box, and
        // once it closes no window is active where no window manager gives
        // the activation back, as one does on a desktop.
        BackFromBox();
    }

    // A message box takes the activation from the window. This restores it, so that the next Key
    // finds a focus widget again.
    void BackFromBox()
    {
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    }

    // Counts the unsaved new row too: three seeded rows and a new one give 4.
    int Rows() const { return grid->GridModel()->rowCount(); }
    // A NULL field reads as an empty string here, whereas StoredRows spells it "NULL".
    QString Cell(int row, int column) const { return grid->GridModel()->index(row, column).data().toString(); }
    // The marker keeps a missing editor apart from one that is open but empty.
    QString EditorText() const { return grid->Editor() ? grid->Editor()->text() : QStringLiteral("<no editor>"); }

    TDataSource source;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its child, so it dangles once TearDown has reset the window.
    TDBGrid* grid = nullptr;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// How the user comes to a new row.
struct NewRowCase {
    const char* name;
    bool seed;                            // the table holds kSeeded
    int row, column;                      // clicked first
    std::function<void(PasteGrid&)> make;  // the keys that make the new row
    int newRow;                           // where it is
    bool shiftInsert;                     // the paste is Shift+Insert rather than Ctrl+V
};

// Prints the name alone; GoogleTest would otherwise dump the bytes of the struct, std::function
// included.
void PrintTo(const NewRowCase& c, std::ostream* os) { *os << c.name; }

// Row numbers count from 0. Down or Tab from row 2, the last of three, gives row 3, while Insert
// on row 1 puts the new row at 1 and moves sato to 2. The empty table needs no key, as the grid
// already shows one row to type into.
const NewRowCase kNewRows[] = {
    {"DownPastTheLastRow", true, 2, colName, [](PasteGrid& g) { g.Key(Qt::Key_Down); }, 3, false},
    {"TabPastTheLastCell", true, 2, colAddress, [](PasteGrid& g) { g.Key(Qt::Key_Tab); }, 3, false},
    {"InsertInTheMiddle", true, 1, colId, [](PasteGrid& g) { g.Key(Qt::Key_Insert); }, 1, false},
    {"EmptyTable", false, 0, colId, [](PasteGrid&) {}, 0, false},
    {"ShiftInsertAfterDown", true, 2, colId, [](PasteGrid& g) { g.Key(Qt::Key_Down); }, 3, true},
};

// Texts as spreadsheets put them on the clipboard, and the rows stored.
struct PasteCase {
    const char* name;
    const char* text;
    // "NULL" is compared as it stands with StoredRows; comparisons with the grid turn it into an
    // empty string first.
    std::vector<QStringList> rows;  // ID, SHIMEI, ADDRESS; NULL for no value
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.name; }

const PasteCase kPastes[] = {
    {"CrLfWithQuotedQuotesAndAFinalLineBreak",
     "10\t田中 太郎\t\"東京都港区 \"\"芝\"\"\"\r\n11\t\"鈴木, 一郎\"\t大阪\r\n",
     {{"10", "田中 太郎", "東京都港区 \"芝\""}, {"11", "鈴木, 一郎", "大阪"}}},
    {"LfWithoutAFinalLineBreak", "20\tＡ\n21\tＢ", {{"20", "Ａ", "NULL"}, {"21", "Ｂ", "NULL"}}},
    {"EmptyCellsStayEmpty", "30\t\t住所だけ\r\n31\t名前だけ\t\r\n",
     {{"30", "NULL", "住所だけ"}, {"31", "名前だけ", "NULL"}}},
    {"OneLineWithTabs", "40\tひとり😀\t福岡\r\n", {{"40", "ひとり😀", "福岡"}}},
    {"SeveralLinesWithoutATab", "50\r\n51\r\n", {{"50", "NULL", "NULL"}, {"51", "NULL", "NULL"}}},
    {"SpacesAndInnerQuotesKept", "60\t  空白  \t5\" 幅\r\n", {{"60", "  空白  ", "5\" 幅"}}},
    {"BlankLinesLeftOut", "70\ta\r\n\r\n71\tb\r\n\r\n\r\n", {{"70", "a", "NULL"}, {"71", "b", "NULL"}}},
    {"FullWidthId", "８０\t全角\r\n８１\t数字\r\n", {{"80", "全角", "NULL"}, {"81", "数字", "NULL"}}},
    {"QuotedCellHoldingATabAndALineBreak", "90\tok\t\"ok\"\r\n91\t\"山田\t花子\"\t\"東京都\r\n港区\"\r\n92\tnext\r\n",
     {{"90", "ok", "ok"}, {"91", "山田\t花子", "東京都\r\n港区"}, {"92", "next", "NULL"}}},
    {"QuotedCellHoldingALineBreak", "90\tok\r\n91\t山田\t\"東京都\n港区\"\r\n92\tnext\r\n",
     {{"90", "ok", "NULL"}, {"91", "山田", "東京都\n港区"}, {"92", "next", "NULL"}}},
    {"QuotedEmptyCellIsAnEmptyText", "93\t\"\"\t\r\n", {{"93", "", "NULL"}}},
};

// Combine pairs each way to the new row with each text: 5 times 8 gives 40 tests.
class PastedRows : public PasteGrid, public ::testing::WithParamInterface<std::tuple<NewRowCase, PasteCase>> {};

TEST_P(PastedRows, AreStoredInOrderOnTheNewRow)
{
    const auto& [made, paste] = GetParam();
    Show(made.seed, made.row, made.column);
    made.make(*this);
    const int before = made.seed ? 3 : 0;
    ASSERT_EQ(Rows(), made.seed ? 4 : 1);
    ASSERT_EQ(grid->currentIndex().row(), made.newRow);
    BoxAnswerer boxes;
    Paste(QString::fromUtf8(paste.text), made.shiftInsert);

    EXPECT_TRUE(boxes.Seen().empty()) << boxes.Seen().front().text.toStdString();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(query.State(), dsBrowse);
    const int pasted = static_cast<int>(paste.rows.size());
    EXPECT_EQ(Rows(), before + pasted);
    for (int i = 0; i < pasted; ++i) {
        const QStringList& row = paste.rows[static_cast<size_t>(i)];
        const QString name = row[colName];
        EXPECT_EQ(Cell(made.newRow + i, colId), row[colId]);
        EXPECT_EQ(Cell(made.newRow + i, colName), name == "NULL" ? QString() : name);
    }
    EXPECT_EQ(query.CurrentRow(), made.newRow + pasted - 1);
    ASSERT_NE(grid->Editor(), nullptr);
    EXPECT_EQ(EditorText(), Cell(query.CurrentRow(), grid->currentIndex().column()));

    std::vector<QStringList> expected = made.seed ? kSeeded : std::vector<QStringList>{};
    expected.insert(expected.end(), paste.rows.begin(), paste.rows.end());
    std::sort(expected.begin(), expected.end(),
              [](const QStringList& a, const QStringList& b) { return a[0].toInt() < b[0].toInt(); });
    EXPECT_EQ(StoredRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(Grid, PastedRows, ::testing::Combine(::testing::ValuesIn(kNewRows), ::testing::ValuesIn(kPastes)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// A paste with a line the file cannot take: one message naming the line,
// the field and the reason; nothing stored; the new row still there to
// type into.
struct BadCase {
    const char* name;
    // A QString rather than a char pointer, because TextTooLong is built at run time from 256
    // repeated characters.
    QString text;
    std::vector<QString> said;  // each in the message
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

const BadCase kBadPastes[] = {
    {"QuoteNeverClosed", "90\tok\r\n91\t\"山田\r\n92\tnext\r\n", {"2 行目", "引用符", "閉じられていません"}},
    {"ControlCharacterInAQuotedCell", "90\tok\r\n91\t山田\t\"東京都\x01港区\"\r\n", {"2 行目", "「住所」", "制御文字 (U+0001)"}},
    {"IdTwiceInThePaste", "90\ta\r\n91\tb\r\n90\tc\r\n", {"3 行目", "ID", "重複"}},
    {"IdTakenInTheTable", "90\ta\r\n2\tb\r\n", {"2 行目", "ID", "重複"}},
    {"TextInTheId", "90\ta\r\nabc\tb\r\n", {"2 行目", "ID", "abc"}},
    {"NoId", "90\ta\r\n\tb\r\n", {"2 行目", "ID", "値が必要"}},
    {"IdOutOfRange", "2147483648\ta\r\n", {"1 行目", "ID", "2147483648"}},
    {"TooManyFields", "90\ta\r\n91\tb\tc\td\r\n", {"2 行目", "4 個", "ID、氏名、住所"}},
    {"TextTooLong", "90\ta\r\n91\tb\r\n92\tc\r\n93\t" + QString(256, u'あ') + "\r\n", {"4 行目", "「氏名」", "256 文字"}},
    {"LineCountedPastBlankLines", "90\ta\r\n\r\n91\tb\r\nxyz\tc\r\n", {"4 行目", "ID", "xyz"}},
};

class BadPaste : public PasteGrid, public ::testing::WithParamInterface<std::tuple<NewRowCase, BadCase>> {};

TEST_P(BadPaste, StoresNothingAndNamesTheLine)
{
    const auto& [made, bad] = GetParam();
    Show(made.seed, made.row, made.column);
    made.make(*this);
    // Taken after the new row is made, so it includes that row.
    const int rows = Rows();
    BoxAnswerer boxes;
    Paste(bad.text, made.shiftInsert);
    // Needed before the second paste below, which goes through the focus widget.
    BackFromBox();

    // An ASSERT, because the next lines index the first box.
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    const QString message = boxes.Seen()[0].text;
    EXPECT_TRUE(message.startsWith(QStringLiteral("貼り付けた行を保存できません"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("どの行も保存されていません"))) << message.toStdString();
    for (const QString& s : bad.said) EXPECT_TRUE(message.contains(s)) << s.toStdString() << " in " << message.toStdString();
    EXPECT_EQ(StoredRows(), made.seed ? kSeeded : std::vector<QStringList>{});

    // The new row is where it was, untouched, and takes a good paste.
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(grid->currentIndex().row(), made.newRow);
    // The second paste depends on this: a new row already typed into would send the text to the
    // cell's editor instead of storing rows.
    EXPECT_FALSE(query.Modified());
    // The empty table's row is shown without an insert having begun, so its state stays dsBrowse
    // throughout.
    EXPECT_EQ(query.State(), made.seed ? dsInsert : dsBrowse);
    boxes.Clear();
    Paste(QStringLiteral("95\tok\r\n96\tok\r\n"), made.shiftInsert);
    EXPECT_TRUE(boxes.Seen().empty());
    std::vector<QStringList> expected = made.seed ? kSeeded : std::vector<QStringList>{};
    expected.push_back({"95", "ok", "NULL"});
    expected.push_back({"96", "ok", "NULL"});
    // No sorting is needed, as 95 and 96 follow the seeded IDs. A leftover 90 from the first paste
    // would show up here.
    EXPECT_EQ(StoredRows(), expected);
}

// Every way to the new row with every bad paste, but an ID taken in the
// table needs rows in it.
std::vector<std::tuple<NewRowCase, BadCase>> BadPastesOnNewRows()
{
    // 5 ways times 10 texts, less the one pair of EmptyTable and IdTakenInTheTable, gives 49
    // cases.
    std::vector<std::tuple<NewRowCase, BadCase>> all;
    for (const NewRowCase& made : kNewRows)
        for (const BadCase& bad : kBadPastes)
            if (made.seed || std::string(bad.name) != "IdTakenInTheTable") all.emplace_back(made, bad);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Grid, BadPaste, ::testing::ValuesIn(BadPastesOnNewRows()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// A table longer than the first keys Open reads: the rows after them are
// counted in the background while the paste comes.
TEST_F(PasteGrid, RowsGoAfterTheLastOfALongTableOrNotAtAll)
{
    std::vector<QStringList> many;
    for (int id = 1; id <= TADOQuery::kCacheRows + 100; ++id) many.push_back({QString::number(id), "n", "a"});
    InsertRows(many);
    // seed is false because the rows are already in; kSeeded would collide with IDs 1 to 3.
    Show(false, 0, colId);
    Key(Qt::Key_End, Qt::ControlModifier);
    Key(Qt::Key_Down);
    ASSERT_EQ(query.State(), dsInsert);
    const int newRow = query.CurrentRow();
    // Rows count from 0, so the index of the new row equals the number of stored rows when it
    // stands right after the last.
    ASSERT_EQ(newRow, static_cast<int>(many.size()));

    BoxAnswerer boxes;
    // 100000 is free but 5 is taken, so the first line has to be undone when the second fails.
    Paste(QStringLiteral("100000\tx\r\n5\ty\r\n"));
    BackFromBox();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_TRUE(boxes.Seen()[0].text.contains(QStringLiteral("2 行目"))) << boxes.Seen()[0].text.toStdString();
    EXPECT_EQ(StoredRows(), many);
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_EQ(query.CurrentRow(), newRow);
    // RecordCount leaves out the unsaved new row, unlike the model's rowCount.
    EXPECT_EQ(query.RecordCount(), static_cast<int>(many.size()));

    boxes.Clear();
    Paste(QStringLiteral("100000\tx\r\n100001\ty\r\n"));
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(query.CurrentRow(), newRow + 1);
    // Counting back from the end also shows that no blank row is left after the pasted ones.
    EXPECT_EQ(Cell(Rows() - 2, colId), QStringLiteral("100000"));
    EXPECT_EQ(Cell(Rows() - 1, colName), QStringLiteral("y"));
    many.push_back({"100000", "x", "NULL"});
    many.push_back({"100001", "y", "NULL"});
    EXPECT_EQ(StoredRows(), many);
}

// The file failing under the paste: the engine's reason, nothing stored, the
// file sound, and the same paste stored once the disk works again.
struct DiskCase {
    const char* name;
    // Ignored when full is set, since DiskFull takes no operation.
    FaultVfs::Op op;
    bool full;  // every write fails until healed, rather than one
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class PasteOnAFailingDisk : public PasteGrid, public ::testing::WithParamInterface<DiskCase> {
protected:
    FaultVfs vfs;  // made before SetUp opens the connection
};

TEST_P(PasteOnAFailingDisk, StoresNothing)
{
    const DiskCase& c = GetParam();
    Show(true, 2, colId);
    Key(Qt::Key_Down);
    const QString rows = QStringLiteral("90\ta\r\n91\tb\r\n92\tc\r\n");
    BoxAnswerer boxes;
    // Armed after the table is open and the new row made, so the first operation to fail belongs
    // to the paste.
    if (c.full) vfs.DiskFull();
    else vfs.FailNth(c.op, 1);
    Paste(rows);
    BackFromBox();
    // Healed before the file is read back, so the checks below meet a working disk.
    vfs.Heal();
    // Shows that the fault was really hit; without it the test could pass on a paste that never
    // touched the failing operation.
    ASSERT_GE(vfs.Faults(), 1);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    const QString message = boxes.Seen()[0].text;
    EXPECT_TRUE(message.startsWith(QStringLiteral("貼り付けた行を保存できません"))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("どの行も保存されていません"))) << message.toStdString();
    EXPECT_FALSE(message.contains(QStringLiteral("行目"))) << "no line is to blame: " << message.toStdString();
    // Asked over a separate connection, so the answer does not come from the grid's own query.
    EXPECT_EQ(RawDb(path, password).Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    EXPECT_EQ(StoredRows(), kSeeded);
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_EQ(Rows(), 4);

    boxes.Clear();
    // The same IDs again: a row left from the failed paste would now be refused as a duplicate.
    Paste(rows);
    EXPECT_TRUE(boxes.Seen().empty());
    std::vector<QStringList> expected = kSeeded;
    expected.push_back({"90", "a", "NULL"});
    expected.push_back({"91", "b", "NULL"});
    expected.push_back({"92", "c", "NULL"});
    EXPECT_EQ(StoredRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(Grid, PasteOnAFailingDisk,
                         ::testing::Values(DiskCase{"WriteFails", FaultVfs::Op::Write, false},
                                           DiskCase{"SyncFails", FaultVfs::Op::Sync, false},
                                           DiskCase{"DiskFull", FaultVfs::Op::Write, true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A batch stopped by an error that is not the engine's (a field index out
// of range, reached on the second row after the first was posted): no
// transaction stays open, the file holds what it held, and the dataset is
// where it was and takes the next batch.
struct StoppedBatchCase {
    const char* name;
    bool onNewRow;  // the batch takes the place of an untouched inserted record
};

void PrintTo(const StoppedBatchCase& c, std::ostream* os) { *os << c.name; }

class StoppedBatch : public PersonDb, public ::testing::WithParamInterface<StoppedBatchCase> {};

TEST_P(StoppedBatch, LeavesNoTransactionAndNothingStored)
{
    const StoppedBatchCase& c = GetParam();
    InsertRows(kSeeded);
    OpenSelect();
    if (c.onNewRow) query.Append();
    const std::vector<int> pastFields = {colId, colName, query.FieldCount()};
    EXPECT_THROW(jetdb::data::InsertRows(query, pastFields, {{"90", "a"}, {"91", "b", "c"}}), std::out_of_range);

    EXPECT_FALSE(connection.InTransaction());
    EXPECT_EQ(StoredRows(), kSeeded);
    EXPECT_EQ(query.State(), c.onNewRow ? dsInsert : dsBrowse);
    EXPECT_FALSE(query.Modified());
    EXPECT_EQ(query.RecordCount(), 3);

    jetdb::data::InsertRows(query, {colId, colName}, {{"92", "d"}});
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(query.RecordCount(), 4);
    std::vector<QStringList> expected = kSeeded;
    expected.push_back({"92", "d", "NULL"});
    EXPECT_EQ(StoredRows(), expected);
}

INSTANTIATE_TEST_SUITE_P(Dataset, StoppedBatch,
                         ::testing::Values(StoppedBatchCase{"FromBrowsing", false}, StoppedBatchCase{"OnANewRow", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The program's own window, after its press: the paste reaches the grid
// with nothing of the window taking Ctrl+V first, and the press after it
// finds nothing left to store.
class PasteInTheWindow : public OneRowWindow<int> {};

TEST_F(PasteInTheWindow, StoresTheRowsAndThePressKeepsThem)
{
    // The first press fills the grid with the one existing row, from which Down makes the new one.
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    ASSERT_TRUE(boxes.Seen().empty());
    form->DBGrid1->setFocus(Qt::TabFocusReason);
    // Lets the focus change settle before the next key is sent to the focus widget.
    QApplication::processEvents();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    // The inner quotes around 一 stay because the cell does not begin with one, while those
    // enclosing 鈴木, 花子 are removed. The tab that ends the second line makes an empty address,
    // stored as NULL.
    QGuiApplication::clipboard()->setText(QStringLiteral("2\t佐藤 \"一\"\t大阪\r\n3\t\"鈴木, 花子\"\t\r\n"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_TRUE(boxes.Seen().empty());
    // One existing row and two pasted ones; a new row left over would make 4.
    EXPECT_EQ(form->DBGrid1->GridModel()->rowCount(), 3);
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(Stored(), (std::vector<QStringList>{{"1", "既存", "東京"}, {"2", "佐藤 \"一\"", "大阪"}, {"3", "鈴木, 花子", "NULL"}}));
}

// Where the paste is one cell's text, or the row is not a new one, the cell
// takes the text as it always did and no row is stored.
struct CellCase {
    const char* name;
    int row, column;
    std::function<void(PasteGrid&)> before;  // keys before the paste
    const char* text;
};

void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class PasteIntoTheCell : public PasteGrid, public ::testing::WithParamInterface<CellCase> {};

TEST_P(PasteIntoTheCell, GoesToTheEditorAndStoresNoRows)
{
    const CellCase& c = GetParam();
    Show(true, c.row, c.column);
    c.before(*this);
    const int rows = Rows();
    ASSERT_NE(grid->Editor(), nullptr);
    // What a plain line editor in the same state makes of the same paste.
    QLineEdit plain;
    // Copies text and selection or cursor, since a paste replaces the selection or goes in at the
    // cursor. The expected text then follows QLineEdit's own handling of tabs and line breaks.
    plain.setText(grid->Editor()->text());
    if (grid->Editor()->hasSelectedText())
        plain.setSelection(grid->Editor()->selectionStart(), grid->Editor()->selectionLength());
    else plain.setCursorPosition(grid->Editor()->cursorPosition());
    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.text));
    plain.paste();
    // The paste has to change the text, otherwise an editor that ignored it would pass the
    // comparison below.
    ASSERT_NE(plain.text(), grid->Editor()->text());

    BoxAnswerer boxes;
    Paste(QString::fromUtf8(c.text));
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(EditorText(), plain.text());
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(StoredRows(), kSeeded);
}

INSTANTIATE_TEST_SUITE_P(
    Grid, PasteIntoTheCell,
    ::testing::Values(
        CellCase{"OneLineOnANewRow", 2, colName, [](PasteGrid& g) { g.Key(Qt::Key_Down); }, "山田 花子"},
        CellCase{"OneCellWithAFinalLineBreak", 2, colName, [](PasteGrid& g) { g.Key(Qt::Key_Down); }, "山田 花子\r\n"},
        CellCase{"OneLineOnAStoredRow", 1, colName, [](PasteGrid& g) { g.Key(Qt::Key_End); }, "佐藤"},
        CellCase{"OneCellOpeningAQuoteOnANewRow", 2, colName, [](PasteGrid& g) { g.Key(Qt::Key_Down); }, "\"山田 花子"},
        CellCase{"RowsOnAStoredRow", 1, colName, [](PasteGrid& g) { g.Key(Qt::Key_End); }, "90\ta\r\n91\tb\r\n"},
        CellCase{"RowsOnANewRowAlreadyTypedInto", 2, colId,
                 [](PasteGrid& g) {
                     g.Key(Qt::Key_Down);
                     g.Key(Qt::Key_9);
                 },
                 "90\ta\r\n91\tb\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// The parsing alone, for what the grid cases do not reach: where each row
// starts when a quoted cell spans lines, and lone CRs.
struct ParseCase {
    const char* name;
    const char* text;
    // The line each row starts on, counted from 1, in the order of rows.
    std::vector<int> lines;
    std::vector<QStringList> rows;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParsedRows : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParsedRows, KeepCellsWholeAndCountLines)
{
    const ParseCase& c = GetParam();
    const std::vector<jetdb::grid::PastedRow> rows = jetdb::grid::ParsePastedRows(QString::fromUtf8(c.text));
    std::vector<int> lines;
    std::vector<QStringList> fields;
    // Split into two lists so that a wrong line number and a wrong cell fail separately.
    for (const auto& r : rows) {
        lines.push_back(r.line);
        fields.push_back(r.fields);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(fields, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Paste, ParsedRows,
    ::testing::Values(
        ParseCase{"QuotedLineBreaksCountAsLines", "1\t\"a\r\nb\r\nc\"\r\n2\tx\r\n", {1, 4}, {{"1", "a\r\nb\r\nc"}, {"2", "x"}}},
        ParseCase{"QuotedBreaksKeptAsWritten", "1\t\"a\nb\rc\"\n2\t\"\"\"\"\n", {1, 4}, {{"1", "a\nb\rc"}, {"2", "\""}}},
        ParseCase{"QuoteInsideAnUnquotedCellIsText", "1\t5\" 幅\ta\"\"b\r\n", {1}, {{"1", "5\" 幅", "a\"\"b"}}},
        ParseCase{"QuotedTabStaysInTheCell", "1\t\"a\tb\"\tc", {1}, {{"1", "a\tb", "c"}}},
        ParseCase{"LoneCarriageReturns", "1\ta\r2\tb\r", {1, 2}, {{"1", "a"}, {"2", "b"}}},
        ParseCase{"TrailingEmptyCellKept", "1\t\t\r\n", {1}, {{"1", "", ""}}},
        ParseCase{"NothingButLineBreaks", "\r\n\r\n", {}, {}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
