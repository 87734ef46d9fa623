#include "bench/Window.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <stdexcept>
#include <unistd.h>

namespace bench {

Site MakeSite(const QString& dir, const QString& source, bool writable)
{
    Site site{dir};
    QDir(dir).removeRecursively();
    if (!QDir().mkpath(site.work())) throw std::runtime_error("cannot make " + dir.toStdString());
    // A link costs nothing and the button only reads; writes get a copy.
    const bool ok = writable ? QFile::copy(source, site.file())
                             : ::link(QFile::encodeName(source).constData(), QFile::encodeName(site.file()).constData()) == 0;
    if (!ok) throw std::runtime_error("cannot place " + source.toStdString());
    return site;
}

Window::Window(const Site& site) : m_site(site)
{
    if (!QDir::setCurrent(site.work())) throw std::runtime_error("cannot enter " + site.work().toStdString());
    m_form = std::make_unique<TForm1>();
    m_form->resize(1024, 768);
    m_form->show();
    // Active and focused like a window the user works in: the grid opens
    // its cell editor only then.
    m_form->activateWindow();
    if (!QTest::qWaitForWindowActive(m_form.get(), 2000)) throw std::runtime_error("the window did not become active");
    m_form->DBGrid1->viewport()->installEventFilter(this);
    QCoreApplication::processEvents();
}

Window::~Window()
{
    m_form->DBGrid1->viewport()->removeEventFilter(this);
}

bool Window::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::Paint) ++m_paints;
    return false;
}

void Window::WaitForPaint()
{
    const int before = m_paints;
    // The same road as in the program: back to the loop, which lays out and
    // paints what the handler changed.
    for (int i = 0; i < 50 && m_paints == before; ++i) QCoreApplication::processEvents();
    if (m_paints == before) m_form->DBGrid1->viewport()->repaint();
}

QString Window::Press()
{
    // Several windows may be open; "..\TEST.mdb" is this one's file.
    if (!QDir::setCurrent(m_site.work())) return QStringLiteral("cannot enter ") + m_site.work();
    QString error;
    // An error box is modal; answer it so the benchmark reports instead of
    // waiting for a user.
    QTimer::singleShot(0, this, [&error] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            error = box->text();
            box->done(QMessageBox::Ok);
        }
    });
    m_form->btnCreate->click();
    WaitForPaint();
    if (error.isEmpty() && !m_form->ADOQuery1->Active()) error = QStringLiteral("the press left the query closed");
    return error;
}

int Window::ScreenRows() const
{
    const auto* grid = m_form->DBGrid1;
    const int top = grid->rowAt(0);
    int bottom = grid->rowAt(grid->viewport()->height() - 1);
    if (bottom < 0) bottom = grid->model() ? grid->model()->rowCount() - 1 : top;
    return top < 0 ? 0 : bottom - top + 1;
}

}  // namespace bench
