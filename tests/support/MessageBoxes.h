#pragma once
// Finds the modal message boxes a test provokes, records them and answers.

#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <vector>

struct SeenBox {
    QString caption;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;  // button texts as shown
};

// While alive, answers every modal QMessageBox that opens by clicking the
// button whose text is `answer` (or the first button when it is empty).
class BoxAnswerer : public QObject {
    Q_OBJECT
public:
    explicit BoxAnswerer(QString answer = {});
    void SetAnswer(const QString& answer) { m_answer = answer; }
    const std::vector<SeenBox>& Seen() const { return m_seen; }
    void Clear() { m_seen.clear(); }
    // The texts of the boxes seen since the last call (or Clear).
    QStringList TakeTexts()
    {
        QStringList texts;
        for (const SeenBox& b : m_seen) texts << b.text;
        m_seen.clear();
        return texts;
    }
    // Runs while a box is open, before it is answered.
    std::function<void()> OnShow;

private:
    void Poll();
    QString m_answer;
    QTimer m_timer;
    std::vector<SeenBox> m_seen;
};
