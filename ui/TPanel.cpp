/*
 * Sets the frame style during construction, so properties applied later by a layout override it.
 */
#include "ui/TPanel.h"

TPanel::TPanel(QWidget* parent) : QFrame(parent)
{
    setFrameStyle(QFrame::Panel | QFrame::Raised);
}
