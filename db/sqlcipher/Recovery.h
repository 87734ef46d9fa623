#pragma once
// What a crash leaves beside a database file (a hot rollback journal, a WAL)
// is played into the file by the engine at the first read. Nothing in the
// format tells the file's own journal from one of an older copy of the same
// file, so before anything is played the file as it is stays kept beside
// it, and a companion from another database is refused.

#include "db/sqlcipher/Engine.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

struct sqlite3_file;

namespace jetdb::engine::recovery {

// The engine's own descriptor of a file, read-only and unkeyed: reading
// through it opens no descriptor of ours, whose close would drop every lock
// this process holds on the file.
class EngineFile {
public:
    // With `forLocks`, opened for writing where the file allows, so that
    // Lock() can take the write locks; nothing is written either way.
    EngineFile(const QByteArray& native, bool forLocks);
    ~EngineFile();
    EngineFile(const EngineFile&) = delete;
    EngineFile& operator=(const EngineFile&) = delete;

    bool IsOpen() const { return m_file != nullptr; }
    int OpenCode() const { return m_openCode; }  // the engine's code for the open
    qint64 Size() const;  // -1 when it cannot be told
    // Reads exactly `n` bytes at `offset`; false on a short read or failure.
    bool Read(void* into, int n, qint64 offset) const;
    // The engine's locks (SQLITE_LOCK_*), never waiting; false when refused.
    bool Lock(int level);
    void Unlock(int level);
    // Whether a writer (another process, or another connection of this
    // one) is in its transaction.
    bool WriterActive() const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_file* m_file = nullptr;
    int m_openCode = 0;
};

// Whether a journal or WAL lies beside the file at `path`, by name alone: a
// worker then plays it before the open (it may not be hot).
bool CompanionBeside(const QString& path);

// While alive, the copies Vet() makes on this thread count their progress in
// thousandths into `permille`, up to 1000 when it returns.
class CountCopies {
public:
    explicit CountCopies(std::atomic<qint64>& permille);
    ~CountCopies();
    CountCopies(const CountCopies&) = delete;
    CountCopies& operator=(const CountCopies&) = delete;
};

// Throws EDatabaseError (DbCause::NotAFile) naming the first companion of
// `native` (journal, WAL, shm) that is there and is not a regular file;
// `action` says what is refused. Opens none of them.
void CheckCompanions(const QString& action, const QByteArray& native);

// One open of a file by the caller's open sequence, after its first read.
struct Trial {
    std::unique_ptr<Database> db;  // may be set also on failure
    int rc = 0;                    // the first failing code, or 0
    Generation generation = Generation::Current;
};
// Opens the native file name with the caller's key, read-write. With
// `failAsOpen`, a failure throws the message a failed open of the real file
// would give (a wrong password, say), except a damaged file, which a crash
// record may mend; without, every failure is returned.
using Opener = std::function<Trial(const QByteArray& file, bool failAsOpen)>;

struct Vetted {
    std::optional<Generation> generation;  // the generation the key reads, when a companion was played
    QString notice;                        // for the user, when a companion was played; else empty
};

// Refuses companions (journal, WAL, shm) that are not regular files. When
// `path` has a companion the engine would play back (a WAL only when no one
// uses the file), plays it on a copy beside the file and checks the result,
// then removes that copy and keeps the file as it is beside it, owner-only,
// under a name that says so; the engine then plays the companion on the
// file at its first read. A state already kept beside the file is not kept
// twice, and the notice names every kept copy there. Before the first byte
// is copied it checks that the record can be played (the file, the
// companion and the folder writable; room for the copy and the companion).
// Throws EDatabaseError naming the companion when it is not the file's own,
// when it cannot be played or the folder has no room (DbCause::ReadOnly,
// DiskFull), with DbCause::CrashRecord when `recovery` leaves it to the
// window, and the opener's own error when the key does not read the file;
// the file and its companions are then unchanged and no copy is left.
Vetted Vet(const QString& path, const Opener& open, Recovery recovery);

}  // namespace jetdb::engine::recovery
