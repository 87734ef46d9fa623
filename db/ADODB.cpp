/*
 * Opens, uses and closes one database connection, and passes a dataset's events on to the
 * listeners of its data sources. The engine itself sits behind the link held in m_link, and having
 * a link is what being connected means. After a successful open the password moves out of the
 * connection string into m_password, and Properties() joins the two again for a later open or a
 * worker's own connection. Queries register with the connection, so that closing can tell them
 * before the link goes.
 */
#include "db/ADODB.h"

#include "db/Actions.h"
#include "db/ConnectionString.h"
#include "db/Engines.h"
#include "db/Secret.h"
#include "db/Seam.h"

#include <QScopeGuard>
#include <algorithm>
#include <openssl/crypto.h>

namespace {

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

}  // namespace

// --- TADOConnection ----------------------------------------------------------

TADOConnection::TADOConnection() = default;

// An exception leaving a destructor would end the process, so a failing rollback or close is
// swallowed and the password is still wiped afterwards.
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
    jetdb::secret::Wipe(m_connectionString);
    m_password.reset();
}

// The kept password overrides whatever the string parses to, since after an open the string no
// longer carries one. The result holds the password in clear, so callers wipe it.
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
    // A server's string may carry a password of its own, which goes too.
    const bool server = IsServer(props);
    // On a reopen m_password is already set and the string already reduced, so there is nothing to
    // move. A server's string is rewritten even when no password was parsed from it.
    if ((props.password.isEmpty() && !server) || m_password) return;
    if (!props.password.isEmpty()) {
        QByteArray utf8 = props.password.toUtf8();
        m_password = std::make_unique<jetdb::secret::Secret>(utf8.constData(), static_cast<size_t>(utf8.size()));
        OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    }
    QString rest = QStringLiteral("Provider=") + QuoteConnectionValue(props.provider) + QStringLiteral(";Data Source=") +
                   QuoteConnectionValue(jetdb::engines::KeptDataSource(props));
    jetdb::secret::Wipe(m_connectionString);
    m_connectionString = std::move(rest);
}

bool TADOConnection::Connected() const { return m_link != nullptr; }

namespace {

// cmWrite gets read access too, and cmUnknown, the default mode, leaves the choice between writing
// and reading only to the open.
jetdb::engines::Access AccessOf(TConnectMode mode)
{
    using jetdb::engines::Access;
    return mode == cmRead                          ? Access::ReadOnly
           : mode == cmReadWrite || mode == cmWrite ? Access::ReadWrite
                                                    : Access::ReadWriteOrReadOnly;
}

}  // namespace

std::unique_ptr<jetdb::data::Worker<jetdb::seam::Recovered>> TADOConnection::RecoverOnWorker(std::function<void()> done)
{
    ConnectionProperties props = Properties();
    const auto wipe = qScopeGuard([&] { jetdb::secret::Wipe(props.password); });
    return jetdb::engines::Recover(props, AccessOf(m_mode), std::move(done));
}

void TADOConnection::SetConnected(bool v)
{
    if (v == Connected()) return;
    if (v) {
        if (OnWillConnect) OnWillConnect(m_connectionString);
        ConnectionProperties props = Properties();
        // The guard wipes this copy also when Open throws. KeepPassword runs only after success,
        // so a failed open leaves the string as it was set.
        const auto wipe = qScopeGuard([&] { jetdb::secret::Wipe(props.password); });
        // The callback reads the properties when it is called, not now, so it still finds the
        // password once KeepPassword has taken it out of the string. It captures this connection
        // and must not be called after it is gone.
        m_link = jetdb::engines::Open(props, AccessOf(m_mode), [this] { return Properties(); });
        KeepPassword(props);
        return;
    }
    // Loops over a copy, so a query that detaches itself while closing does not disturb the
    // iteration.
    for (TADOQuery* q : std::vector<TADOQuery*>(m_queries)) q->ConnectionClosing();
    // Taking the link out first makes Connected() false at once, and the link is destroyed even if
    // the rollback or close throws.
    std::unique_ptr<jetdb::seam::Link> link = std::move(m_link);
    if (!link->Idle()) link->Rollback();
    link->Close();
}

void TADOConnection::Adopt(const std::function<std::unique_ptr<jetdb::seam::Link>(WorkerProperties)>& make,
                           const QString& connectionString)
{
    SetConnected(false);
    SetConnectionString(connectionString);
    m_link = make([this] { return Properties(); });
    ConnectionProperties props = ParseConnectionString(m_connectionString);
    KeepPassword(props);
    jetdb::secret::Wipe(props.password);
}

jetdb::seam::Link& TADOConnection::Link()
{
    if (!m_link) Refuse(QStringLiteral("データベースに接続していません"), DbCause::WrongState);
    return *m_link;
}

QString TADOConnection::OpenNotice() const { return m_link ? m_link->Notice() : QString(); }

bool TADOConnection::FileInPlace() const { return !m_link || m_link->InPlace(); }

bool TADOConnection::InTransaction() const { return m_link && !m_link->Idle(); }

void TADOConnection::BeginTrans()
{
    // A closed connection passes this check, as InTransaction() is then false, and is refused by
    // Link() instead.
    if (InTransaction()) Refuse(jetdb::action::BeginTransaction(), DbCause::WrongState, QStringLiteral("既に開始されています"));
    Link().Begin();
}

void TADOConnection::CommitTrans()
{
    if (!InTransaction()) Refuse(jetdb::action::CommitTransaction(), DbCause::WrongState, QStringLiteral("開始されていません"));
    Link().Commit();
}

void TADOConnection::RollbackTrans()
{
    if (!InTransaction()) Refuse(jetdb::action::RollbackTransaction(), DbCause::WrongState, QStringLiteral("開始されていません"));
    Link().Rollback();
}

void TADOConnection::GetTableNames(TStrings& list, bool systemTables)
{
    list.Clear();
    Link().TableNames(list, systemTables);
}

void TADOConnection::Execute(const QString& sql)
{
    Link().Execute(sql);
}

void TADOConnection::Attach(TADOQuery* q)
{
    // A query is listed once however often it attaches, so closing notifies it once.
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
    // Handles count up from 1 and are not reused: after 1 and 2 are given out and 1 is removed,
    // the next is 3.
    m_listeners.emplace_back(m_nextHandle, std::move(l));
    return m_nextHandle++;
}

void TDataSource::RemoveListener(int handle)
{
    std::erase_if(m_listeners, [handle](const auto& p) { return p.first == handle; });
}

void TDataSource::Dispatch(TDataEvent e, int row)
{
    // Listeners may add or remove others during the call because the loop runs over a copy; one
    // removed meanwhile still hears this event, and one added hears the next.
    for (const auto& [handle, l] : std::vector<std::pair<int, Listener>>(m_listeners)) l(e, row);
}
