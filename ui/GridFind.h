#pragma once
// Find in the grid: Ctrl+F or 「検索(&F)...」 opens the modeless 「検索」 dialog
// beside the window; it looks in one column or in every column, full-width
// and half-width alike, hiragana and katakana alike and letter case ignored
// unless its options say otherwise. F3 and Shift+F3 find the next and
// previous match from the current row, with the dialog open or closed. A
// match becomes the current row, the cursor on the matched column; past the
// last row the find goes on from the first and says so. What the engine
// answers at once (a name prefix compared as stored through the name index,
// a server's own statement) is shown at once; any other find reads the
// table on a worker, with progress and 「中止」 once it takes a moment, while
// the grid stays usable. When the dialog closes, the keys go back to the
// grid.

#include "db/FindQuery.h"
#include "db/Worker.h"

#include <QDialog>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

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
        std::vector<int> columns;     // of the grid, by the query's column (data::Found::column)
        bool forward = true;
        std::optional<qint64> start;  // the key of the row the find began on
        bool wrapped = false;
        bool inDialog = false;        // begun from the open dialog
        qint64 rows = 0;              // of the table, for the progress
        qint64 readBefore = 0;        // by workers already done
    };
    // Shown where it was, or placed beside the main window when it opens.
    void Show(bool activate);
    void BackToGrid();
    // Boxes about the find: the dialog's while it is open, so that their
    // OK hands the keys back to it.
    QWidget* BoxOwner() const;
    void Run(data::KeyRange range);
    void Found(const data::Found& found);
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
    int m_progressTicks = 0;
    static constexpr int kTicksBeforeShowing = 4;
    data::KeyRange m_pendingRange;  // the range the find in progress reads
};

}  // namespace jetdb::grid
