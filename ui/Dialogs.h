#pragma once
// Every message box of the program goes through here, so texts, icons,
// captions and buttons are exact and tests can find the open box.

#include <QString>

class QWidget;

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum TMsgDlgBtn { mbOK = 1, mbCancel = 2 };
enum TModalResult { mrNone = 0, mrOK = 1, mrCancel = 2 };

// Shows a modal box and waits for the answer. `buttons` is a set of
// TMsgDlgBtn. The box's object name is "MessageDlg".
TModalResult MessageDlg(QWidget* parent, const QString& caption, const QString& text,
                        TMsgDlgType type, int buttons);
