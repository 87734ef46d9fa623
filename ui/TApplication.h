#pragma once
// The application object: start-up, the message loop and the default error
// display for errors that escape an event handler.

#include <QApplication>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class QTranslator;

class TApplication : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);
    ~TApplication() override;  // destroys the forms made by CreateForm

    // Japanese locale and Qt's own Japanese texts. Without the translation
    // file Qt's texts stay English; QtTextsJapanese() tells which.
    void Initialize();
    bool QtTextsJapanese() const { return m_qtJapanese; }

    bool MainFormOnTaskBar = false;

    // Makes a form and stores it in `ref`; the first one is the main window.
    // The application owns the forms and destroys them with itself.
    template <class T>
    void CreateForm(T*& ref)
    {
        ref = new T();
        AddForm(ref);
    }
    QWidget* MainForm() const { return m_mainForm; }

    // Shows the main window and runs the loop; returns the exit code.
    int Run();

    // The executable's file name without its extension.
    QString Title() const { return m_title; }
    void SetTitle(const QString& t) { m_title = t; }

    // The default error display: an error box captioned with Title(), with
    // the innermost error's message, "." appended per ErrorText. Never
    // throws. An error raised while a box is already up (including by the
    // display itself) goes to stderr instead, so errors cannot pile up boxes
    // or recurse.
    void ShowException(const std::exception& e);
    void ShowException(std::exception_ptr e);

    // The text the default display shows for an error: the innermost nested
    // message, with "." appended when it is not empty and its last character's
    // code is greater than that of ".".
    static QString ErrorText(const std::exception& e);
    static QString WithFullStop(const QString& message);

    // A last line of defence: an error escaping the delivery of an event is
    // shown and the event counts as not handled. Handlers the layer calls
    // itself go through DispatchEvent instead, so the error is caught before
    // it unwinds through Qt.
    bool notify(QObject* receiver, QEvent* event) override;

private:
    void AddForm(QWidget* form);
    void Display(const QString& text);

    QString m_title;
    QPointer<QWidget> m_mainForm;
    std::vector<QPointer<QWidget>> m_forms;
    std::unique_ptr<QTranslator> m_qtTranslator;
    bool m_qtJapanese = false;
    bool m_showing = false;
};

// The running application object (set by TApplication's constructor).
extern TApplication* Application;

// Runs an event handler where the layer dispatches an event: an escaping
// error goes to the default display and never into Qt's loop. Returns false
// when the handler threw.
bool DispatchEvent(const std::function<void()>& handler);
