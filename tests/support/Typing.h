#pragma once
// Text arriving as a person types it, Japanese included.

#include <QObject>
#include <QString>

// Text committed by an input method to `target`, as Japanese arrives: one
// event, no key presses. Fails the test when there is no target.
void CommitText(QObject* target, const QString& text);

// Text typed into the focus widget: Latin text by key presses, any other text
// committed by an input method. Fails the test when nothing has the focus.
void TypeText(const QString& text);
