/*
 * Runs the real window inside a temporary folder and checks the box it shows. The constructor
 * points XDG_CONFIG_HOME into that folder, so the settings helpers, the window made here and a
 * child given Env() share one ini file. Press and ShowActiveAndPress enter the work folder before
 * the window exists. The boxes Press returns can go to OnlyNewPasswordAnnounced, which compares
 * their text with the files then on disk.
 */
#include "support/ProgramFolder.h"

#include "app/Settings.h"
#include "app/Unit1.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <optional>
#include <stdexcept>

void WritePasswordSetting(const QString& file, const QString& password)
{
    WriteSettingsFile(file, {{QStringLiteral("DatabasePassword"), password}});
}

void WriteSettingsFile(const QString& file, const std::vector<std::pair<QString, QString>>& settings)
{
    if (!QDir().mkpath(QFileInfo(file).path())) throw std::runtime_error("cannot make the settings folder");
    QByteArray ini;
    // Each round takes the text built so far and returns it with one more setting, so the file
    // keeps the order of the list.
    for (const auto& [key, value] : settings) ini = WithSetting(ini, key, value);
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(ini) < 0)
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
    // Starts empty, not from the system environment: a child run with it inherits nothing beyond
    // what is inserted here.
    QProcessEnvironment env;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), Config());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

void ProgramFolder::ShowActiveAndPress(std::unique_ptr<TForm1>& form)
{
    dir.EnterWorkDir();
    form = std::make_unique<TForm1>();
    form->show();
    QApplication::setActiveWindow(form.get());
    // A failed assertion leaves just this function, so a caller that must not go on has to check
    // for the failure itself.
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
}

std::vector<SeenBox> ProgramFolder::Press(const std::function<void(TForm1&)>& inspect)
{
    dir.EnterWorkDir();
    // Declared before the form, so it is already there for the click and is destroyed after the
    // window.
    BoxAnswerer boxes;
    TForm1 form;
    form.show();
    QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    if (inspect) inspect(form);
    return boxes.Seen();
}

::testing::AssertionResult ProgramFolder::OnlyNewPasswordAnnounced(const std::vector<SeenBox>& boxes,
                                                                   const QString& settings) const
{
    const QString file = settings.isEmpty() ? Settings() : settings;
    QStringList texts;
    for (const SeenBox& b : boxes) texts << b.text;
    const auto fail = [&](const char* why) {
        return ::testing::AssertionFailure() << why << ": " << texts.join(u'|').toStdString();
    };
    if (boxes.size() != 1) return fail("not exactly one box");
    const SeenBox& box = boxes[0];
    if (box.icon != QMessageBox::Information) return fail("not an information box");
    if (!box.text.contains(QStringLiteral("生成"))) return fail("does not say a password was made");
    if (!box.text.contains(QStringLiteral("「") + file + QStringLiteral("」"))) return fail("does not name the settings file");
    // canonicalFilePath is empty for a file that does not exist, so a missing database fails here
    // too.
    const QString db = QFileInfo(Db()).canonicalFilePath();
    if (db.isEmpty() || !box.text.contains(QStringLiteral("「") + db + QStringLiteral("」")))
        return fail("does not name the database by its absolute path");
    const std::optional<QString> password =
        ReadSetting(TestDir::ReadAll(file), QStringLiteral("DatabasePassword"), file);
    // An empty stored password fails as well, since every text contains the empty string.
    if (!password || box.text.contains(*password)) return fail("shows the password");
    return ::testing::AssertionSuccess();
}
