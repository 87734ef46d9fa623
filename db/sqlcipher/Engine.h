#pragma once
// The engine underneath the components: RAII over SQLCipher's handles, and
// the one place where engine failures become the messages users read.

#include "db/DBError.h"
#include "db/LockWait.h"
#include "db/sqlcipher/DerivedKeys.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <ctime>
#include <map>
#include <memory>
#include <stop_token>
#include <sys/types.h>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct ConnectionProperties;

namespace jetdb::engine {

// How long a statement waits for another process's lock before it fails.
using jetdb::kBusyTimeoutMs;
using jetdb::LockWaitMs;
using jetdb::SetLockWaitMs;

// While alive, every wait for another process's lock on this thread, an
// open's included, ends as soon as `stop` is requested: a worker told to stop
// never sits out the wait first.
class StopLockWaits {
public:
    explicit StopLockWaits(std::stop_token stop);
    ~StopLockWaits();
    StopLockWaits(const StopLockWaits&) = delete;
    StopLockWaits& operator=(const StopLockWaits&) = delete;

private:
    std::stop_token m_previous;
};
// Waits for another process's lock begun in this process, by any connection.
int LockWaitsBegun();

// Why the engine failed, from its extended result code (and, for a
// constraint or a plain SQL error, the text that names the field or object).
struct Reason {
    DbCause cause;
    QString text;  // Japanese; never a password, since no key or statement is passed in
};
Reason EngineReason(int rc, const QString& engineText);
// Throws EDatabaseError with `action` for the handle's last failure.
[[noreturn]] void Fail(sqlite3* db, int rc, const QString& action);

// An engine connection; move-only, the move empties the source. The
// destructor closes it and never throws (the engine defers the close while
// a statement is still alive); Close() reports a failure.
class Handle {
public:
    Handle() = default;
    explicit Handle(sqlite3* db) : m_db(db) {}
    Handle(Handle&& o) noexcept;
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle();

    sqlite3* get() const { return m_db; }
    // Closes now. Throws EDatabaseError with `action` when the engine cannot
    // (a statement still open); the handle is then empty all the same and
    // the engine closes the connection once the last statement goes.
    void Close(const QString& action);

private:
    sqlite3* m_db = nullptr;
};

// A prepared statement; move-only, finalized by the destructor.
class Statement {
public:
    Statement() = default;
    // Prepares one statement; text after its end other than white space and
    // comments is refused (DbCause::Syntax), never silently dropped.
    Statement(sqlite3* db, const QString& sql, const QString& action);
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    explicit operator bool() const { return m_stmt != nullptr; }

    // 1-based; invalid = NULL; a text::StoredText as the bytes it holds.
    void Bind(int index, const QVariant& value);
    // One step: true while a row is available. Throws with `action`.
    bool Step();
    void Reset();  // ready to run again, bindings kept; releases read locks
    void ClearBindings();

    int ColumnCount() const;
    // NULL as an invalid QVariant; text that is not UTF-8 as a text::StoredText.
    QVariant Column(int i) const;
    qint64 ColumnInt64(int i) const;
    QString ColumnDeclType(int i) const;
    QString ColumnName(int i) const;

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    QString m_action;
};

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteOrReadOnly };

// Who may play a crash record left beside the file: only the window's own
// connection, which tells the user; a worker's leaves it to the window.
enum class Recovery { Play, LeaveToWindow };

// Where the file a connection opened is now, seen from its path.
enum class FileAtPath { Same, Moved, Replaced, Deleted };

// The engine's file formats: its own defaults, and the settings of
// SQLCipher 3 (1 KiB pages, PBKDF2-HMAC-SHA1 with 64,000 rounds) that files
// made by earlier builds carry, and of SQLCipher 2 (4,000 rounds) and 1
// (4,000 rounds, no page HMAC) that files of other tools carry. A file
// keeps its generation.
enum class Generation { Current, Sqlcipher3, Sqlcipher2, Sqlcipher1 };

// An open database file, held by a Handle: the destructor closes it and
// never throws, Close() reports a failure.
class Database {
public:
    // Opens an existing file, keyed with props.password when it is not empty,
    // as a file of any generation (each older one tried costs one more key
    // derivation). Every connection runs hardened: no trust in the file's
    // schema, defensive mode. Never creates a file. Each failure has its
    // own cause and message: missing file, folder, empty file, another
    // engine's file, a plain file opened with a password, read-only file or
    // folder, locked, wrong password, not a database. A failed open writes
    // nothing. A crash record beside the file is played only with
    // Recovery::Play, which also removes the program's own temporary files
    // left there by a killed process; else it is refused (DbCause::CrashRecord).
    static std::unique_ptr<Database> Open(const ConnectionProperties& props, OpenMode mode,
                                          Recovery recovery = Recovery::LeaveToWindow);

    // Creates a new file that must not exist yet, keyed with the password;
    // a failure leaves nothing at the path.
    static std::unique_ptr<Database> Create(const ConnectionProperties& props);

    // Whether the engine can encrypt files (SQLCipher 4 or newer). Decided
    // once per process.
    static bool CanEncrypt();

    // A connection being closed, kept for the next Open of the same path
    // with the same password and mode by the window (Recovery::Play) on this
    // thread, which takes it instead of opening the file again when the file
    // is provably the one its open checked, unchanged since (its identity,
    // size, times and first bytes; no journal, WAL or shm beside it). What
    // does not depend on the file's bytes is checked again then (write
    // access, leftovers). Kept only when this thread runs Qt's event loop,
    // which closes it when it next runs, and only when nothing is left open
    // on it (no transaction, no statement running), its open saw a file last
    // written at least a second before, and derived_keys::Forget() has not
    // run since its open; otherwise, and when it cannot be
    // kept, false, and `db` is the caller's to close. The one kept before is
    // closed. Never throws.
    static bool Park(std::unique_ptr<Database>& db);
    // Closes the connection Park kept, if any. Never throws; any thread.
    static void DropParked();
    // Opens in this process that took a parked connection.
    static int Reopens();

    // What the file was right after the open had checked it, for Park.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{}, ctime{};
        QByteArray head;       // the first bytes, as the engine's file handle reads them
        bool settled = false;  // last written well before it was taken: a later write shows in the times
    };

    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* Handle() const { return m_handle.get(); }
    const QString& Path() const { return m_path; }
    // What the open did to the file that the user must hear of (a crash
    // record played, where the earlier state is kept); empty when nothing.
    const QString& Notice() const { return m_notice; }

    Statement Prepare(const QString& sql, const QString& action);

    // One use of a statement the connection keeps prepared for `sql` (the
    // engine's own dialect): for the reads every open of a table makes,
    // which a kept connection then prepares once. Prepared at the first use
    // (throwing as Prepare), reset with its bindings cleared when the use
    // ends, finalized with the connection; one use of a statement at a time.
    class KeptUse {
    public:
        KeptUse(Statement& st, int& uses) : m_st(st), m_uses(uses) { ++m_uses; }
        ~KeptUse()
        {
            m_st.Reset();
            m_st.ClearBindings();
            --m_uses;
        }
        KeptUse(const KeptUse&) = delete;
        KeptUse& operator=(const KeptUse&) = delete;
        Statement* operator->() const { return &m_st; }

    private:
        Statement& m_st;
        int& m_uses;
    };
    KeptUse Kept(const QString& sql, const QString& action);
    // Runs a kept statement that returns no rows.
    void ExecKept(const QString& sql, const QString& action);
    // Closes the file: the handle is empty afterwards whatever happens.
    // Throws EDatabaseError when the engine reports a failure.
    void Close();

    // Runs SQL of the engine's own dialect (no translation), no result set.
    void Exec(const QString& sql, const QString& action);
    // Whether the file opened is still the one at Path(): moved away (the
    // path is empty), replaced (another file is there) or deleted. The
    // engine refuses to write to a file that is no longer at its path, since
    // its journal would go beside the wrong file.
    FileAtPath WhereIsFile() const;
    // Throws EDatabaseError (DbCause::FileMoved) with `action` when the file
    // is not at its path, saying what happened and `consequence`.
    void CheckFileInPlace(const QString& action, const QString& consequence) const;

    qint64 TotalChanges() const;  // rows changed since the open, by triggers too

    // How often a statement met another process's lock and waited for it
    // (each time up to LockWaitMs()) since the open.
    int LockWaits() const { return m_lockWaits; }
    // While alive, a lock met fails at once instead of waiting: for reads
    // that only fill the screen, which must never stall the window.
    class NoWait {
    public:
        explicit NoWait(Database& db) : m_db(db), m_waited(db.m_waitForLocks) { db.m_waitForLocks = false; }
        ~NoWait() { m_db.m_waitForLocks = m_waited; }
        NoWait(const NoWait&) = delete;
        NoWait& operator=(const NoWait&) = delete;

    private:
        Database& m_db;
        bool m_waited;
    };

private:
    struct Opened {
        std::unique_ptr<Database> db;  // set also on failure: it holds the engine's message
        int rc = 0;                    // how far it got: the first failing code, or 0
        bool keyRefused = false;
        Generation generation = Generation::Current;
    };
    // The one open sequence: open with `flags`, harden, key for `generation`.
    // A key from the session's keyring that reads no database there is
    // dropped, and the sequence runs again with the password.
    static Opened OpenHandle(const QByteArray& target, int flags, const QString& path, const QString& password,
                             Generation generation, Keyring keyring = Keyring::Look);
    // OpenHandle and the first read, as the current generation and then,
    // while the key reads no page, as each older one, newest first.
    static Opened OpenAnyGeneration(const QByteArray& target, int flags, const QString& path,
                                    const QString& password);

    // Why an open or create got no further, as the error to raise.
    [[noreturn]] static void OpenFailed(const Opened& o, const QString& path, bool plainHeader, qint64 size,
                                        const QString& password);
    static EDatabaseError CreateFailed(const Opened& o, const QString& path);

    Database(sqlite3* db, QString path) : m_handle(db), m_path(std::move(path)) {}
    // Remembers the file now at the path as the one opened.
    void HoldFile();
    Stamp TakeStamp() const;
    // The parked connection for this open, when the file is provably the
    // one it opened and unchanged; else nullptr (and the parked one closed).
    static std::unique_ptr<Database> TakeParked(const QString& path, const QByteArray& native,
                                                const QString& password, OpenMode mode);
    // The engine's busy handler: waits up to LockWaitMs(), counted.
    static int WaitForLock(void* self, int tries);
    jetdb::engine::Handle m_handle;
    // Finalized before the handle closes.
    struct KeptStatement {
        std::unique_ptr<Statement> statement;
        int uses = 0;
    };
    std::map<QString, KeptStatement> m_kept;
    QString m_path;
    QString m_notice;
    // The opened file itself, whatever its name becomes: an O_PATH
    // descriptor, which reads no data and takes no part in the engine's locks.
    int m_file = -1;
    bool m_waitForLocks = true;
    int m_lockWaits = 0;
    Stamp m_opened;
    OpenMode m_mode = OpenMode::ReadOnly;
    unsigned m_forgets = 0;  // derived_keys::Forgets() at the open
    Secret m_password;  // an HMAC of it under a key of this process; empty for no password
};

}  // namespace jetdb::engine
