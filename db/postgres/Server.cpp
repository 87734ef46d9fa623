#include "db/postgres/Server.h"

#include "db/LockWait.h"
#include "db/Wait.h"
#include "db/postgres/TypeOids.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <libpq-fe.h>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <openssl/crypto.h>
#include <thread>

namespace jetdb::pg {

namespace {

constexpr const char* kConnectTimeoutSeconds = "5";
// A server or a network that goes away without a word is noticed: the
// connection is probed after 30 s of silence, and data unacknowledged for
// 30 s ends it, unless the setting says otherwise.
constexpr std::pair<const char*, const char*> kKeepalives[] = {
    {"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"}, {"keepalives_count", "3"},
    {"tcp_user_timeout", "30000"}};

// A numeric address of this machine's loopback.
bool Loopback(const QString& address)
{
    const QByteArray a = address.trimmed().toLatin1();
    in_addr v4{};
    if (inet_pton(AF_INET, a.constData(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.constData(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// Whether libpq reaches `host` without leaving this machine: a socket, the
// name localhost or a loopback address. Any other name may resolve anywhere.
bool Local(const QString& host)
{
    const QString h = host.trimmed();
    if (h.isEmpty() || h.startsWith(u'/') || h.startsWith(u'@')) return true;
    return h.compare(u"localhost", Qt::CaseInsensitive) == 0 || Loopback(h);
}

// The hosts and TLS mode libpq would connect with, from every source it
// reads (the string, a service file, PGHOST, PGHOSTADDR, PGSSLMODE, ...).
// libpq has no call that only gathers them, so a connection is started with
// an option it refuses before it touches the network, and asked what it
// gathered. Null when libpq could not gather them (an unknown service).
struct Effective {
    QStringList hosts, hostaddrs;
    QByteArray sslmode;
    std::vector<QByteArray> given;  // the keywords that have a value
};
std::optional<Effective> EffectiveOptions(const std::vector<std::pair<QByteArray, QByteArray>>& options)
{
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : options) {
        keys.push_back(k.constData());
        values.push_back(v.constData());
    }
    keys.push_back("target_session_attrs");
    values.push_back("jetdb-gathers-options-only");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* probe = PQconnectStartParams(keys.data(), values.data(), 0);
    if (!probe) return std::nullopt;
    std::optional<Effective> e;
    // Started anyway, its options would be those of a real attempt.
    if (PQstatus(probe) == CONNECTION_BAD) {
        if (PQconninfoOption* used = PQconninfo(probe)) {
            e.emplace();
            for (PQconninfoOption* o = used; o->keyword; ++o) {
                if (!o->val) continue;
                e->given.emplace_back(o->keyword);
                const QString val = QString::fromUtf8(o->val);
                if (!qstrcmp(o->keyword, "host")) e->hosts = val.split(u',');
                if (!qstrcmp(o->keyword, "hostaddr")) e->hostaddrs = val.split(u',');
                if (!qstrcmp(o->keyword, "sslmode")) e->sslmode = o->val;
                if (!qstrcmp(o->keyword, "password")) OPENSSL_cleanse(o->val, qstrlen(o->val));
            }
            PQconninfoFree(used);
        }
    }
    PQfinish(probe);
    return e;
}

// Whether any host of `e` is beyond this machine: the address libpq uses
// for each is its hostaddr when it has one, else its host.
bool Remote(const Effective& e)
{
    const qsizetype n = std::max(e.hosts.size(), e.hostaddrs.size());
    for (qsizetype i = 0; i < n; ++i) {
        const QString addr = i < e.hostaddrs.size() && !e.hostaddrs[i].trimmed().isEmpty() ? e.hostaddrs[i]
                             : i < e.hosts.size()                                         ? e.hosts[i]
                                                                                          : QString();
        if (!Local(addr)) return true;
    }
    return false;
}

QByteArray Text(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool: return v.toBool() ? "true" : "false";
    // 17 significant digits bring every double back unchanged; the default of 6 would turn
    // 0.1234567 into 0.123457.
    case QMetaType::Double: return QByteArray::number(v.toDouble(), 'g', 17);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return QByteArray::number(v.toLongLong());
    case QMetaType::QByteArray: return v.toByteArray();
    default: return v.toString().toUtf8();
    }
}

QString Field(pg_result* r, int code)
{
    const char* f = PQresultErrorField(r, code);
    return f ? QString::fromUtf8(f) : QString();
}

// The column a unique key's refusal names in its detail, "Key (ID)=(1) ...",
// in any of the server's languages.
QString KeyColumns(const QString& detail)
{
    // Only the ")=(" shape is matched, not the words: "(a, b)=(1, 2)" gives "a, b". An expression
    // key such as "(lower(a))=(x)" does not match, and the caller names the constraint instead.
    static const QRegularExpression key(QStringLiteral("\\(([^()]*)\\)=\\("));
    const auto m = key.match(detail);
    return m.hasMatch() ? m.captured(1) : QString();
}

struct Why {
    DbCause cause;
    QString reason;
};

Why ServerReason(pg_result* r, const QString& where, bool broken)
{
    const QString state = Field(r, PG_DIAG_SQLSTATE);
    const QString column = Field(r, PG_DIAG_COLUMN_NAME);
    const QString constraint = Field(r, PG_DIAG_CONSTRAINT_NAME);
    const QString lost =
        QStringLiteral("サーバー「%1」との接続が切れました。サーバーが動いているか確かめてください。次にサーバーを使うときに接続し直します")
            .arg(where);
    if (state.isEmpty() || state.startsWith(QLatin1String("08")) || state.startsWith(QLatin1String("57P")))
        return {broken || !state.isEmpty() ? DbCause::ConnectionLost : DbCause::Unspecified,
                broken || !state.isEmpty() ? lost : QStringLiteral("サーバーから応答がありません")};
    // A name another session made meanwhile meets the catalog's own unique index.
    if (state == u"23505" && constraint.startsWith(QLatin1String("pg_")))
        return {DbCause::AlreadyExists, QStringLiteral("同じ名前のものを、ほかのユーザーが同時に作成しました")};
    if (state == u"23505") {
        const QString cols = KeyColumns(Field(r, PG_DIAG_MESSAGE_DETAIL));
        return {DbCause::Duplicate, cols.isEmpty()
                                        ? QStringLiteral("値がほかの行と重複しています (制約「%1」)").arg(constraint)
                                        : QStringLiteral("%1の値はほかの行と重複しています")
                                              .arg(FieldText(cols.split(QStringLiteral(", "))))};
    }
    if (state == u"23502") return {DbCause::Required, QStringLiteral("%1には値が必要です").arg(FieldText(column))};
    if (state == u"23503")
        return {DbCause::RuleRefused, QStringLiteral("ほかの表の行との結びつき (外部キー「%1」) に合いません").arg(constraint)};
    if (state == u"23514")
        return {DbCause::InvalidValue, QStringLiteral("値が表の制約「%1」に合いません").arg(constraint)};
    if (state == u"22001") return {DbCause::InvalidValue, QStringLiteral("値が列の長さの制限を超えています")};
    if (state == u"22003") return {DbCause::InvalidValue, QStringLiteral("値が列の型の範囲を超えています")};
    if (state.startsWith(QLatin1String("22"))) return {DbCause::InvalidValue, QStringLiteral("値が列の型に合いません")};
    if (state == u"55P03" || state == u"57014")
        return {DbCause::Locked, QStringLiteral("ほかのユーザーがこの行または表をロックしています (%1 秒待っても解除されませんでした)")
                                     .arg(LockWaitMs() / 1000.0)};
    if (state == u"40P01" || state == u"40001")
        return {DbCause::Locked, QStringLiteral("ほかのユーザーの処理とぶつかったため、取り消されました")};
    if (state == u"42501") return {DbCause::AccessDenied, QStringLiteral("サーバーのこのユーザーには、この操作の権限がありません")};
    if (state == u"42P01") return {DbCause::NotFound, QStringLiteral("表がありません")};
    if (state == u"42703") return {DbCause::NotFound, QStringLiteral("列がありません")};
    if (state == u"42P07" || state == u"42710") return {DbCause::AlreadyExists, QStringLiteral("同じ名前のものが既にあります")};
    if (state.startsWith(QLatin1String("42"))) return {DbCause::Syntax, QStringLiteral("サーバーが SQL 文を受け付けません")};
    if (state == u"25P02")
        return {DbCause::WrongState, QStringLiteral("トランザクションは前のエラーで中断しています。取り消してください")};
    if (state == u"53100") return {DbCause::DiskFull, QStringLiteral("サーバーのディスクに空きがありません")};
    if (state == u"53200") return {DbCause::OutOfMemory, QStringLiteral("サーバーのメモリが不足しています")};
    if (state == u"3D000") return {DbCause::NotFound, QStringLiteral("データベースがサーバーにありません")};
    return {DbCause::Unspecified, QStringLiteral("サーバーがエラー (%1) を返しました").arg(state)};
}

// libpq's own notice processor prints to stderr.
void Quiet(void*, const char*) {}

}  // namespace

// --- Result ------------------------------------------------------------------

void Result::Clear::operator()(pg_result* r) const { PQclear(r); }
int Result::Rows() const { return PQntuples(m_r.get()); }
int Result::Columns() const { return PQnfields(m_r.get()); }
bool Result::IsNull(int row, int col) const { return PQgetisnull(m_r.get(), row, col) != 0; }
QString Result::Text(int row, int col) const
{
    return QString::fromUtf8(PQgetvalue(m_r.get(), row, col), PQgetlength(m_r.get(), row, col));
}
// Read in place: a head of keys is a thousand of them.
qint64 Result::Int(int row, int col) const { return std::strtoll(PQgetvalue(m_r.get(), row, col), nullptr, 10); }
std::vector<qint64> Result::Integers(int row, int col) const
{
    std::vector<qint64> out;
    const char* at = PQgetvalue(m_r.get(), row, col);
    const char* const end = at + PQgetlength(m_r.get(), row, col);
    if (at < end && *at == '{') ++at;
    while (at < end && *at != '}') {
        char* next = nullptr;
        out.push_back(std::strtoll(at, &next, 10));
        if (next == at) break;  // not an integer: the rest is not read
        at = next;
        if (at < end && *at == ',') ++at;
    }
    return out;
}

QString Result::ColumnName(int col) const { return QString::fromUtf8(PQfname(m_r.get(), col)); }
unsigned Result::ColumnType(int col) const { return PQftype(m_r.get(), col); }
qint64 Result::Affected() const { return QByteArray(PQcmdTuples(m_r.get())).toLongLong(); }

QVariant Result::Value(int row, int col) const
{
    if (IsNull(row, col)) return {};
    switch (ColumnType(col)) {
    case oid::kInt8:
    case oid::kInt2:
    case oid::kInt4:
        return QVariant(static_cast<qlonglong>(Int(row, col)));
    case oid::kFloat4:
    case oid::kFloat8:
        return QVariant(QByteArray(PQgetvalue(m_r.get(), row, col)).toDouble());
    default: return Text(row, col);
    }
}

// --- Target ------------------------------------------------------------------

Target::~Target()
{
    for (auto& [key, value] : options)
        if (key == "password") OPENSSL_cleanse(value.data(), static_cast<size_t>(value.size()));
}

Target TargetOf(const QString& conninfo, const QString& password)
{
    char* error = nullptr;
    QByteArray text = conninfo.toUtf8();
    PQconninfoOption* parsed = PQconninfoParse(text.constData(), &error);
    OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()));
    if (!parsed) {
        // libpq's own message may quote the string, password and all.
        if (error) PQfreemem(error);
        throw EDatabaseError(QStringLiteral("サーバーの接続文字列 (DatabaseServer) を読み取れません"), DbCause::BadConnectionString,
                             QStringLiteral("libpq の接続文字列 (host=... dbname=... user=...) か URI (postgresql://...) にしてください"));
    }
    Target t;
    bool hasPassword = false, hasSslMode = false, hasTimeout = false, remote = false;
    QString host, hostaddr, port, dbname;
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (!o->val) continue;
        const QByteArray key(o->keyword);
        const QByteArray val(o->val);
        if (key == "client_encoding") continue;  // the program speaks UTF-8
        if (key == "password") hasPassword = !val.isEmpty();
        if (key == "sslmode") hasSslMode = true;
        if (key == "connect_timeout") hasTimeout = true;
        if (key == "host") host = QString::fromUtf8(val);
        if (key == "hostaddr") hostaddr = QString::fromUtf8(val);
        if (key == "port") port = QString::fromUtf8(val);
        if (key == "dbname") dbname = QString::fromUtf8(val);
        t.options.emplace_back(key, val);
    }
    for (PQconninfoOption* o = parsed; o->keyword; ++o)
        if (o->val && !qstrcmp(o->keyword, "password")) OPENSSL_cleanse(o->val, qstrlen(o->val));
    PQconninfoFree(parsed);

    // Where libpq goes, from wherever it reads it. A mode other than its
    // default came from the setting's service file or PGSSLMODE: said on purpose.
    const std::optional<Effective> effective = EffectiveOptions(t.options);
    remote = !effective || Remote(*effective);
    if (effective && !effective->sslmode.isEmpty() && effective->sslmode != "prefer") hasSslMode = true;
    if (effective && host.isEmpty() && hostaddr.isEmpty()) {
        host = effective->hosts.join(u',');
        hostaddr = effective->hostaddrs.join(u',');
    }
    if (!hasSslMode && remote) t.options.emplace_back("sslmode", "verify-full");
    t.local = !remote;
    t.passwordInString = hasPassword;
    if (!hasPassword && !password.isEmpty()) t.options.emplace_back("password", password.toUtf8());
    if (!hasTimeout) t.options.emplace_back("connect_timeout", kConnectTimeoutSeconds);
    for (const auto& [key, value] : kKeepalives)
        if (!effective || std::find(effective->given.begin(), effective->given.end(), QByteArray(key)) == effective->given.end())
            t.options.emplace_back(key, value);
    t.options.emplace_back("client_encoding", "UTF8");
    t.options.emplace_back("fallback_application_name", "jetdb");
    t.where = QStringLiteral("%1:%2/%3")
                  .arg(host.isEmpty() ? hostaddr.isEmpty() ? QStringLiteral("localhost") : hostaddr : host,
                       port.isEmpty() ? QStringLiteral("5432") : port, dbname.isEmpty() ? QStringLiteral("(既定)") : dbname);
    return t;
}

QString WithoutPassword(const QString& conninfo)
{
    char* error = nullptr;
    PQconninfoOption* parsed = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (!parsed) {
        if (error) PQfreemem(error);
        // The string itself is not given back, since it may hold the password in a form that could
        // not be parsed.
        return {};
    }
    QStringList pairs;
    for (PQconninfoOption* o = parsed; o->keyword; ++o) {
        if (!o->val || !qstrcmp(o->keyword, "password")) continue;
        QString v = QString::fromUtf8(o->val);
        // Backslashes go first; the other way round, the one put before a quote would be doubled
        // too. O'B\x becomes O\'B\\x.
        v.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        pairs << QStringLiteral("%1='%2'").arg(QString::fromUtf8(o->keyword), v);
    }
    for (PQconninfoOption* o = parsed; o->keyword; ++o)
        if (o->val && !qstrcmp(o->keyword, "password")) OPENSSL_cleanse(o->val, qstrlen(o->val));
    PQconninfoFree(parsed);
    return pairs.join(u' ');
}

// --- Connection --------------------------------------------------------------

EDatabaseError ConnectFailed(pg_conn* conn, const QString& where, bool passwordInString)
{
    // libpq says why only in words, its own or the server's, in English or
    // in the language of either: pg_hba.conf's refusal names the encryption
    // ("SSL encryption"), so it is told apart before anything of TLS.
    const QString text = QString::fromUtf8(PQerrorMessage(conn)).trimmed();
    const auto has = [&](const char* en, const char* ja) {
        return text.contains(QLatin1String(en), Qt::CaseInsensitive) || text.contains(QString::fromUtf8(ja));
    };
    const QString action = QStringLiteral("サーバー「%1」に接続できません").arg(where);
    if (PQconnectionNeedsPassword(conn))
        return {action, DbCause::WrongPassword, QStringLiteral("サーバーがパスワードを求めていますが、パスワードが設定されていません"), text};
    if (has("password authentication failed", "パスワード認証に失敗"))
        return passwordInString
                   ? EDatabaseError(action, DbCause::WrongServerStringPassword,
                                    QStringLiteral("サーバーが、DatabaseServer の password= のパスワードを受け付けませんでした"), text)
                   : EDatabaseError(action, DbCause::WrongPassword, QStringLiteral("サーバーがユーザー名またはパスワードを受け付けませんでした"),
                                    text);
    if (has("pg_hba.conf", "pg_hba.conf"))
        return {action, DbCause::AccessDenied,
                QStringLiteral("サーバーの pg_hba.conf に、このコンピューターからこのユーザーとデータベースへの接続を許す行がありません"), text};
    if (has("does not support SSL", "SSLをサポートしていません") || has("does not support SSL", "SSL をサポートしていません"))
        return {action, DbCause::NoTls, QStringLiteral("サーバーが TLS (SSL) の接続を受け付けるように設定されていません"), text};
    if (has("root certificate file", "ルート証明書ファイル"))
        return {action, DbCause::Certificate,
                QStringLiteral("サーバーの証明書を確かめる認証局の証明書のファイルがないため、接続しませんでした"), text};
    if (has("certificate verify failed", "certificate verify failed"))
        return {action, DbCause::Certificate,
                QStringLiteral("sslrootcert= の認証局の証明書では、サーバーの証明書を確認できませんでした "
                               "(サーバーの証明書を発行した認証局のものではないか、証明書の期限が切れています)"),
                text};
    if (has("certificate", "証明書") || has("SSL", "SSL"))
        return {action, DbCause::Certificate,
                QStringLiteral("サーバーの証明書を確認できないため、接続しませんでした。サーバーの証明書を発行した認証局の証明書を "
                               "sslrootcert= で指定してください"),
                text};
    if (has("does not exist", "存在しません"))
        return {action, DbCause::NotFound, QStringLiteral("そのデータベースまたはユーザーがサーバーにありません"), text};
    return {action, DbCause::Unreachable,
            QStringLiteral("サーバーに届きません。サーバーが動いているか、ホスト名とポートが正しいか確かめてください"), text};
}

namespace {

// The pointers lead into the Target's own byte arrays, so it must stay alive and unchanged while
// these are in use. libpq reads both arrays up to the null at the end.
struct Params {
    std::vector<const char*> keys, values;
    explicit Params(const Target& target)
    {
        for (const auto& [k, v] : target.options) {
            keys.push_back(k.constData());
            values.push_back(v.constData());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
    }
};

}  // namespace

Connection::Connection(const Target& target, Started) : m_where(target.where), m_local(target.local), m_passwordInString(target.passwordInString)
{
    const Params p(target);
    m_conn = PQconnectStartParams(p.keys.data(), p.values.data(), 0);
}

Connection::Progress Connection::Poll()
{
    if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD) return Progress::Failed;
    switch (PQconnectPoll(m_conn)) {
    case PGRES_POLLING_READING: return Progress::Read;
    case PGRES_POLLING_WRITING: return Progress::Write;
    case PGRES_POLLING_OK:
        try {
            // Made by no one's press: not worth a long wait.
            Setup(kShortWaitMs);
        } catch (const EDatabaseError&) {
            return Progress::Failed;
        }
        return Progress::Done;
    default: return Progress::Failed;
    }
}

namespace {

// How long connecting may take: libpq's connect_timeout for each host
// named, which libpq itself does not keep while it is polled. Without one
// (0 waits for ever in libpq) the wait is a statement's.
int ConnectWaitMs(const Target& target)
{
    int seconds = 0;
    qsizetype hosts = 1;
    for (const auto& [k, v] : target.options) {
        if (k == "connect_timeout") seconds = v.trimmed().toInt();
        if (k == "host" || k == "hostaddr") hosts = std::max(hosts, v.count(',') + 1);
    }
    if (seconds <= 0) return data::AnswerWaitMs();
    return static_cast<int>(std::min<qint64>(qint64{std::max(seconds, 2)} * 1000 * hosts, data::AnswerWaitMs()));
}

}  // namespace

// Connecting never blocks: each step's socket is waited for through
// WaitFor, as a statement's answer is, up to the connect deadline.
Connection::Connection(const Target& target) : m_where(target.where), m_local(target.local), m_passwordInString(target.passwordInString)
{
    const Params p(target);
    m_conn = PQconnectStartParams(p.keys.data(), p.values.data(), 0);
    if (!m_conn) throw EDatabaseError(QStringLiteral("サーバーに接続できません"), DbCause::OutOfMemory, QStringLiteral("メモリが不足しています"));
    const auto failed = [&] {
        EDatabaseError e = ConnectFailed(m_conn, m_where, m_passwordInString);
        PQfinish(m_conn);
        m_conn = nullptr;
        return e;
    };
    const int waitMs = ConnectWaitMs(target);
    const data::WaitClock::time_point deadline = data::WaitClock::now() + std::chrono::milliseconds(waitMs);
    // Before the first poll, as if it had asked to write.
    PostgresPollingStatusType step = PQstatus(m_conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (step != PGRES_POLLING_OK) {
        if (step == PGRES_POLLING_FAILED || PQsocket(m_conn) < 0) throw failed();
        const data::WaitOutcome o = data::WaitFor(
            {PQsocket(m_conn), step == PGRES_POLLING_WRITING, deadline, QStringLiteral("サーバー「%1」への接続").arg(m_where)});
        if (o != data::WaitOutcome::Ready) {
            PQfinish(m_conn);
            m_conn = nullptr;
            // Nothing was sent yet: nothing is left undecided on the server.
            throw EDatabaseError(QStringLiteral("サーバー「%1」に接続できません").arg(m_where), DbCause::Unreachable,
                                 o == data::WaitOutcome::GivenUp
                                     ? QStringLiteral("接続を待つのを中止しました。サーバーにはまだ何も送っていません")
                                     : QStringLiteral("%1 秒待ってもサーバーが接続に応答しないため、接続をやめました。"
                                                      "サーバーにはまだ何も送っていません")
                                           .arg(waitMs / 1000.0));
        }
        step = PQconnectPoll(m_conn);
    }
    Setup();
}

Connection::~Connection()
{
    if (m_conn) PQfinish(m_conn);
}

void Connection::Setup(int waitMs)
{
    // A host judged this machine's that resolved elsewhere was reached
    // without the TLS a server elsewhere gets: not used.
    const QString address = QString::fromUtf8(PQhostaddr(m_conn));
    if (m_local && !PQsslInUse(m_conn) && !address.isEmpty() && !Loopback(address)) {
        PQfinish(m_conn);
        m_conn = nullptr;
        throw EDatabaseError(QStringLiteral("サーバー「%1」に接続できません").arg(m_where), DbCause::Certificate,
                             QStringLiteral("このコンピューターのはずのホストがアドレス %1 (別のコンピューター) を指していて、"
                                            "暗号化されていない接続になるため、使いませんでした。DatabaseServer に sslmode=verify-full と "
                                            "sslrootcert= を書くか、ホストをアドレスで指定してください")
                                 .arg(address));
    }
    PQsetNoticeProcessor(m_conn, &Quiet, nullptr);
    // Sending never waits on a full socket: Run waits, with its deadline.
    PQsetnonblocking(m_conn, 1);
    const int lockMs = LockWaitMs(), statementMs = data::kStatementLimitMs + LockWaitMs();
    ExecScript(QStringLiteral("SET lock_timeout = %1; SET statement_timeout = %2").arg(lockMs).arg(statementMs),
               QStringLiteral("サーバーとの接続を準備できません"), waitMs);
    m_lockMs = lockMs;
    m_statementMs = statementMs;
    m_sessionChanged = false;
}

void Connection::Renew(bool proveNow)
{
    if (proveNow || m_sessionChanged || m_lockMs != LockWaitMs() || m_statementMs != data::kStatementLimitMs + LockWaitMs()) {
        Setup(kShortWaitMs);
        return;
    }
    // A server that ended the session meanwhile (a restart, a terminated
    // backend) has closed the socket, which reading shows at once.
    if (Broken() || !PQconsumeInput(m_conn) || Broken())
        throw EDatabaseError(QStringLiteral("サーバーとの接続を準備できません"), DbCause::ConnectionLost,
                             QStringLiteral("サーバー「%1」との接続が切れています").arg(m_where));
    m_unproven = true;
}

// Tells what libpq has noticed so far: a server gone since the last exchange shows only once
// something is sent or read.
bool Connection::Broken() const { return !m_conn || PQstatus(m_conn) == CONNECTION_BAD; }

bool Connection::InTransaction() const
{
    const PGTransactionStatusType s = PQtransactionStatus(m_conn);
    // A failed transaction counts too, as it stays open until rolled back. On a broken connection
    // the status is unknown and the answer false.
    return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

int Connection::BackendPid() const { return PQbackendPID(m_conn); }
int Connection::Socket() const { return PQsocket(m_conn); }

void Connection::Fail(pg_result* r, const QString& action)
{
    // `r` may be null; the text then comes from the connection. Everything needed is copied out
    // before PQclear.
    const Why why = ServerReason(r, m_where, Broken());
    const QString text = r ? QString::fromUtf8(PQresultErrorMessage(r)).trimmed() : QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
    if (r) PQclear(r);
    throw EDatabaseError(action, why.cause, why.reason, text);
}

namespace {

struct Bound {
    std::vector<QByteArray> texts;
    std::vector<const char*> values;
    explicit Bound(const std::vector<QVariant>& params)
    {
        texts.reserve(params.size());
        for (const QVariant& p : params) {
            // A null pointer is SQL NULL, while an empty string keeps a pointer to its empty text
            // and is stored as ''. The pointers lead into `texts`, so the Bound must outlive the
            // call.
            const bool null = !p.isValid() || p.isNull();
            texts.push_back(null ? QByteArray() : Text(p));
            values.push_back(null ? nullptr : texts.back().constData());
        }
    }
};

bool Ok(pg_result* r)
{
    const ExecStatusType s = PQresultStatus(r);
    return r && (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK);
}

}  // namespace

Result Connection::Exec(const QString& sql, const std::vector<QVariant>& params, const QString& action)
{
    const Bound b(params);
    const QByteArray text = sql.toUtf8();
    return Run(
        [&] {
            return PQsendQueryParams(m_conn, text.constData(), static_cast<int>(params.size()), nullptr, b.values.data(), nullptr,
                                     nullptr, 0);
        },
        action, 0);
}

void Connection::ExecScript(const QString& sql, const QString& action, int waitMs)
{
    const QByteArray text = sql.toUtf8();
    Run([&] { return PQsendQuery(m_conn, text.constData()); }, action, waitMs);
}

Result Connection::ExecPrepared(const QString& sql, const std::vector<QVariant>& params, const QString& action)
{
    QByteArray& name = m_prepared[sql];
    if (name.isEmpty()) {
        const QByteArray text = sql.toUtf8();
        const QByteArray made = "jetdb_" + QCryptographicHash::hash(text, QCryptographicHash::Sha1).toHex().left(24);
        try {
            Run([&] { return PQsendPrepare(m_conn, made.constData(), text.constData(), static_cast<int>(params.size()), nullptr); },
                action, 0);
        } catch (...) {
            m_prepared.remove(sql);
            throw;
        }
        name = made;
    }
    const Bound b(params);
    const QByteArray statement = name;
    return Run(
        [&] {
            return PQsendQueryPrepared(m_conn, statement.constData(), static_cast<int>(params.size()), b.values.data(), nullptr,
                                       nullptr, 0);
        },
        action, 0);
}

// Every statement goes out and is answered here, never in a call that
// blocks: the wait for the socket is WaitFor's, up to the deadline.
Result Connection::Run(const std::function<int()>& send, const QString& action, int waitMs)
{
    if (!m_conn)
        throw EDatabaseError(action, DbCause::ConnectionLost,
                             QStringLiteral("サーバー「%1」との接続は、応答がなかったため切れています。次にサーバーを使うときに接続し直します")
                                 .arg(m_where));
    // Something run from the event loop during the wait: the connection
    // has one statement at a time.
    if (m_running)
        throw EDatabaseError(action, DbCause::WrongState, QStringLiteral("サーバーの応答を待っている間は、ほかの操作はできません"));
    m_running = true;
    struct Done {
        bool& running;
        ~Done() { running = false; }
    } done{m_running};

    if (!send()) Fail(nullptr, action);
    int wait = waitMs > 0 ? waitMs : data::AnswerWaitMs();
    if (m_unproven) wait = std::min(wait, kShortWaitMs);
    const data::WaitClock::time_point deadline = data::WaitClock::now() + std::chrono::milliseconds(wait);
    for (;;) {
        const int flushed = PQflush(m_conn);
        if (flushed < 0) Fail(nullptr, action);
        if (flushed == 0) break;
        Await(true, deadline, wait, action);
        if (!PQconsumeInput(m_conn)) Fail(nullptr, action);
    }
    // As PQexec answers: the first error, else the last result.
    Result last, error;
    for (;;) {
        while (PQisBusy(m_conn)) {
            Await(false, deadline, wait, action);
            if (!PQconsumeInput(m_conn)) Fail(error.get() ? error.Release() : nullptr, action);
        }
        pg_result* r = PQgetResult(m_conn);
        if (!r) break;
        m_unproven = false;  // it answered
        if (!Ok(r)) {
            if (!error.get()) error = Result(r);
            else PQclear(r);
        } else {
            last = Result(r);
        }
    }
    if (error.get()) Fail(error.Release(), action);
    if (!last.get()) Fail(nullptr, action);
    return last;
}

void Connection::Await(bool write, data::WaitClock::time_point deadline, int waitMs, const QString& action)
{
    // No socket to wait on: the connection broke, which needs no waiting.
    if (PQsocket(m_conn) < 0) Fail(nullptr, action);
    const data::WaitOutcome o =
        data::WaitFor({PQsocket(m_conn), write, deadline, QStringLiteral("サーバー「%1」の応答").arg(m_where)});
    if (o == data::WaitOutcome::Ready) return;
    GiveUp();
    throw EDatabaseError(action, DbCause::NoAnswer,
                         o == data::WaitOutcome::GivenUp
                             ? QStringLiteral("サーバー「%1」の応答を待つのを中止したため、接続を切りました").arg(m_where)
                             : QStringLiteral("サーバー「%1」から %2 秒待っても応答がないため、接続を切りました")
                                   .arg(m_where)
                                   .arg(waitMs / 1000.0));
}

// A connection whose answer never came is never used again: what it would
// say next may answer the statement given up. The server is asked to stop
// that statement, on a thread of its own, since asking may wait as long.
void Connection::GiveUp()
{
    if (!m_conn) return;
    if (PGcancel* cancel = PQgetCancel(m_conn)) {
        std::thread([cancel] {
            char why[256];
            PQcancel(cancel, why, sizeof why);
            PQfreeCancel(cancel);
        }).detach();
    }
    PQfinish(m_conn);
    m_conn = nullptr;
    m_prepared.clear();
}

bool Connection::TakeAnnouncements(int skip, const std::function<void(const char*)>& payload, quint64* every)
{
    if (Broken()) return false;
    PQconsumeInput(m_conn);
    bool any = false;
    const int self = PQbackendPID(m_conn);
    while (PGnotify* n = PQnotifies(m_conn)) {
        const bool counts = n->be_pid != self && n->be_pid != skip;
        any = any || counts;
        if (counts && payload) payload(n->extra);
        if (every) ++*every;
        PQfreemem(n);
    }
    return any;
}

// --- the idle connection ------------------------------------------------------

namespace {

struct Idle {
    std::mutex mutex;
    // Newest last; each with the options it was made with.
    std::vector<std::pair<std::unique_ptr<Target>, std::unique_ptr<Connection>>> kept;
};
constexpr size_t kKeptIdle = 3;
Idle& TheIdle()
{
    static Idle idle;
    return idle;
}

}  // namespace

void KeepIdle(std::unique_ptr<Connection> c, const Target& target)
{
    if (!c || c->Broken() || c->InTransaction()) return;
    // Only a session something else ran on may be listening.
    if (c->SessionWasChanged()) {
        try {
            c->ExecScript(QStringLiteral("UNLISTEN *"), QStringLiteral("接続を閉じられません"), Connection::kShortWaitMs);
        } catch (const EDatabaseError&) {
            return;
        }
    }
    Idle& idle = TheIdle();
    std::vector<std::pair<std::unique_ptr<Target>, std::unique_ptr<Connection>>> older;
    const std::lock_guard lock(idle.mutex);
    idle.kept.emplace_back(std::make_unique<Target>(target), std::move(c));
    while (idle.kept.size() > kKeptIdle) {
        older.push_back(std::move(idle.kept.front()));
        idle.kept.erase(idle.kept.begin());
    }
}

std::unique_ptr<Connection> TakeIdle(const Target& target, bool proveNow)
{
    Idle& idle = TheIdle();
    for (;;) {
        std::unique_ptr<Connection> c;
        {
            const std::lock_guard lock(idle.mutex);
            const auto it = std::find_if(idle.kept.rbegin(), idle.kept.rend(),
                                         [&](const auto& k) { return k.first->options == target.options; });
            if (it == idle.kept.rend()) return nullptr;
            c = std::move(it->second);
            idle.kept.erase(std::next(it).base());
        }
        try {
            c->Renew(proveNow);
            return c;
        } catch (const EDatabaseError&) {
            // The server went or restarted meanwhile: the next, or a new one.
        }
    }
}

void DropIdle()
{
    DropKeptListener();
    Idle& idle = TheIdle();
    std::vector<std::pair<std::unique_ptr<Target>, std::unique_ptr<Connection>>> gone;
    const std::lock_guard lock(idle.mutex);
    gone.swap(idle.kept);
}

}  // namespace jetdb::pg
