#include "ui/TDBGrid.h"

#include "db/Wait.h"
#include "ui/DBGridModel.h"
#include "ui/Dialogs.h"
#include "ui/GridCsv.h"
#include "ui/GridFind.h"
#include "ui/GridMenu.h"
#include "ui/GridUndo.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QMetaEnum>
#include <algorithm>
#include <cstdio>

using jetdb::grid::GridDelegate;
using jetdb::grid::IndicatorHeader;

namespace {

template <class T>
struct Named {
    T value;
    const char* name;
};

template <class T, std::size_t N>
const Named<T>* FindName(const Named<T> (&table)[N], const QString& name)
{
    for (const Named<T>& n : table)
        if (name == QLatin1String(n.name)) return &n;
    return nullptr;
}

QMetaEnum OptionNames() { return QMetaEnum::fromType<TDBGridOptionNames::TDBGridOptions>(); }

constexpr Named<TAlignment> kAlignmentNames[] = {
    {taLeftJustify, "taLeftJustify"},
    {taRightJustify, "taRightJustify"},
    {taCenter, "taCenter"},
};

constexpr int kDefaultOptions = dgEditing | dgTitles | dgIndicator | dgColumnResize | dgColLines | dgRowLines |
                                dgTabs | dgConfirmDelete | dgCancelOnExit;

const QString kConfirmCaption = QStringLiteral("確認");
const QString kConfirmDelete = QStringLiteral("レコードを削除しますか？");

// "a, b,c" or "[a, b]" as trimmed names.
QStringList Names(const QString& text)
{
    QString t = text.trimmed();
    if (t.startsWith(u'[') && t.endsWith(u']')) t = t.mid(1, t.size() - 2);
    QStringList names;
    for (const QString& part : t.split(u',', Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (!name.isEmpty()) names << name;
    }
    return names;
}

void Warn(const char* what, const QString& name)
{
    std::fprintf(stderr, "TDBGrid: unknown %s \"%s\" ignored\n", what, name.toUtf8().constData());
}

bool Editing(const TADOQuery& ds) { return ds.State() == dsEdit || ds.State() == dsInsert; }

}  // namespace

// --- TColumnTitle, TColumn, TDBGridColumns -----------------------------------

void TColumnTitle::SetCaption(const QString& caption)
{
    if (caption == m_caption) return;
    m_caption = caption;
    m_owner.Changed(false);
}

void TColumnTitle::SetAlignment(TAlignment alignment)
{
    if (alignment == m_alignment) return;
    m_alignment = alignment;
    m_owner.Changed(false);
}

// Binding a column by its position puts it back there on screen, should
// the user have moved it: the window binds its columns by position.
void TColumn::SetFieldName(const QString& name)
{
    m_owner.m_grid.PlaceColumn(m_index);
    if (name == m_fieldName) return;
    m_fieldName = name;
    Changed(false);
}

TField* TColumn::Field() const
{
    TADOQuery* ds = m_owner.m_grid.DataSet();
    return ds && ds->Active() && !m_fieldName.isEmpty() ? ds->FindField(m_fieldName) : nullptr;
}

TAlignment TColumn::Alignment() const
{
    if (m_alignmentSet) return m_alignment;
    TField* f = Field();
    return f ? f->Alignment() : taLeftJustify;
}

void TColumn::SetAlignment(TAlignment alignment)
{
    m_alignment = alignment;
    m_alignmentSet = true;
    Changed(false);
}

void TColumn::SetWidth(int width)
{
    m_width = std::max(0, width);
    Changed(true);
}

void TColumn::Changed(bool layout) { m_owner.m_grid.ColumnChanged(m_index, layout); }

TColumn& TDBGridColumns::Add()
{
    const int index = Count();
    m_items.push_back(std::unique_ptr<TColumn>(new TColumn(*this, index)));
    m_grid.m_model->ColumnsInserted(index, index);
    m_grid.ColumnChanged(index, true);
    return *m_items.back();
}

void TDBGridColumns::Clear()
{
    if (m_items.empty()) return;
    m_grid.KeepFocusOffEditor();
    m_grid.m_model->BeginClearColumns();
    m_items.clear();
    m_grid.m_model->EndClearColumns();
}

// --- TDBGrid -----------------------------------------------------------------

namespace {

// The grid's columns as its model sees them.
class GridColumns : public jetdb::grid::ColumnSource {
public:
    explicit GridColumns(const TDBGridColumns& columns) : m_columns(columns) {}
    int Count() const override { return m_columns.Count(); }
    QString FieldName(int column) const override { return m_columns[column].FieldName(); }
    TAlignment Alignment(int column) const override { return m_columns[column].Alignment(); }
    QString Caption(int column) const override { return m_columns[column].Title().Caption(); }
    TAlignment TitleAlignment(int column) const override { return m_columns[column].Title().Alignment(); }

private:
    const TDBGridColumns& m_columns;
};

}  // namespace

TDBGrid::TDBGrid(QWidget* parent)
    : QTableView(parent), m_columns(*this), m_options(kDefaultOptions), m_editor(this),
      m_model(new jetdb::grid::GridModel(std::make_unique<GridColumns>(m_columns), this)), m_delegate(new GridDelegate(m_editor, this)),
      m_rowBar(new QScrollBar(Qt::Vertical, this)), m_menu(new jetdb::grid::GridMenu(this))
{
    new jetdb::grid::GridFind(this);
    new jetdb::grid::GridUndo(this);
    auto* csv = new GridCsv(this);
    m_menu->Add(csv->ExportAction());
    m_menu->Add(csv->ImportAction());
    auto* indicators = new IndicatorHeader(this);
    setVerticalHeader(indicators);
    connect(m_model, &jetdb::grid::GridModel::IndicatorChanged, indicators, &IndicatorHeader::Repaint);
    setModel(m_model);
    setItemDelegate(m_delegate);
    setTabKeyNavigation(false);
    setWordWrap(false);
    setCornerButtonEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    horizontalHeader()->setDefaultSectionSize(TColumn::kDefaultWidth);
    horizontalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setHighlightSections(false);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this](int logical, int, int size) {
        if (m_applyingWidth || logical >= m_columns.Count() || size <= 0) return;
        m_columns[logical].m_width = size;
    });
    connect(qApp, &QApplication::focusChanged, this, &TDBGrid::FocusChanged);
    // The editor's text belongs to the rows being replaced.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        KeepFocusOffEditor();
        m_editor.Discard();
        if (currentIndex().isValid()) m_resetColumn = currentIndex().column();
    });
    // Data read again may take changes: a refusal is told again.
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        m_toldReadOnly = false;
        m_lockedRow = -1;
    });
    connect(m_model, &jetdb::grid::GridModel::DataSetFollowed, this, [this] {
        try {
            UpdateRowBar();
            SyncCurrent();
        } catch (...) {
            jetdb::grid::ShowLater(this, std::current_exception());
        }
    });
    connect(&m_editor, &jetdb::grid::CellEditor::Opened, this, &TDBGrid::ConfigureEditor);
    // The rows shown are a window over the dataset; this bar stands for the
    // whole dataset and the view's own one stays out of sight.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    verticalScrollBar()->hide();
    addScrollBarWidget(m_rowBar, Qt::AlignTop);
    m_rowBar->setEnabled(false);
    connect(m_rowBar, &QAbstractSlider::actionTriggered, this, &TDBGrid::RowBarMoved);
    connect(&m_editor, &jetdb::grid::CellEditor::Edited, this, &TDBGrid::EditorTextEdited);
    // Said beside the editor rather than in a box, which would take the keys
    // typed after the cut.
    connect(&m_editor, &jetdb::grid::CellEditor::Cut, this, [this](int characters) {
        if (QLineEdit* editor = Editor())
            QToolTip::showText(editor->mapToGlobal(QPoint(0, editor->height())),
                               QStringLiteral("%1 文字を超えた部分は切り捨てました (この列に入るのは %1 文字までです)").arg(characters),
                               editor);
    });
    UpdateRowHeight();
    ApplyOptions();
}

TDBGrid::~TDBGrid()
{
    // Child widgets going with QWidget's destructor move the focus; this
    // part of the object is gone by then.
    disconnect(qApp, &QApplication::focusChanged, this, nullptr);
    // The model, a child, would otherwise hear the data source while the
    // view is half gone.
    m_model->disconnect(this);
    delete m_model;
}

TDataSource* TDBGrid::DataSource() const { return m_model->DataSource(); }

TADOQuery* TDBGrid::DataSet() const { return m_model->DataSet(); }

void TDBGrid::SetDataSource(TDataSource* source) { m_model->SetDataSource(source); }

QLineEdit* TDBGrid::Editor() const { return m_editor.Widget(); }

QAbstractItemModel* TDBGrid::GridModel() const { return m_model; }

// --- Options and columns -----------------------------------------------------

void TDBGrid::SetOptions(int options)
{
    if (options == m_options) return;
    m_options = options;
    ApplyOptions();
    m_model->Refresh();
}

QString TDBGrid::OptionsText() const
{
    return QString::fromLatin1(OptionNames().valueToKeys(m_options)).replace(u'|', u',');
}

void TDBGrid::SetOptionsText(const QString& text)
{
    int options = 0;
    for (const QString& name : Names(text)) {
        bool known = false;
        // Plain names only, as the layout writes them.
        const int value = name.contains(u':') ? 0 : OptionNames().keyToValue(name.toLatin1().constData(), &known);
        if (known) options |= value;
        else Warn("option", name);
    }
    SetOptions(options);
}

QString TDBGrid::ColumnTitleAlignments() const
{
    QStringList names;
    for (int i = 0; i < m_columns.Count(); ++i) {
        const TAlignment a = m_columns[i].Title().Alignment();
        for (const auto& n : kAlignmentNames)
            if (n.value == a) names << QString::fromLatin1(n.name);
    }
    return names.join(u',');
}

void TDBGrid::SetColumnTitleAlignments(const QString& text)
{
    const QStringList names = Names(text);
    while (m_columns.Count() < names.size()) m_columns.Add();
    for (int i = 0; i < names.size(); ++i) {
        if (const auto* n = FindName(kAlignmentNames, names[i])) m_columns[i].Title().SetAlignment(n->value);
        else Warn("alignment", names[i]);
    }
}

void TDBGrid::ApplyOptions()
{
    horizontalHeader()->setVisible(m_options & dgTitles);
    verticalHeader()->setVisible(m_options & dgIndicator);
    const bool resize = m_options & dgColumnResize;
    horizontalHeader()->setSectionsMovable(resize);
    horizontalHeader()->setSectionResizeMode(resize ? QHeaderView::Interactive : QHeaderView::Fixed);
    horizontalHeader()->setSectionsClickable(m_options & dgTitleClick);
    // Qt draws all grid lines or none.
    setShowGrid(m_options & (dgColLines | dgRowLines));
    setSelectionBehavior(m_options & dgRowSelect ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
    if ((m_options & dgEditing) && !(m_options & dgRowSelect)) {
        EditTriggers triggers = DoubleClicked | EditKeyPressed | AnyKeyPressed | SelectedClicked;
        if (m_options & dgAlwaysShowEditor) triggers |= CurrentChanged;
        setEditTriggers(triggers);
    } else {
        setEditTriggers(NoEditTriggers);
    }
    MarkCurrent();
    m_model->SetEditing((m_options & dgEditing) && !(m_options & dgRowSelect));
}

void TDBGrid::UpdateRowHeight()
{
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
}

// The window holds what the viewport shows and the row cut off at its bottom.
void TDBGrid::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    m_model->SetWindowRows(VisibleRows() + 1);
}

int TDBGrid::VisibleRows() const
{
    return std::max(1, viewport()->height() / std::max(1, verticalHeader()->defaultSectionSize()));
}

// The bar's position is the current record's, its range the dataset's rows.
// A dataset closed to be opened again at once, as a press does, leaves the
// bar as it was until then: set to nothing and back it would be drawn
// again for nothing. The queued call runs before the window paints next
// (which Qt posts at a lower priority), so no paint shows it stale.
void TDBGrid::UpdateRowBar()
{
    TADOQuery* ds = DataSet();
    if (ds && ds->Active()) return ApplyRowBar();
    if (m_rowBarQueued) return;
    m_rowBarQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_rowBarQueued = false;
            ApplyRowBar();
        },
        Qt::QueuedConnection);
}

void TDBGrid::ApplyRowBar()
{
    TADOQuery* ds = DataSet();
    const int count = ds && ds->Active() ? ds->DisplayRowCount() : 0;
    m_rowBar->setEnabled(count > 1);
    m_rowBar->setRange(0, std::max(0, count - 1));
    m_rowBar->setPageStep(VisibleRows());
    m_rowBar->setValue(std::max(0, ds && ds->Active() ? ds->CurrentRow() : 0));
}

// Clicking, dragging or turning the wheel on the bar moves the current record.
void TDBGrid::RowBarMoved()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return;
    const int target = m_rowBar->sliderPosition();
    if (target != ds->CurrentRow()) MoveRow(target);
    m_rowBar->setSliderPosition(std::max(0, ds->CurrentRow()));
}

void TDBGrid::wheelEvent(QWheelEvent* event)
{
    QCoreApplication::sendEvent(m_rowBar, event);
}

void TDBGrid::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange) UpdateRowHeight();
}

void TDBGrid::ColumnChanged(int index, bool layout)
{
    if (index < 0 || index >= m_columns.Count()) return;
    const TColumn& column = m_columns[index];
    if (layout) {
        m_applyingWidth = true;
        setColumnHidden(index, !column.Visible());
        if (column.Visible()) setColumnWidth(index, column.Width());
        m_applyingWidth = false;
        return;
    }
    m_model->ColumnChanged(index);
    if (index == m_editor.Column()) ConfigureEditor();
}

// Editing is on when the option says so and the dataset can take changes.
// Row selection has no cell to edit.
bool TDBGrid::Editable() const { return m_model->Editable(); }

bool TDBGrid::Following() const { return m_syncing > 0 || m_model->Notifying(); }

bool TDBGrid::FocusWithin() const
{
    QWidget* f = QApplication::focusWidget();
    return f && (f == this || isAncestorOf(f));
}

void TDBGrid::PlaceColumn(int index)
{
    QHeaderView* h = horizontalHeader();
    if (index < 0 || index >= h->count()) return;
    const int at = h->visualIndex(index);
    if (at != index) h->moveSection(at, index);
}

// Without dgAlwaysShowSelection the current cell is marked only while the
// grid has the focus; elsewhere it is one cell among the others.
QItemSelectionModel::SelectionFlags TDBGrid::selectionCommand(const QModelIndex& index, const QEvent* event) const
{
    if (!(m_options & dgAlwaysShowSelection) && !FocusWithin()) return QItemSelectionModel::Clear;
    return QTableView::selectionCommand(index, event);
}

void TDBGrid::MarkCurrent()
{
    if (!selectionModel()) return;
    const QModelIndex current = currentIndex();
    if ((m_options & dgAlwaysShowSelection) || FocusWithin()) {
        if (current.isValid() && !selectionModel()->isSelected(current))
            selectionModel()->select(current, QItemSelectionModel::ClearAndSelect);
    } else if (selectionModel()->hasSelection()) {
        selectionModel()->clearSelection();
    }
}

int TDBGrid::FirstColumn(bool last) const
{
    const QHeaderView* h = horizontalHeader();
    const int n = h->count();
    for (int i = 0; i < n; ++i) {
        const int logical = h->logicalIndex(last ? n - 1 - i : i);
        if (!h->isSectionHidden(logical)) return logical;
    }
    return -1;
}

int TDBGrid::NextColumn(int column, bool forward) const
{
    const QHeaderView* h = horizontalHeader();
    for (int v = h->visualIndex(column) + (forward ? 1 : -1); v >= 0 && v < h->count(); v += forward ? 1 : -1) {
        const int logical = h->logicalIndex(v);
        if (!h->isSectionHidden(logical)) return logical;
    }
    return -1;
}

// --- Following the dataset ---------------------------------------------------

// Puts the view's current cell on the dataset's current record. The editor's
// text belongs to the record the dataset has already left, so it goes.
void TDBGrid::SyncCurrent()
{
    const int row = m_model->CurrentRow();
    if (row < 0) return;
    const QModelIndex current = currentIndex();
    if (current.row() != row) {
        int column = current.isValid() ? current.column() : m_resetColumn;
        if (column < 0 || column >= m_columns.Count() || isColumnHidden(column)) column = FirstColumn(false);
        if (column < 0) return;
        ++m_syncing;
        m_editor.Discard();
        setCurrentIndex(m_model->index(row, column));
        --m_syncing;
    }
    ShowEditor();
}

// Something moved the view's current cell without asking (a program's
// setCurrentIndex, the header): move the dataset there, or back.
void TDBGrid::FollowView()
{
    if (PutOffForEngine(&TDBGrid::FollowView)) return;
    m_followQueued = false;
    const QModelIndex current = currentIndex();
    const int row = m_model->CurrentRow();
    if (current.isValid() && row >= 0 && current.row() != row && !MoveRow(m_model->DataSetRow(current.row())))
        SyncCurrent();
    ShowEditor();
}

void TDBGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    if (Following() || !current.isValid() || m_followQueued) return;
    const int row = m_model->CurrentRow();
    if (row >= 0 && current.row() != row) {
        m_followQueued = true;
        QMetaObject::invokeMethod(this, &TDBGrid::FollowView, Qt::QueuedConnection);
    }
}

// The editor opens only on the dataset's current record, never while the
// rows are changing under it, and never takes the focus from another widget.
bool TDBGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    if (Following() || !index.isValid() || index.row() != m_model->CurrentRow()) return false;
    if (trigger == CurrentChanged && !FocusWithin()) return false;
    const bool editing = QTableView::edit(index, trigger, event);
    // The view selects a new editor's text with the cursor at its end.
    if (editing && Editor() && !m_editor.Dirty()) jetdb::grid::SelectFromStart(Editor());
    return editing;
}

void TDBGrid::ShowEditor()
{
    if (Following() || !(m_options & dgAlwaysShowEditor) || Editor() || !Editable() || !FocusWithin()) return;
    const QModelIndex current = currentIndex();
    if (!current.isValid() || !(current.flags() & Qt::ItemIsEditable)) return;
    QTableView::edit(current);
}

void TDBGrid::LoadEditor()
{
    QLineEdit* editor = Editor();
    if (!editor) return;
    m_editor.Discard();
    m_delegate->setEditorData(editor, m_model->index(currentIndex().row(), m_editor.Column()));
    jetdb::grid::SelectFromStart(editor);
}

// The editor takes no more characters than its field holds.
void TDBGrid::ConfigureEditor()
{
    const int column = m_editor.Column();
    if (column < 0 || column >= m_columns.Count()) return;
    TField* field = m_model->FieldOf(column);
    m_editor.Configure(field && field->DataType() == ftWideString ? field->Size() : 0,
                       jetdb::grid::QtAlignment(m_columns[column].Alignment()) | Qt::AlignVCenter);
}

// Qt hides an editor it releases; a focused one would hand the focus to the
// next widget of the window. That holds while the window is inactive too
// (a message box just closed), so it goes by the window's focus widget.
void TDBGrid::KeepFocusOffEditor()
{
    QLineEdit* editor = Editor();
    if (editor && window()->focusWidget() == editor) setFocus(Qt::OtherFocusReason);
}

void TDBGrid::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    KeepFocusOffEditor();
    QTableView::rowsAboutToBeRemoved(parent, start, end);
}

// --- Editing -----------------------------------------------------------------

// A post queued before the window began waiting for the server runs once
// the wait is over: the dataset is mid-statement until then.
bool TDBGrid::PutOffForEngine(void (TDBGrid::*later)())
{
    if (!jetdb::data::EngineWaiting()) return false;
    QTimer::singleShot(jetdb::data::kRetryAfterWaitMs, this, later);
    return true;
}

EDatabaseError::Titles TDBGrid::FieldTitles() const
{
    EDatabaseError::Titles titles;
    for (const auto& column : m_columns.m_items)
        if (!column->FieldName().isEmpty()) titles.emplace_back(column->FieldName(), column->ShownTitle());
    return titles;
}

// Runs a dataset action for an event handler; a failure is marked before
// the default error display shows it, so a queued retry can see it.
bool TDBGrid::Guard(const std::function<void()>& action)
{
    return DispatchEvent([&] {
        try {
            action();
        } catch (const EDatabaseError& raised) {
            m_failedSinceFocusOut = true;
            // The user knows the fields by the titles over the columns.
            const EDatabaseError e = raised.NamingFields(FieldTitles());
            if (!RowStaysRefused(e)) {
                if (e.Reason() == raised.Reason()) throw;
                throw e;
            }
            const QString next =
                e.Cause() == DbCause::Locked
                    ? QStringLiteral("データベースを使っているほかのプログラムを閉じてから、もう一度この行から移ると保存します。"
                                     "Esc キーを押すと、この行の入力を取り消します")
                : e.Cause() == DbCause::NoAnswer
                    ? QStringLiteral("行は入力したまま残っています。「作成またはテーブル表示」を押して保存されたか確かめるか、"
                                     "もう一度この行から移ると保存し直します (既に保存されていれば、重複またはほかのユーザーの変更として断られます)。"
                                     "Esc キーを押すと、この行の入力を取り消します")
                : e.Cause() == DbCause::Unreachable || e.Cause() == DbCause::ConnectionLost
                    ? QStringLiteral("行は入力したまま残っています。サーバーに届くようになってから、もう一度この行から移ると保存します。"
                                     "Esc キーを押すと、この行の入力を取り消します")
                    : QStringLiteral("値を直すか、Esc キーを押してこの行の入力を取り消してください");
            throw e.WithNextStep(next);
        } catch (...) {
            m_failedSinceFocusOut = true;
            throw;
        }
    });
}

// A row the file refused stays on screen in its edit; the user may not know
// Esc gives it up. A row changed by someone else or one waiting for the next
// press says its own way out.
bool TDBGrid::RowStaysRefused(const EDatabaseError& e) const
{
    TADOQuery* ds = DataSet();
    return ds && ds->Active() && Editing(*ds) && e.Cause() != DbCause::Moved && e.Cause() != DbCause::FileMoved;
}

// A row another process's lock keeps unread is refused once while it stays
// current: the keys typed into it after that are taken back without a box,
// each trying again without waiting, so the row edits once the lock is gone.
void TDBGrid::EditorTextEdited()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || ds->State() != dsBrowse) return;
    const int row = ds->CurrentRow();
    bool editing = false;
    if (row >= 0 && row == m_lockedRow) {
        Guard([&] { editing = ds->TryEdit(); });
    } else {
        Guard([&] {
            try {
                ds->Edit();
                editing = true;
            } catch (const EDatabaseError& e) {
                if (e.Cause() == DbCause::Locked) m_lockedRow = row;
                throw;
            }
        });
    }
    if (editing) m_lockedRow = -1;
    else if (row == m_lockedRow) LoadEditor();
}

// Qt hands the editor's text over when it moves the current cell or the
// editor loses the focus.
void TDBGrid::commitData(QWidget* editor)
{
    if (Following() || editor != Editor()) return;
    Guard([this] { CommitEditor(); });
}

void TDBGrid::CommitEditor()
{
    if (!m_editor.Dirty() || Following()) return;
    const bool written = m_model->setData(m_model->index(m_model->CurrentRow(), m_editor.Column()), Editor()->text());
    if (!written)
        if (std::exception_ptr error = m_model->TakeWriteError()) std::rethrow_exception(error);
    m_editor.Discard();
}

void TDBGrid::LeaveRow()
{
    CommitEditor();
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || !Editing(*ds)) return;
    if (ds->Modified()) ds->Post();
    else ds->Cancel();
}

bool TDBGrid::PostEditing()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return true;
    // Nothing typed and nothing to store: the editor shows the row as it is.
    if (!m_editor.Dirty() && !Editing(*ds)) return true;
    const bool ok = Guard([this] { LeaveRow(); });
    if (ok) LoadEditor();
    return ok;
}

bool TDBGrid::CommitEditing()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return true;
    return Guard([this] { CommitEditor(); });
}

// Moves to a display row as it was numbered before the row was left.
bool TDBGrid::MoveRow(int target)
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return false;
    m_lockedRow = -1;  // coming back is a new attempt
    return Guard([&] {
        const int from = ds->CurrentRow();
        const int before = ds->DisplayRowCount();
        LeaveRow();
        if (ds->DisplayRowCount() < before && target > from) --target;  // the untouched new row went
        const int count = ds->DisplayRowCount();
        if (count == 0) return;
        target = std::clamp(target, 0, count - 1);
        if (target != ds->CurrentRow()) ds->MoveToRow(target);
    });
}

bool TDBGrid::GoToCell(int row, int column)
{
    if (!MoveRow(row)) return false;
    const QModelIndex current = currentIndex();
    if (current.isValid() && column >= 0 && column < m_columns.Count() && column != current.column())
        setCurrentIndex(m_model->index(current.row(), column));
    ShowEditor();
    return true;
}

// Down on the last record appends one, unless that is a new, untouched one.
bool TDBGrid::MoveDown()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return false;
    const int count = ds->DisplayRowCount();
    const int row = ds->CurrentRow();
    if (count > 0 && row < count - 1) return MoveRow(row + 1);
    if (!Editable()) return false;
    if (ds->State() == dsInsert && !ds->Modified() && !m_editor.Dirty()) return true;
    return Guard([&] {
        LeaveRow();
        ds->Append();
    });
}

void TDBGrid::MoveCell(bool forward)
{
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return;
    const int next = NextColumn(current.column(), forward);
    if (next >= 0) {
        setCurrentIndex(m_model->index(current.row(), next));
        return;
    }
    TADOQuery* ds = DataSet();
    if (forward) {
        if (!MoveDown()) return;
    } else {
        if (ds->CurrentRow() <= 0 || !MoveRow(ds->CurrentRow() - 1)) return;
    }
    const int row = m_model->CurrentRow();
    const int column = FirstColumn(!forward);
    if (row >= 0 && column >= 0) setCurrentIndex(m_model->index(row, column));
}

void TDBGrid::FocusNextWidget(bool forward)
{
    for (QWidget* w = forward ? nextInFocusChain() : previousInFocusChain(); w && w != this;
         w = forward ? w->nextInFocusChain() : w->previousInFocusChain()) {
        if (isAncestorOf(w) || w->window() != window() || !w->isVisible() || !w->isEnabled()) continue;
        if (!(w->focusPolicy() & Qt::TabFocus)) continue;
        w->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return;
    }
}

bool TDBGrid::CancelEdit()
{
    TADOQuery* ds = DataSet();
    const bool editing = ds && ds->Active() && Editing(*ds);
    if (!editing && !m_editor.Dirty()) return false;
    m_editor.Discard();
    if (editing) Guard([ds] { ds->Cancel(); });
    LoadEditor();
    return true;
}

void TDBGrid::InsertRow()
{
    TADOQuery* ds = DataSet();
    if (ds->State() == dsInsert && !ds->Modified() && !m_editor.Dirty()) return;
    Guard([&] {
        LeaveRow();
        ds->Insert();
    });
}

void TDBGrid::DeleteRow()
{
    TADOQuery* ds = DataSet();
    if (ds->IsEmpty()) return;
    if ((m_options & dgConfirmDelete) &&
        MessageDlg(this, kConfirmCaption, kConfirmDelete, mtConfirmation, mbOK | mbCancel) != mrOK)
        return;
    m_editor.Discard();
    Guard([ds] { ds->Delete(); });
    LoadEditor();
}

// Up, Down, PgUp, PgDn, Ctrl+Home and Ctrl+End: the keys that leave the row.
bool TDBGrid::RowKey(int key, Qt::KeyboardModifiers mods)
{
    TADOQuery* ds = DataSet();
    const bool plain = mods == Qt::NoModifier;
    const int count = ds->DisplayRowCount();
    const int row = ds->CurrentRow();
    const int page = VisibleRows();
    switch (key) {
    case Qt::Key_Up:
        if (!plain) return false;
        if (row > 0) MoveRow(row - 1);
        return true;
    case Qt::Key_Down:
        if (!plain) return false;
        MoveDown();
        return true;
    case Qt::Key_PageUp:
        if (!plain) return false;
        if (row > 0) MoveRow(std::max(0, row - page));
        return true;
    case Qt::Key_PageDown:
        if (!plain) return false;
        if (row >= 0 && row < count - 1) MoveRow(std::min(count - 1, row + page));
        return true;
    default:  // Home, End
        if (mods != Qt::ControlModifier) return false;
        if (count > 0) MoveRow(key == Qt::Key_Home ? 0 : count - 1);
        return true;
    }
}

bool TDBGrid::TabKey(int key, Qt::KeyboardModifiers mods)
{
    const bool forward = key == Qt::Key_Tab && !(mods & Qt::ShiftModifier);
    // Ctrl+Tab leaves a grid that keeps Tab for its cells.
    if ((m_options & dgTabs) && (mods & ~Qt::ShiftModifier) == Qt::ControlModifier) {
        FocusNextWidget(forward);
        return true;
    }
    if (!(m_options & dgTabs) || (mods & ~Qt::ShiftModifier) || !currentIndex().isValid()) return false;
    MoveCell(forward);
    return true;
}

// At the edge of the editor's text the cursor goes on to the next cell.
bool TDBGrid::ArrowOutOfEditor(bool right)
{
    QLineEdit* editor = Editor();
    if (!editor || editor->hasSelectedText()) return false;
    if (editor->cursorPosition() != (right ? editor->text().size() : 0)) return false;
    const int next = NextColumn(currentIndex().column(), right);
    if (next >= 0) setCurrentIndex(m_model->index(currentIndex().row(), next));
    return true;
}

bool TDBGrid::HandleKey(QKeyEvent* event, bool fromEditor)
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return false;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool plain = mods == Qt::NoModifier;
    if (event->matches(QKeySequence::Paste) && PasteRows()) return true;
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        return RowKey(event->key(), mods);
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        return TabKey(event->key(), mods);
    case Qt::Key_Left:
    case Qt::Key_Right:
        return fromEditor && plain && ArrowOutOfEditor(event->key() == Qt::Key_Right);
    case Qt::Key_Escape:
        return plain && CancelEdit();
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!fromEditor || !plain) return false;
        if (Guard([this] { CommitEditor(); }) && Editor()) jetdb::grid::SelectFromStart(Editor());
        return true;
    case Qt::Key_Insert:
        if (!plain || !Editable()) return false;
        InsertRow();
        return true;
    case Qt::Key_Delete:
        if (mods != Qt::ControlModifier || !Editable()) return false;
        DeleteRow();
        return true;
    default:
        return false;
    }
}

// --- Events ------------------------------------------------------------------

bool TDBGrid::event(QEvent* event)
{
    // Tab reaches focusNextPrevChild before keyPressEvent; with dgTabs it
    // moves between cells instead.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) && HandleKey(key, false)) return true;
    }
    return QTableView::event(event);
}

// Text typed into a dataset that takes no changes gets the dataset's reason,
// once until the data is read again, instead of vanishing unseen.
bool TDBGrid::TypedIntoReadOnly(const QString& text)
{
    TADOQuery* ds = DataSet();
    if (text.isEmpty() || !text.front().isPrint() || !(m_options & dgEditing) || !ds || !ds->Active() || ds->CanModify())
        return false;
    if (!m_toldReadOnly) {
        m_toldReadOnly = true;
        Guard([ds] { ds->Edit(); });
    }
    return true;
}

void TDBGrid::keyPressEvent(QKeyEvent* event)
{
    if (HandleKey(event, false) || TypedIntoReadOnly(event->text())) {
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

// The editor's keys come here first; Qt's own Tab, Enter and Esc handling
// would close it, so the grid decides those and the editor gets the rest.
bool TDBGrid::eventFilter(QObject* watched, QEvent* event)
{
    // Ctrl+Z and Ctrl+Y with no typing to take back are the grid's: the
    // stored changes.
    if (event->type() == QEvent::ShortcutOverride && watched == Editor() && Editor()) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const QKeyCombination pressed = key->keyCombination();
        const bool undo = pressed == QKeyCombination(Qt::ControlModifier, Qt::Key_Z);
        const bool redo = pressed == QKeyCombination(Qt::ControlModifier, Qt::Key_Y);
        if ((undo && !m_editor.Dirty() && !Editor()->isUndoAvailable()) ||
            (redo && !m_editor.Dirty() && !Editor()->isRedoAvailable()))
            return true;
    }
    if (event->type() == QEvent::KeyPress && watched == Editor() && Editor())
        return HandleKey(static_cast<QKeyEvent*>(event), true);
    return QTableView::eventFilter(watched, event);
}

// The view's own moves (an arrow with a modifier, say) take the dataset
// along at once, so a key typed next lands on the record it was typed for.
QModelIndex TDBGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex target = QTableView::moveCursor(action, modifiers);
    const int row = m_model->CurrentRow();
    if (!target.isValid() || row < 0 || target.row() == row) return target;
    if (!MoveRow(m_model->DataSetRow(target.row()))) return currentIndex();
    const int now = m_model->CurrentRow();
    return now >= 0 ? m_model->index(now, target.column()) : currentIndex();
}

// Input into a cell that was not yet editing opens the editor and lands
// there whole. While the input method composes, the focus stays here so its
// session is not cut off; the editor shows the preedit and takes the focus
// with the commit.
void TDBGrid::inputMethodEvent(QInputMethodEvent* event)
{
    if (TypedIntoReadOnly(event->commitString())) return;
    const bool commit = !event->commitString().isEmpty();
    const bool preedit = !event->preeditString().isEmpty();
    bool opened = false;
    if (!Editor() && (commit || preedit) && Editable()) {
        const QModelIndex current = currentIndex();
        if (current.isValid() && (current.flags() & Qt::ItemIsEditable)) QTableView::edit(current);
        opened = Editor();
        if (opened) {
            if (!commit) {
                m_editor.SetComposing(true);
                setFocus(Qt::OtherFocusReason);
            }
            jetdb::grid::SelectFromStart(Editor());  // after the focus moved: losing it deselects
        }
    }
    if (QLineEdit* editor = Editor(); editor && (opened || m_editor.Composing() || !editor->hasFocus())) {
        QApplication::sendEvent(editor, event);
        if (commit || !preedit) m_editor.SetComposing(false);
        if (!m_editor.Composing()) editor->setFocus(Qt::OtherFocusReason);
        return;
    }
    QTableView::inputMethodEvent(event);
}

void TDBGrid::focusInEvent(QFocusEvent* event)
{
    SyncCurrent();
    QTableView::focusInEvent(event);
    ShowEditor();
}

// A click on another record leaves the current one first; when that fails the
// click does nothing.
void TDBGrid::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    const int row = m_model->CurrentRow();
    if (index.isValid() && row >= 0 && index.row() != row) {
        const int column = index.column();
        if (MoveRow(m_model->DataSetRow(index.row()))) {
            const int now = m_model->CurrentRow();
            if (now >= 0) setCurrentIndex(m_model->index(now, column));
        }
        event->accept();
        return;
    }
    QTableView::mousePressEvent(event);
}

// No drag selection across records: the current record is the selection.
void TDBGrid::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() != Qt::NoButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (!index.isValid() || index.row() != currentIndex().row()) {
            event->accept();
            return;
        }
    }
    QTableView::mouseMoveEvent(event);
}

// Focus going to another widget of this window posts the row; focus going
// to another window (a message box, another program) is no leaving. The post
// runs queued and is skipped when a post failed meanwhile, so a failure is
// shown once even when the window's own PostEditing runs first.
void TDBGrid::FocusChanged(QWidget* old, QWidget* now)
{
    const auto within = [this](QWidget* w) { return w && (w == this || isAncestorOf(w)); };
    if (within(old) != within(now)) MarkCurrent();
    if (!within(old) || within(now)) return;
    if (!now || now->window() != window()) return;
    m_failedSinceFocusOut = false;
    if (m_focusOutPostQueued) return;
    m_focusOutPostQueued = true;
    QMetaObject::invokeMethod(this, &TDBGrid::FocusOutPost, Qt::QueuedConnection);
}

void TDBGrid::FocusOutPost()
{
    if (PutOffForEngine(&TDBGrid::FocusOutPost)) return;
    m_focusOutPostQueued = false;
    if (m_failedSinceFocusOut || FocusWithin()) return;
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return;
    Guard([&] {
        CommitEditor();
        if (!Editing(*ds)) return;
        if (ds->Modified()) ds->Post();
        else if (ds->State() == dsEdit || (m_options & dgCancelOnExit)) ds->Cancel();
    });
}
