#pragma once
// A plain container strip. It starts with a raised bevel; a layout that
// wants none sets frameShape to QFrame::NoFrame.

#include <QFrame>

class TPanel : public QFrame {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent = nullptr);
};
