#include "ui/RowsProgress.h"

#include "ui/TApplication.h"

#include <QProgressDialog>
#include <QTimer>
#include <climits>

RowsProgress::RowsProgress(QWidget* window)
    : QObject(window), m_window(window), m_tick(new QTimer(this)), m_moment(new QTimer(this))
{
    m_tick->setInterval(100);
    connect(m_tick, &QTimer::timeout, this, [this] {
        if (m_box && m_work.rows) m_box->setLabelText(m_label.arg(m_work.rows()));
    });
    m_moment->setSingleShot(true);
    m_moment->setInterval(kMomentMs);
    connect(m_moment, &QTimer::timeout, this, [this] {
        if (m_box) m_box->show();
    });
}

RowsProgress::~RowsProgress()
{
    if (m_work.drop) m_work.drop();
}

void RowsProgress::Run(const QString& title, const QString& label,
                       const std::function<Work(std::function<void()> done)>& start, std::function<void(bool)> ended)
{
    const int run = ++m_run;
    Work work = start([this, run] {
        QMetaObject::invokeMethod(this, [this, run] { DispatchEvent([this, run] { Ended(run); }); }, Qt::QueuedConnection);
    });
    m_work = std::move(work);
    m_ended = std::move(ended);
    m_label = label;
    m_box = new QProgressDialog(label.arg(0), QStringLiteral("キャンセル"), 0, 0, m_window);
    m_box->setObjectName(QString::fromLatin1(kProgressName));
    m_box->setWindowTitle(title);
    // The window repaints but takes no typing while the rows go in or out.
    m_box->setWindowModality(Qt::WindowModal);
    m_box->setAutoClose(false);
    m_box->setAutoReset(false);
    // Shown by the timer below, not by the box's own guess.
    m_box->setMinimumDuration(INT_MAX);
    m_box->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_box, &QProgressDialog::canceled, this, [this] { Cancel(); });
    m_moment->start();
    m_tick->start();
}

void RowsProgress::Ended(int run)
{
    if (run != m_run || !m_work.finish) return;  // cancelled meanwhile
    const std::function<void()> finish = m_work.finish;
    bool ok = false;
    try {
        finish();
        ok = true;
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (m_work.drop) m_work.drop();
        m_work = {};
        Close();
        Application->ShowException(error);
        return End(false);
    }
    m_work = {};
    Close();
    End(ok);
}

void RowsProgress::Cancel()
{
    if (!m_work.drop) return;
    ++m_run;
    m_work.drop();
    m_work = {};
    Close();
    End(false);
}

void RowsProgress::End(bool ok)
{
    const std::function<void(bool)> ended = std::exchange(m_ended, {});
    if (ended) ended(ok);
    emit Finished(ok);
}

void RowsProgress::Close()
{
    // A closed box lives on until the loop it was closed in runs again, not
    // while an error shown meanwhile waits in a loop of its own: its moment
    // must not come then and show it over that error.
    m_moment->stop();
    m_tick->stop();
    if (m_box) {
        m_box->disconnect(this);
        m_box->close();
    }
}
