#pragma once
// Find in the grid: Ctrl+F or 「検索(&F)...」 opens the modeless 「検索」 dialog;
// F3 and Shift+F3 find the next and previous match from the current row,
// with the dialog open or closed. A match becomes the current row, the
// cursor on the matched column; past the last row the find goes on from the
// first and says so. What the engine answers at once (a name prefix through
// the name index, a server's own statement) is shown at once; any other
// find reads the table on a worker, with progress and 「中止」, while the
// grid stays usable.

#include "db/FindQuery.h"
#include "db/Worker.h"

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TDBGrid;

namespace jetdb::grid {

class FindDialog;

class GridFind : public QObject {
    Q_OBJECT
public:
    explicit GridFind(TDBGrid* grid);
    ~GridFind() override;

    // The dialog (object name "FindDialog"), made on first use.
    QDialog* Dialog();
    void Open();
    // From the current row; without text to find, opens the dialog.
    void FindNext(bool forward);
    // Whether a find runs on the worker.
    bool Running() const { return m_worker != nullptr; }
    void Stop();

private:
    struct Search {
        data::FindQuery query;
        int column = 0;
        bool forward = true;
        std::optional<qint64> start;  // the key of the row the find began on
        bool wrapped = false;
        qint64 rows = 0;              // of the table, for the progress
        qint64 readBefore = 0;        // by workers already done
    };
    void Run(data::KeyRange range);
    void Found(std::optional<qint64> key);
    void WorkerDone(unsigned generation);
    void ShowProgress();
    void EndProgress();
    void Tell(const QString& text);

    TDBGrid* m_grid;
    FindDialog* m_dialog = nullptr;
    std::optional<Search> m_search;
    std::unique_ptr<data::Worker<data::Found>> m_worker;
    unsigned m_generation = 0;
    QTimer* m_progressTimer;
    data::KeyRange m_pendingRange;  // the range the find in progress reads
};

}  // namespace jetdb::grid
