#include "support/db_files.h"

#include "db/ADOX_TLB.h"

#include <QDeadlineTimer>
#include <QThread>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>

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

void CreateDatabase(const QString& path, const QString& password)
{
    ADOX_TLB::CoCatalog::Create()->Create(JetConnectionString(path, password));
}

void ExecLines(TADOQuery& query, const QStringList& lines)
{
    query.SQL().Clear();
    for (const QString& line : lines) query.SQL().Add(line);
    query.ExecSQL();
}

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
        const std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString() + ": " + msg);
    }
    if (!password.isEmpty()) {
        const QByteArray key = password.toUtf8();
        sqlite3_key(db, key.constData(), key.size());
    }
    sqlite3_busy_timeout(db, busyMs);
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
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        throw std::runtime_error("sqlcipher did not finish");
    }
    CliResult r;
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
    m_process.write((".timeout 20000\nPRAGMA key=" + Quoted(password) + ";\nBEGIN EXCLUSIVE;\n").toUtf8());
    m_process.waitForBytesWritten();

    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        sqlite3* probe = OpenKeyed(path, password, 0);
        const int rc = sqlite3_exec(probe, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        sqlite3_close(probe);
        if (rc == SQLITE_BUSY) return;
        QThread::msleep(20);
    }
    m_process.kill();
    m_process.waitForFinished();
    throw std::runtime_error("the sqlcipher tool did not take the lock");
}

ForeignLock::~ForeignLock()
{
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

void SetMode(const QString& path, unsigned mode)
{
    if (::chmod(path.toLocal8Bit().constData(), mode) != 0)
        throw std::runtime_error("chmod failed on " + path.toStdString());
}

void ConnectedDb::SetUp()
{
    path = dir.Path(QStringLiteral("TEST.mdb"));
    CreateDatabase(path, password);
    OpenConnection(connection, path, password);
    query.SetConnection(&connection);
}

void ConnectedDb::TearDown()
{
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

void PersonDb::InsertRows(const std::vector<QStringList>& rows)
{
    RawDb raw(path, password);
    raw.Exec(QStringLiteral("BEGIN"));
    for (const QStringList& r : rows) {
        QStringList values;
        for (const QString& v : r) {
            bool integer = false;
            v.toLongLong(&integer);
            values << (integer || v == QLatin1String("NULL") ? v : Quoted(v));
        }
        raw.Exec(QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (%1)").arg(values.join(',')));
    }
    raw.Exec(QStringLiteral("COMMIT"));
}

std::vector<QStringList> PersonDb::StoredRows()
{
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
