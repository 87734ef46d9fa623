#pragma once
// The user's settings file, jetdb/jetdb.ini: a plain INI file that people
// edit by hand. It is read and extended line by line, so a value stays the
// text the person wrote and every line the program does not use stays as it
// was.

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>
#include <sys/types.h>
#include <utility>

// Raised for a settings file that cannot be read, written or taken as
// written. Message() is Japanese and names the file and, where it helps, the
// line; it never holds a value from the file. what() is the same text in
// UTF-8.
class ESettingsError : public std::runtime_error {
public:
    explicit ESettingsError(const QString& message);

    const QString& Message() const { return m_message; }

private:
    QString m_message;
};

// $XDG_CONFIG_HOME/jetdb/jetdb.ini, or $HOME/.config/jetdb/jetdb.ini when that
// variable is unset, empty or relative (a relative one is to be ignored).
// Throws ESettingsError when no absolute home folder is known either.
QString SettingsFilePath();

// The value of `key` in the [General] section of INI text, nullopt when the
// key is not there. The text is UTF-8 (a BOM allowed) or UTF-16 with its BOM
// in either byte order; lines end with CR LF or LF, or with CR alone in a
// file that has no LF. Lines before the first section header belong to
// [General]; section names and keys match without regard to ASCII letter
// case; lines beginning with ";" or "#" are comments.
//
// The value is everything after the first "=" of the line up to its end, as
// UTF-8, with the spaces and tabs around it dropped. A value that begins with
// a double quote must end with one: the text between the two is the value,
// quotes and spaces inside included. Nothing else is special.
//
// Throws ESettingsError naming `file` and the line for anything that would
// have to be guessed: an unclosed quote, nothing but spaces, a control
// character, bytes that are not UTF-8, the key without "=", the key twice, or
// the key in another section; and naming `file` for text that is none of
// those encodings (UTF-16 without its BOM or broken, UTF-32, a NUL byte).
std::optional<QString> ReadSetting(const QByteArray& ini, const QString& key, const QString& file);

// `ini` with the line `key=value` added under its [General] header (the
// header appended when there is none), written so that ReadSetting gives
// `value` (which holds no control character) back. Every other byte stays; the new lines end the way the file's
// lines already do, in the file's encoding. The caller makes sure ReadSetting
// took `ini` and found no key.
QByteArray WithSetting(const QByteArray& ini, const QString& key, const QString& value);

// A new password from the system's random source: 26 characters out of 32
// lower-case letters and digits (130 bits). None needs quoting in an INI
// line, a connection string or an SQL string, and none looks like another
// (no i, l, o or u).
QString GeneratePassword();

struct PasswordSetting {
    QString password;
    bool othersHaveAccess = false;  // the file's mode lets its group or others in
    bool othersCanRead = false;     // ... to read it
    bool othersCanWrite = false;    // ... to write it
};

// Reads `key` from the settings file `file` and writes nothing: nullopt when
// the file or the key is missing. Throws ESettingsError as LoadOrAddPassword
// does for a file it cannot read or take as written.
std::optional<PasswordSetting> ReadPassword(const QString& file, const QString& key);

// Reads `key` from the settings file `file`. When the file or the key is
// missing, adds a generated password: the folders are made owner-only, the
// new file is owner-only and replaces the old one in one rename, so a crash
// leaves either the old file or the new one. Starts at the same moment take
// turns (a lock on the folder), a new file is put in place only where no
// file is (link()), and the password returned is the one the file holds,
// read back, whoever wrote it. Makes the process not dumpable first. Throws ESettingsError when the
// file cannot be read, when its value cannot be taken as written, or when
// the file would have to be written but is a symbolic link (it is never
// written through), is read-only or cannot be written; the file is then
// left as it was.
PasswordSetting LoadOrAddPassword(const QString& file, const QString& key);

// Reads `key` from the settings file `file`, by the same rules, for a
// setting that is no secret; writes nothing. nullopt when the file or the
// key is missing.
std::optional<QString> ReadFileSetting(const QString& file, const QString& key);

// Held while starts at the same moment must take turns on a folder: the
// second then finds what the first made there. Advisory (flock on the
// folder). With `waitMs` at or above zero it waits at most that long and
// then holds nothing, as it does where the folder cannot be locked.
class FolderLock {
public:
    explicit FolderLock(const QString& dir, int waitMs = -1);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    void Release();  // lets go early

private:
    int m_fd = -1;
    std::optional<std::pair<dev_t, ino_t>> m_id;  // while locked
};
