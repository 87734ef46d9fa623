#pragma once
// Database files for the data-access tests: made through the catalog, read
// back behind the layer's back with the engine itself or the sqlcipher tool.

#include "db/ADODB.h"
#include "support/JetConnection.h"
#include "support/TempDir.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

struct sqlite3;
namespace jetdb::engine {
class Database;
}

// Failure causes print by name in test output.
inline void PrintTo(DbCause cause, std::ostream* os) { *os << CauseName(cause); }

// The program's statements, line by line, exactly as it sends them.
extern const QStringList kDropPersonLines;
extern const QStringList kCreatePersonLines;
extern const QStringList kCreateIndexLines;
extern const QString kSelectPersonLine;

// Opens `connection` on an existing file, read-write, with no login prompt.
void OpenConnection(TADOConnection& connection, const QString& path, const QString& password);

// Makes a new keyed database file through the catalog, with a salt of its
// own: for tests of making files and of their keys.
void CreateThroughCatalog(const QString& path, const QString& password);

// A new keyed database file as the catalog makes it: a copy of one made once
// per build and password, so every such file shares its salt and key. Its
// key is kept in the session keyring as the program keeps it, so the file
// opens as after a restart of a program that made it, deriving nothing; a
// test of the first open after a login calls DropKeptKeys() after this.
void CreateDatabase(const QString& path, const QString& password);

// PBKDF2 with HMAC-SHA512, the way the engine turns a password into the key
// of a new file.
QByteArray Pbkdf2Sha512(const QByteArray& password, const QByteArray& salt, int iterations, int length);

// What keys the engine for the file at `path` like `password` does: the raw
// key and the file's salt, derived once per process and salt; the password
// itself for a file with no salt yet.
QByteArray KeyTextFor(const QString& path, const QString& password);

// The sqlcipher tool's key line for the file at `path` and `password`. For
// an existing file, the password itself. For a new one, the raw key and salt
// of CreateDatabase's files, their key kept alike: the file the tool makes
// then opens in the program deriving nothing, as the password reads it.
QString ToolKeyLine(const QString& path, const QString& password);

// Replaces the query's SQL lines and runs them with ExecSQL.
void ExecLines(TADOQuery& query, const QStringList& lines);

// A new file at `path` holding PERSON as the program makes it, with its
// index and these rows (ID, SHIMEI, ADDRESS; the text NULL stores none).
void MakePersonFile(const QString& path, const QString& password, const std::vector<QStringList>& rows);

// True when the text holds kana or kanji.
bool HasJapanese(const QString& text);

// A direct engine connection, keyed like the layer keys its files: for
// preparing what the layer's dialect does not offer and for reading the
// file's true contents. Throws std::runtime_error with the engine's text.
class RawDb {
public:
    RawDb(const QString& path, const QString& password);
    ~RawDb();
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void Exec(const QString& sql);
    // Every row of a query, each column as text ("NULL" for NULL).
    std::vector<QStringList> Rows(const QString& sql);
    QString Scalar(const QString& sql);  // first column of the first row

private:
    sqlite3* m_db = nullptr;
};

// `s` as an SQL string literal: in single quotes, each one inside doubled.
QString Quoted(const QString& s);

// Runs the standard sqlcipher tool on a file with the script on its input.
struct CliResult {
    int exitCode = -1;
    QString out;
    QString err;
};
CliResult RunSqlcipher(const QString& path, const QString& script);

// Another process that holds an exclusive lock on a keyed file until it is
// destroyed. The constructor returns once the lock is seen from outside.
class ForeignLock {
public:
    ForeignLock(const QString& path, const QString& password);
    ~ForeignLock();
    ForeignLock(const ForeignLock&) = delete;
    ForeignLock& operator=(const ForeignLock&) = delete;

private:
    QProcess m_process;
};

// The sqlcipher tool running a script on a file and keeping the file open
// until it is destroyed (its input stays open until then).
class ToolSession {
public:
    ToolSession(const QString& path, const QString& script);
    ~ToolSession();
    ToolSession(const ToolSession&) = delete;
    ToolSession& operator=(const ToolSession&) = delete;

private:
    QProcess m_process;
};

// While alive, this process and the helper processes it starts wait this
// long for another process's lock instead of the program's 2 s: enough to
// see the wait, not to sit it out.
class ShortLockWait {
public:
    static constexpr int kMs = 200;
    ShortLockWait();
    ~ShortLockWait();
    ShortLockWait(const ShortLockWait&) = delete;
    ShortLockWait& operator=(const ShortLockWait&) = delete;
};

// Another process's lock that this process and its helpers wait for only
// briefly while it is held.
class BrieflyWaitedLock {
public:
    BrieflyWaitedLock(const QString& path, const QString& password) : m_lock(path, password) {}

private:
    ShortLockWait m_wait;
    ForeignLock m_lock;
};

// Counts the lock waits of a connection's engine and the time since it was
// made: a write refused for a lock must have waited, at least the wait in
// force, before it failed.
class LockWaitSeen {
public:
    explicit LockWaitSeen(const jetdb::engine::Database& engine);
    // Adds a failure unless exactly `waits` waits happened, the last one whole.
    void ExpectWaited(int waits = 1) const;

private:
    const jetdb::engine::Database& m_engine;
    int m_before;
    QElapsedTimer m_since;
};

// Sets the file's permission bits (the layer judges by them, also for root).
void SetMode(const QString& path, unsigned mode);

// A new keyed database file, open through the layer: a temporary
// directory, the connection and a query on it.
class ConnectedDb : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The table names the connection lists.
    QStringList TableNames();

    TestDir dir;
    QString path;
    const QString password = QStringLiteral("123");
    TADOConnection connection;
    TADOQuery query;
};

// The same with the program's PERSON table and its index, made by the
// program's own statements.
class PersonDb : public ConnectedDb {
protected:
    void SetUp() override;

    // Inserts rows (ID, SHIMEI, ADDRESS) behind the layer's back.
    void InsertRows(const std::vector<QStringList>& rows);
    // The file's rows ordered by ID, read behind the layer's back.
    std::vector<QStringList> StoredRows();
    // Opens the program's SELECT on query.
    void OpenSelect();
};
