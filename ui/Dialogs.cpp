/*
 * Turns the program's message type and button flags into a QMessageBox, runs it modally and maps
 * the pressed button back to a TModalResult.
 */
#include "ui/Dialogs.h"

#include <QMessageBox>

namespace {

QMessageBox::Icon IconOf(TMsgDlgType type)
{
    switch (type) {
    case mtWarning: return QMessageBox::Warning;
    case mtError: return QMessageBox::Critical;
    case mtInformation: return QMessageBox::Information;
    case mtConfirmation: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

TModalResult MessageDlg(QWidget* parent, const QString& caption, const QString& text,
                        TMsgDlgType type, int buttons)
{
    QMessageBox::StandardButtons standard;
    if (buttons & mbOK) standard |= QMessageBox::Ok;
    if (buttons & mbCancel) standard |= QMessageBox::Cancel;
    // With neither known bit set in `buttons`, the box still gets an OK, so it can be answered.
    if (!standard) standard = QMessageBox::Ok;

    QMessageBox box(IconOf(type), caption, text, standard, parent);
    box.setObjectName(QStringLiteral("MessageDlg"));
    box.setTextFormat(Qt::PlainText);
    // Enter answers OK when OK is shown: for mbOK | mbCancel, that is 3, Enter gives mrOK and Esc
    // gives mrCancel.
    box.setDefaultButton(standard & QMessageBox::Ok ? QMessageBox::Ok : QMessageBox::Cancel);
    // Esc and the close box answer Cancel when there is one, else OK.
    box.setEscapeButton(standard & QMessageBox::Cancel ? QMessageBox::Cancel : QMessageBox::Ok);

    switch (box.exec()) {
    case QMessageBox::Ok: return mrOK;
    case QMessageBox::Cancel: return mrCancel;
    default: return mrNone;
    }
}
