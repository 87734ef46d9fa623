#pragma once
// The grid's context menu: right click, the Menu key or Shift+F10. Each of
// the grid's own commands adds its action here; the action's shortcut then
// works wherever the focus is inside the grid, the cell editor included.

#include <QObject>

class QAction;
class QMenu;
class QPoint;
class TDBGrid;

namespace jetdb::grid {

class GridMenu : public QObject {
    Q_OBJECT
public:
    explicit GridMenu(TDBGrid* grid);

    // Appends `action` to the menu and gives its shortcut to the grid.
    void Add(QAction* action);
    // The menu, for tests; its object name is "GridMenu".
    QMenu* Menu() const { return m_menu; }
    // Opens the menu at `at` (the grid's viewport coordinates), or at the
    // current cell when `at` is null.
    void Popup(const QPoint* at);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TDBGrid* m_grid;
    QMenu* m_menu;
};

}  // namespace jetdb::grid
