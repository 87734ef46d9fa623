#pragma once
// The pieces behind TDBGrid: the model over a data source, the cell editor
// delegate and the indicator column.

#include "db/ADODB.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QStyledItemDelegate>
#include <exception>
#include <memory>
#include <utility>

namespace jetdb::grid {

class CellEditor;

Qt::Alignment QtAlignment(TAlignment a);  // the horizontal part

// Shows `error` through the default error display from the event loop: for
// code inside a dataset call or a paint, where nothing may throw.
void ShowLater(QObject* context, std::exception_ptr error);

// headerData(row, Qt::Vertical, kIndicatorRole) is one of Indicator.
constexpr int kIndicatorRole = Qt::UserRole + 1;
enum Indicator { indNone, indCurrent, indEdit, indInsert };

// The columns a model shows, as whoever owns them describes them.
class ColumnSource {
public:
    virtual ~ColumnSource() = default;
    virtual int Count() const = 0;
    virtual QString FieldName(int column) const = 0;  // empty: the column shows no field
    virtual TAlignment Alignment(int column) const = 0;
    virtual QString Caption(int column) const = 0;
    virtual TAlignment TitleAlignment(int column) const = 0;
};

// The dataset of a data source as a table: a window of the dataset's display
// rows, about a screen, always showing the current record; columns are the
// given columns, each showing its field. Nothing here grows with the table. An open, editable,
// empty dataset shows one placeholder row to type the first record into. The
// row count is cached and changes only inside begin/end notifications, so the
// model stays consistent while the dataset's controls are disabled. Edits go
// through setData, on the current record only. data() reads nothing: the
// window's rows are read when it moves or the dataset changes, and a failed
// read shows once.
class GridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    GridModel(std::unique_ptr<ColumnSource> columns, QObject* parent);
    ~GridModel() override;

    // Listens to `source` (nullptr: none) and shows its dataset. The source
    // must outlive the model or be replaced first.
    void SetDataSource(TDataSource* source);
    TDataSource* DataSource() const { return m_source; }
    TADOQuery* DataSet() const { return m_source ? m_source->DataSet() : nullptr; }
    // Re-reads everything.
    void Refresh() { Listen(deDataSetChange, -1); }

    // Whether the user may edit, as far as the view is concerned; the
    // dataset must take changes too.
    void SetEditing(bool on) { m_editing = on; }
    bool Editable() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Text for a cell of the current record: an empty text is NULL, a text
    // equal to the shown one changes nothing, otherwise the record goes into
    // editing and the field takes the text. False when the dataset refused;
    // TakeWriteError() then has why.
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    std::exception_ptr TakeWriteError() { return std::exchange(m_writeError, nullptr); }

    // The columns changed.
    void ColumnsInserted(int first, int last);
    void BeginClearColumns();
    void EndClearColumns();
    void ColumnChanged(int column);

    // The view row of the dataset's current record (the placeholder's when
    // the dataset is empty), or -1.
    int CurrentRow() const;
    // The dataset's display row a view row shows.
    int DataSetRow(int viewRow) const { return m_top + viewRow; }
    // How many rows the window holds: what the view shows, and one more.
    void SetWindowRows(int rows);
    // The field column `column` shows, or nullptr.
    TField* FieldOf(int column) const;
    // True while a dataset notification is being applied.
    bool Notifying() const { return m_notifying > 0; }

signals:
    // A dataset notification has been applied; the current record may have moved.
    void DataSetFollowed();
    // The indicator of view row `row` (headerData's kIndicatorRole) changed.
    // Not headerDataChanged, on which a view lays out every row again.
    void IndicatorChanged(int row);

private:
    void Listen(TDataEvent event, int row);
    int Wanted() const;
    int DataRow(int row) const;
    void Reset();
    // The window lies within the display rows and holds at most its capacity.
    void CheckWindow() const;
    bool CountSettled();
    void RowsMoved(int by);
    void RowInserted(int row);
    void RowDeleted(int row);
    void RecordChanged(int row);
    void UpdateIndicator();
    int Placed(int top, int total) const;
    void Follow();
    // Reads the window's rows the dataset has not cached yet.
    void FetchWindow();
    void ReportFetchError();
    void Write(const QModelIndex& index, const QString& text);

    std::unique_ptr<ColumnSource> m_columns;
    TDataSource* m_source = nullptr;
    int m_listener = 0;
    bool m_editing = false;
    int m_notifying = 0;
    int m_total = 0;      // display rows, the placeholder counted
    int m_top = 0;        // the display row of the window's first row
    int m_capacity = 40;  // until the view says how many it shows
    int m_rows = 0;       // the window's rows
    int m_cols = 0;
    int m_indicatorRow = -1;
    Indicator m_indicator = indNone;
    // Between begin and end of a row insert or removal the dataset already
    // has the new layout while views still read the old one.
    int m_shiftRow = -1;
    int m_shift = 0;
    bool m_fetchErrorShown = false;
    bool m_fetchRetryQueued = false;
    // The window the last complete read was for, and in which notification:
    // a notification whose move read the window already reads nothing more.
    struct WindowRead {
        int top = -1;
        int rows = -1;
        unsigned notification = 0;
        bool operator==(const WindowRead&) const = default;
    };
    WindowRead m_read;
    unsigned m_notification = 0;
    std::exception_ptr m_writeError;
};

// Line-editor cells, all through the one CellEditor: closing a cell's editor
// hides it for the next. The editor's keys go to its key filter (the grid)
// and not to Qt's Tab, Enter and Esc handling; focus moving to another window
// (a message box) or an input method composing leaves it open.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    GridDelegate(CellEditor& editor, QObject* parent);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    // Where the style puts a cell's text when the editor takes the whole
    // cell, as it does in a table, without laying that text out.
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // A cell too narrow for its text shows the whole text as its tooltip.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CellEditor& m_editor;
};

// The narrow column at the left: a triangle on the current row, an I-beam
// while it is edited, an asterisk while it is a new row.
class IndicatorHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit IndicatorHeader(QWidget* parent);
    QSize sizeHint() const override;
    // Paints row's section again, as when its indicator changed.
    void Repaint(int row) { updateSection(row); }
    static constexpr int kWidth = 14;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;
};

}  // namespace jetdb::grid
