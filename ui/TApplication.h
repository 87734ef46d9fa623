#pragma once
// The application object: start-up, the message loop and the default error
// display for errors that escape an event handler.

#include <QApplication>
#include <QString>
#include <exception>
#include <functional>

class QWidget;

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    // Japanese locale and Qt's own Japanese texts.
    void Initialize();

    bool MainFormOnTaskBar = false;

    // Makes the main window (the first form created) and stores it in `ref`.
    template <class T>
    void CreateForm(T*& ref)
    {
        ref = new T();
        if (!m_mainForm) m_mainForm = ref;
    }
    QWidget* MainForm() const { return m_mainForm; }

    // Shows the main window and runs the loop; returns the exit code.
    int Run();

    // The executable's file name without its extension.
    QString Title() const { return m_title; }
    void SetTitle(const QString& t) { m_title = t; }

    // The default error display: an error box captioned with Title(), with
    // the innermost error's message, "." appended per ErrorText.
    void ShowException(const std::exception& e);
    void ShowException(std::exception_ptr e);

    // The text the default display shows for an error: the innermost nested
    // message, with "." appended when it is not empty and its last character's
    // code is greater than that of ".".
    static QString ErrorText(const std::exception& e);
    static QString WithFullStop(const QString& message);

    bool notify(QObject* receiver, QEvent* event) override;

private:
    QString m_title;
    QWidget* m_mainForm = nullptr;
};

// The running application object (set by TApplication's constructor).
extern TApplication* Application;

// Runs an event handler where the layer dispatches an event: an escaping
// error goes to the default display and never into Qt's loop. Returns false
// when the handler threw.
bool DispatchEvent(const std::function<void()>& handler);
