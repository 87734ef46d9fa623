/*
 * Sets up the application object, owns its forms and turns escaped exceptions into one error box.
 * Errors arrive from DispatchEvent or from notify, are reduced to the innermost message, and reach
 * Display, which falls back to stderr while a box is already up. Initialize is separate from the
 * constructor and installs the locale, the server wait and Qt's translation.
 */
#include "ui/TApplication.h"

#include "db/DBError.h"
#include "ui/Dialogs.h"
#include "ui/ServerWait.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>

TApplication* Application = nullptr;

namespace {

QString OwnMessage(const std::exception& e)
{
    if (auto* db = dynamic_cast<const EDatabaseError*>(&e)) return db->Message();
    return QString::fromUtf8(e.what());
}

QString InnermostMessage(const std::exception& e)
{
    try {
        // Does nothing when `e` carries no nested exception, and the call then falls through to
        // its own message. For A around B around C, the recursion returns C's message.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        return InnermostMessage(inner);
    } catch (...) {
        // An inner error without a message: the one around it is the best we have.
    }
    return OwnMessage(e);
}

void ToStderr(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

// Used when even composing the text fails (out of memory).
const char* const kFallbackText = "エラーが発生しました.";

// What the default display shows for an error; never throws.
QString TextOf(const std::exception& e)
{
    try {
        return TApplication::ErrorText(e);
    } catch (...) {
        return QString::fromUtf8(kFallbackText);
    }
}

QString TextOf(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return TextOf(error);
    } catch (...) {
        return TApplication::WithFullStop(QStringLiteral("原因不明のエラーが発生しました"));
    }
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    Application = this;
    QString path = applicationFilePath();
    // completeBaseName drops only the last suffix: "app.v2.bin" gives the title "app.v2".
    if (path.isEmpty() && argc > 0) path = QString::fromLocal8Bit(argv[0]);
    m_title = QFileInfo(path).completeBaseName();
}

TApplication::~TApplication()
{
    // Newest form first, while the QApplication base still exists, as widgets need it. A form
    // already destroyed elsewhere left a null QPointer, and deleting null does nothing.
    for (auto it = m_forms.rbegin(); it != m_forms.rend(); ++it) delete it->data();
    m_forms.clear();
    if (Application == this) Application = nullptr;
}

void TApplication::Initialize()
{
    QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
    jetdb::ui::InstallServerWait();
    m_qtTranslator.reset();
    auto translator = std::make_unique<QTranslator>();
    m_qtJapanese = translator->load(QStringLiteral("qtbase_ja"),
                                    QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (m_qtJapanese) {
        // Qt keeps only the pointer, so m_qtTranslator has to hold the object for as long as it is
        // installed.
        installTranslator(translator.get());
        m_qtTranslator = std::move(translator);
    }
}

void TApplication::AddForm(QWidget* form)
{
    m_forms.emplace_back(form);
    // The QPointer is also null once the main form is destroyed, so the next form added then
    // becomes the main one.
    if (!m_mainForm) m_mainForm = form;
}

int TApplication::Run()
{
    if (m_mainForm) m_mainForm->show();
    return exec();
}

QString TApplication::WithFullStop(const QString& message)
{
    // Compares character codes: a message ending in "a" (U+0061) or "。" (U+3002) gets a ".", one
    // ending in "!" (U+0021) or "." stays as it is.
    if (!message.isEmpty() && message.back().unicode() > u'.') return message + u'.';
    return message;
}

QString TApplication::ErrorText(const std::exception& e)
{
    return WithFullStop(InnermostMessage(e));
}

void TApplication::ShowException(const std::exception& e)
{
    Display(TextOf(e));
}

void TApplication::ShowException(std::exception_ptr e)
{
    // A null pointer is ignored here because rethrowing one is undefined.
    if (e) Display(TextOf(e));
}

void TApplication::Display(const QString& text)
{
    if (m_showing) {
        ToStderr(text);
        return;
    }
    m_showing = true;
    try {
        QWidget* owner = activeWindow();
        if (!owner && m_mainForm && m_mainForm->isVisible()) owner = m_mainForm;
        MessageDlg(owner, m_title, text, mtError, mbOK);
    } catch (...) {
        ToStderr(text);
    }
    // Reached after a failed box too, since the catch above swallows everything; otherwise later
    // errors would go only to stderr.
    m_showing = false;
}

bool TApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        ShowException(std::current_exception());
        return false;
    }
}

bool DispatchEvent(const std::function<void()>& handler)
{
    try {
        handler();
        return true;
    } catch (...) {
        if (Application) Application->ShowException(std::current_exception());
        else ToStderr(TextOf(std::current_exception()));
        return false;
    }
}
