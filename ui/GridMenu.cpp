/*
 * Gives the grid a single context menu, whether asked for by mouse or by keyboard. The event
 * filter on the grid and its viewport catches context menu events, the `open` action catches the
 * keys, and both end in Popup. Add puts an action in the menu and on the grid, so its shortcut
 * also works while the menu is closed.
 */
#include "ui/GridMenu.h"

#include "ui/TDBGrid.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>

namespace jetdb::grid {

GridMenu::GridMenu(TDBGrid* grid) : QObject(grid), m_grid(grid), m_menu(new QMenu(grid))
{
    m_menu->setObjectName(QStringLiteral("GridMenu"));
    auto* open = new QAction(this);
    open->setShortcuts({QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)});
    open->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    connect(open, &QAction::triggered, this, [this] { Popup(nullptr); });
    m_grid->addAction(open);
    // The cell editor's own menu would hide the grid's.
    m_grid->setContextMenuPolicy(Qt::DefaultContextMenu);
    m_grid->installEventFilter(this);
    m_grid->viewport()->installEventFilter(this);
}

void GridMenu::Add(QAction* action)
{
    action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_menu->addAction(action);
    m_grid->addAction(action);
}

void GridMenu::Popup(const QPoint* at)
{
    QPoint where;
    if (at) {
        where = *at;
    } else {
        // With no current cell the rectangle is invalid and the menu opens at the viewport's top
        // left corner.
        const QRect cell = m_grid->visualRect(m_grid->currentIndex());
        where = cell.isValid() ? cell.bottomLeft() : QPoint(0, 0);
    }
    m_menu->popup(m_grid->viewport()->mapToGlobal(where));
}

bool GridMenu::eventFilter(QObject* watched, QEvent* event)
{
    // ChildPolished rather than ChildAdded: a child just added may still be under construction,
    // and the cast to QLineEdit would then fail.
    if (event->type() == QEvent::ChildPolished && watched == m_grid->viewport()) {
        // The cell editor is made inside the viewport: its right click comes here.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (auto* editor = qobject_cast<QLineEdit*>(child)) editor->setContextMenuPolicy(Qt::NoContextMenu);
    }
    if (event->type() == QEvent::ContextMenu) {
        auto* menuEvent = static_cast<QContextMenuEvent*>(event);
        if (menuEvent->reason() == QContextMenuEvent::Mouse) {
            // The event may come from the grid or the viewport, whose origins differ, so the
            // position goes through global coordinates.
            const QPoint at = m_grid->viewport()->mapFromGlobal(menuEvent->globalPos());
            Popup(&at);
        } else {
            Popup(nullptr);
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace jetdb::grid
