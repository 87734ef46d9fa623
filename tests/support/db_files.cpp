/*
 * Makes encrypted database files for tests cheaply and reaches them by ways other than the code
 * under test. CreateDatabase copies a file that MadeFile builds once per password, so its copies
 * share a salt and one derived key, which KeyFor remembers. RawDb, the command-line tool and the
 * lock helpers open such files with that ready key instead of deriving it again. The fixtures at
 * the end combine both sides: a connection under test, and a RawDb that prepares or reads rows
 * independently.
 */
#include "support/db_files.h"

#include "db/ADOX_TLB.h"
#include "db/sqlcipher/Engine.h"
#include "support/OwnKeyring.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>

// Each list is one statement cut into lines, which ExecLines adds one by one to the query's SQL.
const QStringList kDropPersonLines = {QStringLiteral("DROP TABLE PERSON ")};
const QStringList kCreatePersonLines = {
    QStringLiteral("CREATE TABLE PERSON "),
    QStringLiteral("( "),
    QStringLiteral(" ID      INT CONSTRAINT IDX_NO PRIMARY KEY, "),
    QStringLiteral(" SHIMEI  VARCHAR, "),
    QStringLiteral(" ADDRESS VARCHAR "),
    QStringLiteral(") "),
};
const QStringList kCreateIndexLines = {
    QStringLiteral("CREATE INDEX IDX_SHIMEI ON PERSON "),
    QStringLiteral(" (SHIMEI) "),
};
const QString kSelectPersonLine = QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ");

void OpenConnection(TADOConnection& connection, const QString& path, const QString& password)
{
    connection.SetConnectionString(JetConnectionString(path, password));
    connection.SetMode(cmReadWrite);
    connection.SetLoginPrompt(false);
    connection.Open();
}

void CreateThroughCatalog(const QString& path, const QString& password)
{
    ADOX_TLB::CoCatalog::Create()->Create(JetConnectionString(path, password));
}

QByteArray Pbkdf2Sha512(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    QByteArray out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.constData()), static_cast<int>(salt.size()),
                          iterations, EVP_sha512(), length, reinterpret_cast<unsigned char*>(out.data())) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return out;
}

namespace {

constexpr qsizetype kSaltBytes = 16;
constexpr int kKeyBytes = 32;

// Keys derived by the fixtures, by password and salt: the engine's key.
std::mutex g_keysMutex;
// Shared by all threads under g_keysMutex. KeyFor fills it by derivation, MadeFile with keys read
// from the cache.
std::map<std::pair<QString, QByteArray>, QByteArray> g_keys;

// Holds the lock during the slow derivation, so two threads that want the same key derive it once.
// The mutex is not recursive: never call this with g_keysMutex held.
QByteArray KeyFor(const QString& password, const QByteArray& salt)
{
    const std::lock_guard lock(g_keysMutex);
    QByteArray& key = g_keys[{password, salt}];
    // operator[] inserts an empty array for a new pair, and empty means not derived yet.
    if (key.isEmpty()) key = Pbkdf2Sha512(password.toUtf8(), salt, 256000, kKeyBytes);
    return key;
}

// The file the catalog makes for a password, with its key, made once per
// build and engine and kept beside the tests: the key, then the file. Test
// processes that find it pay no key derivation for it.
QByteArray MadeFile(const QString& password)
{
    static std::mutex mutex;
    static std::map<QString, QByteArray> made;
    const std::lock_guard lock(mutex);
    auto it = made.find(password);
    if (it != made.end()) return it->second;

    // The name hashes the engine's source id together with the password, so another engine build
    // makes its own file instead of reading this one. 32 hex digits keep 16 bytes of the digest.
    QCryptographicHash id(QCryptographicHash::Sha256);
    id.addData(QByteArrayView(sqlite3_sourceid()));
    id.addData(password.toUtf8());
    const QString cacheDir = QStringLiteral(JETDB_FIXTURE_CACHE);
    const QString cached = cacheDir + u'/' + QString::fromLatin1(id.result().toHex().left(32)) + QStringLiteral(".mdb");
    QByteArray kept = TestDir::ReadAll(cached);
    // Up to 48 bytes, a 32-byte key and a 16-byte salt, there is no database behind the key, so
    // the file is made anew.
    if (kept.size() <= kKeyBytes + kSaltBytes) {
        const QTemporaryDir dir;
        if (!dir.isValid()) throw std::runtime_error("cannot make a temporary directory");
        const QString first = dir.filePath(QStringLiteral("TEST.mdb"));
        CreateThroughCatalog(first, password);
        const QByteArray bytes = TestDir::ReadAll(first);
        if (bytes.size() < kSaltBytes) throw std::runtime_error("the catalog made no file");
        // Without a password, filler takes the key's place, so the database starts at byte 32
        // either way. The filler never reaches g_keys.
        kept = (password.isEmpty() ? QByteArray(kKeyBytes, '\0') : KeyFor(password, bytes.left(kSaltBytes))) + bytes;
        // Whole or not at all, whichever process gets there first.
        QDir().mkpath(cacheDir);
        // The temporary file sits in the cache folder itself because rename cannot cross file
        // systems. When any step fails the cache just stays unfilled: the bytes are already in
        // kept, and the temporary file removes itself.
        QTemporaryFile out(cacheDir + QStringLiteral("/made-XXXXXX"));
        if (out.open() && out.write(kept) == kept.size() && out.flush() &&
            ::rename(QFile::encodeName(out.fileName()).constData(), QFile::encodeName(cached).constData()) == 0)
            out.setAutoRemove(false);
    }
    QByteArray bytes = kept.mid(kKeyBytes);
    if (!password.isEmpty()) {
        const std::lock_guard keys(g_keysMutex);
        // Registers the key under the file's own salt, so that KeyFor finds it and skips the
        // 256000 iterations.
        g_keys[{password, bytes.left(kSaltBytes)}] = kept.left(kKeyBytes);
    }
    return made.emplace(password, std::move(bytes)).first->second;
}

}  // namespace

void CreateDatabase(const QString& path, const QString& password)
{
    const QByteArray bytes = MadeFile(password);
    QFile file(path);
    // NewOnly makes this fail on an existing file rather than overwrite it.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    if (!password.isEmpty()) {
        const QByteArray salt = bytes.left(kSaltBytes);
        PlantKeptKey(salt, password, KeyFor(password, salt));
    }
}

// Gives a script its key line. An existing file is opened by the password, and the tool derives
// the key. For a missing or empty file the line carries a raw key and salt instead, 32 + 16 bytes
// as 96 hex digits, so the new file gets the salt MadeFile uses and a key already known.
QString ToolKeyLine(const QString& path, const QString& password)
{
    if (password.isEmpty() || QFileInfo(path).size() > 0) return QStringLiteral("PRAGMA key = %1;\n").arg(Quoted(password));
    const QByteArray salt = MadeFile(password).left(kSaltBytes);
    const QByteArray key = KeyFor(password, salt);
    PlantKeptKey(salt, password, key);
    return QStringLiteral("PRAGMA key = \"x'%1'\";\n").arg(QString::fromLatin1((key + salt).toHex()));
}

// SQLCipher keeps the salt in the first 16 bytes of the file. With it the result is x'...' around
// 96 hex digits, which the engine takes as key and salt without deriving anything.
QByteArray KeyTextFor(const QString& path, const QString& password)
{
    QFile file(path);
    const QByteArray salt = file.open(QIODevice::ReadOnly) ? file.read(kSaltBytes) : QByteArray();
    // No salt yet: the engine picks one and derives the key itself.
    if (salt.size() < kSaltBytes) return password.toUtf8();
    return "x'" + (KeyFor(password, salt) + salt).toHex() + "'";
}

void ExecLines(TADOQuery& query, const QStringList& lines)
{
    query.SQL().Clear();
    for (const QString& line : lines) query.SQL().Add(line);
    query.ExecSQL();
}

// Each row needs three values: ID goes in as it stands, the other two are quoted unless they read
// exactly NULL. The row {1, a'b, NULL} becomes VALUES (1, 'a''b', NULL).
void MakePersonFile(const QString& path, const QString& password, const std::vector<QStringList>& rows)
{
    CreateDatabase(path, password);
    TADOConnection c;
    OpenConnection(c, path, password);
    TADOQuery q;
    q.SetConnection(&c);
    ExecLines(q, kCreatePersonLines);
    ExecLines(q, kCreateIndexLines);
    // The three-argument arg() replaces all markers in one pass, so a %1 inside a value stays as
    // it is.
    for (const QStringList& r : rows)
        ExecLines(q, {QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (%1, %2, %3)")
                          .arg(r[0], r[1] == u"NULL" ? r[1] : Quoted(r[1]), r[2] == u"NULL" ? r[2] : Quoted(r[2]))});
}

// Looks for kana, the common ideographs and the full-width and half-width forms. Punctuation below
// 0x3040, such as 「, does not count by itself, and Chinese text passes too.
bool HasJapanese(const QString& text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xFF00 && u <= 0xFFEF))
            return true;
    }
    return false;
}

QString Quoted(const QString& s)
{
    QString q = s;
    q.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

namespace {

sqlite3* OpenKeyed(const QString& path, const QString& password, int busyMs)
{
    sqlite3* db = nullptr;
    const QByteArray file = path.toUtf8();
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle. It holds the message, so the text is copied
        // before the handle is closed.
        const std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + msg);
    }
    if (!password.isEmpty()) {
        const QByteArray key = KeyTextFor(path, password);
        // The key has to be set before the first statement that reads the file. A wrong password
        // is not noticed here but by that statement.
        sqlite3_key(db, key.constData(), static_cast<int>(key.size()));
    }
    sqlite3_busy_timeout(db, busyMs);
    // What a test writes here prepares a case; no case cuts the power, so
    // its writes need atomic commits but no waits for the disk.
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    return db;
}

}  // namespace

RawDb::RawDb(const QString& path, const QString& password) : m_db(OpenKeyed(path, password, 5000)) {}

RawDb::~RawDb() { sqlite3_close(m_db); }

void RawDb::Exec(const QString& sql)
{
    char* err = nullptr;
    if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &err) != SQLITE_OK) {
        const std::string msg = err ? err : sqlite3_errmsg(m_db);
        sqlite3_free(err);
        throw std::runtime_error(msg + " in: " + sql.toStdString());
    }
}

// Runs the first statement of sql; text after it is ignored. SQL NULL comes back as the text NULL,
// the same spelling MakePersonFile and InsertRows accept, so rows can be compared as they were
// given.
std::vector<QStringList> RawDb::Rows(const QString& sql)
{
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(m_db)) + " in: " + sql.toStdString());
    std::vector<QStringList> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        QStringList row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (sqlite3_column_type(stmt, i) == SQLITE_NULL)
                row << QStringLiteral("NULL");
            else
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
        }
        rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string(sqlite3_errmsg(m_db)) + " in: " + sql.toStdString());
    return rows;
}

// No row gives a null QString, while a NULL value gives the text NULL.
QString RawDb::Scalar(const QString& sql)
{
    const auto rows = Rows(sql);
    return rows.empty() || rows.front().isEmpty() ? QString() : rows.front().front();
}

CliResult RunSqlcipher(const QString& path, const QString& script)
{
    QProcess p;
    p.start(QStringLiteral(JETDB_SQLCIPHER_TOOL), {QStringLiteral("-batch"), path});
    if (!p.waitForStarted()) throw std::runtime_error("cannot start sqlcipher");
    p.write(script.toUtf8());
    // The end of input is what makes the tool exit after the script; without it the wait below
    // would run into its 30 seconds.
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        throw std::runtime_error("sqlcipher did not finish");
    }
    CliResult r;
    // A crash is reported as -1, so it cannot pass for an exit code of the tool.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

ForeignLock::ForeignLock(const QString& path, const QString& password)
{
    m_process.start(QStringLiteral(JETDB_SQLCIPHER_TOOL), {QStringLiteral("-batch"), path});
    if (!m_process.waitForStarted()) throw std::runtime_error("cannot start sqlcipher");
    // stdin stays open: the tool keeps the transaction until it reads EOF.
    // The timeout lets it wait out the probes below, which take a shared lock.
    const QByteArray key = KeyTextFor(path, password);
    // KeyTextFor returns the bare password when the file has no salt yet, and that needs SQL
    // quotes. A raw key already contains single quotes and goes between double ones.
    const QByteArray keyValue = key == password.toUtf8() ? Quoted(password).toUtf8() : '"' + key + '"';
    m_process.write(".timeout 20000\nPRAGMA key=" + keyValue + ";\nBEGIN EXCLUSIVE;\n");
    m_process.waitForBytesWritten();

    const QDeadlineTimer deadline(20000);
    // Having sent BEGIN EXCLUSIVE does not mean the lock is held, so a second connection tries to
    // read until it is refused. It waits 0 ms for locks, so SQLITE_BUSY comes at once. Any other
    // result means another try 20 ms later. This counts on a rollback journal: in WAL mode readers
    // are not shut out.
    while (!deadline.hasExpired()) {
        sqlite3* probe = OpenKeyed(path, password, 0);
        const int rc = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_close(probe);
        if (rc == SQLITE_BUSY) return;
        QThread::msleep(20);
    }
    // The destructor does not run when the constructor throws, so the tool is ended here.
    m_process.kill();
    m_process.waitForFinished();
    throw std::runtime_error("the sqlcipher tool did not take the lock");
}

ForeignLock::~ForeignLock()
{
    // End of input makes the tool exit, and its open transaction is rolled back, which frees the
    // lock.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

ToolSession::ToolSession(const QString& path, const QString& script)
{
    m_process.start(QStringLiteral(JETDB_SQLCIPHER_TOOL), {QStringLiteral("-batch"), path});
    if (!m_process.waitForStarted()) throw std::runtime_error("cannot start sqlcipher");
    m_process.write(script.toUtf8());
    // Waits until data has gone into the pipe, not until the tool has run it. A test that depends
    // on the script's effect has to look for that effect itself.
    m_process.waitForBytesWritten();
}

ToolSession::~ToolSession()
{
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished();
    }
}

// Sets the wait for the engine in this process and in the environment, which child processes
// started later inherit.
ShortLockWait::ShortLockWait()
{
    jetdb::engine::SetLockWaitMs(kMs);
    qputenv(kLockWaitEnv, QByteArray::number(kMs));
}

ShortLockWait::~ShortLockWait()
{
    // Goes back to the engine's default, not to the value found before, so one object at a time is
    // assumed.
    jetdb::engine::SetLockWaitMs(jetdb::engine::kBusyTimeoutMs);
    qunsetenv(kLockWaitEnv);
}

LockWaitSeen::LockWaitSeen(const jetdb::engine::Database& engine) : m_engine(engine), m_before(engine.LockWaits())
{
    m_since.start();
}

// Counts the waits since construction and checks that at least one full wait has passed. The limit
// is read now, so a ShortLockWait in use must still be alive, and the object should be made right
// before the action it times.
void LockWaitSeen::ExpectWaited(int waits) const
{
    EXPECT_EQ(m_engine.LockWaits() - m_before, waits) << "lock waits";
    EXPECT_GE(m_since.elapsed(), jetdb::engine::LockWaitMs()) << "failed before the wait was over";
}

void SetMode(const QString& path, unsigned mode)
{
    if (::chmod(path.toLocal8Bit().constData(), mode) != 0)
        throw std::runtime_error("chmod failed on " + path.toStdString());
}

// Reads password, so a fixture that wants another one must set it before this runs.
void ConnectedDb::SetUp()
{
    path = dir.Path(QStringLiteral("TEST.mdb"));
    CreateDatabase(path, password);
    OpenConnection(connection, path, password);
    query.SetConnection(&connection);
}

void ConnectedDb::TearDown()
{
    // The query works through the connection, so it is closed first.
    query.Close();
    connection.Close();
}

QStringList ConnectedDb::TableNames()
{
    TStringList names;
    connection.GetTableNames(names, false);
    return names.Items();
}

void PersonDb::SetUp()
{
    ConnectedDb::SetUp();
    ExecLines(query, kCreatePersonLines);
    ExecLines(query, kCreateIndexLines);
}

// Writes over a connection of its own, in one transaction. If a row throws, RawDb closes without
// COMMIT and none of the rows stay.
void PersonDb::InsertRows(const std::vector<QStringList>& rows)
{
    RawDb raw(path, password);
    raw.Exec(QStringLiteral("BEGIN"));
    for (const QStringList& r : rows) {
        QStringList values;
        for (const QString& v : r) {
            bool integer = false;
            // Quoting goes by content, not by column: 12 stays bare, 12a becomes '12a'.
            v.toLongLong(&integer);
            values << (integer || v == QLatin1String("NULL") ? v : Quoted(v));
        }
        raw.Exec(QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (%1)").arg(values.join(',')));
    }
    raw.Exec(QStringLiteral("COMMIT"));
}

std::vector<QStringList> PersonDb::StoredRows()
{
    // A separate connection sees committed data only, so this shows what has really reached the
    // file.
    RawDb raw(path, password);
    return raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"));
}

void PersonDb::OpenSelect()
{
    query.Close();
    query.SQL().Clear();
    query.SQL().Add(kSelectPersonLine);
    query.Open();
}
