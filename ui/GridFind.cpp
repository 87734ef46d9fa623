#include "ui/GridFind.h"

#include "db/ADODB.h"
#include "ui/Dialogs.h"
#include "ui/GridMenu.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAction>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace jetdb::grid {

namespace {

const QString kCaption = QStringLiteral("検索");

// The dialog's choices of where, as the grid's fields are named.
struct Where {
    const char16_t* label;
    const char16_t* field;
};
constexpr Where kWhere[] = {{u"氏名", u"SHIMEI"}, {u"住所", u"ADDRESS"}, {u"ID", u"ID"}};
constexpr const char16_t* kHow[] = {u"先頭が一致", u"部分一致", u"完全一致"};

}  // namespace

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
        how = new QComboBox(this);
        how->setObjectName(QStringLiteral("FindHow"));
        for (const char16_t* h : kHow) how->addItem(QString::fromUtf16(h));
        status = new QLabel(this);
        status->setObjectName(QStringLiteral("FindStatus"));
        progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("FindProgress"));
        progress->setVisible(false);

        auto* buttons = new QDialogButtonBox(this);
        next = buttons->addButton(QStringLiteral("次を検索"), QDialogButtonBox::ActionRole);
        next->setObjectName(QStringLiteral("FindNextButton"));
        next->setDefault(true);
        stop = buttons->addButton(QStringLiteral("中止"), QDialogButtonBox::ActionRole);
        stop->setObjectName(QStringLiteral("FindStopButton"));
        stop->setVisible(false);
        close = buttons->addButton(QStringLiteral("閉じる"), QDialogButtonBox::RejectRole);
        close->setObjectName(QStringLiteral("FindCloseButton"));
        connect(close, &QPushButton::clicked, this, &QDialog::reject);

        auto* form = new QFormLayout;
        form->addRow(QStringLiteral("検索する文字列(&T):"), text);
        form->addRow(QStringLiteral("検索する列(&C):"), where);
        form->addRow(QStringLiteral("検索方法(&M):"), how);
        auto* layout = new QVBoxLayout(this);
        layout->addLayout(form);
        layout->addWidget(status);
        layout->addWidget(progress);
        layout->addWidget(buttons);
    }

    // Esc stops a find that runs before it closes the dialog.
    std::function<bool()> stopRunning;
    void reject() override
    {
        if (stopRunning && stopRunning()) return;
        QDialog::reject();
    }

    QLineEdit* text;
    QComboBox* where;
    QComboBox* how;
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
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &GridFind::ShowProgress);
}

GridFind::~GridFind() = default;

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
    m_dialog->next->setEnabled(false);
    // F3 and Shift+F3 work in the dialog too.
    for (QAction* a : m_grid->actions())
        if (a->objectName() == QStringLiteral("FindNextAction") || a->objectName() == QStringLiteral("FindPreviousAction"))
            m_dialog->addAction(a);
    return m_dialog;
}

void GridFind::Open()
{
    Dialog();
    m_dialog->show();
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
        MessageDlg(m_grid->window(), kCaption, text, mtInformation, mbOK);
}

void GridFind::FindNext(bool forward)
{
    Dialog();
    if (Running()) return;
    const QString typed = m_dialog->text->text();
    if (typed.isEmpty()) {
        Open();
        return;
    }
    m_dialog->status->clear();
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || ds->KeysetTable().isEmpty()) {
        Tell(QStringLiteral("検索する表が開かれていません。「作成またはテーブル表示」を押して表を表示してから検索してください。"));
        return;
    }
    if (!m_grid->PostEditing()) return;
    const Where& where = kWhere[std::max(0, m_dialog->where->currentIndex())];
    const QString fieldName = QString::fromUtf16(where.field);
    TField* field = ds->FindField(fieldName);
    int column = -1;
    for (int i = 0; i < m_grid->Columns().Count(); ++i)
        if (m_grid->Columns()[i].FieldName().compare(fieldName, Qt::CaseInsensitive) == 0) column = i;
    if (!field || column < 0) {
        Tell(QStringLiteral("表に「%1」の列がないため、検索できません。").arg(QString::fromUtf16(where.label)));
        return;
    }
    Search s;
    s.query.table = ds->KeysetTable();
    s.query.column = field->FieldName();
    s.query.integer = field->DataType() == ftInteger || field->DataType() == ftLargeint;
    s.query.how = static_cast<data::FindHow>(std::max(0, m_dialog->how->currentIndex()));
    // An ID is typed in full-width digits as often as not.
    s.query.text = s.query.integer ? typed.normalized(QString::NormalizationForm_KC).trimmed() : typed;
    s.column = column;
    s.forward = forward;
    const qint64 key = ds->RowKey(ds->CurrentRow());
    if (key != -1) s.start = key;
    s.rows = ds->DisplayRowCount();
    m_search = s;
    Run({forward, m_search->start, std::nullopt});
}

void GridFind::Run(data::KeyRange range)
{
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || !ds->Active()) {
        m_search.reset();
        return;
    }
    const unsigned generation = ++m_generation;
    std::unique_ptr<data::Worker<data::Found>> job;
    const bool ok = DispatchEvent([&] {
        job = ds->Find(m_search->query, range, [this, generation] {
            QMetaObject::invokeMethod(this, [this, generation] { WorkerDone(generation); }, Qt::QueuedConnection);
        });
    });
    if (!ok) {
        m_search.reset();
        return;
    }
    m_pendingRange = range;
    if (job->Current() != data::Worker<data::Found>::State::Running) {
        data::Worker<data::Found>::Result r = job->Take();
        if (r.error) {
            m_search.reset();
            Application->ShowException(r.error);
            return;
        }
        Found(r.key);
        return;
    }
    m_worker = std::move(job);
    Dialog();
    if (!m_dialog->isVisible()) {
        m_dialog->setAttribute(Qt::WA_ShowWithoutActivating);
        m_dialog->show();
        m_dialog->setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
    m_dialog->status->setText(QStringLiteral("検索しています..."));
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
    const qint64 rows = std::max<qint64>(1, m_search->rows);
    const qint64 read = std::min(rows, m_search->readBefore + m_worker->Progress());
    m_dialog->progress->setValue(static_cast<int>(read * 1000 / rows));
}

void GridFind::WorkerDone(unsigned generation)
{
    if (generation != m_generation || !m_worker) return;
    data::Worker<data::Found>::Result r = m_worker->Take();
    if (m_search) m_search->readBefore += m_worker->Progress();
    EndProgress();
    m_dialog->status->clear();
    if (r.error) {
        m_search.reset();
        Application->ShowException(r.error);
        return;
    }
    Found(r.key);
}

void GridFind::EndProgress()
{
    m_worker.reset();
    m_progressTimer->stop();
    m_dialog->progress->setVisible(false);
    m_dialog->stop->setVisible(false);
    m_dialog->next->setEnabled(!m_dialog->text->text().isEmpty());
}

void GridFind::Stop()
{
    if (!m_worker) return;
    ++m_generation;
    m_worker->Stop();
    m_search.reset();
    EndProgress();
    m_dialog->status->setText(QStringLiteral("検索を中止しました。"));
}

void GridFind::Found(std::optional<qint64> key)
{
    if (!m_search) return;
    Search& s = *m_search;
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || ds->KeysetTable() != s.query.table) {
        m_search.reset();
        return;
    }
    if (key) {
        const int row = ds->RowOfKey(*key);
        if (row < 0) {
            // Stored since the grid read the table: not shown, so not a match.
            data::KeyRange rest = m_pendingRange;
            rest.after = key;
            return Run(rest);
        }
        const bool wrapped = s.wrapped;
        const bool forward = s.forward;
        const int column = s.column;
        m_search.reset();
        if (!m_grid->GoToCell(row, column)) return;
        if (wrapped)
            Tell(forward ? QStringLiteral("最後の行まで検索したので、先頭の行から続けて検索しました。")
                         : QStringLiteral("先頭の行まで検索したので、最後の行から続けて検索しました。"));
        return;
    }
    if (!s.wrapped && s.start) {
        s.wrapped = true;
        return Run({s.forward, std::nullopt, s.start});
    }
    const QString typed = m_dialog->text->text();
    m_search.reset();
    MessageDlg(m_grid->window(), kCaption, QStringLiteral("「%1」は見つかりませんでした。").arg(typed), mtInformation, mbOK);
}

}  // namespace jetdb::grid
