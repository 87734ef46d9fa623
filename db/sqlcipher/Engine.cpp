#include "db/sqlcipher/Engine.h"

#include "db/Actions.h"
#include "db/ConnectionString.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "db/sqlcipher/Leftovers.h"
#include "db/sqlcipher/Recovery.h"
#include "db/Text.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QThread>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

namespace jetdb::engine {

namespace {

// The process's secrets live in the engine's allocator, as its own keys do,
// so that one watch over it sees every copy of a key.
const secret::Allocator kEngineAllocator{[](size_t size) { return sqlite3_malloc64(size); },
                                          [](void* block) { sqlite3_free(block); }};
const bool g_secretsInEngine = (secret::UseAllocator(kEngineAllocator), true);


std::atomic<int> g_lockWaitsBegun{0};
thread_local std::stop_token t_stopLockWaits;

// The fields an engine message names, as a message names them.
QString FieldOf(const QString& engineMessage)
{
    // "UNIQUE constraint failed: PERSON.ID" / "CHECK constraint failed: ID"
    const qsizetype colon = engineMessage.lastIndexOf(QStringLiteral(": "));
    if (colon < 0) return FieldText(QStringList{});
    QStringList names;
    for (QString part : engineMessage.mid(colon + 2).split(QStringLiteral(", "))) {
        const qsizetype dot = part.lastIndexOf(u'.');
        names << (dot < 0 ? part : part.mid(dot + 1));
    }
    return FieldText(names);
}

// A failure of a statement the engine reports only as SQLITE_ERROR, known
// by its text since no finer code exists for it.
Reason SqlErrorReason(const QString& m)
{
    static const struct {
        const char* pattern;
        DbCause cause;
        const char* text;
    } kKnown[] = {
        {"^no such table: (.+)$", DbCause::NotFound, "テーブル「%1」がありません"},
        {"^no such column: (.+)$", DbCause::NotFound, "列「%1」がありません"},
        {"^no such index: (.+)$", DbCause::NotFound, "インデックス「%1」がありません"},
        {"^table (.+) already exists$", DbCause::AlreadyExists, "テーブル「%1」は既にあります"},
        {"^index (.+) already exists$", DbCause::AlreadyExists, "インデックス「%1」は既にあります"},
        {"^near \"(.*)\": syntax error$", DbCause::Syntax, "SQL 文の構文が正しくありません (「%1」の付近)"},
        {"^(.+) may not be dropped$", DbCause::WrongState, "「%1」は削除できません"},
        {"^unsafe use of ([^(]+)\\(\\)$", DbCause::Unsafe, "ファイルの中の定義が安全でない関数「%1」を使っているため、実行しません"},
    };
    for (const auto& k : kKnown) {
        const auto match = QRegularExpression(QString::fromLatin1(k.pattern)).match(m);
        if (match.hasMatch()) return {k.cause, QString::fromUtf8(k.text).arg(match.captured(1))};
    }
    return {DbCause::Syntax, QStringLiteral("SQL 文を実行できません (%1)").arg(m)};
}

}  // namespace

StopLockWaits::StopLockWaits(std::stop_token stop) : m_previous(std::exchange(t_stopLockWaits, std::move(stop))) {}

StopLockWaits::~StopLockWaits() { t_stopLockWaits = std::move(m_previous); }

int LockWaitsBegun() { return g_lockWaitsBegun.load(); }

Reason EngineReason(int rc, const QString& m)
{
    switch (rc) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_UNIQUE:
        return {DbCause::Duplicate, QStringLiteral("%1の値はほかの行と重複しています").arg(FieldOf(m))};
    case SQLITE_CONSTRAINT_NOTNULL:
        return {DbCause::Required, QStringLiteral("%1には値が必要です").arg(FieldOf(m))};
    case SQLITE_READONLY_DBMOVED:
        return {DbCause::FileMoved, QStringLiteral("データベース ファイルが開いた後に移動、置き換えまたは削除されたため書き込めません")};
    case SQLITE_CONSTRAINT_CHECK:
        return {DbCause::InvalidValue, QStringLiteral("%1の値が型または長さの制限に合いません").arg(FieldOf(m))};
    default:
        break;
    }
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return {DbCause::Locked,
                QStringLiteral("データベースはほかのプロセスがロックしています (%1 秒待っても解除されませんでした)")
                    .arg(LockWaitMs() / 1000.0)};
    case SQLITE_CONSTRAINT: return {DbCause::InvalidValue, QStringLiteral("制約に違反しています (%1)").arg(m)};
    case SQLITE_CORRUPT: return {DbCause::Corrupt, QStringLiteral("データベース ファイルが壊れています")};
    case SQLITE_NOTADB: return {DbCause::NotADatabase, QStringLiteral("データベース ファイルではないか、壊れています")};
    case SQLITE_READONLY: return {DbCause::ReadOnly, QStringLiteral("データベースが読み取り専用のため書き込めません")};
    case SQLITE_FULL: return {DbCause::DiskFull, QStringLiteral("ディスクに空きがありません")};
    case SQLITE_IOERR: return {DbCause::IoError, QStringLiteral("ファイルの読み書きに失敗しました")};
    case SQLITE_CANTOPEN: return {DbCause::AccessDenied, QStringLiteral("ファイルを開けません")};
    case SQLITE_PERM:
    case SQLITE_AUTH: return {DbCause::AccessDenied, QStringLiteral("アクセスが拒否されました")};
    case SQLITE_NOMEM: return {DbCause::OutOfMemory, QStringLiteral("メモリが不足しています")};
    case SQLITE_TOOBIG: return {DbCause::InvalidValue, QStringLiteral("値が大きすぎます")};
    case SQLITE_MISMATCH: return {DbCause::InvalidValue, QStringLiteral("データ型が一致しません")};
    case SQLITE_RANGE: return {DbCause::Unspecified, QStringLiteral("パラメーターの番号が範囲外です")};
    default: return SqlErrorReason(m);
    }
}

namespace {

[[noreturn]] void OpenFailure(const QString& path, DbCause cause, const QString& what, const QString& engineText = {},
                              int code = 0)
{
    throw EDatabaseError(action::OpenDatabase(path), cause, what, engineText, code);
}

// Judged by the permission bits as well as by access(), so a file marked
// read-only counts as read-only also for a user (root) who could override it.
bool Writable(const QByteArray& native, const struct stat& st)
{
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return false;
    return ::access(native.constData(), W_OK) == 0;
}

QString ParentOf(const QString& path)
{
    return QFileInfo(path).absolutePath();
}

bool StartsWith(const QByteArray& head, qsizetype offset, const char* signature)
{
    return head.mid(offset, static_cast<qsizetype>(std::strlen(signature))) == signature;
}

// Whether the folder of `path` takes the journal a write makes beside the
// file; one that cannot be looked at is left to the engine.
bool FolderTakesWrites(const QString& path)
{
    const QByteArray dir = QFile::encodeName(ParentOf(path));
    struct stat dst {};
    return ::stat(dir.constData(), &dst) != 0 || Writable(dir, dst);
}

// The file's first bytes as the engine's own handle reads them: the plain
// header's change counter, or an encrypted first page, which every commit
// writes anew under a new IV. Empty when they cannot be read.
QByteArray RawHead(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    QByteArray head(100, '\0');
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods ||
        file->pMethods->xRead(file, head.data(), static_cast<int>(head.size()), 0) != SQLITE_OK)
        return {};
    return head;
}

// No journal, WAL or shm beside the file the engine has open, by the name
// the engine gives them: nothing to play back, nobody in WAL mode on it.
bool NoCompanions(sqlite3* db)
{
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return false;
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        struct stat st {};
        if (::lstat((QByteArray(name) + suffix).constData(), &st) == 0 || errno != ENOENT) return false;
    }
    return true;
}

// The program's temporary files a killed start left beside the file go
// before anything else is made there; what went, for the user.
QString RemoveOwnLeftovers(const QString& path)
{
    const auto removed = leftovers::RemoveLeftovers(QFileInfo(path).absolutePath());
    if (removed.empty()) return {};
    return QStringLiteral("途中で終了したこのプログラムが残した一時ファイルを削除しました: %1。").arg(leftovers::Listing(removed));
}

// The connection kept for the window's next open (Database::Park).
struct Parked {
    std::mutex mutex;
    std::unique_ptr<Database> db;
    unsigned generation = 0;
};

Parked& TheParked()
{
    static Parked parked;
    return parked;
}

std::atomic<int> g_reopens{0};

// The engine's compatibility setting for an older generation, and the key
// derivation rounds and page HMAC it must then report.
struct Compatibility {
    const char* pragma;
    int rounds;
    int hmac;
};
Compatibility CompatibilityOf(Generation generation)
{
    switch (generation) {
    case Generation::Sqlcipher3: return {"PRAGMA cipher_compatibility = 3", 64000, 1};
    case Generation::Sqlcipher2: return {"PRAGMA cipher_compatibility = 2", 4000, 1};
    case Generation::Sqlcipher1:
    default: return {"PRAGMA cipher_compatibility = 1", 4000, 0};
    }
}

int PragmaInt(sqlite3* db, const char* sql)
{
    sqlite3_stmt* st = nullptr;
    int value = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        value = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return value;
}

// Keys the handle for a file of `generation`. A file of an older
// generation is read with the engine's own compatibility settings, read
// back, since an unknown pragma does nothing. Returns the engine's code;
// sets `keptKeyFailed` when the key from the session's keyring reads no
// database (it is dropped by then, and the handle is of no more use).
int ApplyKey(sqlite3* db, const QString& password, Generation generation, Keyring keyring, bool& keptKeyFailed)
{
    DerivedKey key = DerivedKey::For(db, password, generation, keyring);  // derived once per file and password
    int rc = key.Apply(db);
    if (rc == SQLITE_OK && generation == Generation::Current) {
        const int read = key.KeepIfItReads(db);
        keptKeyFailed = key.FromKeyring() && (read & 0xff) == SQLITE_NOTADB;
    }
    if (rc != SQLITE_OK || generation == Generation::Current) return rc;
    const Compatibility c = CompatibilityOf(generation);
    rc = sqlite3_exec(db, c.pragma, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
    const bool applied = PragmaInt(db, "PRAGMA kdf_iter") == c.rounds && PragmaInt(db, "PRAGMA cipher_use_hmac") == c.hmac;
    if (!applied) return SQLITE_ERROR;
    // Before anything reads with it: the engine would act on the noise.
    if (!key.FitsFirstPage()) return SQLITE_NOTADB;
    key.KeepIfItReads(db);
    return SQLITE_OK;
}

// What every connection gets: extended codes, no trust in the file's
// schema (its views and triggers call no function with side effects, and
// no SQL writes to the schema tables), and the file's foreign keys kept,
// read back since an engine built without them would take the call.
int Harden(sqlite3* db)
{
    sqlite3_extended_result_codes(db, 1);
    int rc = sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    int keys = 0;
    if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &keys);
    if (rc == SQLITE_OK && keys != 1) rc = SQLITE_ERROR;
    return rc;
}

// The first read, where a wrong key or a file that is no database shows.
int Probe(sqlite3* db)
{
    const int rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db);
}

// Once per process: whether the engine can encrypt (SQLCipher 4 or newer),
// with its own log, which would write to the program's output, silenced.
// The engine sets its log level when the first key is applied, so a key
// comes first.
bool EngineCanEncrypt()
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const Handle handle(raw);
    sqlite3* db = handle.get();
    bool ok = false;
    if (rc == SQLITE_OK && sqlite3_key(db, "-", 1) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA cipher_log_level = NONE", nullptr, nullptr, nullptr);
        // Off, as the engine's own default since 4.5.0, and said so since it
        // could have been turned on for the process before us: wiping every
        // allocation the engine frees makes a statement's preparation about
        // 31 times slower and a paste ten times. The engine still wipes its
        // key material, and the program wipes its own copies of the
        // password and key (Secret.h); what goes unwiped is the engine's
        // freed working memory (decrypted pages, statements), the rows the
        // window holds unwiped in its own strings anyway.
        sqlite3_exec(db, "PRAGMA cipher_memory_security = OFF", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* v = sqlite3_column_text(st, 0);
            ok = v && *v >= '4' && *v <= '9';
        }
        sqlite3_finalize(st);
    }
    return ok;
}

}  // namespace

void Fail(sqlite3* db, int rc, const QString& action)
{
    const int code = db && sqlite3_extended_errcode(db) ? sqlite3_extended_errcode(db) : rc;
    const QString engineText = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString();
    const Reason r = EngineReason(code, engineText);
    throw EDatabaseError(action, r.cause, r.text, engineText, code);
}

// --- Statement ---------------------------------------------------------------

Statement::Statement(sqlite3* db, const QString& sql, const QString& action) : m_db(db), m_action(action)
{
    const QByteArray text = sql.toUtf8();
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &m_stmt, &tail);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        Fail(db, rc, action);
    }
    // Whatever is left must prepare to nothing: white space and comments.
    const char* end = text.constData() + text.size();
    sqlite3_stmt* next = nullptr;
    const int restRc = tail && tail < end ? sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr)
                                          : SQLITE_OK;
    if (restRc != SQLITE_OK || next) {
        sqlite3_finalize(next);
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        throw EDatabaseError(action, DbCause::Syntax, QStringLiteral("一度に実行できる SQL 文は1つだけです"));
    }
}

Statement::Statement(Statement&& o) noexcept : m_db(o.m_db), m_stmt(o.m_stmt), m_action(std::move(o.m_action))
{
    o.m_stmt = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept
{
    if (this != &o) {
        sqlite3_finalize(m_stmt);
        m_db = o.m_db;
        m_stmt = o.m_stmt;
        m_action = std::move(o.m_action);
        o.m_stmt = nullptr;
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(m_stmt); }

void Statement::Bind(int index, const QVariant& v)
{
    int rc;
    if (!v.isValid() || v.isNull()) {
        rc = sqlite3_bind_null(m_stmt, index);
    } else if (const text::StoredText* stored = text::AsStoredText(v)) {
        rc = sqlite3_bind_text64(m_stmt, index, stored->bytes.constData(), static_cast<sqlite3_uint64>(stored->bytes.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
        switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::Bool:
            rc = sqlite3_bind_int64(m_stmt, index, v.toLongLong());
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            rc = sqlite3_bind_double(m_stmt, index, v.toDouble());
            break;
        case QMetaType::QByteArray: {
            const QByteArray b = v.toByteArray();
            rc = sqlite3_bind_blob64(m_stmt, index, b.constData(), static_cast<sqlite3_uint64>(b.size()),
                                     SQLITE_TRANSIENT);
            break;
        }
        default: {
            const QByteArray s = v.toString().toUtf8();
            rc = sqlite3_bind_text64(m_stmt, index, s.constData(), static_cast<sqlite3_uint64>(s.size()),
                                     SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        }
    }
    if (rc != SQLITE_OK) Fail(m_db, rc, m_action);
}

bool Statement::Step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(m_stmt);
    Fail(m_db, rc, m_action);
}

void Statement::Reset() { sqlite3_reset(m_stmt); }
void Statement::ClearBindings() { sqlite3_clear_bindings(m_stmt); }
int Statement::ColumnCount() const { return sqlite3_column_count(m_stmt); }
qint64 Statement::ColumnInt64(int i) const { return sqlite3_column_int64(m_stmt, i); }

QVariant Statement::Column(int i) const
{
    switch (sqlite3_column_type(m_stmt, i)) {
    case SQLITE_INTEGER: return QVariant(static_cast<qlonglong>(sqlite3_column_int64(m_stmt, i)));
    case SQLITE_FLOAT: return QVariant(sqlite3_column_double(m_stmt, i));
    case SQLITE_TEXT:
        return text::FromStoredText(reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, i)),
                                    sqlite3_column_bytes(m_stmt, i));
    case SQLITE_BLOB:
        return QVariant(QByteArray(static_cast<const char*>(sqlite3_column_blob(m_stmt, i)),
                                   sqlite3_column_bytes(m_stmt, i)));
    default: return QVariant();
    }
}

QString Statement::ColumnDeclType(int i) const
{
    const char* t = sqlite3_column_decltype(m_stmt, i);
    return t ? QString::fromUtf8(t) : QString();
}

QString Statement::ColumnName(int i) const { return QString::fromUtf8(sqlite3_column_name(m_stmt, i)); }

// --- Database ----------------------------------------------------------------

bool Database::CanEncrypt()
{
    static const bool can = EngineCanEncrypt();
    return can;
}

Database::Opened Database::OpenHandle(const QByteArray& target, int flags, const QString& path,
                                      const QString& password, Generation generation, Keyring keyring)
{
    sqlite3* raw = nullptr;
    Opened o;
    o.rc = sqlite3_open_v2(target.constData(), &raw, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    o.db.reset(new Database(raw, path));
    if (o.rc == SQLITE_OK) o.rc = Harden(raw);
    // Another process's lock is waited for, up to LockWaitMs().
    if (o.rc == SQLITE_OK) o.rc = sqlite3_busy_handler(raw, &Database::WaitForLock, o.db.get());
    if (o.rc == SQLITE_OK && !password.isEmpty()) {
        bool keptKeyFailed = false;
        o.rc = ApplyKey(raw, password, generation, keyring, keptKeyFailed);
        // The engine takes no second key on a handle that has read with one.
        if (keptKeyFailed) return OpenHandle(target, flags, path, password, generation, Keyring::Skip);
        o.keyRefused = o.rc != SQLITE_OK && o.rc != SQLITE_NOTADB;
    }
    return o;
}

Database::Opened Database::OpenAnyGeneration(const QByteArray& target, int flags, const QString& path,
                                             const QString& password)
{
    Opened o;
    for (const Generation g :
         {Generation::Current, Generation::Sqlcipher3, Generation::Sqlcipher2, Generation::Sqlcipher1}) {
        o = OpenHandle(target, flags, path, password, g);
        if (o.rc == SQLITE_OK) o.rc = Probe(o.db->Handle());
        o.generation = g;
        // Only a key that reads no page is worth trying as the other generation.
        if ((o.rc & 0xff) != SQLITE_NOTADB || password.isEmpty()) break;
    }
    return o;
}

namespace {

// What the checks before the engine learnt about an existing file.
struct FileFacts {
    struct stat st {};
    bool plainHeader = false;  // a plain database, no key on it
};

// The checks that need no engine, in the order a person would look: is
// there a file, is it a database of ours, may it be written as asked.
FileFacts CheckFile(const QString& path, const QByteArray& native, const QString& password, OpenMode mode)
{
    FileFacts f;
    if (::stat(native.constData(), &f.st) != 0) {
        const int err = errno;
        struct stat link {};
        if (err == ENOENT && ::lstat(native.constData(), &link) == 0)
            OpenFailure(path, DbCause::NotFound, QStringLiteral("リンク先のファイルが見つかりません"));
        if (err == EACCES) OpenFailure(path, DbCause::AccessDenied, QStringLiteral("フォルダーへのアクセスが拒否されました"));
        OpenFailure(path, DbCause::NotFound, QStringLiteral("ファイルが見つかりません"));
    }
    if (S_ISDIR(f.st.st_mode)) OpenFailure(path, DbCause::NotAFile, QStringLiteral("ファイルではなくフォルダーです"));
    if (!S_ISREG(f.st.st_mode)) OpenFailure(path, DbCause::NotAFile, QStringLiteral("通常のファイルではありません"));
    if (f.st.st_size == 0) OpenFailure(path, DbCause::NotADatabase, QStringLiteral("空のファイルで、データベースではありません"));

    // Through the engine's descriptor: closing one of ours would drop the
    // locks of every connection this process has on the file.
    const recovery::EngineFile probe(native, false);
    const qint64 size = probe.Size();
    QByteArray head(static_cast<qsizetype>(std::clamp<qint64>(size, 0, 100)), '\0');
    const int readCode = (probe.OpenCode() & 0xff) == SQLITE_IOERR ? probe.OpenCode() : SQLITE_IOERR_READ;
    if (!probe.IsOpen() && readCode != probe.OpenCode())
        OpenFailure(path, DbCause::AccessDenied, QStringLiteral("ファイルを読み取れません (アクセスが拒否されました)"));
    if (!probe.IsOpen() || head.isEmpty() || !probe.Read(head.data(), static_cast<int>(head.size()), 0)) {
        const Reason r = EngineReason(readCode, {});
        OpenFailure(path, r.cause, r.text, {}, readCode);
    }
    if (StartsWith(head, 4, "Standard Jet DB") || StartsWith(head, 4, "Standard ACE DB"))
        OpenFailure(path, DbCause::ForeignFormat,
                    QStringLiteral("ほかのプログラムで作成されたデータベース (Jet/ACE 形式) で、このプログラムでは開けません"));
    f.plainHeader = StartsWith(head, 0, "SQLite format 3");
    if (f.plainHeader && !password.isEmpty())
        OpenFailure(path, DbCause::NotEncrypted,
                    QStringLiteral("暗号化されていないデータベースです。パスワードで保護されたデータベースとしては開けません"));

    if (mode == OpenMode::ReadWrite) {
        if (!Writable(native, f.st))
            OpenFailure(path, DbCause::ReadOnly, QStringLiteral("ファイルが読み取り専用のため、読み書きできません"));
        if (!FolderTakesWrites(path))
            OpenFailure(path, DbCause::ReadOnly, QStringLiteral("フォルダーに書き込めないため、読み書きできません"));
    }
    if (!password.isEmpty() && !Database::CanEncrypt())
        OpenFailure(path, DbCause::NoEncryption, QStringLiteral("このエンジンはパスワード付きのデータベースに対応していません"));
    return f;
}

}  // namespace

void Database::OpenFailed(const Opened& o, const QString& path, bool plainHeader, qint64 size, const QString& password)
{
    if (o.keyRefused) OpenFailure(path, DbCause::KeyRefused, QStringLiteral("暗号化キーを設定できません"), {}, o.rc);
    // A key refused before the engine read anything left it no message.
    sqlite3* h = o.db->Handle();
    const QString engineText =
        QString::fromUtf8(sqlite3_extended_errcode(h) == o.rc ? sqlite3_errmsg(h) : sqlite3_errstr(o.rc));
    switch (o.rc & 0xff) {
    case SQLITE_NOTADB:
        // An encrypted file is whole pages of what looks like noise; anything
        // else is not one of ours.
        if (plainHeader || size % 1024 != 0)
            OpenFailure(path, DbCause::NotADatabase, QStringLiteral("データベース ファイルではありません"), engineText, o.rc);
        if (password.isEmpty())
            OpenFailure(path, DbCause::WrongPassword, QStringLiteral("パスワードが設定されていないか、ファイルが壊れています"),
                        engineText, o.rc);
        OpenFailure(path, DbCause::WrongPassword, QStringLiteral("パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています"),
                    engineText, o.rc);
    default: {
        const bool locked = (o.rc & 0xff) == SQLITE_BUSY || (o.rc & 0xff) == SQLITE_LOCKED;
        const Reason r = EngineReason(o.rc, locked ? QString() : engineText);
        OpenFailure(path, r.cause, r.text, engineText, o.rc);
    }
    }
}

std::unique_ptr<Database> Database::Open(const ConnectionProperties& props, OpenMode mode, Recovery recovery)
{
    const QString path = FilePath(props.dataSource);
    const QByteArray native = QFile::encodeName(path);
    if (recovery == Recovery::Play) {
        if (std::unique_ptr<Database> kept = TakeParked(path, native, props.password, mode)) {
            kept->m_notice = RemoveOwnLeftovers(path);
            kept->m_lockWaits = 0;
            return kept;
        }
    }
    const FileFacts facts = CheckFile(path, native, props.password, mode);
    const auto fail = [&](const Opened& o) {
        OpenFailed(o, path, facts.plainHeader, facts.st.st_size, props.password);
    };

    // A killed start's trial copy goes before another is made.
    const QString removedNotice = recovery == Recovery::Play ? RemoveOwnLeftovers(path) : QString();

    // The first read plays back a journal or WAL left by a crash whatever
    // the key and whoever left it, so it is played first on a copy.
    const recovery::Vetted vetted = recovery::Vet(path, [&](const QByteArray& copy, bool failAsOpen) {
        Opened o = OpenAnyGeneration(copy, SQLITE_OPEN_READWRITE, path, props.password);
        // Half-written pages are what a crash record mends, so only they go on.
        if (o.rc != SQLITE_OK && failAsOpen && (o.rc & 0xff) != SQLITE_CORRUPT) fail(o);
        return recovery::Trial{std::move(o.db), o.rc, o.generation};
    }, recovery);

    const int flags = mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    Opened o;
    if (const std::optional<Generation> known = vetted.generation) {
        o = OpenHandle(native, flags, path, props.password, *known);
        if (o.rc == SQLITE_OK) o.rc = Probe(o.db->Handle());
    } else {
        o = OpenAnyGeneration(native, flags, path, props.password);
    }
    if (o.rc != SQLITE_OK) fail(o);
    if (mode == OpenMode::ReadWrite && sqlite3_db_readonly(o.db->Handle(), "main") == 1)
        OpenFailure(path, DbCause::ReadOnly, QStringLiteral("ファイルが読み取り専用のため、読み書きできません"));
    o.db->HoldFile();
    o.db->m_notice = removedNotice + vetted.notice;
    if (recovery == Recovery::Play && mode != OpenMode::ReadWriteOrReadOnly) {
        o.db->m_mode = mode;
        o.db->m_forgets = derived_keys::Forgets();
        o.db->m_password = derived_keys::Fingerprint(props.password);
        if (props.password.isEmpty() || !o.db->m_password.empty()) o.db->m_opened = o.db->TakeStamp();
    }
    return std::move(o.db);
}

namespace {

Database::Stamp StampOf(const struct stat& st, sqlite3* db, const timespec& now)
{
    Database::Stamp s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.head = RawHead(db);
    // A write in the same tick of the file system's clock could leave the
    // times as they are; one a second later cannot.
    s.settled = !s.head.isEmpty() && st.st_mtim.tv_sec + 1 < now.tv_sec;
    return s;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool SameFile(const Database::Stamp& opened, const Database::Stamp& now)
{
    return opened.settled && opened.dev == now.dev && opened.ino == now.ino && opened.size == now.size &&
           Same(opened.mtime, now.mtime) && Same(opened.ctime, now.ctime) && opened.head == now.head;
}

}  // namespace

Database::Stamp Database::TakeStamp() const
{
    struct stat st {};
    timespec now {};
    if (m_file < 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::fstat(m_file, &st) != 0) return {};
    return StampOf(st, Handle(), now);
}

bool Database::Park(std::unique_ptr<Database>& db)
{
    const QCoreApplication* app = QCoreApplication::instance();
    if (!db || !db->m_opened.settled || db->m_forgets != derived_keys::Forgets() || !app ||
        QThread::currentThread() != app->thread() || !sqlite3_get_autocommit(db->Handle()))
        return false;
    // Only its own kept statements, none of them running.
    size_t statements = 0;
    for (sqlite3_stmt* st = sqlite3_next_stmt(db->Handle(), nullptr); st; st = sqlite3_next_stmt(db->Handle(), st), ++statements)
        if (sqlite3_stmt_busy(st)) return false;
    if (statements != db->m_kept.size()) return false;
    std::unique_ptr<Database> previous;
    unsigned generation = 0;
    {
        Parked& parked = TheParked();
        const std::lock_guard lock(parked.mutex);
        previous = std::exchange(parked.db, std::move(db));
        generation = ++parked.generation;
    }
    previous.reset();
    // Kept for the rest of this turn of the event loop: a press closes and
    // opens again at once, and nothing else finds the file still open later.
    QMetaObject::invokeMethod(
        const_cast<QCoreApplication*>(app),
        [generation] {
            std::unique_ptr<Database> gone;
            Parked& parked = TheParked();
            const std::lock_guard lock(parked.mutex);
            if (parked.generation == generation) gone = std::move(parked.db);
        },
        Qt::QueuedConnection);
    return true;
}

void Database::DropParked()
{
    std::unique_ptr<Database> gone;
    Parked& parked = TheParked();
    const std::lock_guard lock(parked.mutex);
    gone = std::move(parked.db);
}

int Database::Reopens() { return g_reopens.load(); }

std::unique_ptr<Database> Database::TakeParked(const QString& path, const QByteArray& native, const QString& password,
                                               OpenMode mode)
{
    std::unique_ptr<Database> db;
    {
        Parked& parked = TheParked();
        const std::lock_guard lock(parked.mutex);
        db = std::move(parked.db);
    }
    if (!db || db->m_path != path || db->m_mode != mode) return nullptr;
    const Secret fingerprint = derived_keys::Fingerprint(password);
    if ((!password.isEmpty() && fingerprint.empty()) || !derived_keys::SamePassword(db->m_password, fingerprint))
        return nullptr;
    struct stat st {};
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || ::stat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !SameFile(db->m_opened, StampOf(st, db->Handle(), now)) || !NoCompanions(db->Handle()))
        return nullptr;
    if (mode == OpenMode::ReadWrite && (!Writable(native, st) || !FolderTakesWrites(path))) return nullptr;
    ++g_reopens;
    return db;
}

namespace {

EDatabaseError CreateFailure(const QString& path, DbCause cause, const QString& why, const QString& engineText = {},
                             int code = 0)
{
    return EDatabaseError(action::CreateDatabase(path), cause, why, engineText, code);
}

// A failure of the system calls that make and place the new file.
EDatabaseError SystemFailure(const QString& path, int err)
{
    const QString parent = ParentOf(path);
    switch (err) {
    case EEXIST: return CreateFailure(path, DbCause::AlreadyExists, QStringLiteral("同じ名前のファイルまたはフォルダーが既にあります"));
    case ENOENT:
    case ENOTDIR: return CreateFailure(path, DbCause::NotFound, QStringLiteral("フォルダー「%1」がありません").arg(parent));
    case EACCES:
    case EPERM:
    case EROFS: return CreateFailure(path, DbCause::ReadOnly, QStringLiteral("フォルダー「%1」に書き込めません").arg(parent));
    case ENOSPC:
    case EDQUOT: return CreateFailure(path, DbCause::DiskFull, QStringLiteral("ディスクに空きがありません"));
    default:
        return CreateFailure(path, DbCause::IoError,
                             QStringLiteral("ファイルを作成できません (%1)").arg(QString::fromLocal8Bit(std::strerror(err))));
    }
}

// The checks before anything is made: the path is free and its folder writable.
void CheckNewFile(const QString& path, const QByteArray& native, const QString& password)
{
    struct stat st {};
    if (::lstat(native.constData(), &st) == 0)
        throw CreateFailure(path, DbCause::AlreadyExists, QStringLiteral("同じ名前のファイルまたはフォルダーが既にあります"));
    const QString parent = ParentOf(path);
    const QByteArray dir = QFile::encodeName(parent);
    struct stat dst {};
    if (::stat(dir.constData(), &dst) != 0 || !S_ISDIR(dst.st_mode))
        throw CreateFailure(path, DbCause::NotFound, QStringLiteral("フォルダー「%1」がありません").arg(parent));
    if (!Writable(dir, dst))
        throw CreateFailure(path, DbCause::ReadOnly, QStringLiteral("フォルダー「%1」に書き込めません").arg(parent));
    if (!password.isEmpty() && !Database::CanEncrypt())
        throw CreateFailure(path, DbCause::NoEncryption, QStringLiteral("このエンジンはパスワード付きのデータベースに対応していません"));
    recovery::CheckCompanions(action::CreateDatabase(path), native);
}

// Puts the finished temporary file at the path. link() never replaces a
// path that appeared meanwhile.
void PlaceNewFile(const QString& path, const QByteArray& temp, const QByteArray& native)
{
    if (::link(temp.constData(), native.constData()) == 0) return;
    if (errno != EPERM && errno != EOPNOTSUPP) throw SystemFailure(path, errno);
    // No hard links on this file system: claim the name, then replace the
    // claim in one rename.
    const int claim = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (claim < 0) throw SystemFailure(path, errno);
    ::close(claim);
    if (::rename(temp.constData(), native.constData()) != 0) {
        const int err = errno;
        ::unlink(native.constData());
        throw SystemFailure(path, err);
    }
}

}  // namespace

EDatabaseError Database::CreateFailed(const Opened& o, const QString& path)
{
    if (o.keyRefused) return CreateFailure(path, DbCause::KeyRefused, QStringLiteral("暗号化キーを設定できません"), {}, o.rc);
    // A key refused before the engine read anything left it no message.
    sqlite3* h = o.db->Handle();
    const QString engineText =
        QString::fromUtf8(sqlite3_extended_errcode(h) == o.rc ? sqlite3_errmsg(h) : sqlite3_errstr(o.rc));
    const Reason r = EngineReason(o.rc, engineText);
    return CreateFailure(path, r.cause, r.text, engineText, o.rc);
}

std::unique_ptr<Database> Database::Create(const ConnectionProperties& props)
{
    const QString path = FilePath(props.dataSource);
    const QByteArray native = QFile::encodeName(path);
    CheckNewFile(path, native, props.password);

    // Made under a temporary name beside the target and put in place only
    // once it is a whole database, so a crash never leaves an empty file at
    // the path (which no later press could open or replace). The temporary
    // name goes through the path as given, so it is resolved exactly like
    // the target.
    const QFileInfo target(path);
    QByteArray temp = QFile::encodeName(target.path() + QStringLiteral("/.") + target.fileName()) + ".new-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw SystemFailure(path, errno);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);  // what a plain new file gets
    ::close(fd);
    const auto removeTemp = qScopeGuard([&] { ::unlink(temp.constData()); });
    {
        // New files get the engine's own defaults (page size, key
        // derivation, page checksums): nothing here weakens them.
        Opened made = OpenHandle(temp, SQLITE_OPEN_READWRITE, path, props.password, Generation::Current);
        if (made.rc == SQLITE_OK)
            made.rc = sqlite3_exec(made.db->Handle(), "PRAGMA user_version = 0", nullptr, nullptr, nullptr);
        if (made.rc != SQLITE_OK) throw CreateFailed(made, path);
    }  // closed here: its journal is named after the temporary file
    PlaceNewFile(path, temp, native);

    Opened o = OpenHandle(native, SQLITE_OPEN_READWRITE, path, props.password, Generation::Current);
    if (o.rc != SQLITE_OK) {
        const EDatabaseError e = CreateFailed(o, path);
        o.db.reset();
        ::unlink(native.constData());
        throw e;
    }
    o.db->HoldFile();
    return std::move(o.db);
}

// --- Handle ------------------------------------------------------------------

Handle::Handle(Handle&& o) noexcept : m_db(std::exchange(o.m_db, nullptr)) {}

Handle& Handle::operator=(Handle&& o) noexcept
{
    if (this != &o) {
        sqlite3_close_v2(m_db);
        m_db = std::exchange(o.m_db, nullptr);
    }
    return *this;
}

// Statements belong to their owners, which finalize them first; v2 defers
// the close if one is still alive rather than failing.
Handle::~Handle() { sqlite3_close_v2(m_db); }

void Handle::Close(const QString& action)
{
    sqlite3* db = std::exchange(m_db, nullptr);
    if (!db) return;
    const int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) return;
    const QString engineText = QString::fromUtf8(sqlite3_errmsg(db));
    // Busy here is no other process's lock but a statement of ours still open.
    const Reason r = (rc & 0xff) == SQLITE_BUSY
                         ? Reason{DbCause::WrongState, QStringLiteral("実行中の SQL 文が残っています")}
                         : EngineReason(rc, engineText);
    sqlite3_close_v2(db);
    throw EDatabaseError(action, r.cause, r.text, engineText, rc);
}

// --- Database ----------------------------------------------------------------

Database::~Database()
{
    if (m_file >= 0) ::close(m_file);
}

void Database::HoldFile()
{
    if (m_file < 0) m_file = ::open(QFile::encodeName(m_path).constData(), O_PATH | O_CLOEXEC);
}

FileAtPath Database::WhereIsFile() const
{
    struct stat held {}, now {};
    if (m_file < 0 || ::fstat(m_file, &held) != 0) return FileAtPath::Same;  // nothing to judge by
    const bool there = ::stat(QFile::encodeName(m_path).constData(), &now) == 0;
    if (there && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return FileAtPath::Same;
    if (there) return FileAtPath::Replaced;
    return held.st_nlink == 0 ? FileAtPath::Deleted : FileAtPath::Moved;
}

void Database::CheckFileInPlace(const QString& action, const QString& consequence) const
{
    QString what;
    switch (WhereIsFile()) {
    case FileAtPath::Same: return;
    case FileAtPath::Moved:
        what = QStringLiteral("データベース「%1」は開いた後にほかの場所へ移動されています。%2。"
                              "ファイルを元の場所に戻すと、そのまま保存できます");
        break;
    case FileAtPath::Replaced: what = QStringLiteral("データベース「%1」は開いた後に別のファイルに置き換えられています。%2"); break;
    case FileAtPath::Deleted: what = QStringLiteral("データベース「%1」は開いた後に削除されています。%2"); break;
    }
    throw EDatabaseError(action, DbCause::FileMoved, what.arg(m_path, consequence));
}

int Database::WaitForLock(void* self, int tries)
{
    auto* db = static_cast<Database*>(self);
    if (!db->m_waitForLocks || t_stopLockWaits.stop_requested()) return 0;
    constexpr int kStepMs = 10;
    if (tries >= LockWaitMs() / kStepMs) return 0;
    if (tries == 0) {
        ++db->m_lockWaits;
        ++g_lockWaitsBegun;
    }
    sqlite3_sleep(kStepMs);
    return 1;
}

void Database::Close()
{
    m_kept.clear();
    m_handle.Close(QStringLiteral("データベース「%1」を閉じられません").arg(m_path));
}

Statement Database::Prepare(const QString& sql, const QString& action) { return Statement(Handle(), sql, action); }

Database::KeptUse Database::Kept(const QString& sql, const QString& action)
{
    // Statements of tables opened once (another SELECT, another table) go
    // again once there are many, unless in use.
    constexpr size_t kKeptAtMost = 32;
    if (m_kept.size() >= kKeptAtMost && !m_kept.contains(sql))
        std::erase_if(m_kept, [](const auto& kept) { return kept.second.uses == 0; });
    KeptStatement& kept = m_kept[sql];
    if (!kept.statement) {
        try {
            kept.statement = std::make_unique<Statement>(Handle(), sql, action);
        } catch (...) {
            m_kept.erase(sql);
            throw;
        }
    }
    return KeptUse(*kept.statement, kept.uses);
}

void Database::ExecKept(const QString& sql, const QString& action)
{
    const KeptUse use = Kept(sql, action);
    while (use->Step()) {
    }
}

void Database::Exec(const QString& sql, const QString& action)
{
    Statement st(Handle(), sql, action);
    while (st.Step()) {
    }
}

qint64 Database::TotalChanges() const { return sqlite3_total_changes64(Handle()); }

}  // namespace jetdb::engine
