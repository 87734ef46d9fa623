#include "support/ProgramFolder.h"

#include "app/Unit1.h"

#include <QFile>
#include <QSettings>
#include <QTest>

ProgramFolder::ProgramFolder() : m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Config()));
}

ProgramFolder::~ProgramFolder() { qputenv("XDG_CONFIG_HOME", m_oldConfig); }

void ProgramFolder::SetPassword(const QString& password) const
{
    QSettings(Settings(), QSettings::IniFormat).setValue(QStringLiteral("DatabasePassword"), password);
    // As a careful user keeps it: a wider mode is reported.
    QFile::setPermissions(Settings(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QProcessEnvironment ProgramFolder::Env() const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Config());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

std::vector<SeenBox> ProgramFolder::Press(const std::function<void(TForm1&)>& inspect)
{
    dir.EnterWorkDir();
    BoxAnswerer boxes;
    TForm1 form;
    form.show();
    QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    if (inspect) inspect(form);
    return boxes.Seen();
}
