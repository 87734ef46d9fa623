/*
 * Finds text in the grid's table from a modeless dialog or by F3 and moves the current row to the
 * match. FindNext turns the dialog's choices into a Search and Run starts a job for one range of
 * keys; its answer reaches Found directly, or through WorkerDone when a worker had to read the
 * table. Found moves the grid, or calls Run again for the rest of the range or for the part before
 * the start. m_search carries the find across these calls, m_worker is set only while a worker
 * runs, and m_generation tells a late report from the current one.
 */
#include "ui/GridFind.h"

#include "db/ADODB.h"
#include "db/Wait.h"
#include "ui/Dialogs.h"
#include "ui/GridMenu.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>

namespace jetdb::grid {

namespace {

const QString kCaption = QStringLiteral("検索");

// The dialog's choices of where, as the grid's fields are named.
struct Where {
    // The label is what the combo box and the messages show; the field is compared with FieldName,
    // ignoring case.
    const char16_t* label;
    const char16_t* field;
};
// The combo box lists these in order and then kEveryColumn, so an index of 3, the size of this
// array, means every column.
constexpr Where kWhere[] = {{u"氏名", u"SHIMEI"}, {u"住所", u"ADDRESS"}, {u"ID", u"ID"}};
const QString kEveryColumn = QStringLiteral("すべての列");
// FindNext casts the index in this list straight to data::FindHow, so the order here must stay
// that of the enum.
constexpr const char16_t* kHow[] = {u"先頭が一致", u"部分一致", u"完全一致"};

// Beside the main window where the screen has room, so that the row found
// stays in sight: right, left, below, above. With no room on any side, on
// the side with the most, kept on the screen. The dialog's frame is taken
// to be as wide as the main window's, which the window manager drew.
void PlaceBeside(QWidget* dialog, const QWidget* main)
{
    // The dialog has not been shown yet, so it is given its size here, before anything is measured
    // against it.
    dialog->adjustSize();
    const QRect frame = main->frameGeometry();
    const QRect inner = main->geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
                           frame.bottom() - inner.bottom());
    // The size with a frame around it: a 300 by 200 dialog with margins of 8 left, right and below
    // and 31 above counts as 316 by 239.
    const QSize size = dialog->size().grownBy(margins);
    const QRect room = main->screen()->availableGeometry();
    constexpr int kGap = 8;
    // The inner max keeps the upper bound from falling below the lower one when the dialog is
    // larger than the screen, since std::clamp is undefined then. On a screen from 0 to 1079, a
    // height of 239 allows a top of at most 841.
    const int top = std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height()));
    const int left = std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() + 1 - size.width()));
    // QRect::right() and bottom() are the last pixel inside, hence the + 1: a window ending at 799
    // puts the dialog at 808, leaving pixels 800 to 807 free.
    const QRect sides[] = {
        {QPoint(frame.right() + 1 + kGap, top), size},
        {QPoint(frame.left() - kGap - size.width(), top), size},
        {QPoint(left, frame.bottom() + 1 + kGap), size},
        {QPoint(left, frame.top() - kGap - size.height()), size},
    };
    for (const QRect& side : sides) {
        if (room.contains(side)) {
            dialog->move(side.topLeft());
            return;
        }
    }
    // The room left on each side, in the same order as sides, because the position of the largest
    // is used as an index there. On a tie max_element returns the first, so the preferred side
    // wins.
    const int spare[] = {room.right() - frame.right(), frame.left() - room.left(), room.bottom() - frame.bottom(),
                         frame.top() - room.top()};
    const QRect& best = sides[std::max_element(std::begin(spare), std::end(spare)) - std::begin(spare)];
    // The chosen side did not fit, so the corner is pulled back onto the screen, even where the
    // dialog then covers part of the window.
    dialog->move(std::clamp(best.left(), room.left(), std::max(room.left(), room.right() + 1 - size.width())),
                 std::clamp(best.top(), room.top(), std::max(room.top(), room.bottom() + 1 - size.height())));
}

// What was typed, as a box quotes it: cut in the middle to what fits in
// half the screen's width, so that the box and its OK stay on the screen.
QString Quoted(const QString& typed, const QWidget* on)
{
    return on->fontMetrics().elidedText(typed, Qt::ElideMiddle, on->screen()->availableGeometry().width() / 2);
}

}  // namespace

// Only lays out the widgets and handles closing; GridFind connects and reads them, which is why
// they are public. It stands outside the unnamed namespace because the header declares it in
// jetdb::grid.
class FindDialog : public QDialog {
public:
    explicit FindDialog(QWidget* parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("FindDialog"));
        setWindowTitle(kCaption);
        setModal(false);
        text = new QLineEdit(this);
        text->setObjectName(QStringLiteral("FindText"));
        where = new QComboBox(this);
        where->setObjectName(QStringLiteral("FindWhere"));
        for (const Where& w : kWhere) where->addItem(QString::fromUtf16(w.label));
        where->addItem(kEveryColumn);
        how = new QComboBox(this);
        how->setObjectName(QStringLiteral("FindHow"));
        for (const char16_t* h : kHow) how->addItem(QString::fromUtf16(h));
        // As word processors' find dialogs offer, the loose ones on.
        width = new QCheckBox(QStringLiteral("全角と半角を区別しない(&W)"), this);
        width->setObjectName(QStringLiteral("FindWidth"));
        width->setChecked(true);
        kana = new QCheckBox(QStringLiteral("ひらがなとカタカナを区別しない(&K)"), this);
        kana->setObjectName(QStringLiteral("FindKana"));
        kana->setChecked(true);
        // The two boxes above loosen the comparison when checked, this one tightens it; its state
        // goes to fold.caseSensitive as it is.
        letterCase = new QCheckBox(QStringLiteral("大文字と小文字を区別する(&A)"), this);
        letterCase->setObjectName(QStringLiteral("FindCase"));
        status = new QLabel(this);
        status->setObjectName(QStringLiteral("FindStatus"));
        progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("FindProgress"));
        progress->setVisible(false);
        // Beside the progress, not in the button box, which shows every
        // button it lays out again.
        stop = new QPushButton(QStringLiteral("中止"), this);
        stop->setObjectName(QStringLiteral("FindStopButton"));
        stop->setAutoDefault(false);
        stop->setVisible(false);

        auto* buttons = new QDialogButtonBox(this);
        // With ActionRole a click neither accepts nor rejects, so the dialog stays open from one
        // match to the next.
        next = buttons->addButton(QStringLiteral("次を検索"), QDialogButtonBox::ActionRole);
        next->setObjectName(QStringLiteral("FindNextButton"));
        next->setDefault(true);
        close = buttons->addButton(QStringLiteral("閉じる"), QDialogButtonBox::RejectRole);
        close->setObjectName(QStringLiteral("FindCloseButton"));
        // Enter finds, even after 閉じる was clicked the last time.
        close->setAutoDefault(false);
        connect(close, &QPushButton::clicked, this, &QDialog::reject);

        auto* form = new QFormLayout;
        form->addRow(QStringLiteral("検索する文字列(&T):"), text);
        form->addRow(QStringLiteral("検索する列(&C):"), where);
        form->addRow(QStringLiteral("検索方法(&M):"), how);
        form->addRow(width);
        form->addRow(kana);
        form->addRow(letterCase);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(status);
        auto* running = new QHBoxLayout;
        running->addWidget(progress, 1);
        running->addWidget(stop);
        layout->addLayout(running);
        layout->addWidget(buttons);
    }

    // Esc stops a find that runs before it closes the dialog.
    std::function<bool()> stopRunning;
    // Esc, 閉じる and the close box of a visible dialog all come through here. While a find runs, the
    // first press only stops it and the next one closes the dialog. Without a stopRunning set, it
    // closes at once.
    void reject() override
    {
        if (stopRunning && stopRunning()) return;
        QDialog::reject();
    }

    QLineEdit* text;
    QComboBox* where;
    QComboBox* how;
    QCheckBox* width;
    QCheckBox* kana;
    QCheckBox* letterCase;
    QLabel* status;
    QProgressBar* progress;
    QPushButton* next;
    QPushButton* stop;
    QPushButton* close;
};

GridFind::GridFind(TDBGrid* grid) : QObject(grid), m_grid(grid), m_progressTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("GridFind"));
    auto* open = new QAction(QStringLiteral("検索(&F)..."), this);
    open->setObjectName(QStringLiteral("FindAction"));
    open->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    connect(open, &QAction::triggered, this, &GridFind::Open);
    grid->Menu().Add(open);
    auto* next = new QAction(QStringLiteral("次を検索"), this);
    next->setObjectName(QStringLiteral("FindNextAction"));
    next->setShortcut(QKeySequence(Qt::Key_F3));
    connect(next, &QAction::triggered, this, [this] { FindNext(true); });
    grid->Menu().Add(next);
    auto* previous = new QAction(QStringLiteral("前を検索"), this);
    previous->setObjectName(QStringLiteral("FindPreviousAction"));
    previous->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    connect(previous, &QAction::triggered, this, [this] { FindNext(false); });
    grid->Menu().Add(previous);
    // At 100 ms a tick, kTicksBeforeShowing of 4 brings the dialog up about 400 ms after a worker
    // starts.
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &GridFind::ShowProgress);
}

GridFind::~GridFind() = default;

// Makes the dialog once, as a child of the main window, and connects it. Methods that use m_dialog
// without a check rely on this having run; FindNext calls it first, even when the dialog is never
// shown.
QDialog* GridFind::Dialog()
{
    if (m_dialog) return m_dialog;
    m_dialog = new FindDialog(m_grid->window());
    m_dialog->stopRunning = [this] {
        if (!Running()) return false;
        Stop();
        return true;
    };
    connect(m_dialog->next, &QPushButton::clicked, this, [this] { FindNext(true); });
    connect(m_dialog->stop, &QPushButton::clicked, this, &GridFind::Stop);
    connect(m_dialog->text, &QLineEdit::textChanged, this,
            [this](const QString& t) { m_dialog->next->setEnabled(!t.isEmpty()); });
    // textChanged has not fired for the empty box, so the button's first state is set by hand.
    m_dialog->next->setEnabled(false);
    // Esc, 閉じる and the close box all end here.
    connect(m_dialog, &QDialog::finished, this, &GridFind::BackToGrid);
    // F3 and Shift+F3 work in the dialog too.
    for (QAction* a : m_grid->actions())
        if (a->objectName() == QStringLiteral("FindNextAction") || a->objectName() == QStringLiteral("FindPreviousAction"))
            m_dialog->addAction(a);
    return m_dialog;
}

// With activate false, the dialog appears for the progress without taking the keys from the grid.
// The attribute is cleared again afterwards so that it does not carry over to a later show.
void GridFind::Show(bool activate)
{
    Dialog();
    if (m_dialog->isVisible()) return;  // where the user left it
    PlaceBeside(m_dialog, m_grid->window());
    m_dialog->setAttribute(Qt::WA_ShowWithoutActivating, !activate);
    m_dialog->show();
    m_dialog->setAttribute(Qt::WA_ShowWithoutActivating, false);
}

// The keys go back to the grid, its editor open on the current cell: the
// grid opens it when it takes the focus, once the main window is active.
void GridFind::BackToGrid()
{
    QWidget* main = m_grid->window();
    // The widget that last had the focus in the main window, which may be the cell editor inside
    // the grid. It is used again only while visible and part of the grid; otherwise the grid
    // itself takes the focus.
    QWidget* had = main->focusWidget();
    if (had && had->isVisible() && (had == m_grid || m_grid->isAncestorOf(had)))
        had->setFocus(Qt::ActiveWindowFocusReason);
    else
        m_grid->setFocus(Qt::ActiveWindowFocusReason);
    // Comes last: a focus set in an inactive window is only noted, and takes effect when the
    // window becomes active.
    main->activateWindow();
}

QWidget* GridFind::BoxOwner() const
{
    return m_dialog && m_dialog->isVisible() ? static_cast<QWidget*>(m_dialog) : m_grid->window();
}

// Show does nothing for a dialog already open, so raising and activating are done here. Selecting
// the old text lets the next typing replace it.
void GridFind::Open()
{
    Show(true);
    m_dialog->raise();
    m_dialog->activateWindow();
    m_dialog->text->setFocus(Qt::OtherFocusReason);
    m_dialog->text->selectAll();
}

void GridFind::Tell(const QString& text)
{
    if (m_dialog && m_dialog->isVisible())
        m_dialog->status->setText(text);
    else
        MessageDlg(BoxOwner(), kCaption, text, mtInformation, mbOK);
}

void GridFind::FindNext(bool forward)
{
    Dialog();
    // One find at a time: F3 in the grid or in the dialog can get here while a worker is still
    // reading.
    if (Running()) return;
    const QString typed = m_dialog->text->text();
    if (typed.isEmpty()) {
        Open();
        return;
    }
    m_dialog->status->clear();
    // Noted now, because ShowProgress may open the dialog later in the same find; Found needs to
    // know how it began.
    const bool inDialog = m_dialog->isVisible();
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || ds->KeysetTable().isEmpty()) {
        Tell(QStringLiteral("検索する表が開かれていません。「作成またはテーブル表示」を押して表を表示してから検索してください。"));
        return;
    }
    // Stores the row being typed so that the table read matches what the grid shows. If it cannot
    // be stored, the find does not start.
    if (!m_grid->PostEditing()) return;
    // Where to look, as grid columns: the one chosen, or every column bound
    // to a field, in the order the grid shows them.
    const int chosen = std::max(0, m_dialog->where->currentIndex());
    const bool everyColumn = chosen >= static_cast<int>(std::size(kWhere));
    std::vector<int> columns;
    std::vector<TField*> fields;
    const QHeaderView* header = m_grid->horizontalHeader();
    for (int at = 0; at < header->count(); ++at) {
        // Goes by position on the screen and maps it to the grid's own column number, so columns
        // dragged to another place are searched as the user sees them.
        const int i = header->logicalIndex(at);
        if (i < 0 || i >= m_grid->Columns().Count() || m_grid->isColumnHidden(i)) continue;
        TField* field = m_grid->Columns()[i].Field();
        if (!field) continue;
        if (!everyColumn && field->FieldName().compare(QString::fromUtf16(kWhere[chosen].field), Qt::CaseInsensitive) != 0)
            continue;
        // Both lists grow together, so one index names the same column in each; Found relies on
        // this to get from the query's column to the grid's.
        columns.push_back(i);
        fields.push_back(field);
    }
    if (columns.empty()) {
        Tell(everyColumn ? QStringLiteral("表に検索できる列がありません。")
                         : QStringLiteral("表に「%1」の列がないため、検索できません。").arg(QString::fromUtf16(kWhere[chosen].label)));
        return;
    }
    Search s;
    s.query.table = ds->KeysetTable();
    const auto integer = [](const TField* f) { return f->DataType() == ftInteger || f->DataType() == ftLargeint; };
    // The first field goes into column and the rest into others. If the grid's columns 2, 0, 1 are
    // searched in that order, a match reported in column 1 of the query is grid column 0.
    s.query.column = fields.front()->FieldName();
    s.query.integer = integer(fields.front());
    for (size_t i = 1; i < fields.size(); ++i) s.query.others.push_back({fields[i]->FieldName(), integer(fields[i])});
    s.query.how = static_cast<data::FindHow>(std::max(0, m_dialog->how->currentIndex()));
    s.query.fold.width = m_dialog->width->isChecked();
    s.query.fold.kana = m_dialog->kana->isChecked();
    s.query.fold.caseSensitive = m_dialog->letterCase->isChecked();
    // An ID is typed in full-width digits as often as not.
    s.query.text = s.query.integer && !everyColumn ? typed.normalized(QString::NormalizationForm_KC).trimmed() : typed;
    s.columns = std::move(columns);
    s.inDialog = inDialog;
    s.forward = forward;
    const qint64 key = ds->RowKey(ds->CurrentRow());
    // Without a key for the current row, start stays empty: the first pass then has no starting
    // point, and Found does not wrap.
    if (key != -1) s.start = key;
    s.rows = ds->DisplayRowCount();
    m_search = s;
    // The first pass leaves from the start row. From row 3 of 5 going forward it reads 4 and 5; if
    // nothing matches, Found asks for a second pass from row 1 up to 3.
    Run({forward, m_search->start, std::nullopt});
}

// Starts one job over the given range for the find in m_search, which must be set. A table closed
// in the meantime ends the find without a message.
void GridFind::Run(data::KeyRange range)
{
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || !ds->Active()) {
        m_search.reset();
        return;
    }
    // A new number for each job: a report from an earlier one carries the old number, and
    // WorkerDone drops it.
    const unsigned generation = ++m_generation;
    std::unique_ptr<data::Worker<data::Found>> job;
    const bool ok = DispatchEvent([&] {
        job = ds->Find(m_search->query, range, [this, generation] {
            // Queued, so that WorkerDone runs in this object's thread and only after Run has
            // returned, when m_worker has been set.
            QMetaObject::invokeMethod(this, [this, generation] { WorkerDone(generation); }, Qt::QueuedConnection);
        });
    });
    if (!ok) {
        m_search.reset();
        return;
    }
    // Kept so that Found can go on with the same range from a later key; it must be set before
    // Found is called below.
    m_pendingRange = range;
    // The answer is already there, so it is handled on the spot. m_worker stays empty, and a
    // report still queued for this job finds nothing to do.
    if (job->Current() != data::Worker<data::Found>::State::Running) {
        data::Worker<data::Found>::Result r = job->Take();
        if (r.error) {
            m_search.reset();
            Application->ShowException(r.error);
            return;
        }
        Found(r);
        return;
    }
    m_worker = std::move(job);
    // With the dialog closed (F3), it opens for the progress only once the
    // find takes a while, so a quick one does not flash it up.
    m_progressTicks = 0;
    m_dialog->status->setText(QStringLiteral("検索しています..."));
    // The bar counts in thousandths, because a row count is 64 bits wide and the bar takes an int.
    m_dialog->progress->setRange(0, 1000);
    m_dialog->progress->setValue(0);
    m_dialog->progress->setVisible(true);
    m_dialog->stop->setVisible(true);
    m_dialog->next->setEnabled(false);
    m_progressTimer->start();
}

void GridFind::ShowProgress()
{
    if (!m_worker || !m_search || !m_dialog) return;
    // Equality, not at least, so the dialog is brought up once for each job.
    if (++m_progressTicks == kTicksBeforeShowing) Show(false);
    const qint64 rows = std::max<qint64>(1, m_search->rows);
    // Counts the rows of earlier passes as well: with 2000 rows, 500 read before and 700 now, the
    // bar stands at 1200 * 1000 / 2000 = 600. The min stops it at 1000 if more is read than the
    // grid knew of, and the max above keeps an empty table from dividing by zero.
    const qint64 read = std::min(rows, m_search->readBefore + m_worker->Progress());
    m_dialog->progress->setValue(static_cast<int>(read * 1000 / rows));
}

void GridFind::WorkerDone(unsigned generation)
{
    // Checked again on each retry below, since the find may have been stopped or a new one started
    // during the wait.
    if (generation != m_generation || !m_worker) return;
    // The row found is moved to once the window no longer waits for the server.
    if (data::EngineWaiting()) {
        QTimer::singleShot(data::kRetryAfterWaitMs, this, [this, generation] { WorkerDone(generation); });
        return;
    }
    // The result and the count of rows read are both taken before EndProgress destroys the worker.
    data::Worker<data::Found>::Result r = m_worker->Take();
    if (m_search) m_search->readBefore += m_worker->Progress();
    EndProgress();
    m_dialog->status->clear();
    if (r.error) {
        m_search.reset();
        Application->ShowException(r.error);
        return;
    }
    // By now m_worker is empty, so Found is free to start the next job through Run.
    Found(r);
}

void GridFind::EndProgress()
{
    m_worker.reset();
    m_progressTimer->stop();
    m_dialog->progress->setVisible(false);
    m_dialog->stop->setVisible(false);
    // Not simply enabled: an empty text box keeps the button off, as the textChanged handler does.
    m_dialog->next->setEnabled(!m_dialog->text->text().isEmpty());
}

void GridFind::Stop()
{
    if (!m_worker) return;
    // Raised first, so that a report the worker has already queued no longer matches.
    ++m_generation;
    m_worker->Stop();
    m_search.reset();
    EndProgress();
    m_dialog->status->setText(QStringLiteral("検索を中止しました。"));
}

void GridFind::Found(const data::Found& found)
{
    const std::optional<qint64> key = found.key;
    if (!m_search) return;
    Search& s = *m_search;
    TADOQuery* ds = m_grid->DataSet();
    // The grid may have opened another table while the worker read; a key from the old one means
    // nothing there, so the answer is dropped.
    if (!ds || ds->KeysetTable() != s.query.table) {
        m_search.reset();
        return;
    }
    if (key) {
        const int row = ds->RowOfKey(*key);
        if (row < 0) {
            // Stored since the grid read the table: not shown, so not a match.
            data::KeyRange rest = m_pendingRange;
            // Only the starting point moves; the direction and the far end stay, so a second pass
            // still ends at the row the find began on.
            rest.after = key;
            return Run(rest);
        }
        // Copied out because s refers into m_search, which is reset before these values are used.
        const bool wrapped = s.wrapped;
        const bool inDialog = s.inDialog;
        const bool forward = s.forward;
        const size_t matched = static_cast<size_t>(found.column);
        // A column number beyond the list falls back to the first column searched.
        const int column = matched < s.columns.size() ? s.columns[matched] : s.columns.front();
        m_search.reset();
        // Nothing is said about wrapping if the grid did not go to the cell.
        if (!m_grid->GoToCell(row, column)) return;
        if (!wrapped) return;
        const QString said = forward ? QStringLiteral("最後の行まで検索したので、先頭の行から続けて検索しました。")
                                     : QStringLiteral("先頭の行まで検索したので、最後の行から続けて検索しました。");
        // Begun with the dialog closed, it is said in a box.
        if (inDialog && m_dialog->isVisible())
            m_dialog->status->setText(said);
        else
            MessageDlg(BoxOwner(), kCaption, said, mtInformation, mbOK);
        return;
    }
    // No match in this pass. A find with a start goes round once, and wrapped keeps it from going
    // round again; without a start, the first pass had no part left out.
    if (!s.wrapped && s.start) {
        s.wrapped = true;
        return Run({s.forward, std::nullopt, s.start});
    }
    // The message quotes the dialog's text, not s.query.text, which for an ID holds the normalized
    // digits.
    const QString typed = m_dialog->text->text();
    m_search.reset();
    // One widget serves both as the box's parent and as the source of the font and screen by which
    // the text is cut.
    QWidget* owner = BoxOwner();
    MessageDlg(owner, kCaption, QStringLiteral("「%1」は見つかりませんでした。").arg(Quoted(typed, owner)), mtInformation, mbOK);
}

}  // namespace jetdb::grid
