/*
 * Looks up OnClick at each click, so it may be set later.
 */
#include "ui/TButton.h"

#include "ui/TApplication.h"

TButton::TButton(QWidget* parent) : QPushButton(parent)
{
    connect(this, &QPushButton::clicked, this, [this] {
        if (OnClick) DispatchEvent([this] { OnClick(this); });
    });
}
