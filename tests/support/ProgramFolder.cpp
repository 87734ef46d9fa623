#include "support/ProgramFolder.h"

#include "app/Settings.h"
#include "app/Unit1.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <stdexcept>

void WritePasswordSetting(const QString& file, const QString& password)
{
    if (!QDir().mkpath(QFileInfo(file).path())) throw std::runtime_error("cannot make the settings folder");
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(WithSetting({}, QStringLiteral("DatabasePassword"), password)) < 0)
        throw std::runtime_error("cannot write the settings file");
    out.close();
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

ProgramFolder::ProgramFolder() : m_oldConfig(qgetenv("XDG_CONFIG_HOME"))
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(Config()));
}

ProgramFolder::~ProgramFolder() { qputenv("XDG_CONFIG_HOME", m_oldConfig); }

void ProgramFolder::SetPassword(const QString& password) const { WritePasswordSetting(Settings(), password); }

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
