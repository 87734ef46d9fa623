#pragma once
// The data-aware grid: a table view over the dataset of a TDataSource, edited
// in place the way a person at the keyboard expects. A changed row is posted
// when the user leaves it (Up, Down, PgUp, PgDn, Ctrl+Home, Ctrl+End, a click
// on another row, Tab past the row's end, the focus going to another widget
// of the window); Esc cancels; Down on the last row appends; Insert inserts
// before the current row; Ctrl+Delete deletes after a confirmation; an
// untouched new row is dropped; Ctrl+Tab leaves the grid. A row the engine
// refuses is reported through the default error display and stays editing.
// An open, editable, empty dataset shows one row to type the first record in.
// The view holds a window of about a screen of rows around the current
// record; its scroll bar stands for the whole dataset and moves the current
// record. One line editor serves every cell.
//
// The window's layout (a .ui file) makes the grid as a custom widget with the
// header "ui/TDBGrid.h" and sets it up through two dynamic properties:
//
//   <property name="Options" stdset="0">
//    <string>dgEditing,dgAlwaysShowEditor,dgTitles,...</string>
//   </property>
//   <property name="ColumnTitleAlignments" stdset="0">
//    <string>taCenter,taCenter,taLeftJustify</string>
//   </property>
//
// "Options" is a comma-separated set of TDBGridOption names; it replaces the
// whole set. "ColumnTitleAlignments" declares the persistent columns, one
// entry per column (taLeftJustify, taRightJustify or taCenter), each with
// width 64, a blank title and no field name. An unknown name is ignored with
// a warning on stderr, so a typo in the layout shows.
//
// The grid listens to its data source; the data source must outlive the grid,
// or be unset with SetDataSource(nullptr) before it goes.

#include "db/ADODB.h"
#include "ui/CellEditor.h"

#include <QString>
#include <QTableView>
#include <functional>
#include <memory>
#include <vector>

class TDBGrid;
class TDBGridColumns;
class TColumn;
class QLineEdit;
class QScrollBar;
namespace jetdb::grid { class GridModel; class GridDelegate; class GridMenu; }

// Bit flags. dgColLines and dgRowLines draw every line when either is set
// (the view draws all or none); dgRowSelect turns editing off; without
// dgAlwaysShowSelection the current cell is marked only while the grid has
// the focus; dgMultiSelect and dgTitleHotTrack change nothing.
// Their names, as the layout writes them, come from the meta-object.
namespace TDBGridOptionNames {
Q_NAMESPACE
enum TDBGridOption {
    dgEditing = 1 << 0,
    dgAlwaysShowEditor = 1 << 1,
    dgTitles = 1 << 2,
    dgIndicator = 1 << 3,
    dgColumnResize = 1 << 4,
    dgColLines = 1 << 5,
    dgRowLines = 1 << 6,
    dgTabs = 1 << 7,
    dgRowSelect = 1 << 8,
    dgAlwaysShowSelection = 1 << 9,
    dgConfirmDelete = 1 << 10,
    dgCancelOnExit = 1 << 11,
    dgMultiSelect = 1 << 12,
    dgTitleClick = 1 << 13,
    dgTitleHotTrack = 1 << 14,
};
Q_DECLARE_FLAGS(TDBGridOptions, TDBGridOption)
Q_FLAG_NS(TDBGridOptions)
}  // namespace TDBGridOptionNames
using TDBGridOptionNames::TDBGridOption;
using enum TDBGridOptionNames::TDBGridOption;


// A column's title cell.
class TColumnTitle {
public:
    const QString& Caption() const { return m_caption; }
    void SetCaption(const QString& caption);
    TAlignment Alignment() const { return m_alignment; }
    void SetAlignment(TAlignment alignment);

private:
    friend class TColumn;
    explicit TColumnTitle(TColumn& owner) : m_owner(owner) {}
    TColumn& m_owner;
    QString m_caption;
    TAlignment m_alignment = taLeftJustify;
};

// One grid column, showing the field named FieldName() of the open dataset.
// A column with no field name, or naming no field, shows empty cells.
class TColumn {
public:
    TColumn(const TColumn&) = delete;
    TColumn& operator=(const TColumn&) = delete;

    int Index() const { return m_index; }

    const QString& FieldName() const { return m_fieldName; }
    void SetFieldName(const QString& name);
    // The bound field of the open dataset, or nullptr.
    TField* Field() const;

    TColumnTitle& Title() { return m_title; }
    const TColumnTitle& Title() const { return m_title; }
    // What the user knows the column's field by: its caption, else the field's name.
    const QString& ShownTitle() const { return m_title.Caption().isEmpty() ? m_fieldName : m_title.Caption(); }

    // Alignment of the cells: the field's unless set here.
    TAlignment Alignment() const;
    void SetAlignment(TAlignment alignment);

    // In pixels; follows the user's resizing.
    int Width() const { return m_width; }
    void SetWidth(int width);

    bool Visible() const { return m_visible; }
    // Kept for the layout; there are no object fields to expand.
    bool Expanded() const { return m_expanded; }

    static constexpr int kDefaultWidth = 64;

private:
    friend class TColumnTitle;
    friend class TDBGridColumns;
    friend class TDBGrid;
    TColumn(TDBGridColumns& owner, int index) : m_owner(owner), m_title(*this), m_index(index) {}
    void Changed(bool layout);

    TDBGridColumns& m_owner;
    TColumnTitle m_title;
    int m_index;
    QString m_fieldName;
    TAlignment m_alignment = taLeftJustify;
    bool m_alignmentSet = false;
    int m_width = kDefaultWidth;
    bool m_visible = true;
    bool m_expanded = false;
};

// The grid's columns, in their logical order (moving a column on screen does
// not reorder them; binding a column's field puts it back at its position).
class TDBGridColumns {
public:
    int Count() const { return static_cast<int>(m_items.size()); }
    TColumn& operator[](int i) { return *m_items.at(Slot(i)); }
    const TColumn& operator[](int i) const { return *m_items.at(Slot(i)); }
    TColumn& Items(int i) { return *m_items.at(Slot(i)); }
    TColumn& Add();
    void Clear();

private:
    // A negative index wraps past the end, where at() refuses it.
    static std::size_t Slot(int i) { return static_cast<std::size_t>(i); }
    friend class TDBGrid;
    friend class TColumn;
    explicit TDBGridColumns(TDBGrid& grid) : m_grid(grid) {}
    TDBGrid& m_grid;
    std::vector<std::unique_ptr<TColumn>> m_items;
};

class TDBGrid : public QTableView {
    Q_OBJECT
    Q_PROPERTY(QString Options READ OptionsText WRITE SetOptionsText)
    Q_PROPERTY(QString ColumnTitleAlignments READ ColumnTitleAlignments WRITE SetColumnTitleAlignments)

public:
    explicit TDBGrid(QWidget* parent = nullptr);
    ~TDBGrid() override;

    TDataSource* DataSource() const;
    void SetDataSource(TDataSource* source);
    // The data source's dataset, or nullptr.
    TADOQuery* DataSet() const;

    TDBGridColumns& Columns() { return m_columns; }
    const TDBGridColumns& Columns() const { return m_columns; }

    // A set of TDBGridOption. The default is dgEditing, dgTitles,
    // dgIndicator, dgColumnResize, dgColLines, dgRowLines, dgTabs,
    // dgConfirmDelete and dgCancelOnExit.
    int Options() const { return m_options; }
    void SetOptions(int options);
    QString OptionsText() const;
    void SetOptionsText(const QString& names);

    QString ColumnTitleAlignments() const;
    void SetColumnTitleAlignments(const QString& names);

    // Commits the cell editor's text to its field, then posts a modified row
    // or drops an untouched inserted row. On failure the error goes to the
    // default error display, the row keeps its editing state with what the
    // user typed, and the result is false. True when nothing needed doing.
    bool PostEditing();
    // Each column's field name with its ShownTitle(): the titles every
    // message of the grid, its paste and its files names fields by.
    EDatabaseError::Titles FieldTitles() const;
    // Hands the editor's text to its field without storing the row; false
    // (the error shown) when the field refuses it.
    bool CommitEditing();

    // Moves to a display row as any move does (the row left is posted first),
    // then to a column of the grid; false, the error shown, when the row
    // left could not be stored.
    bool GoToCell(int row, int column);

    // The context menu, where the grid's own commands add their actions.
    jetdb::grid::GridMenu& Menu() const { return *m_menu; }

    // The cell editor open on the current cell, or nullptr.
    QLineEdit* Editor() const;
    // The model the view shows (for tests and diagnostics).
    QAbstractItemModel* GridModel() const;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void commitData(QWidget* editor) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;

private:
    friend class TDBGridColumns;
    friend class TColumn;

    void ColumnChanged(int index, bool layout);
    // Moves the column of `index` back to that position on screen.
    void PlaceColumn(int index);
    // Marks the current cell selected, or not, as the focus and the options say.
    void MarkCurrent();
    void ApplyOptions();
    void UpdateRowHeight();
    int VisibleRows() const;
    void UpdateRowBar();
    void ApplyRowBar();
    void RowBarMoved();
    bool Editable() const;
    bool FocusWithin() const;
    bool Following() const;
    int FirstColumn(bool last) const;
    int NextColumn(int column, bool forward) const;

    // Keeping the view on the dataset's current record.
    void SyncCurrent();
    void FollowView();
    void ShowEditor();
    void LoadEditor();
    void ConfigureEditor();
    void KeepFocusOffEditor();

    // The user's actions. Each shows its own errors; false when it failed.
    bool HandleKey(QKeyEvent* event, bool fromEditor);
    bool RowKey(int key, Qt::KeyboardModifiers mods);
    bool TabKey(int key, Qt::KeyboardModifiers mods);
    bool ArrowOutOfEditor(bool right);
    bool TypedIntoReadOnly(const QString& text);
    bool MoveRow(int target);
    bool MoveDown();
    void MoveCell(bool forward);
    void FocusNextWidget(bool forward);
    bool CancelEdit();
    void InsertRow();
    // Lines from a spreadsheet on a new row; in ui/GridPaste.cpp.
    bool PasteRows();
    void DeleteRow();
    void EditorTextEdited();
    void FocusChanged(QWidget* old, QWidget* now);
    void FocusOutPost();
    bool PutOffForEngine(void (TDBGrid::*later)());

    // These throw EDatabaseError.
    void CommitEditor();
    void LeaveRow();

    bool Guard(const std::function<void()>& action);
    bool RowStaysRefused(const EDatabaseError& e) const;

    TDBGridColumns m_columns;
    int m_options;
    jetdb::grid::CellEditor m_editor;
    jetdb::grid::GridModel* m_model;
    jetdb::grid::GridDelegate* m_delegate;
    QScrollBar* m_rowBar;
    jetdb::grid::GridMenu* m_menu;
    int m_resetColumn = -1;      // the current column before the model's reset
    int m_syncing = 0;           // the view is following the dataset
    bool m_applyingWidth = false;
    bool m_followQueued = false;
    bool m_rowBarQueued = false;
    bool m_focusOutPostQueued = false;
    bool m_failedSinceFocusOut = false;
    bool m_toldReadOnly = false;  // typing into a dataset that takes no changes was answered
    int m_lockedRow = -1;         // the row whose edit another process's lock refused, while it is current
};
