#pragma once
// A temporary directory per test, with a working directory inside it so that
// "..\TEST.mdb" lands in the temporary directory itself.

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

class TestDir {
public:
    TestDir();
    ~TestDir();  // restores the previous working directory
    QString Path(const QString& name = {}) const;  // inside the directory
    QString WorkDir() const { return Path(QStringLiteral("work")); }
    void EnterWorkDir();  // cd into Path("work")

    static QByteArray ReadAll(const QString& file);

private:
    QTemporaryDir m_dir;
    QString m_previous;
};
