#pragma once
// The grid's backup command, 「バックアップの作成(&B)...」: a save dialog
// proposing TEST-<date>-<time>.mdb beside the open file, then a copy made
// from the open connection a few pages at a time between the window's
// events, checked on a worker and only then given its name. The window
// stays usable throughout; a progress box offers to cancel.

#include "db/Seam.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>
#include <memory>

class QAction;
class QFileDialog;
class QProgressDialog;
class QTimer;
class TADOConnection;
class TDBGrid;

class GridBackup : public QObject {
    Q_OBJECT
public:
    // Owned by the grid; the action is the grid's too.
    GridBackup(TDBGrid* grid, TADOConnection* connection);
    ~GridBackup() override;  // a copy under way is stopped and removed

    QAction* Action() const { return m_action; }
    bool Running() const { return m_backup != nullptr; }

    // TEST-20261224-141500.mdb beside `database`, for `database` TEST.mdb.
    static QString ProposedPath(const QString& database, const QDateTime& when);

    // Pages copied between two of the window's events.
    static constexpr int kPagesPerStep = 64;

    // The object names tests look for.
    static constexpr const char* kDialogName = "BackupDialog";
    static constexpr const char* kProgressName = "BackupProgress";

signals:
    // The copy ended: placed at its name, failed (the error shown) or cancelled.
    void Finished(bool placed);

private:
    void Start();
    void StartCopy(const QString& target);
    void Tick();
    void Checked(int run);
    void Cancel();
    void End(bool placed);

    TDBGrid* m_grid;
    TADOConnection* m_connection;
    QAction* m_action;
    QTimer* m_timer;
    QPointer<QProgressDialog> m_progress;
    std::unique_ptr<jetdb::seam::Copy> m_backup;
    std::exception_ptr m_error;
    int m_run = 0;  // which copy a worker's report is about
    std::unique_ptr<jetdb::data::Worker<jetdb::seam::Copy::Placed>> m_check;  // last: stopped before the copy goes
};
