/*
 * Sends text to widgets synchronously, so the target has handled it when the call returns.
 */
#include "support/Typing.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>
#include <QWidget>
#include <algorithm>
#include <gtest/gtest.h>

void CommitText(QObject* target, const QString& text)
{
    ASSERT_NE(target, nullptr);
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QCoreApplication::sendEvent(target, &commit);
}

void TypeText(const QString& text)
{
    QWidget* target = QApplication::focusWidget();
    ASSERT_NE(target, nullptr);
    // One character from 0x80 up sends the whole text as a single commit; empty text presses no
    // key.
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; }))
        QTest::keyClicks(target, text);
    else
        CommitText(target, text);
}
