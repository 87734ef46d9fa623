#include "ui/DBGridModel.h"

#include "db/Wait.h"
#include "ui/CellEditor.h"
#include "ui/TApplication.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QHelpEvent>
#include <QStyle>
#include <QToolTip>
#include <QAbstractItemView>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace jetdb::grid {

Qt::Alignment QtAlignment(TAlignment a)
{
    switch (a) {
    case taRightJustify: return Qt::AlignRight;
    case taCenter: return Qt::AlignHCenter;
    case taLeftJustify: break;
    }
    return Qt::AlignLeft;
}

void ShowLater(QObject* context, std::exception_ptr error)
{
    // The zero timer runs once control is back in the event loop, and not at all if `context` is
    // destroyed before that. Rethrowing inside DispatchEvent gives it the original exception.
    QTimer::singleShot(0, context, [error] { DispatchEvent([error] { std::rethrow_exception(error); }); });
}

namespace {

// Listening must never throw into the dataset, which is mid-operation.
template <class F>
void Safely(QObject* context, F&& f)
{
    try {
        f();
    } catch (...) {
        ShowLater(context, std::current_exception());
    }
}

QString Shown(const QVariant& v) { return v.isValid() && !v.isNull() ? v.toString() : QString(); }

}  // namespace

// --- GridModel ---------------------------------------------------------------

GridModel::GridModel(std::unique_ptr<ColumnSource> columns, QObject* parent)
    : QAbstractTableModel(parent), m_columns(std::move(columns))
{
}

GridModel::~GridModel()
{
    // The listener captured `this`, so it must not outlive the model.
    if (m_source) m_source->RemoveListener(m_listener);
}

void GridModel::SetDataSource(TDataSource* source)
{
    if (source == m_source) return;
    if (m_source) m_source->RemoveListener(m_listener);
    m_source = source;
    m_listener = 0;
    if (m_source) m_listener = m_source->AddListener([this](TDataEvent e, int row) { Listen(e, row); });
    Refresh();
}

bool GridModel::Editable() const
{
    TADOQuery* ds = DataSet();
    return m_editing && ds && ds->CanModify();
}

int GridModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_rows; }

int GridModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : m_cols; }

int GridModel::Wanted() const
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active()) return 0;
    const int n = ds->DisplayRowCount();
    // An empty dataset that can be edited still gets one row, the placeholder, where the first
    // record can be typed.
    return n == 0 && Editable() ? 1 : n;
}

int GridModel::DataRow(int row) const
{
    // While an insertion or removal is being announced, the dataset has already changed but the
    // views still count the old rows. With m_top 10 and a change at window row 2, old row 3 is at
    // display row 14 after an insertion and at 12 after a deletion; the deleted row itself maps to
    // -1.
    if (m_shift > 0 && row >= m_shiftRow) return m_top + row + 1;
    if (m_shift < 0 && row >= m_shiftRow) return row == m_shiftRow ? -1 : m_top + row - 1;
    return m_top + row;
}

int GridModel::CurrentRow() const
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || m_rows == 0) return -1;
    if (ds->DisplayRowCount() == 0) return 0;  // the placeholder
    const int row = ds->CurrentRow() - m_top;
    // A current record outside the window gives -1, so no row is marked or writable.
    return row >= 0 && row < m_rows ? row : -1;
}

TField* GridModel::FieldOf(int column) const
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || column < 0 || column >= m_columns->Count()) return nullptr;
    const QString name = m_columns->FieldName(column);
    return name.isEmpty() ? nullptr : ds->FindField(name);
}

QVariant GridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows || index.column() >= m_cols) return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        TField* field = FieldOf(index.column());
        const int row = DataRow(index.row());
        // Blank for a column with no field, and for a deleted row that a view still asks about
        // during the removal.
        if (!field || row < 0) return {};
        return Shown(DataSet()->CachedValue(row, field->Index()));
    }
    case Qt::TextAlignmentRole:
        return static_cast<int>(QtAlignment(m_columns->Alignment(index.column())) | Qt::AlignVCenter);
    default:
        return {};
    }
}

bool GridModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // Only the current row is writable, because Write() changes the dataset's current record
    // whatever row the index names.
    if (role != Qt::EditRole || !index.isValid() || index.row() != CurrentRow() || !Editable()) return false;
    try {
        Write(index, value.toString());
        return true;
    } catch (...) {
        // The caller only learns that the write failed; the reason is kept here, so that no
        // exception passes through Qt's editing code.
        m_writeError = std::current_exception();
        return false;
    }
}

void GridModel::Write(const QModelIndex& index, const QString& text)
{
    TADOQuery* ds = DataSet();
    TField* field = FieldOf(index.column());
    if (!field) return;
    // This has to come before the comparison below, which needs a current row to read from.
    if (ds->CurrentRow() < 0) ds->Edit();  // the placeholder: a new record
    // Typing something and taking it back again changes nothing.
    if (text == Shown(ds->DisplayValue(ds->CurrentRow(), field->Index()))) return;
    // A dataset already editing or inserting keeps its state; only browsing needs the switch.
    if (ds->State() == dsBrowse) ds->Edit();
    // Emptied text is stored as null rather than as an empty string, matching Shown(), which
    // displays null as empty.
    field->SetValue(text.isEmpty() ? QVariant() : QVariant(text));
}

// A failed read shows once until the dataset is reset: every move would
// otherwise raise a box again.
void GridModel::ReportFetchError()
{
    if (m_fetchErrorShown) return;
    m_fetchErrorShown = true;
    ShowLater(this, std::current_exception());
}

// Rows another process's lock kept from being read are read again a moment
// later, and shown once they come.
void GridModel::FetchWindow()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || m_rows == 0) return;
    bool retry = false;
    m_read = {};
    try {
        // Mid-statement, the rows are read once the wait for the server is over.
        retry = jetdb::data::EngineWaiting() || !ds->FetchDisplayRows(m_top, m_rows);
        if (!retry) m_read = {m_top, m_rows, m_notification};
    } catch (const EDatabaseError& e) {
        retry = e.Cause() == DbCause::Locked;
        ReportFetchError();
    } catch (...) {
        ReportFetchError();
    }
    if (!retry || m_fetchRetryQueued) return;
    m_fetchRetryQueued = true;
    QTimer::singleShot(TADOQuery::kDisplayRetryMs + 100, this, [this] {
        m_fetchRetryQueued = false;
        FetchWindow();
        RecordChanged(-1);
    });
}

QVariant GridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        if (section < 0 || section >= m_cols) return {};
        if (role == Qt::DisplayRole) return m_columns->Caption(section);
        if (role == Qt::TextAlignmentRole)
            return static_cast<int>(QtAlignment(m_columns->TitleAlignment(section)) | Qt::AlignVCenter);
        return {};
    }
    if (section < 0 || section >= m_rows) return {};
    if (role == kIndicatorRole) return section == m_indicatorRow ? m_indicator : indNone;
    // An empty text keeps row numbers out of the header.
    if (role == Qt::DisplayRole) return QString();
    return {};
}

Qt::ItemFlags GridModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (Editable()) {
        TField* field = FieldOf(index.column());
        if (field && !field->ReadOnly()) f |= Qt::ItemIsEditable;
    }
    return f;
}

void GridModel::Listen(TDataEvent event, int row)
{
    ++m_notifying;
    const unsigned notification = ++m_notification;
    Safely(this, [&] {
        switch (event) {
        case deDataSetChange: Reset(); break;
        case deRowInserted: RowInserted(row); break;
        case deRowDeleted: RowDeleted(row); break;
        case deRecordChange: RecordChanged(row); break;
        case deCountSettled: CountSettled(); break;
        case deTailRead:
            if (!CountSettled()) RecordChanged(-1);
            break;
        case deRowsMoved: RowsMoved(row); break;
        case deDataSetScroll:
        case deStateChange: break;
        }
        if (event != deDataSetChange) Follow();
        if (m_read != WindowRead{m_top, m_rows, notification}) FetchWindow();
        UpdateIndicator();
    });
    --m_notifying;
    emit DataSetFollowed();
}

void GridModel::Reset()
{
    beginResetModel();
    m_total = Wanted();
    m_top = Placed(m_top, m_total);
    m_rows = std::clamp(m_total - m_top, 0, m_capacity);
    m_indicatorRow = -1;
    m_indicator = indNone;
    m_fetchErrorShown = false;
    CheckWindow();
    FetchWindow();
    endResetModel();
}

void GridModel::CheckWindow() const
{
    Q_ASSERT(m_top >= 0 && m_rows >= 0 && m_rows <= m_capacity && m_top + m_rows <= m_total);
}

// The count came: the rows shown stay where they are, only the rows after
// the known ones came or went. The window changes only when they reach it;
// true when it was read again then.
bool GridModel::CountSettled()
{
    const int total = Wanted();
    if (std::clamp(total - m_top, 0, m_capacity) != m_rows) {
        Reset();
        return true;
    }
    m_total = total;
    return false;
}

// The rows shown moved with the current record: the window goes with them,
// so the screen keeps what it showed; the bar then says where it is. The
// rows' header shows only the indicator, which stays on the same row.
void GridModel::RowsMoved(int by)
{
    const int total = Wanted();
    const int top = std::clamp(m_top + by, 0, std::max(0, total - m_rows));
    if (m_rows > total) {
        Reset();
        return;
    }
    m_top = top;
    m_total = total;
    CheckWindow();
    RecordChanged(-1);
}

// The window's first row that shows the current record fully, moving as
// little as possible from `top`, and full when there are rows enough.
int GridModel::Placed(int top, int total) const
{
    TADOQuery* ds = DataSet();
    const int visible = std::max(1, m_capacity - 1);  // the last row may be cut off
    const int current = ds && ds->Active() ? ds->CurrentRow() : -1;
    // With capacity 11, ten rows count as visible. From top 0, current rows 0 to 9 move nothing,
    // and row 10 moves the top to 1. The final clamp keeps the top at or below total minus
    // visible, so no blank rows show while there are records to fill them.
    if (current >= 0 && current < top) top = current;
    if (current >= top + visible) top = current - visible + 1;
    return std::clamp(top, 0, std::max(0, total - visible));
}

void GridModel::SetWindowRows(int rows)
{
    // Placed() counts one row fewer as visible, so two leaves one full row.
    rows = std::max(2, rows);
    if (rows == m_capacity) return;
    m_capacity = rows;
    ++m_notifying;
    Safely(this, [this] {
        Follow();
        FetchWindow();
        UpdateIndicator();
    });
    --m_notifying;
    emit DataSetFollowed();
}

// Moves the window onto the current record and fits its row count to the
// rows there are: the rows at its end come and go, the others show new records.
void GridModel::Follow()
{
    const int top = Placed(m_top, m_total);
    const int rows = std::clamp(m_total - top, 0, m_capacity);
    if (rows > m_rows) {
        beginInsertRows({}, m_rows, rows - 1);
        m_rows = rows;
        endInsertRows();
    } else if (rows < m_rows) {
        beginRemoveRows({}, rows, m_rows - 1);
        m_rows = rows;
        if (m_indicatorRow >= rows) m_indicatorRow = -1;
        endRemoveRows();
    }
    if (top == m_top) return CheckWindow();
    m_top = top;
    CheckWindow();
    // The rows' header shows only the indicator, which UpdateIndicator moves
    // after this: the other sections stay as they are.
    RecordChanged(-1);
}

void GridModel::RowInserted(int row)
{
    const int want = Wanted();
    if (want == m_total) {  // the placeholder became the new record
        RecordChanged(row);
        return;
    }
    // Only one added row at a known place can be announced as an insertion; anything else rebuilds
    // the window.
    if (want != m_total + 1 || row < 0 || row > m_total) {
        Reset();
        return;
    }
    m_total = want;
    const int at = row - m_top;
    if (at < 0) {  // above the window: the same records stay in view
        // With m_top 10 and a record inserted at display row 4, the record shown first is now row
        // 11.
        ++m_top;
        return;
    }
    if (at > m_rows || at >= m_capacity) return;  // below it
    // The shift covers only the begin call, when views may still read by old row numbers. It is
    // cleared before m_rows grows, as window and dataset then agree again.
    m_shiftRow = at;
    m_shift = 1;
    beginInsertRows({}, at, at);
    m_shift = 0;
    ++m_rows;
    if (m_indicatorRow >= at) ++m_indicatorRow;
    endInsertRows();
    if (m_rows <= m_capacity) return;
    // For a moment the window holds one row more than its capacity; it is announced as a separate
    // removal, so views see two consistent steps.
    beginRemoveRows({}, m_capacity, m_rows - 1);  // the row pushed out at the bottom
    m_rows = m_capacity;
    if (m_indicatorRow >= m_rows) m_indicatorRow = -1;
    endRemoveRows();
}

void GridModel::RowDeleted(int row)
{
    const int want = Wanted();
    // Deleting the only record of an editable dataset leaves the total at 1, as the placeholder
    // counts.
    if (want == m_total) {  // the placeholder took the row's place
        RecordChanged(row);
        return;
    }
    if (want != m_total - 1 || row < 0 || row >= m_total) {
        Reset();
        return;
    }
    m_total = want;
    const int at = row - m_top;
    if (at < 0) {
        --m_top;
        return;
    }
    if (at >= m_rows) return;
    m_shiftRow = at;
    // As in RowInserted(), views asking during the begin call need old row numbers translated; the
    // deleted row reads as blank.
    m_shift = -1;
    beginRemoveRows({}, at, at);
    m_shift = 0;
    --m_rows;
    if (m_indicatorRow == at) m_indicatorRow = -1;
    else if (m_indicatorRow > at) --m_indicatorRow;
    endRemoveRows();
    // Follow() brings the next record up at the bottom.
}

// `row` is a display row; -1 for all.
void GridModel::RecordChanged(int row)
{
    if (m_rows == 0 || m_cols == 0) return;
    FetchWindow();  // a view may read the rows as soon as it hears
    const int at = row - m_top;
    // -1 is tested first, as it would otherwise look like a row above the window. Rows outside the
    // window need no signal.
    if (row < 0) emit dataChanged(index(0, 0), index(m_rows - 1, m_cols - 1));
    else if (at >= 0 && at < m_rows) emit dataChanged(index(at, 0), index(at, m_cols - 1));
}

void GridModel::UpdateIndicator()
{
    TADOQuery* ds = DataSet();
    const int row = CurrentRow();
    Indicator kind = indNone;
    if (row >= 0) {
        switch (ds->State()) {
        case dsEdit: kind = indEdit; break;
        case dsInsert: kind = indInsert; break;
        default: kind = indCurrent; break;
        }
    }
    if (row == m_indicatorRow && kind == m_indicator) return;
    const int old = m_indicatorRow;
    m_indicatorRow = row;
    m_indicator = kind;
    if (old >= 0 && old < m_rows && old != row) emit IndicatorChanged(old);
    if (row >= 0) emit IndicatorChanged(row);
}

void GridModel::ColumnsInserted(int first, int last)
{
    beginInsertColumns({}, first, last);
    // `m_columns` must already hold the new columns here. Views are answered from m_cols, which
    // keeps the old count until the insertion has been announced.
    m_cols = m_columns->Count();
    endInsertColumns();
}

void GridModel::BeginClearColumns()
{
    // Clearing is split in two so that the caller can empty the column source between the calls.
    // There must be at least one column, or the range would run from 0 to -1.
    beginRemoveColumns({}, 0, m_cols - 1);
}

void GridModel::EndClearColumns()
{
    m_cols = 0;
    endRemoveColumns();
}

void GridModel::ColumnChanged(int column)
{
    emit headerDataChanged(Qt::Horizontal, column, column);
    if (m_rows > 0) emit dataChanged(index(0, column), index(m_rows - 1, column));
}

// --- GridDelegate ------------------------------------------------------------

GridDelegate::GridDelegate(CellEditor& editor, QObject* parent) : QStyledItemDelegate(parent), m_editor(editor) {}

QWidget* GridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    // Hands out the shared editor instead of a new widget; destroyEditor() is its counterpart.
    return m_editor.Open(parent, index.column());
}

void GridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    // What the user typed stays until it is committed or cancelled.
    if (!line || line != m_editor.Widget() || m_editor.Dirty()) return;
    const QString text = index.data(Qt::EditRole).toString();
    // An equal text is left alone, so that a refresh of the same value does not disturb the cursor
    // or selection.
    if (line->text() != text) {
        line->setText(text);
        SelectFromStart(line);
    }
}

// The text's own size is no part of the rectangle then; laying it out was a
// third of moving the editor to the next row.
void GridDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    if (!editor) return;
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.showDecorationSelected = true;
    opt.text.clear();
    opt.features &= ~QStyleOptionViewItem::HasDisplay;
    const QWidget* view = option.widget;
    const QStyle* style = view ? view->style() : QApplication::style();
    editor->setGeometry(style->subElementRect(QStyle::SE_ItemViewItemText, &opt, view));
}

bool GridDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                             const QModelIndex& index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid() || !view)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QStyle* style = view->style();
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, view);
    // The style keeps a margin on each side of the text it draws.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    // The tip appears only for text that is cut off: a text area 100 pixels wide with a margin of
    // 3 has room for 94. Otherwise a tip left from another cell is hidden.
    if (opt.text.isEmpty() || opt.fontMetrics.horizontalAdvance(opt.text) <= textRect.width() - 2 * margin) {
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), opt.text, view->viewport(), opt.rect);
    return true;
}

void GridDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    // The base class would delete the widget, but the shared editor is only closed for reuse.
    if (editor == m_editor.Widget()) m_editor.Close();
    else QStyledItemDelegate::destroyEditor(editor, index);
}

bool GridDelegate::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        // Skips the base class, which would act on Tab, Enter and Escape itself.
        return false;
    case QEvent::FocusOut: {
        // The base class takes lost focus as the end of editing. That is held back during a
        // composition, and when focus went to another window or left the application; a move
        // within the same window ends the edit as usual.
        if (m_editor.Composing()) return false;
        auto* editor = qobject_cast<QWidget*>(watched);
        QWidget* now = QApplication::focusWidget();
        if (!now || !editor || now->window() != editor->window()) return false;
        break;
    }
    default: break;
    }
    return QStyledItemDelegate::eventFilter(watched, event);
}

// --- IndicatorHeader ---------------------------------------------------------

IndicatorHeader::IndicatorHeader(QWidget* parent) : QHeaderView(Qt::Vertical, parent)
{
    setSectionResizeMode(QHeaderView::Fixed);
    setSectionsClickable(false);
    setHighlightSections(false);
    // Lets rows be lower than the style's own minimum.
    setMinimumSectionSize(1);
}

QSize IndicatorHeader::sizeHint() const { return {kWidth, defaultSectionSize()}; }

void IndicatorHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    // The style may leave a clip or a brush behind that would hide the glyph.
    painter->save();
    QHeaderView::paintSection(painter, rect, logicalIndex);
    painter->restore();
    const int kind = model() ? model()->headerData(logicalIndex, Qt::Vertical, kIndicatorRole).toInt() : indNone;
    if (kind == indNone) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette().color(QPalette::ButtonText);
    const QPointF c = QRectF(rect).center();
    // Half the glyph's height, from the smaller side: a section 12 by 20 gives 3.6, so the glyph
    // is about 7 high.
    const qreal h = std::min(rect.width(), rect.height()) * 0.3;
    QPen pen(ink, 1.2);
    painter->setPen(pen);
    switch (kind) {
    case indCurrent: {
        QPainterPath arrow;
        arrow.moveTo(c.x() - h * 0.6, c.y() - h);
        arrow.lineTo(c.x() + h * 0.7, c.y());
        arrow.lineTo(c.x() - h * 0.6, c.y() + h);
        arrow.closeSubpath();
        painter->fillPath(arrow, ink);
        break;
    }
    case indEdit:
        painter->drawLine(QPointF(c.x(), c.y() - h), QPointF(c.x(), c.y() + h));
        painter->drawLine(QPointF(c.x() - h * 0.5, c.y() - h), QPointF(c.x() + h * 0.5, c.y() - h));
        painter->drawLine(QPointF(c.x() - h * 0.5, c.y() + h), QPointF(c.x() + h * 0.5, c.y() + h));
        break;
    case indInsert:
        for (int i = 0; i < 3; ++i) {
            // Three lines through the centre at 90, 150 and 210 degrees make a star with six even
            // arms.
            const qreal a = 3.14159265 * (0.5 + i / 3.0);
            const QPointF d(h * std::cos(a), h * std::sin(a));
            painter->drawLine(c - d, c + d);
        }
        break;
    default: break;
    }
    painter->restore();
}

}  // namespace jetdb::grid
