/*
 * Makes the temporary directory with work/ inside it, remembers the working directory at
 * construction and goes back to it at the end, whether or not EnterWorkDir was called.
 */
#include "support/TempDir.h"

#include <QFile>
#include <stdexcept>

TestDir::TestDir() : m_previous(QDir::currentPath())
{
    if (!m_dir.isValid()) throw std::runtime_error("cannot make a temporary directory");
    QDir(m_dir.path()).mkdir(QStringLiteral("work"));
}

TestDir::~TestDir() { QDir::setCurrent(m_previous); }

QString TestDir::Path(const QString& name) const
{
    return name.isEmpty() ? m_dir.path() : m_dir.filePath(name);
}

void TestDir::EnterWorkDir()
{
    if (!QDir::setCurrent(WorkDir())) throw std::runtime_error("cannot enter the work directory");
}

QByteArray TestDir::ReadAll(const QString& file)
{
    QFile f(file);
    // A file that cannot be opened reads as empty, so callers test the size.
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
