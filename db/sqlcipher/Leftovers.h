#pragma once
// The program's own temporary files beside a database or a backup: a trial
// copy a crash record is played on, a backup being written. Each carries a
// name no one else gives a file and is locked (flock) for as long as it is in
// use, so a later start tells a leftover of a killed process from one in use
// by a live one without guessing by age.

#include <QByteArray>
#include <QString>
#include <utility>
#include <vector>

namespace jetdb::engine::leftovers {

// What kind of temporary file; each has its own name.
enum class Kind {
    Trial,   // ".<file>.jetdb-checking-XXXXXX" beside the database
    Backup,  // "<target>.jetdb-XXXXXX.part" beside the backup's target
};

// One temporary file, created new (never one that was there) and owner-only,
// locked until the object goes; the file itself stays, its owner removes it.
// Never open a descriptor of your own on it while the engine has it open
// except through this object: closing one drops the engine's locks.
class OwnFile {
public:
    OwnFile() = default;
    // Creates the file for `kind` beside `path` (the database, or the
    // backup's target). On failure Fd() is -1 and errno says why.
    OwnFile(Kind kind, const QString& path);
    ~OwnFile();
    OwnFile(OwnFile&& o) noexcept;
    OwnFile& operator=(OwnFile&& o) noexcept;
    OwnFile(const OwnFile&) = delete;
    OwnFile& operator=(const OwnFile&) = delete;

    int Fd() const { return m_fd; }
    const QByteArray& Name() const { return m_name; }  // native, absolute
    // Lets the lock go; the file stays. Call only once the engine's
    // connections to the file are closed, or once it has another name.
    void Release();

private:
    int m_fd = -1;
    QByteArray m_name;
};

// Whether `fileName` (no folder) is a name one of these files, or a
// companion of one, could have: such a name is not for the user's files.
bool IsOwnName(const QString& fileName);

// Removes from `folder` each temporary file of the program's (and its
// journal, WAL, shm) that no live process holds, a user's file of a similar
// name never. Returns what it removed, by path, with the size it had. Never
// throws; what it cannot remove stays.
std::vector<std::pair<QString, qint64>> RemoveLeftovers(const QString& folder);

// "「a」(12,288 バイト)、「b」(…)" for the user.
QString Listing(const std::vector<std::pair<QString, qint64>>& files);

}  // namespace jetdb::engine::leftovers
