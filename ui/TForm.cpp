/*
 * A top-level window that turns its icon set into window flags, places itself once and lets
 * handlers decide what closing does. Every show passes through setVisible, which runs the
 * placement before the window appears. Closing asks OnCloseQuery first, then OnClose for the
 * action; hiding or freeing the main form also quits the application.
 */
#include "ui/TForm.h"

#include "ui/TApplication.h"

#include <QCloseEvent>
#include <QScreen>

TForm::TForm(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    SetBorderIcons(m_borderIcons);
}

void TForm::SetBorderIcons(int icons)
{
    m_borderIcons = icons;
    // CustomizeWindowHint turns off the default title bar buttons, so just those added below
    // appear.
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (icons & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (icons & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
    if (icons & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
    const bool wasVisible = isVisible();
    setWindowFlags(flags);
    if (wasVisible) show();  // changing the flags hides a shown window
}

QStringList TForm::FontFamilies() const { return font().families(); }

void TForm::SetFontFamilies(const QStringList& families)
{
    QFont f = font();
    f.setFamilies(families);
    setFont(f);
}

// Qt gives -1 here when the font's size was set in points.
int TForm::FontPixelSize() const { return font().pixelSize(); }

void TForm::SetFontPixelSize(int pixels)
{
    QFont f = font();
    f.setPixelSize(pixels);
    setFont(f);
}

void TForm::setVisible(bool visible)
{
    if (visible && !m_placed && isWindow()) {
        // Set even for poDesigned, so a later show keeps the place the window has by then.
        m_placed = true;
        PlaceAtFirstShow();
    }
    QWidget::setVisible(visible);
}

void TForm::PlaceAtFirstShow()
{
    if (m_position == poDesigned) return;
    QScreen* s = screen();
    if (!s) return;
    const QRect area = s->availableGeometry();
    QRect around = area;
    QWidget* main = Application ? Application->MainForm() : nullptr;
    if (m_position == poMainFormCenter && main && main != this && main->isVisible())
        around = main->frameGeometry();

    // With its platform window made, the frame is known where the platform
    // tells it before the first show; elsewhere geometry() stands for it.
    create();
    QRect frame = frameGeometry();
    frame.moveCenter(around.center());
    // Never above or left of the screen's top-left corner, so the title bar
    // can always be reached.
    move(std::max(frame.left(), area.left()), std::max(frame.top(), area.top()));
}

void TForm::closeEvent(QCloseEvent* event)
{
    bool canClose = true;
    // A false result from DispatchEvent keeps the window open, whatever canClose holds.
    if (OnCloseQuery && !DispatchEvent([&] { OnCloseQuery(this, canClose); })) canClose = false;
    if (!canClose) {
        event->ignore();
        return;
    }

    TCloseAction action = caHide;
    if (OnClose) DispatchEvent([&] { OnClose(this, action); });

    switch (action) {
    case caNone:
        event->ignore();
        return;
    case caMinimize:
        event->ignore();
        showMinimized();
        return;
    case caHide:
        event->accept();
        break;
    case caFree:
        event->accept();
        // Deletion waits for the event loop, since this form is still handling its own event.
        deleteLater();
        break;
    }
    if (Application && Application->MainForm() == this) QCoreApplication::quit();
}
