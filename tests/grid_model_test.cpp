// The grid's model over a dataset, without a view: what it reads and when.
#include "db/ADODB.h"
#include "support/MessageBoxes.h"
#include "support/db_files.h"
#include "ui/DBGridModel.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// The program's three columns, as a grid would describe them.
class PersonColumns : public jetdb::grid::ColumnSource {
public:
    int Count() const override { return 3; }
    QString FieldName(int column) const override { return QStringList{u"ID"_qs, u"SHIMEI"_qs, u"ADDRESS"_qs}.at(column); }
    TAlignment Alignment(int) const override { return taLeftJustify; }
    QString Caption(int column) const override { return FieldName(column); }
    TAlignment TitleAlignment(int) const override { return taCenter; }
};

class GridModelTest : public PersonDb {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        std::vector<QStringList> rows;
        for (int i = 0; i < 3000; ++i) rows.push_back({QString::number(i), u"氏名"_qs + QString::number(i), u"a"_qs});
        InsertRows(rows);
        source.SetDataSet(&query);
        model.SetDataSource(&source);
        model.SetWindowRows(kWindow);
        model.ColumnsInserted(0, 2);
        TADOQuery::HoldBackgroundCounts(true);  // the count stays unknown
    }
    void TearDown() override
    {
        TADOQuery::HoldBackgroundCounts(false);
        model.SetDataSource(nullptr);
        PersonDb::TearDown();
    }
    // Every cell of the window as the view reads it.
    std::vector<QStringList> Window()
    {
        std::vector<QStringList> out;
        for (int r = 0; r < model.rowCount(); ++r) {
            QStringList row;
            for (int c = 0; c < model.columnCount(); ++c) row << model.data(model.index(r, c)).toString();
            out.push_back(row);
        }
        return out;
    }
    static constexpr int kWindow = 30;
    TDataSource source;
    jetdb::grid::GridModel model{std::make_unique<PersonColumns>(), nullptr};
    QAbstractItemModelTester tester{&model};
};

// The rows are read when the window moves; reading the cells then reads
// nothing, waits for no count and raises no message, also when the table is
// gone behind the dataset's back.
TEST_F(GridModelTest, CellsAreReadWhenTheWindowMovesNotWhenShown)
{
    struct Move {
        const char* name;
        int recNo;  // 0: the window as it opens
        bool dropTable;
    };
    const Move moves[] = {
        {"Opened", 0, false},
        {"DownToTheMiddleOfTheFirstKeys", 500, false},
        {"BackToTheTop", 1, false},
        {"FarDownThenTheTableGoes", 900, true},
    };
    BoxAnswerer boxes;
    OpenSelect();
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        if (m.recNo) query.SetRecNo(m.recNo);
        if (m.dropTable) RawDb(path, password).Exec(u"DROP TABLE PERSON"_qs);
        const int fetches = query.FetchCount();
        const std::vector<QStringList> shown = Window();
        EXPECT_EQ(query.FetchCount(), fetches) << "a cell read rows";
        EXPECT_FALSE(query.RecordCountKnown()) << "a cell waited for the count";
        ASSERT_EQ(shown.size(), static_cast<size_t>(kWindow));
        const int first = query.CurrentRow() - model.CurrentRow();
        for (int r = 0; r < kWindow; ++r)
            EXPECT_EQ(shown[static_cast<size_t>(r)], (QStringList{QString::number(first + r), u"氏名"_qs + QString::number(first + r), u"a"_qs}));
    }
    // A message a cell queued would show from the event loop.
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.Seen().empty());
}

// The row header shows only the indicator: a view that repaints just the
// sections it is told of shows it on the current record alone, however the
// window moved, and the rows around a new record are the stored ones.
TEST_F(GridModelTest, TheIndicatorAViewIsToldOfFollowsEveryMove)
{
    using jetdb::grid::indCurrent;
    using jetdb::grid::indInsert;
    using jetdb::grid::indNone;
    OpenSelect();
    std::vector<int> shown;  // as such a view has painted the sections
    const auto repaint = [&](int first, int last) {
        shown.resize(static_cast<size_t>(model.rowCount()), indNone);
        for (int r = first; r <= last && r < model.rowCount(); ++r)
            shown[static_cast<size_t>(r)] = model.headerData(r, Qt::Vertical, jetdb::grid::kIndicatorRole).toInt();
    };
    repaint(0, model.rowCount() - 1);
    QObject::connect(&model, &jetdb::grid::GridModel::IndicatorChanged, &model, [&](int row) { repaint(row, row); });
    struct Move {
        const char* name;
        int recNo;      // 0: none
        bool insert;    // then a new record before the current one
    };
    const Move moves[] = {
        {"DownInsideTheWindow", 10, false},
        {"FarDownTheCurrentAtTheBottom", 900, false},
        {"OneMoreDownTheWindowMovesByOne", 901, false},
        {"FarUpTheCurrentAtTheTop", 300, false},
        {"ANewRecordInTheWindow", 0, true},
        {"AwayFromTheNewRecord", 700, false},
    };
    for (const Move& m : moves) {
        SCOPED_TRACE(m.name);
        if (m.recNo) query.SetRecNo(m.recNo);
        if (m.insert) query.Insert();
        const int current = model.CurrentRow();
        ASSERT_GE(current, 0);
        ASSERT_EQ(shown.size(), static_cast<size_t>(model.rowCount()));
        for (int r = 0; r < model.rowCount(); ++r)
            EXPECT_EQ(shown[static_cast<size_t>(r)], r != current ? indNone : m.insert ? indInsert : indCurrent) << "row " << r;
        const std::vector<QStringList> cells = Window();
        const int first = query.CurrentRow() - current;
        for (int r = 0; r < model.rowCount(); ++r) {
            int stored = first + r;  // the new record's row shows empty, those after it one row down
            if (m.insert && r == current) {
                EXPECT_EQ(cells[static_cast<size_t>(r)], (QStringList{{}, {}, {}}));
                continue;
            }
            if (m.insert && r > current) --stored;
            EXPECT_EQ(cells[static_cast<size_t>(r)], (QStringList{QString::number(stored), u"氏名"_qs + QString::number(stored), u"a"_qs}));
        }
    }
}

// Rows another process's lock kept from being read show empty, with one
// message; once the lock goes they come without anything else happening.
TEST_F(GridModelTest, RowsALockKeptBackComeOnceItGoes)
{
    BoxAnswerer boxes;
    OpenSelect();
    const auto expected = [this] {
        std::vector<QStringList> rows;
        const int first = query.CurrentRow() - model.CurrentRow();
        for (int r = 0; r < kWindow; ++r)
            rows.push_back({QString::number(first + r), u"氏名"_qs + QString::number(first + r), u"a"_qs});
        return rows;
    };
    {
        ForeignLock lock(path, password);
        query.SetRecNo(900);  // rows not read yet
        EXPECT_NE(Window(), expected());
        QCoreApplication::processEvents();
        EXPECT_EQ(boxes.Seen().size(), 1u);
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return Window() == expected(); }, 20000));
    EXPECT_EQ(boxes.Seen().size(), 1u);
}

}  // namespace
