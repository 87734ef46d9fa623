#include "db/postgres/ServerLink.h"

#include "db/Classes.h"
#include "db/postgres/Server.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <climits>
#include <map>
#include <libpq-fe.h>

namespace jetdb::seam {

using pg::Connection;

namespace {

const QString kActionOpen = QStringLiteral("データセットを開けません");
const QString kActionCount = QStringLiteral("行を数えられません");

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

bool IsSymbol(const sql::Token& t, char c)
{
    return t.kind == sql::Token::Symbol && t.text.size() == 1 && t.text[0] == QLatin1Char(c);
}

size_t Closing(const std::vector<sql::Token>& t, size_t open)
{
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (IsSymbol(t[i], '(')) ++depth;
        else if (IsSymbol(t[i], ')') && --depth == 0) return i;
    }
    return std::string::npos;
}

// A column definition's type in the server's words, from `i` (the word
// after the column's name); `i` is left after what it replaced.
QString ServerType(const std::vector<sql::Token>& t, size_t& i, size_t end)
{
    if (i >= end || t[i].kind != sql::Token::Word) return {};
    const QString base = t[i].text.toUpper();
    const bool sized = i + 1 < end && IsSymbol(t[i + 1], '(');
    if (base == u"INT" || base == u"INTEGER" || base == u"LONG") {
        ++i;
        return QStringLiteral("integer");
    }
    if (base == u"VARCHAR" || base == u"TEXT" || base == u"CHAR" || base == u"NVARCHAR" || base == u"NCHAR") {
        ++i;
        return sized ? QStringLiteral("varchar") : QStringLiteral("varchar(%1)").arg(sql::kDefaultTextSize);
    }
    return {};
}

QString Spelled(const std::vector<sql::Token>& t, size_t from, size_t to)
{
    QStringList out;
    for (size_t i = from; i < to; ++i) out << sql::Spelled(t[i]);
    return out.join(u' ');
}

// A name as the statement wrote it, with `suffix` added, spelt the same way.
QString NameWith(const sql::Token& name, const QString& suffix)
{
    sql::Token t = name;
    t.text += suffix;
    return sql::Spelled(t);
}

// Rows others change announce themselves on the table's channel once their
// transaction commits; the payload is empty, as the dataset reads the keys
// again whatever changed.
QString Announcing(const sql::Token& table)
{
    const QString function = NameWith(table, QStringLiteral("_jetdb_changes"));
    return QStringLiteral(
               ";\nCREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql AS $jetdb$\n"
               "BEGIN\n  PERFORM pg_notify('jetdb_' || TG_RELID::text, '');\n  RETURN NULL;\nEND\n$jetdb$;\n"
               "CREATE TRIGGER jetdb_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON %2 "
               "FOR EACH STATEMENT EXECUTE FUNCTION %1()")
        .arg(function, sql::Spelled(table));
}

}  // namespace

QString ServerStatement(const QString& text)
{
    const std::vector<sql::Token> t = sql::Tokenize(text);
    if (!sql::IsCreateTable(t)) return Spelled(t, 0, t.size());
    size_t name = t[1].Is("TABLE") ? 2 : 3;
    if (name + 2 < t.size() && t[name].Is("IF") && t[name + 1].Is("NOT") && t[name + 2].Is("EXISTS")) name += 3;
    if (name >= t.size()) return Spelled(t, 0, t.size());
    size_t open = name + 1;
    if (open + 1 < t.size() && IsSymbol(t[open], '.')) {
        open += 2;  // a schema-qualified name: the table is the last part
        name += 2;
    }
    if (open >= t.size() || !IsSymbol(t[open], '(')) return Spelled(t, 0, t.size());
    const size_t close = Closing(t, open);
    if (close == std::string::npos) Refuse(QStringLiteral("SQL 文を実行できません"), DbCause::Syntax, QStringLiteral("括弧が閉じていません"));

    QStringList out;
    out << Spelled(t, 0, open + 1);
    // Each column definition: its name, then its type.
    size_t start = open + 1;
    int depth = 0;
    for (size_t i = open + 1; i <= close; ++i) {
        if (i < close && IsSymbol(t[i], '(')) ++depth;
        else if (i < close && IsSymbol(t[i], ')')) --depth;
        if (i != close && !(depth == 0 && IsSymbol(t[i], ','))) continue;
        QStringList column;
        size_t k = start;
        const bool constraint = k < i && (t[k].Is("CONSTRAINT") || t[k].Is("PRIMARY") || t[k].Is("UNIQUE") ||
                                          t[k].Is("CHECK") || t[k].Is("FOREIGN"));
        if (!constraint && k < i) {
            column << sql::Spelled(t[k++]);
            if (const QString type = ServerType(t, k, i); !type.isEmpty()) column << type;
        }
        column << Spelled(t, k, i);
        out << column.join(u' ') + (i == close ? QString() : QStringLiteral(","));
        start = i + 1;
    }
    out << Spelled(t, close, t.size());
    return out.join(u' ') + Announcing(t[name]);
}

namespace {

// The declared type as the program's field rules read it.
QString Decl(unsigned oid, int typmod)
{
    switch (oid) {
    case 21:
    case 23: return QStringLiteral("INT");
    case 20: return QStringLiteral("BIGINT");
    case 700:
    case 701: return QStringLiteral("DOUBLE");
    case 1700: return QStringLiteral("NUMERIC");
    case 1043:  // varchar
    case 1042:  // char
        return typmod > 4 ? QStringLiteral("VARCHAR(%1)").arg(typmod - 4) : QStringLiteral("TEXT");
    case 25: return QStringLiteral("TEXT");
    case 17: return QStringLiteral("BLOB");
    default: return QStringLiteral("OTHER");
    }
}

QString Ident(const QString& name) { return sql::QuoteName(name); }

class Server;

// A table's rows on the server, by the integer primary key.
class ServerTable final : public Table {
public:
    explicit ServerTable(Server& server) : m_server(server) {}

    unsigned oid = 0;
    QString key;  // the key column, quoted

    Head ReadHead(int n, const std::function<bool(const QByteArray&)>& keep) override;
    void ReadKeys(data::Keyset& keys) override;
    std::unique_ptr<data::BackgroundCount> CountInBackground(std::function<void()> done) override;
    std::unordered_map<qint64, data::Row> Fetch(const std::vector<qint64>& keys) override;
    Result Update(qint64 key, const std::vector<bool>& changed, const data::Row& values, const data::Row& original,
                  const QString& action) override;
    Result Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action) override;
    Result Delete(qint64 key, const data::Row& original, const QString& action) override;
    bool FindsItself() const override { return true; }
    std::optional<qint64> Find(const data::FindQuery& q, const data::KeyRange& range) override;

    QStringList quoted;  // the fields' columns

private:
    std::map<std::vector<bool>, QString> m_updates;  // by the fields written
    // "<each column> IS NOT DISTINCT FROM $n", from $first on.
    QString StillAsRead(int first) const;
    Result Written(const pg::Result& r) const;
    data::WriteOutcome WhyNot(qint64 key, const data::Row& original, const QString& action);

    Server& m_server;
};

class Server final : public Link {
public:
    explicit Server(const ConnectionProperties& props)
        : m_target(std::make_unique<pg::Target>(pg::TargetOf(props.dataSource, props.password))),
          m_conn(pg::TakeIdle(*m_target))
    {
        if (!m_conn) m_conn = std::make_unique<Connection>(*m_target);
    }
    ~Server() override { Unwatch(); }

    const pg::Target& Target() const { return *m_target; }

    // The connection, connected again first when it broke outside a
    // transaction: the next statement after a restart of the server finds
    // it. Inside one, what the transaction wrote is gone and it says so.
    Connection& Conn(const QString& action)
    {
        if (!m_conn->Broken()) return *m_conn;
        if (m_transaction == Transaction::Lost)
            Refuse(action, DbCause::ConnectionLost,
                   QStringLiteral("サーバー「%1」との接続が切れたため、トランザクションは取り消されました").arg(m_conn->Where()));
        Reconnect();
        return *m_conn;
    }
    // A read, once more on a new connection when the old one broke: a read
    // changes nothing, so trying it again costs nothing.
    template <typename F>
    auto Read(const QString& action, F read)
    {
        try {
            return read(Conn(action));
        } catch (const EDatabaseError& e) {
            if (e.Cause() != DbCause::ConnectionLost || m_transaction != Transaction::None) throw;
            return read(Conn(action));
        }
    }
    // After a statement: a write's failure on a broken connection inside a
    // transaction leaves it for Rollback to end.
    template <typename F>
    auto Write(const QString& action, F write)
    {
        try {
            return write(Conn(action));
        } catch (const EDatabaseError& e) {
            if (m_conn->Broken() && m_transaction != Transaction::None) m_transaction = Transaction::Lost;
            throw;
        }
    }

    void Begin() override
    {
        Write(QStringLiteral("トランザクションを開始できません"), [](Connection& c) {
            c.ExecScript(QStringLiteral("BEGIN"), QStringLiteral("トランザクションを開始できません"));
            return 0;
        });
        m_transaction = Transaction::Open;
    }
    void Commit() override
    {
        const QString action = QStringLiteral("トランザクションを確定できません");
        const QString tag = Write(action, [&](Connection& c) {
            pg::Result r = c.Exec(QStringLiteral("COMMIT"), {}, action);
            return QString::fromUtf8(PQcmdStatus(r.get()));
        });
        m_transaction = Transaction::None;
        // A transaction an earlier statement failed in ends in a rollback.
        if (tag != u"COMMIT")
            Refuse(action, DbCause::NotStored, QStringLiteral("トランザクションの途中でエラーがあったため、サーバーは何も保存していません"));
    }
    void Rollback() override
    {
        if (std::exchange(m_transaction, Transaction::None) == Transaction::Lost || m_conn->Broken() || !m_conn->InTransaction())
            return;
        m_conn->ExecScript(QStringLiteral("ROLLBACK"), QStringLiteral("トランザクションを取り消せません"));
    }
    bool Idle() const override { return m_transaction == Transaction::None; }

    void TableNames(TStrings& list, bool systemTables) override
    {
        const QString action = QStringLiteral("テーブルの一覧を読み取れません");
        // The catalog itself: the information schema's view of it costs a
        // fresh connection more to plan and run than the rest of a press.
        // The same tables: those on the path the role may use.
        const QString sql = systemTables
                                ? QStringLiteral("SELECT table_name FROM information_schema.tables ORDER BY 1")
                                : QStringLiteral("SELECT c.relname FROM pg_catalog.pg_class c "
                                                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                                                 "WHERE n.nspname = ANY (current_schemas(false)) AND c.relkind IN ('r', 'v', 'f', 'p') "
                                                 "AND (pg_has_role(c.relowner, 'USAGE') "
                                                 "OR has_table_privilege(c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') "
                                                 "OR has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE, REFERENCES')) ORDER BY 1");
        const pg::Result r = Read(action, [&](Connection& c) { return c.ExecPrepared(sql, {}, action); });
        for (int i = 0; i < r.Rows(); ++i) list.Add(r.Text(i, 0));
    }

    void Execute(const QString& sql) override
    {
        const QString action = QStringLiteral("SQL 文を実行できません");
        const QString statement = ServerStatement(sql);
        Write(action, [&](Connection& c) {
            c.ExecScript(statement, action);
            return 0;
        });
    }

    std::unique_ptr<Table> Select(const QString& sql, const sql::SimpleSelect& shape) override;

    void WaitForLocks(bool wait) override { m_waitForLocks = wait; }
    // The server's reads never wait for writers: only writes wait, up to
    // the lock timeout.
    bool WaitsForLocks() const override { return m_waitForLocks; }

    void Watch(const Table& table, std::function<void()> changed) override
    {
        Unwatch();
        const auto* t = dynamic_cast<const ServerTable*>(&table);
        if (!t || !t->keyset) return;
        m_channel = QStringLiteral("jetdb_%1").arg(t->oid);
        m_changed = std::move(changed);
        Listen();
    }
    void Unwatch() override
    {
        m_notifier.reset();
        m_connecting.reset();
        if (!m_channel.isEmpty() && m_listener && !m_listener->Broken()) {
            try {
                m_listener->ExecScript(QStringLiteral("UNLISTEN *"), QStringLiteral("通知を止められません"));
            } catch (const EDatabaseError&) {
                m_listener.reset();  // it goes with its listening
            }
        }
        m_channel.clear();
        m_changed = nullptr;
    }

    void Close() override
    {
        // The kept connections stop listening as they are kept.
        m_notifier.reset();
        m_connecting.reset();
        m_channel.clear();
        m_changed = nullptr;
        if (m_listener) pg::KeepIdle(std::move(m_listener), *m_target);
        if (m_transaction != Transaction::None) m_conn.reset();
        else pg::KeepIdle(std::move(m_conn), *m_target);
        m_conn.reset();
    }

private:
    void Reconnect()
    {
        m_notifier.reset();
        m_conn->Reset();
        // What others changed while the connection was down was not heard.
        if (!m_channel.isEmpty()) {
            Listen();
            Announce();
        }
    }
    // Others' changes are heard on a connection of their own: the server
    // delivers a listener's news after each of its own statements, which
    // would cost every write of the window.
    void Listen()
    {
        m_notifier.reset();
        m_connecting.reset();
        if (m_listener && m_listener->Broken()) m_listener.reset();
        if (!m_listener) m_listener = pg::TakeIdle(*m_target);
        if (!m_listener) m_listener = std::make_unique<Connection>(*m_target);
        m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)), QStringLiteral("ほかのユーザーの変更を受け取れません"));
        Hear();
    }
    void Hear()
    {
        m_notifier = std::make_unique<QSocketNotifier>(m_listener->Socket(), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            // The window's own writes are news it has.
            if (m_listener->TakeAnnouncements(m_conn && !m_conn->Broken() ? m_conn->BackendPid() : 0)) Announce();
            // A closed socket stays readable: the server went or restarted.
            if (m_listener->Broken()) {
                m_notifier->setEnabled(false);
                ListenAgainLater();
            }
        });
    }
    // The listener connects again by itself, without waiting on the
    // window's thread, so others' news comes again once the server is back.
    static constexpr int kListenRetryMs = 1000;
    void ListenAgainLater()
    {
        QTimer::singleShot(kListenRetryMs, &m_context, [this] {
            if (m_channel.isEmpty() || m_connecting || (m_listener && !m_listener->Broken())) return;
            m_connecting = std::make_unique<Connection>(*m_target, Connection::Started{});
            Connecting();
        });
    }
    void Connecting()
    {
        const Connection::Progress p = m_connecting->Poll();
        if (p == Connection::Progress::Failed) {
            m_connecting.reset();
            m_notifier.reset();
            ListenAgainLater();
            return;
        }
        if (p == Connection::Progress::Done) {
            m_listener = std::move(m_connecting);
            try {
                m_listener->ExecScript(QStringLiteral("LISTEN %1").arg(Ident(m_channel)),
                                       QStringLiteral("ほかのユーザーの変更を受け取れません"));
            } catch (const EDatabaseError&) {
                m_notifier.reset();
                ListenAgainLater();
                return;
            }
            Hear();
            Announce();  // what others changed meanwhile was not heard
            return;
        }
        m_notifier = std::make_unique<QSocketNotifier>(
            m_connecting->Socket(), p == Connection::Progress::Read ? QSocketNotifier::Read : QSocketNotifier::Write);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            m_notifier->setEnabled(false);
            // The next step may make another notifier: this one goes from the event loop.
            QMetaObject::invokeMethod(&m_context, [this] { if (m_connecting) Connecting(); }, Qt::QueuedConnection);
        });
    }
    // Told from the event loop, once for any number heard meanwhile.
    void Announce()
    {
        if (m_announcing) return;
        m_announcing = true;
        QMetaObject::invokeMethod(
            &m_context,
            [this] {
                m_announcing = false;
                if (m_changed) m_changed();
            },
            Qt::QueuedConnection);
    }

    std::unique_ptr<pg::Target> m_target;
    std::unique_ptr<Connection> m_conn;
    std::unique_ptr<Connection> m_listener;  // while watching a table
    std::unique_ptr<Connection> m_connecting;  // the listener, connecting again
    QObject m_context;                       // announcements arrive through it
    std::unique_ptr<QSocketNotifier> m_notifier;
    QString m_channel;
    std::function<void()> m_changed;
    bool m_announcing = false;
    // Lost: the connection broke inside it, so the server undid it; it
    // stays begun, refusing every statement, until Rollback is asked.
    enum class Transaction { None, Open, Lost } m_transaction = Transaction::None;
    bool m_waitForLocks = true;
};

std::unique_ptr<Table> Server::Select(const QString& sql, const sql::SimpleSelect& shape)
{
    auto t = std::make_unique<ServerTable>(*this);
    if (!shape.table.isEmpty()) {
        // The table as the server spells it: the name as written first, then
        // in any letter case, nearest on the search path first.
        // The table and its columns in one statement.
        const pg::Result cols = Read(kActionOpen, [&](Connection& c) {
            return c.ExecPrepared(
                QStringLiteral(
                    "WITH rel AS (SELECT c.oid, n.nspname, c.relname, c.relkind FROM pg_class c "
                    "JOIN pg_namespace n ON n.oid = c.relnamespace "
                    "WHERE n.nspname = ANY (current_schemas(false)) AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
                    "AND lower(c.relname) = lower($1) "
                    "ORDER BY c.relname = $1 DESC, c.relname = lower($1) DESC, "
                    "array_position(current_schemas(false), n.nspname) LIMIT 1) "
                    "SELECT rel.oid, rel.nspname, rel.relname, rel.relkind, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
                    "coalesce((SELECT i.indnatts = 1 FROM pg_index i "
                    "  WHERE i.indrelid = a.attrelid AND i.indisprimary AND i.indkey[0] = a.attnum), false) "
                    "FROM rel JOIN pg_attribute a ON a.attrelid = rel.oid AND a.attnum > 0 AND NOT a.attisdropped "
                    "ORDER BY a.attnum"),
                {shape.table}, kActionOpen);
        });
        if (cols.Rows() == 0) Refuse(kActionOpen, DbCause::NotFound, QStringLiteral("表「%1」がありません").arg(shape.table));
        t->oid = static_cast<unsigned>(cols.Int(0, 0));
        t->tableName = cols.Text(0, 2);
        t->table = Ident(cols.Text(0, 1)) + u'.' + Ident(t->tableName);
        const QString kind = cols.Text(0, 3);
        std::vector<Column> all;
        for (int i = 0; i < cols.Rows(); ++i) {
            const unsigned type = static_cast<unsigned>(cols.Int(i, 5));
            all.push_back({cols.Text(i, 4), Decl(type, static_cast<int>(cols.Int(i, 6))), cols.Text(i, 7) == u"t"});
            if (cols.Text(i, 8) == u"t" && (type == 20 || type == 21 || type == 23)) t->key = Ident(cols.Text(i, 4));
        }
        QStringList wanted = shape.columns;
        if (wanted.isEmpty())
            for (const Column& c : all) wanted << c.name;
        for (const QString& w : wanted) {
            const auto exact = std::find_if(all.begin(), all.end(), [&](const Column& c) { return c.name == w; });
            const auto it = exact != all.end() ? exact : std::find_if(all.begin(), all.end(), [&](const Column& c) {
                return c.name.compare(w, Qt::CaseInsensitive) == 0;
            });
            if (it == all.end()) Refuse(kActionOpen, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(w));
            // The field as the SELECT names it: the server folds names the
            // program wrote in capitals.
            t->columns.push_back({shape.columns.isEmpty() ? it->name : w, it->decl, it->notNull});
            t->quoted << Ident(it->name);
        }
        if ((kind == u"r" || kind == u"p") && !t->key.isEmpty()) {
            t->keyset = true;
            return t;
        }
        t->readOnlyReason =
            kind == u"r" || kind == u"p"
                ? QStringLiteral("表「%1」には整数の列1つだけの主キーがないため、このプログラムは行を特定できず変更できません").arg(t->tableName)
                : QStringLiteral("「%1」はビューで、このプログラムでは行を変更できません").arg(t->tableName);
        const QString all_rows = QStringLiteral("SELECT %1 FROM %2").arg(t->quoted.join(QStringLiteral(", ")), t->table);
        const pg::Result rows = Read(kActionOpen, [&](Connection& c) { return c.Exec(all_rows, {}, kActionOpen); });
        for (int i = 0; i < rows.Rows(); ++i) {
            data::Row r;
            for (int c = 0; c < rows.Columns(); ++c) r.push_back(rows.Value(i, c));
            t->whole.push_back(std::move(r));
        }
        return t;
    }
    // Any other SELECT: read whole, as the server reads it.
    const QString statement = ServerStatement(sql);
    const pg::Result rows = Read(kActionOpen, [&](Connection& c) { return c.Exec(statement, {}, kActionOpen); });
    t->readOnlyReason = QStringLiteral("この SELECT の結果は1つの表の行ではないため、変更できません");
    for (int c = 0; c < rows.Columns(); ++c) t->columns.push_back({rows.ColumnName(c), Decl(rows.ColumnType(c), -1), false});
    for (int i = 0; i < rows.Rows(); ++i) {
        data::Row r;
        for (int c = 0; c < rows.Columns(); ++c) r.push_back(rows.Value(i, c));
        t->whole.push_back(std::move(r));
    }
    return t;
}

Head ServerTable::ReadHead(int n, const std::function<bool(const QByteArray&)>& /*keep*/)
{
    // The first keys and the highest in one statement: one snapshot.
    const QString sql = QStringLiteral("SELECT k, (SELECT max(%1) FROM %2) FROM (SELECT %1 AS k FROM %2 ORDER BY %1 LIMIT $1) s")
                            .arg(key, table);
    const pg::Result r = m_server.Read(kActionOpen, [&](Connection& c) {
        return c.ExecPrepared(sql, {n + 1}, kActionOpen);
    });
    Head head;
    for (int i = 0; i < r.Rows(); ++i) head.keys.push_back(r.Int(i, 0));
    if (static_cast<int>(head.keys.size()) > n) {
        head.keys.pop_back();
        head.more = true;
        const quint64 after = static_cast<quint64>(r.Int(0, 1)) - static_cast<quint64>(head.keys.back());
        head.tailGuess = static_cast<int>(std::clamp<quint64>(after, 1, INT_MAX - n));
    }
    return head;
}

namespace {

void AllKeys(Connection& c, const QString& key, const QString& table, data::Keyset& keys, const QString& action)
{
    const pg::Result r = c.Exec(QStringLiteral("SELECT %1 FROM %2 ORDER BY %1").arg(key, table), {}, action);
    std::vector<qint64> all(static_cast<size_t>(r.Rows()));
    for (int i = 0; i < r.Rows(); ++i) all[static_cast<size_t>(i)] = r.Int(i, 0);
    keys.AssignSorted(all);
}

}  // namespace

void ServerTable::ReadKeys(data::Keyset& keys)
{
    m_server.Read(kActionOpen, [&](Connection& c) {
        AllKeys(c, key, table, keys, kActionOpen);
        return 0;
    });
}

std::unique_ptr<data::BackgroundCount> ServerTable::CountInBackground(std::function<void()> done)
{
    // The worker's own connection, made with a copy of the options.
    auto target = std::make_shared<pg::Target>(m_server.Target());
    return std::make_unique<data::BackgroundCount>(
        [target, key = key, table = table](std::stop_token stop, data::BackgroundCount::Result& result) {
            Connection c(*target);
            PGcancel* cancel = PQgetCancel(c.get());
            const std::stop_callback interrupt(stop, [cancel] {
                char error[256];
                PQcancel(cancel, error, sizeof error);
            });
            // A stop while connecting cancelled nothing: the read would run to its end.
            if (stop.stop_requested()) {
                PQfreeCancel(cancel);
                return;
            }
            try {
                AllKeys(c, key, table, result.keys, kActionCount);
            } catch (...) {
                PQfreeCancel(cancel);
                throw;
            }
            PQfreeCancel(cancel);
        },
        std::move(done));
}

std::unordered_map<qint64, data::Row> ServerTable::Fetch(const std::vector<qint64>& keys)
{
    QStringList list;
    for (qint64 k : keys) list << QString::number(k);
    const QString sql = QStringLiteral("SELECT %1, %2 FROM %3 WHERE %1 = ANY ($1::bigint[])")
                            .arg(key, quoted.join(QStringLiteral(", ")), table);
    const pg::Result r = m_server.Read(kActionOpen, [&](Connection& c) {
        return c.ExecPrepared(sql, {u'{' + list.join(u',') + u'}'}, QStringLiteral("行を読み込めません"));
    });
    std::unordered_map<qint64, data::Row> got;
    for (int i = 0; i < r.Rows(); ++i) {
        data::Row row;
        for (int c = 1; c < r.Columns(); ++c) row.push_back(r.Value(i, c));
        got.emplace(r.Int(i, 0), std::move(row));
    }
    return got;
}

QString ServerTable::StillAsRead(int first) const
{
    QStringList same;
    for (int i = 0; i < quoted.size(); ++i) same << QStringLiteral("%1 IS NOT DISTINCT FROM $%2").arg(quoted[i]).arg(first + i);
    return same.join(QStringLiteral(" AND "));
}

Table::Result ServerTable::Written(const pg::Result& r) const
{
    Result result;
    if (r.Rows() == 0) {
        result.outcome = data::WriteOutcome::Ignored;
        return result;
    }
    result.key = r.Int(0, 0);
    return result;
}

data::WriteOutcome ServerTable::WhyNot(qint64 k, const data::Row& original, const QString& action)
{
    std::vector<QVariant> params{k};
    params.insert(params.end(), original.begin(), original.end());
    const pg::Result r = m_server.Write(action, [&](Connection& c) {
        return c.Exec(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = $1").arg(StillAsRead(2), table, key), params, action);
    });
    if (r.Rows() == 0) return data::WriteOutcome::Gone;
    return r.Text(0, 0) == u"t" ? data::WriteOutcome::Ignored : data::WriteOutcome::Changed;
}

Table::Result ServerTable::Update(qint64 k, const std::vector<bool>& changed, const data::Row& values,
                                  const data::Row& original, const QString& action)
{
    std::vector<QVariant> params;
    bool keyChanged = false;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        params.push_back(values[i]);
        keyChanged = keyChanged || quoted[static_cast<qsizetype>(i)] == key;
    }
    const int keyAt = static_cast<int>(params.size()) + 1;
    params.push_back(k);
    params.insert(params.end(), original.begin(), original.end());
    QString& sql = m_updates[changed];
    if (sql.isEmpty()) {
        QStringList set;
        for (size_t i = 0, n = 1; i < changed.size(); ++i)
            if (changed[i]) set << QStringLiteral("%1 = $%2").arg(quoted[static_cast<qsizetype>(i)]).arg(n++);
        // The key comes back only when it changed; otherwise the count says it.
        sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = $%4 AND %5%6")
                  .arg(table, set.join(QStringLiteral(", ")), key)
                  .arg(keyAt)
                  .arg(StillAsRead(keyAt + 1), keyChanged ? QStringLiteral(" RETURNING ") + key : QString());
    }
    const pg::Result r = m_server.Write(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    Result result;
    if (keyChanged) result = Written(r);
    else if (r.Affected() == 1) result.key = k;
    else result.outcome = data::WriteOutcome::Ignored;
    if (result.outcome == data::WriteOutcome::Ignored) result.outcome = WhyNot(k, original, action);
    return result;
}

Table::Result ServerTable::Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action)
{
    QStringList names, marks;
    std::vector<QVariant> params;
    for (size_t i = 0; i < changed.size(); ++i) {
        if (!changed[i]) continue;
        params.push_back(values[i]);
        names << quoted[static_cast<qsizetype>(i)];
        marks << QStringLiteral("$%1").arg(params.size());
    }
    const QString sql = names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES RETURNING %2").arg(table, key)
                                        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) RETURNING %4")
                                              .arg(table, names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")), key);
    const pg::Result r = m_server.Write(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    return Written(r);
}

Table::Result ServerTable::Delete(qint64 k, const data::Row& original, const QString& action)
{
    std::vector<QVariant> params{k};
    params.insert(params.end(), original.begin(), original.end());
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE %2 = $1 AND %3 RETURNING %2").arg(table, key, StillAsRead(2));
    const pg::Result r = m_server.Write(action, [&](Connection& c) { return c.ExecPrepared(sql, params, action); });
    Result result = Written(r);
    if (result.outcome == data::WriteOutcome::Ignored) result.outcome = WhyNot(k, original, action);
    return result;
}

std::optional<qint64> ServerTable::Find(const data::FindQuery& q, const data::KeyRange& range)
{
    const QString action = QStringLiteral("検索できません");
    qsizetype at = -1;
    for (qsizetype i = 0; i < static_cast<qsizetype>(columns.size()); ++i)
        if (columns[static_cast<size_t>(i)].name.compare(q.column, Qt::CaseInsensitive) == 0) at = i;
    if (at < 0) Refuse(action, DbCause::NotFound, QStringLiteral("列「%1」がありません").arg(q.column));
    const QString column = q.integer ? quoted[at] + QStringLiteral("::text") : quoted[at];
    QString text = q.text;
    if (q.how != data::FindHow::Whole) {
        text.replace(u'\\', QStringLiteral("\\\\")).replace(u'%', QStringLiteral("\\%")).replace(u'_', QStringLiteral("\\_"));
        text = (q.how == data::FindHow::Contains ? QStringLiteral("%") : QString()) + text + u'%';
    }
    QStringList where{q.how == data::FindHow::Whole ? QStringLiteral("%1 = $1").arg(column)
                                                     : QStringLiteral("%1 LIKE $1 ESCAPE '\\'").arg(column)};
    std::vector<QVariant> params{text};
    const QString below = range.forward ? QStringLiteral(">") : QStringLiteral("<");
    const QString within = range.forward ? QStringLiteral("<=") : QStringLiteral(">=");
    if (range.after) {
        params.push_back(*range.after);
        where << QStringLiteral("%1 %2 $%3").arg(key, below).arg(params.size());
    }
    if (range.until) {
        params.push_back(*range.until);
        where << QStringLiteral("%1 %2 $%3").arg(key, within).arg(params.size());
    }
    const QString sql = QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY %1 %4 LIMIT 1")
                            .arg(key, table, where.join(QStringLiteral(" AND ")),
                                 range.forward ? QStringLiteral("ASC") : QStringLiteral("DESC"));
    const pg::Result r = m_server.Read(action, [&](Connection& c) { return c.Exec(sql, params, action); });
    if (r.Rows() == 0) return std::nullopt;
    return r.Int(0, 0);
}

}  // namespace

std::unique_ptr<Link> ServerLink(const ConnectionProperties& props) { return std::make_unique<Server>(props); }

}  // namespace jetdb::seam
