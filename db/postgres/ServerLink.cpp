#include "db/postgres/ServerLink.h"

#include "db/Actions.h"
#include "db/Classes.h"
#include "db/Engines.h"
#include "db/postgres/Dialect.h"
#include "db/postgres/Listener.h"
#include "db/postgres/Table.h"
#include "db/postgres/TypeOids.h"

#include <algorithm>
#include <libpq-fe.h>

namespace jetdb::seam {

using pg::Connection;

namespace {

const QString kActionOpen = action::OpenDataset();

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason = {})
{
    throw EDatabaseError(action, cause, reason);
}

QString Ident(const QString& name) { return sql::QuoteName(name); }

// A name as the server folds one written without quotes: ASCII letters only.
QString Folded(const QString& name)
{
    QString out = name;
    for (QChar& c : out)
        if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() + (u'a' - u'A'));
    return out;
}

class Server final : public Link, public TableLink {
public:
    explicit Server(const ConnectionProperties& props)
        : m_target(std::make_unique<pg::Target>(pg::TargetOf(props.dataSource, props.password))),
          m_conn(pg::TakeIdle(*m_target, false)),
          m_listener(*m_target, [this] { return m_conn && !m_conn->Broken() ? m_conn->BackendPid() : 0; })
    {
        if (!m_conn) m_conn = std::make_unique<Connection>(*m_target);
    }
    ~Server() override { Unwatch(); }

    const pg::Target& Target() const override { return *m_target; }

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
    // A read, once more on a new connection when the old one broke, or when
    // a kept one gave no answer soon (a backend stopped meanwhile): a read
    // changes nothing, so trying it again costs nothing.
    template <typename F>
    auto Read(const QString& action, F read)
    {
        const bool unproven = !m_conn->Broken() && m_conn->Unproven();
        try {
            return read(Conn(action));
        } catch (const EDatabaseError& e) {
            const bool keptGaveUp = unproven && e.Cause() == DbCause::NoAnswer && m_conn->Broken();
            if ((e.Cause() != DbCause::ConnectionLost && !keptGaveUp) || m_transaction != Transaction::None) throw;
            return read(Conn(action));
        }
    }
    // After a statement: a write's failure on a broken connection inside a
    // transaction leaves it for Rollback to end.
    template <typename F>
    auto Write(const QString& action, F write)
    {
        // A write is never cut short as a kept connection's first answer
        // would be: the kept one is set up, or replaced, first.
        if (!m_conn->Broken() && m_conn->Unproven()) {
            try {
                m_conn->Renew(true);
            } catch (const EDatabaseError&) {
                if (m_transaction == Transaction::None) Reconnect();
            }
        }
        try {
            return write(Conn(action));
        } catch (const EDatabaseError& e) {
            if (m_conn->Broken() && m_transaction != Transaction::None) m_transaction = Transaction::Lost;
            // The statement may have reached the server and taken effect; it
            // is never sent again by itself.
            if (e.Cause() == DbCause::NoAnswer)
                throw e.WithNextStep(QStringLiteral("サーバーがこの変更を保存したかどうかは分かりません"));
            throw;
        }
    }

    bool Has(Feature f) const override { return f == Feature::AnnouncesChanges || f == Feature::StateStamp; }

    void Begin() override
    {
        Write(action::BeginTransaction(), [](Connection& c) {
            c.ExecScript(QStringLiteral("BEGIN"), action::BeginTransaction());
            return 0;
        });
        m_transaction = Transaction::Open;
    }
    void Commit() override
    {
        const QString action = action::CommitTransaction();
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
        m_conn->ExecScript(QStringLiteral("ROLLBACK"), action::RollbackTransaction());
    }
    bool Idle() const override { return m_transaction == Transaction::None; }

    void TableNames(TStrings& list, bool systemTables) override
    {
        const QString action = action::ListTables();
        // The catalog itself: the information schema's view of it costs a
        // fresh connection more to plan and run than the rest of a press.
        // The others: every table on the path, those the role may not use
        // too, so that a press finds the table its name means and says why
        // it cannot open it instead of making another of that name.
        const QString sql = systemTables
                                ? QStringLiteral("SELECT table_name FROM information_schema.tables ORDER BY 1")
                                : QStringLiteral("SELECT c.relname FROM pg_catalog.pg_class c "
                                                 "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                                                 "WHERE n.nspname = ANY (current_schemas(false)) AND c.relkind IN ('r', 'v', 'f', 'p') ORDER BY 1");
        const pg::Result r = Read(action, [&](Connection& c) { return c.ExecPrepared(sql, {}, action); });
        for (int i = 0; i < r.Rows(); ++i) list.Add(r.Text(i, 0));
    }

    void Execute(const QString& sql) override
    {
        const QString action = action::ExecSql();
        const QString statement = ServerStatement(sql);
        Write(action, [&](Connection& c) {
            c.SessionChanged();  // it may set or listen to anything
            c.ExecScript(statement, action);
            return 0;
        });
    }

    std::unique_ptr<Table> Select(const QString& sql, const sql::SimpleSelect& shape) override;

    void WaitForLocks(bool wait) override { m_waitForLocks = wait; }
    // The server's reads never wait for writers: only writes wait, up to
    // the lock timeout.
    bool WaitsForLocks() const override { return m_waitForLocks; }

    void Watch(const Table& table, std::function<void(const Changed&)> changed) override
    {
        Unwatch();
        const auto* t = dynamic_cast<const ServerTable*>(&table);
        if (!t || !t->shape.keyset) return;
        m_listener.Watch(QLatin1String(kChannelPrefix) + QString::number(t->oid), std::move(changed));
    }
    void Unwatch() override { m_listener.Unwatch(); }

    void Close() override
    {
        // The kept connections stop listening as they are kept.
        m_listener.Close();
        if (m_transaction != Transaction::None) m_conn.reset();
        else pg::KeepIdle(std::move(m_conn), *m_target);
        m_conn.reset();
    }

    pg::Result ReadOnLink(const QString& action, const Statement& read) override { return Read(action, read); }
    std::shared_ptr<const pg::Hearing> HearingOf(const QString& channel) override { return m_listener.HearingOf(channel); }
    pg::Result WriteOnLink(const QString& action, const Statement& write) override { return Write(action, write); }

private:
    // A table an earlier version of the program made announces its changes
    // without their keys: its owner's open gives it the triggers that name
    // them, in one transaction, the old one's function taking the new body.
    // Should that fail (another's lock, a right missing), it stays as it
    // was, which costs a read of every key per change, never a wrong row.
    void NameKeysInAnnouncements(const QString& function, const QString& table)
    {
        if (m_transaction != Transaction::None) return;
        const QString action = kActionOpen;
        // One message of several statements: one transaction, whole or not at all.
        const QString script = AnnouncingFunction(function) + QStringLiteral(";\n") + AnnouncingTriggers(function, table) +
                               QStringLiteral(";\nDROP TRIGGER jetdb_changes ON %1").arg(table);
        try {
            Conn(action).ExecScript(script, action);
        } catch (const EDatabaseError& e) {
            // A person who gave up the wait gave up the press.
            if (e.Cause() == DbCause::NoAnswer) throw;
        }
    }

    // A new connection, never the broken one again: one given up for want
    // of an answer may still answer the statement it was given.
    void Reconnect()
    {
        m_listener.Pause();
        m_conn = std::make_unique<Connection>(*m_target);
        m_listener.Resume();
    }

    std::unique_ptr<pg::Target> m_target;
    std::unique_ptr<Connection> m_conn;
    pg::Listener m_listener;
    // Lost: the connection broke inside it, so the server undid it; it
    // stays begun, refusing every statement, until Rollback is asked.
    enum class Transaction { None, Open, Lost } m_transaction = Transaction::None;
    bool m_waitForLocks = true;
};

std::unique_ptr<Table> Server::Select(const QString& sql, const sql::SimpleSelect& shape)
{
    auto t = std::make_unique<ServerTable>(*this);
    if (!shape.table.isEmpty()) {
        // The table the server means by the name on this session's search
        // path: the folded name, then the quoted capitals only when no
        // table of the folded name is there. A name that is neither (a table
        // another tool made in mixed case) is the one nearest on the path.
        // The table and its columns in one statement.
        const pg::Result cols = Read(kActionOpen, [&](Connection& c) {
            return c.ExecPrepared(
                QStringLiteral(
                    "WITH meant AS (SELECT coalesce(to_regclass(quote_ident($1)), to_regclass(quote_ident($2))) AS oid), "
                    "rel AS (SELECT c.oid, n.nspname, c.relname, c.relkind, c.relowner, c.xmin, c.relfilenode FROM pg_class c "
                    "JOIN pg_namespace n ON n.oid = c.relnamespace, meant "
                    "WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f') AND (c.oid = meant.oid OR (meant.oid IS NULL "
                    "AND n.nspname = ANY (current_schemas(false)) AND lower(c.relname) = lower($2))) "
                    "ORDER BY array_position(current_schemas(false), n.nspname) LIMIT 1), "
                    // What is asked of the table once, not once for each column.
                    "facts AS (SELECT rel.*, "
                    "(SELECT i.indkey[0] FROM pg_index i WHERE i.indrelid = rel.oid AND i.indisprimary AND i.indnatts = 1) AS pk, "
                    // An earlier trigger of the program's, which names no keys,
                    // where this role may make the one that does.
                    "(SELECT t.tgfoid::regproc::text FROM pg_trigger t WHERE t.tgrelid = rel.oid AND t.tgname = 'jetdb_changes' "
                    "  AND pg_has_role(rel.relowner, 'USAGE') "
                    "  AND NOT EXISTS (SELECT FROM pg_trigger u WHERE u.tgrelid = rel.oid AND u.tgname = 'jetdb_inserts')) AS earlier, "
                    // The versions of the table and of its triggers and their
                    // function, while every one of the four announces.
                    "CASE WHEN (SELECT count(*) FROM pg_trigger t WHERE t.tgrelid = rel.oid AND t.tgenabled IN ('O', 'A') "
                    "  AND t.tgname IN ('jetdb_inserts', 'jetdb_updates', 'jetdb_deletes', 'jetdb_truncates')) = 4 "
                    "THEN rel.xmin::text || ':' || rel.relfilenode || ';' || (SELECT string_agg(t.oid || ':' || t.xmin || ':' || "
                    "  t.tgenabled::text || ':' || p.oid || ':' || p.xmin, ',' ORDER BY t.oid) FROM pg_trigger t "
                    "  JOIN pg_proc p ON p.oid = t.tgfoid WHERE t.tgrelid = rel.oid) END AS stamp FROM rel) "
                    "SELECT f.oid, f.nspname, f.relname, f.relkind, a.attname, a.atttypid, a.atttypmod, a.attnotnull, "
                    "a.attnum IS NOT DISTINCT FROM f.pk, f.earlier, f.stamp "
                    "FROM facts f JOIN pg_attribute a ON a.attrelid = f.oid AND a.attnum > 0 AND NOT a.attisdropped "
                    "ORDER BY a.attnum"),
                {Folded(shape.table), shape.table}, kActionOpen);
        });
        if (cols.Rows() == 0) Refuse(kActionOpen, DbCause::NotFound, QStringLiteral("表「%1」がありません").arg(shape.table));
        t->oid = static_cast<unsigned>(cols.Int(0, 0));
        t->shape.tableName = cols.Text(0, 2);
        t->shape.table = Ident(cols.Text(0, 1)) + u'.' + Ident(t->shape.tableName);
        const QString kind = cols.Text(0, 3);
        std::vector<Column> all;
        for (int i = 0; i < cols.Rows(); ++i) {
            const unsigned type = static_cast<unsigned>(cols.Int(i, 5));
            all.push_back({cols.Text(i, 4), DeclaredType(type, static_cast<int>(cols.Int(i, 6))), cols.Text(i, 7) == u"t"});
            if (cols.Text(i, 8) == u"t" && (type == pg::oid::kInt8 || type == pg::oid::kInt2 || type == pg::oid::kInt4)) t->key = Ident(cols.Text(i, 4));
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
            t->shape.columns.push_back({shape.columns.isEmpty() ? it->name : w, it->decl, it->notNull});
            t->quoted << Ident(it->name);
        }
        if ((kind == u"r" || kind == u"p") && !t->key.isEmpty()) {
            t->shape.keyset = true;
            // A partition's rows are written past the table's own triggers.
            if (kind == u"r" && !cols.IsNull(0, 10)) t->catalogStamp = cols.Text(0, 10).toUtf8();
            if (!cols.IsNull(0, 9)) NameKeysInAnnouncements(cols.Text(0, 9), t->shape.table);
            return t;
        }
        t->shape.readOnlyReason =
            kind == u"r" || kind == u"p"
                ? QStringLiteral("表「%1」には整数の列1つだけの主キーがないため、このプログラムは行を特定できず変更できません").arg(t->shape.tableName)
                : reason::ViewIsReadOnly(t->shape.tableName);
        const QString all_rows = QStringLiteral("SELECT %1 FROM %2").arg(t->quoted.join(QStringLiteral(", ")), t->shape.table);
        const pg::Result rows = Read(kActionOpen, [&](Connection& c) { return c.Exec(all_rows, {}, kActionOpen); });
        for (int i = 0; i < rows.Rows(); ++i) {
            data::Row r;
            for (int c = 0; c < rows.Columns(); ++c) r.push_back(rows.Value(i, c));
            t->shape.whole.push_back(std::move(r));
        }
        return t;
    }
    // Any other SELECT: read whole, as the server reads it.
    const QString statement = ServerStatement(sql);
    const pg::Result rows = Read(kActionOpen, [&](Connection& c) { return c.Exec(statement, {}, kActionOpen); });
    t->shape.readOnlyReason = reason::NotOneTablesRows();
    for (int c = 0; c < rows.Columns(); ++c) t->shape.columns.push_back({rows.ColumnName(c), DeclaredType(rows.ColumnType(c), -1), false});
    for (int i = 0; i < rows.Rows(); ++i) {
        data::Row r;
        for (int c = 0; c < rows.Columns(); ++c) r.push_back(rows.Value(i, c));
        t->shape.whole.push_back(std::move(r));
    }
    return t;
}

}  // namespace

std::unique_ptr<Link> ServerLink(const ConnectionProperties& props) { return std::make_unique<Server>(props); }

}  // namespace jetdb::seam

namespace jetdb::engines {

std::unique_ptr<seam::Link> OpenServer(const ConnectionProperties& props) { return seam::ServerLink(props); }

QString ServerStringWithoutPassword(const QString& conninfo) { return pg::WithoutPassword(conninfo); }

}  // namespace jetdb::engines
