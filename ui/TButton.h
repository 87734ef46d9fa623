#pragma once
// A push button whose click runs OnClick through DispatchEvent, so an error
// raised by the handler is shown and goes no further.

#include <QPushButton>
#include <functional>

class TButton : public QPushButton {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent = nullptr);

    std::function<void(QObject* Sender)> OnClick;
};
