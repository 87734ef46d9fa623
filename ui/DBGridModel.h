#pragma once
// The pieces behind TDBGrid: the model over the data source, the cell editor
// delegate and the indicator column.

#include "db/ADODB.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QStyledItemDelegate>

class TDBGrid;

namespace jetdb::grid {

Qt::Alignment QtAlignment(TAlignment a);  // the horizontal part

// headerData(row, Qt::Vertical, kIndicatorRole) is one of Indicator.
constexpr int kIndicatorRole = Qt::UserRole + 1;
enum Indicator { indNone, indCurrent, indEdit, indInsert };

// Rows are the dataset's display rows; an open, editable, empty dataset shows
// one placeholder row to type the first record into. Columns are the grid's
// columns. The row count is cached and changes only inside begin/end
// notifications, so the model stays consistent while the dataset's controls
// are disabled.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit GridModel(TDBGrid& grid);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // What the data source says.
    void Listen(TDataEvent event, int row);

    void ColumnsInserted(int first, int last);
    void BeginClearColumns();
    void EndClearColumns();
    void ColumnChanged(int column);

    // The view row of the dataset's current record (the placeholder's when
    // the dataset is empty), or -1.
    int CurrentRow() const;
    // The field column `column` shows, or nullptr.
    TField* FieldOf(int column) const;

private:
    int Wanted() const;
    int DataRow(int row) const;
    void Reset();
    void RowInserted(int row);
    void RowDeleted(int row);
    void RecordChanged(int row);
    void UpdateIndicator();
    void ReportFetchError() const;

    TDBGrid& m_grid;
    int m_rows = 0;
    int m_cols = 0;
    int m_indicatorRow = -1;
    Indicator m_indicator = indNone;
    // Between begin and end of a row insert or removal the dataset already
    // has the new layout while views still read the old one.
    int m_shiftRow = -1;
    int m_shift = 0;
    mutable bool m_fetchErrorShown = false;
};

// QLineEdit cells. The editor's keys go to the grid first, and focus moving
// to another window (a message box) leaves the editor open.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit GridDelegate(TDBGrid& grid);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TDBGrid& m_grid;
};

// The narrow column at the left: a triangle on the current row, an I-beam
// while it is edited, an asterisk while it is a new row.
class IndicatorHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit IndicatorHeader(QWidget* parent);
    QSize sizeHint() const override;
    static constexpr int kWidth = 14;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

}  // namespace jetdb::grid
