#include "db/ADODB.h"

#include "db/Backup.h"
#include "db/ConnectionString.h"
#include "db/DerivedKeys.h"
#include "db/Engine.h"
#include "db/SqlDialect.h"

#include <QScopeGuard>
#include <algorithm>
#include <openssl/crypto.h>
#include <sqlite3.h>

using jetdb::engine::Database;
using jetdb::engine::Statement;

namespace {

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

}  // namespace

// --- TADOConnection ----------------------------------------------------------

TADOConnection::TADOConnection() = default;

TADOConnection::~TADOConnection()
{
    try {
        SetConnected(false);
    } catch (...) {
        // Closing must finish; the engine rolls back what is left.
    }
    ForgetPassword();
}

void TADOConnection::SetConnectionString(const QString& s)
{
    ForgetPassword();
    // A copy of its own, which nobody else shares, so it can be wiped.
    m_connectionString = QString(s.constData(), s.size());
}

void TADOConnection::ForgetPassword()
{
    jetdb::engine::Wipe(m_connectionString);
    m_password.reset();
}

ConnectionProperties TADOConnection::Properties() const
{
    ConnectionProperties props = ParseConnectionString(m_connectionString);
    if (m_password)
        props.password = QString::fromUtf8(reinterpret_cast<const char*>(m_password->data()),
                                           static_cast<qsizetype>(m_password->size()));
    return props;
}

void TADOConnection::KeepPassword(const ConnectionProperties& props)
{
    if (props.password.isEmpty() || m_password) return;
    QByteArray utf8 = props.password.toUtf8();
    m_password = std::make_unique<jetdb::engine::Secret>(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    QString rest = QStringLiteral("Provider=") + QuoteConnectionValue(props.provider) + QStringLiteral(";Data Source=") +
                   QuoteConnectionValue(props.dataSource);
    jetdb::engine::Wipe(m_connectionString);
    m_connectionString = std::move(rest);
}

bool TADOConnection::Connected() const { return m_db != nullptr; }

void TADOConnection::SetConnected(bool v)
{
    if (v == Connected()) return;
    if (v) {
        if (OnWillConnect) OnWillConnect(m_connectionString);
        ConnectionProperties props = Properties();
        const auto wipe = qScopeGuard([&] { jetdb::engine::Wipe(props.password); });
        const auto mode = m_mode == cmRead ? jetdb::engine::OpenMode::ReadOnly
                          : m_mode == cmReadWrite || m_mode == cmWrite ? jetdb::engine::OpenMode::ReadWrite
                                                                       : jetdb::engine::OpenMode::ReadWriteOrReadOnly;
        m_db = Database::Open(props, mode);
        m_inTransaction = false;
        KeepPassword(props);
        return;
    }
    for (TADOQuery* q : std::vector<TADOQuery*>(m_queries)) q->ConnectionClosing();
    for (jetdb::data::OnlineBackup* b : std::exchange(m_backups, {})) b->SourceClosing();
    std::unique_ptr<Database> db = std::move(m_db);
    if (m_inTransaction) {
        m_inTransaction = false;
        db->Exec(QStringLiteral("ROLLBACK"), QStringLiteral("トランザクションを取り消せません"));
    }
    db->Close();
}

void TADOConnection::Adopt(std::unique_ptr<Database> db, const QString& connectionString)
{
    SetConnected(false);
    SetConnectionString(connectionString);
    m_db = std::move(db);
    m_inTransaction = false;
    ConnectionProperties props = ParseConnectionString(m_connectionString);
    KeepPassword(props);
    jetdb::engine::Wipe(props.password);
}

Database& TADOConnection::Engine()
{
    if (!m_db) Refuse(QStringLiteral("データベースに接続していません"), DbCause::WrongState);
    return *m_db;
}

QString TADOConnection::OpenNotice() const { return m_db ? m_db->Notice() : QString(); }

bool TADOConnection::FileInPlace() const
{
    return !m_db || m_db->WhereIsFile() == jetdb::engine::FileAtPath::Same;
}

void TADOConnection::BeginTrans()
{
    if (m_inTransaction) Refuse(QStringLiteral("トランザクションを開始できません"), DbCause::WrongState, QStringLiteral("既に開始されています"));
    Engine().Exec(QStringLiteral("BEGIN"), QStringLiteral("トランザクションを開始できません"));
    m_inTransaction = true;
}

void TADOConnection::CommitTrans()
{
    if (!m_inTransaction) Refuse(QStringLiteral("トランザクションを確定できません"), DbCause::WrongState, QStringLiteral("開始されていません"));
    Engine().Exec(QStringLiteral("COMMIT"), QStringLiteral("トランザクションを確定できません"));
    m_inTransaction = false;
}

void TADOConnection::RollbackTrans()
{
    if (!m_inTransaction) Refuse(QStringLiteral("トランザクションを取り消せません"), DbCause::WrongState, QStringLiteral("開始されていません"));
    // After an I/O error or a full disk the engine may have rolled back by
    // itself: what was asked is done, and the error that caused it stands.
    if (sqlite3_get_autocommit(Engine().Handle())) {
        m_inTransaction = false;
        return;
    }
    Engine().Exec(QStringLiteral("ROLLBACK"), QStringLiteral("トランザクションを取り消せません"));
    m_inTransaction = false;
}

void TADOConnection::GetTableNames(TStrings& list, bool systemTables)
{
    list.Clear();
    Statement st = Engine().Prepare(
        systemTables ? QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') ORDER BY name")
                     : QStringLiteral("SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                                      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
        QStringLiteral("テーブルの一覧を読み取れません"));
    while (st.Step()) list.Add(st.Column(0).toString());
}

void TADOConnection::Execute(const QString& sql)
{
    Engine().Exec(jetdb::sql::Translate(sql), QStringLiteral("SQL 文を実行できません"));
}

void TADOConnection::Attach(TADOQuery* q)
{
    if (std::find(m_queries.begin(), m_queries.end(), q) == m_queries.end()) m_queries.push_back(q);
}

void TADOConnection::Detach(TADOQuery* q) { std::erase(m_queries, q); }

// --- TDataSource -------------------------------------------------------------

// Its listeners go with it, so they hear nothing more.
TDataSource::~TDataSource()
{
    m_listeners.clear();
    SetDataSet(nullptr);
}

void TDataSource::SetDataSet(TADOQuery* q)
{
    if (q == m_dataSet) return;
    if (m_dataSet) m_dataSet->Unlink(this);
    m_dataSet = q;
    if (m_dataSet) m_dataSet->m_sources.push_back(this);
    Dispatch(deDataSetChange, -1);
}

int TDataSource::AddListener(Listener l)
{
    m_listeners.emplace_back(m_nextHandle, std::move(l));
    return m_nextHandle++;
}

void TDataSource::RemoveListener(int handle)
{
    std::erase_if(m_listeners, [handle](const auto& p) { return p.first == handle; });
}

void TDataSource::Dispatch(TDataEvent e, int row)
{
    for (const auto& [handle, l] : std::vector<std::pair<int, Listener>>(m_listeners)) l(e, row);
}
