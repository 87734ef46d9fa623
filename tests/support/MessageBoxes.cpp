/*
 * Polls on a timer, which keeps firing inside a modal box's own event loop, and records then
 * answers the box found there.
 */
#include "support/MessageBoxes.h"

#include <QAbstractButton>
#include <QApplication>

BoxAnswerer::BoxAnswerer(QString answer) : m_answer(std::move(answer))
{
    connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::Poll);
    m_timer.start(5);
}

void BoxAnswerer::Poll()
{
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    SeenBox seen;
    seen.caption = box->windowTitle();
    seen.text = box->text();
    seen.icon = box->icon();
    QAbstractButton* target = nullptr;
    for (QAbstractButton* b : box->buttons()) {
        seen.buttons << b->text();
        // The first match wins; with no match, target stays null and the box is rejected.
        if (!target && (m_answer.isEmpty() || b->text() == m_answer)) target = b;
    }
    m_seen.push_back(seen);
    if (OnShow) OnShow();
    if (target) target->click();
    else box->reject();
}
