#pragma once
// Taking back stored changes from the grid: 「元に戻す(&U)」 Ctrl+Z and
// 「やり直し(&R)」 Ctrl+Y in the grid's menu. The list itself is the
// dataset's (TADOQuery::Undo), beside the writes it records, so that a
// batch's transaction and a press's close end it where they happen; here
// are the commands, and where the keys go.
//
// In the cell editor Ctrl+Z stays the editor's own while there is typing to
// take back; with none, it takes back the last stored change.

#include <QObject>

class QAction;
class TDBGrid;

namespace jetdb::grid {

class GridUndo : public QObject {
    Q_OBJECT
public:
    explicit GridUndo(TDBGrid* grid);

    // Stores the row being typed, then takes back the last stored change
    // (or writes the last one taken back again); the row it changed
    // becomes current. A refusal is shown; nothing to do does nothing.
    void Undo();
    void Redo();

private:
    void WriteBack(bool undo);
    TDBGrid* m_grid;
    QAction* m_undo;
    QAction* m_redo;
};

}  // namespace jetdb::grid
