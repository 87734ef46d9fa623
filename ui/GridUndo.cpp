/*
 * Puts undo and redo of stored changes into the grid's menu and onto its shortcuts. Both actions
 * end in WriteBack, which first stores the row being typed, then asks the dataset whether there is
 * anything to do, and only then changes data.
 */
#include "ui/GridUndo.h"

#include "db/ADODB.h"
#include "ui/GridMenu.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAction>
#include <QMenu>

namespace jetdb::grid {

GridUndo::GridUndo(TDBGrid* grid) : QObject(grid), m_grid(grid)
{
    setObjectName(QStringLiteral("GridUndo"));
    m_undo = new QAction(QStringLiteral("元に戻す(&U)"), this);
    m_undo->setObjectName(QStringLiteral("UndoAction"));
    m_undo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    connect(m_undo, &QAction::triggered, this, &GridUndo::Undo);
    grid->Menu().Add(m_undo);
    m_redo = new QAction(QStringLiteral("やり直し(&R)"), this);
    m_redo->setObjectName(QStringLiteral("RedoAction"));
    m_redo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Y));
    connect(m_redo, &QAction::triggered, this, &GridUndo::Redo);
    grid->Menu().Add(m_redo);
    // The menu shows what can be done; the shortcuts stay on, and do
    // nothing when there is nothing to do.
    QMenu* menu = grid->Menu().Menu();
    connect(menu, &QMenu::aboutToShow, this, [this] {
        TADOQuery* ds = m_grid->DataSet();
        const bool typing = ds && ds->Active() && ds->Modified();
        // Unsaved typing enables undo even when CanUndo is false, since WriteBack stores that row
        // first.
        m_undo->setEnabled(ds && (typing || ds->CanUndo()));
        m_redo->setEnabled(ds && !typing && ds->CanRedo());
    });
    // A disabled QAction ignores its shortcut, so both are enabled again when the menu closes.
    connect(menu, &QMenu::aboutToHide, this, [this] {
        m_undo->setEnabled(true);
        m_redo->setEnabled(true);
    });
}

void GridUndo::Undo() { WriteBack(true); }
void GridUndo::Redo() { WriteBack(false); }

void GridUndo::WriteBack(bool undo)
{
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || !ds->Active()) return;
    if (!m_grid->PostEditing()) return;
    // Asked only after the post, which may itself have stored the change to take back.
    if (undo ? !ds->CanUndo() : !ds->CanRedo()) return;
    DispatchEvent([&] {
        try {
            undo ? ds->Undo() : ds->Redo();
        } catch (const EDatabaseError& e) {
            throw e.NamingFields(m_grid->FieldTitles());
        }
    });
}

}  // namespace jetdb::grid
