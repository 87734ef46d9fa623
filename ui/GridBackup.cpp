/*
 * Runs one copy of the open database at a time, from the action's trigger to the Finished signal.
 * Start gathers the target, StartCopy creates the copy, and a timer drives Tick until the last
 * page is done; a worker's report then reaches Checked through a queued call. A set m_backup means
 * a run is in progress. Checked and Cancel both clear it, and the action is enabled again there.
 * The run number tells a late report from the current one.
 */
#include "ui/GridBackup.h"

#include "db/ADODB.h"
#include "db/DBError.h"
#include "ui/Dialogs.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QTimer>
#include <algorithm>

GridBackup::GridBackup(TDBGrid* grid, TADOConnection* connection)
    : QObject(grid),
      m_grid(grid),
      m_connection(connection),
      m_action(new QAction(QStringLiteral("バックアップの作成(&B)..."), grid)),
      m_timer(new QTimer(this))
{
    m_action->setObjectName(QStringLiteral("actBackup"));
    connect(m_action, &QAction::triggered, this, [this] { DispatchEvent([this] { Start(); }); });
    // With interval 0 the timer fires once pending window events are handled, so steps alternate
    // with typing and painting.
    m_timer->setInterval(0);
    connect(m_timer, &QTimer::timeout, this, [this] { DispatchEvent([this] { Tick(); }); });
}

GridBackup::~GridBackup() { m_check.reset(); }

QString GridBackup::ProposedPath(const QString& database, const QDateTime& when)
{
    // Only the last suffix is split off: "a.b.mdb" becomes "a.b-20261224-141500.mdb".
    const QFileInfo file(database);
    return file.absoluteDir().filePath(QStringLiteral("%1-%2.%3").arg(
        file.completeBaseName(), when.toString(QStringLiteral("yyyyMMdd-HHmmss")), file.suffix()));
}

void GridBackup::Start()
{
    if (Running()) return;
    if (!m_connection->Connected()) {
        MessageDlg(m_grid->window(), QStringLiteral("情報"),
                   QStringLiteral("バックアップするデータベースが開いていません。"
                                  "先に「作成またはテーブル表示」を押してから、もう一度バックアップを作成してください。"),
                   mtInformation, mbOK);
        return;
    }
    // As the button does: the row being typed goes into the file, and so
    // into the copy; one that cannot be stored has shown why and stays.
    if (!m_grid->PostEditing()) return;
    if (!m_connection->Link().Has(jetdb::seam::Feature::OnlineBackup)) {
        MessageDlg(m_grid->window(), QStringLiteral("情報"),
                   QStringLiteral("サーバーのデータベースは、このプログラムではバックアップしません。"
                                  "サーバーの管理者に、サーバーの pg_dump でバックアップするよう頼んでください。"),
                   mtInformation, mbOK);
        return;
    }

    const QString database = m_connection->Link().Path();
    QFileDialog dialog(m_grid->window(), QStringLiteral("バックアップの作成"));
    dialog.setObjectName(QString::fromLatin1(kDialogName));
    // The toolkit's own dialog, the same on every desktop and offscreen.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QStringLiteral("データベース (*.mdb)"), QStringLiteral("すべてのファイル (*)")});
    // A name typed without a suffix gets one: "copy" is saved as "copy.mdb".
    dialog.setDefaultSuffix(QStringLiteral("mdb"));
    const QString proposed = ProposedPath(database, QDateTime::currentDateTime());
    dialog.setDirectory(QFileInfo(proposed).absolutePath());
    dialog.selectFile(QFileInfo(proposed).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // The dialog may have kept the user waiting while the grid changed.
    if (!m_connection->Connected() || !m_grid->PostEditing()) return;
    StartCopy(dialog.selectedFiles().constFirst());
}

void GridBackup::StartCopy(const QString& target)
{
    // Done first: if this throws, the action is still enabled and no box or timer has been
    // started.
    m_backup = m_connection->Link().Backup(target);
    m_error = nullptr;
    // If run 1 is cancelled with its report still queued and run 2 starts, the report carries 1
    // and Checked drops it.
    ++m_run;
    m_action->setEnabled(false);
    m_progress = new QProgressDialog(QStringLiteral("バックアップを作成しています…"), QStringLiteral("キャンセル"), 0, 0,
                                     m_grid->window());
    m_progress->setObjectName(QString::fromLatin1(kProgressName));
    m_progress->setWindowTitle(QStringLiteral("バックアップの作成"));
    // Not modal: typing goes on in the grid meanwhile.
    m_progress->setWindowModality(Qt::NonModal);
    // Otherwise reaching the maximum of 1000 would reset and hide the box while the check is still
    // to come.
    m_progress->setAutoClose(false);
    m_progress->setAutoReset(false);
    m_progress->setMinimumDuration(500);
    // Closing deletes the box and clears the QPointer, hence the tests of m_progress before each
    // later use.
    m_progress->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_progress, &QProgressDialog::canceled, this, [this] { Cancel(); });
    m_timer->start();
}

void GridBackup::Tick()
{
    if (!m_backup) return m_timer->stop();
    bool copied = false;
    try {
        copied = m_backup->Step(kPagesPerStep);
    } catch (...) {
        m_error = std::current_exception();
        m_timer->stop();
        // No check was started, so m_check is null and Checked reports the error kept in m_error.
        return Checked(m_run);
    }
    if (m_progress) {
        // In thousandths: the file the window writes to may grow under the
        // copy, and the bar never goes back.
        const int pages = std::max(1, m_backup->PageCount());
        // 128 of 256 pages gives 500; if the file then grows to 512 pages, 192 copied gives 375
        // and the bar stays at 500. The product is taken in 64 bits because 2,147,484 pages times
        // 1000 overflows an int.
        const int done = static_cast<int>(static_cast<qint64>(m_backup->PagesCopied()) * 1000 / pages);
        m_progress->setMaximum(1000);
        m_progress->setValue(std::max(m_progress->value(), done));
    }
    if (!copied) return;
    // Another tick would step a finished copy and start a second check.
    m_timer->stop();
    if (m_progress) {
        m_progress->setLabelText(QStringLiteral("バックアップを検査しています…"));
        m_progress->setRange(0, 0);
    }
    m_check = m_backup->CheckAndPlace([this, run = m_run] {
        QMetaObject::invokeMethod(this, [this, run] { DispatchEvent([this, run] { Checked(run); }); }, Qt::QueuedConnection);
    });
}

void GridBackup::Checked(int run)
{
    if (run != m_run || !m_backup) return;  // cancelled meanwhile
    if (m_check) {
        if (std::exception_ptr failed = m_check->Take().error) m_error = failed;
        m_check.reset();
    }
    // Both texts come from the copy, so they are read before it is released.
    const QString target = m_backup->Target();
    const QString notice = m_backup->Notice();
    const std::exception_ptr error = std::exchange(m_error, nullptr);
    m_backup.reset();  // removes a copy that did not take its name
    // Closing a QProgressDialog emits canceled, which calls Cancel; with m_backup already null it
    // returns at once instead of ending the run a second time.
    if (m_progress) m_progress->close();
    m_action->setEnabled(true);
    if (error) {
        Application->ShowException(error);
        return End(false);
    }
    MessageDlg(m_grid->window(), QStringLiteral("情報"),
               QStringLiteral("バックアップ「%1」を作成しました。元のデータベースと同じパスワードで開けます。%2").arg(target, notice),
               mtInformation, mbOK);
    End(true);
}

void GridBackup::Cancel()
{
    if (!m_backup) return;
    m_timer->stop();
    // The check goes before the copy it works on, the same order as in destruction.
    m_check.reset();  // stops a check under way
    m_error = nullptr;
    m_backup.reset();
    if (m_progress) m_progress->close();
    m_action->setEnabled(true);
    End(false);
}

void GridBackup::End(bool placed) { emit Finished(placed); }
