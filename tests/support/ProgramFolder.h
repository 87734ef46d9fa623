#pragma once
// A temporary folder laid out the way the program meets the world: its
// settings in config/jetdb/jetdb.ini (XDG_CONFIG_HOME points there while the
// object lives), its working directory work/ and so TEST.mdb beside work/.

#include "support/MessageBoxes.h"
#include "support/TempDir.h"

#include <QProcessEnvironment>
#include <QString>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <vector>

class TForm1;

// Writes `file` (and its folders) holding only the password setting, owner-only
// as a careful user keeps it: a wider mode is reported.
void WritePasswordSetting(const QString& file, const QString& password);
// The same with these settings, in this order, under [General].
void WriteSettingsFile(const QString& file, const std::vector<std::pair<QString, QString>>& settings);

class ProgramFolder {
public:
    ProgramFolder();
    ~ProgramFolder();  // restores XDG_CONFIG_HOME
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    QString Db() const { return dir.Path(QStringLiteral("TEST.mdb")); }
    QString Config() const { return dir.Path(QStringLiteral("config")); }
    QString Settings() const { return Config() + QStringLiteral("/jetdb/jetdb.ini"); }
    void SetPassword(const QString& password) const;

    // For the program in a process of its own: these settings, offscreen.
    QProcessEnvironment Env() const;

    // Enters work/, makes the real window, presses its button once and
    // returns the message boxes that showed (each answered with its first
    // button). `inspect` sees the window before it goes.
    std::vector<SeenBox> Press(const std::function<void(TForm1&)>& inspect = {});

    // Enters work/, makes the real window into `form`, shows it, waits until
    // it is the active window and clicks its button once; the caller's box
    // answerer meets whatever the press shows.
    void ShowActiveAndPress(std::unique_ptr<TForm1>& form);

    // Passes when `boxes` is the one notice of a password just generated for
    // a new TEST.mdb: information, naming the database and the settings
    // file (Settings() unless given) by their absolute paths, never the
    // password.
    ::testing::AssertionResult OnlyNewPasswordAnnounced(const std::vector<SeenBox>& boxes,
                                                        const QString& settings = {}) const;

    TestDir dir;

private:
    QByteArray m_oldConfig;
};
