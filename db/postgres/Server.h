#pragma once
// PostgreSQL through libpq: one connection, its statements with bound
// values, and the one place where the server's failures become the
// messages users read.

#include "db/DBError.h"
#include "db/Wait.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <vector>

struct pg_conn;
struct pg_result;

namespace jetdb::pg {

// A result of the server's; never null once a statement ran.
class Result {
public:
    Result() = default;
    explicit Result(pg_result* r) : m_r(r) {}
    int Rows() const;
    int Columns() const;
    bool IsNull(int row, int col) const;
    QString Text(int row, int col) const;
    qint64 Int(int row, int col) const;
    // An array of integers in its text form ("{1,2,-3}"), in order.
    std::vector<qint64> Integers(int row, int col) const;
    // NULL as an invalid QVariant; integers as qlonglong, floats as double,
    // anything else as text.
    QVariant Value(int row, int col) const;
    QString ColumnName(int col) const;
    unsigned ColumnType(int col) const;  // the type's oid
    // Rows a write changed.
    qint64 Affected() const;
    pg_result* get() const { return m_r.get(); }
    pg_result* Release() { return m_r.release(); }

private:
    struct Clear {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, Clear> m_r;
};

// What a connection is made with: the libpq options as the setting gives
// them, the password added when they carry none, and the safe defaults.
struct Target {
    std::vector<std::pair<QByteArray, QByteArray>> options;
    QString where;  // "host:port/dbname" for messages; never the password
    bool local = false;             // judged on this machine, so not made to use TLS
    bool passwordInString = false;  // the string's own password=, not the setting's
    ~Target();      // wipes the password
};
// Parses a libpq connection string or URI. Throws EDatabaseError
// (BadConnectionString) when libpq cannot read it, without echoing it.
// A server not on this machine is reached over TLS with its certificate
// checked (sslmode=verify-full) unless the string says otherwise.
Target TargetOf(const QString& conninfo, const QString& password);
// The string without its password, for keeping.
QString WithoutPassword(const QString& conninfo);

// One connection; the destructor closes it.
class Connection {
public:
    // Connects, waiting through data::WaitFor up to the connect_timeout of
    // `target` for each host; throws EDatabaseError saying why not
    // (unreachable, wrong password, no database, certificate), Unreachable
    // when the deadline passed or the wait was given up.
    explicit Connection(const Target& target);
    // Begins connecting without waiting: Poll() goes on with it.
    struct Started {};
    Connection(const Target& target, Started);
    ~Connection();
    // Where a connection begun without waiting is: waiting for its socket
    // to be readable or writable, done (and set up), or failed.
    enum class Progress { Read, Write, Done, Failed };
    Progress Poll();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pg_conn* get() const { return m_conn; }
    const QString& Where() const { return m_where; }
    // Whether the connection still works, as far as the last call saw; a
    // connection given up for want of an answer is closed and stays broken.
    bool Broken() const;
    // While inside a transaction block (or one that failed).
    bool InTransaction() const;
    int BackendPid() const;

    // Runs `sql` with `params` bound (invalid QVariant = NULL), as text.
    // Throws EDatabaseError with `action` on failure. The answer is waited
    // for through data::WaitFor up to data::AnswerWaitMs(); without it the
    // connection is given up (closed, Broken() from then on) and the error's
    // cause is NoAnswer: whether the statement took effect is not known.
    Result Exec(const QString& sql, const std::vector<QVariant>& params, const QString& action);
    // Runs `sql` with no parameters: several statements may be sent at once.
    // `waitMs` > 0 waits that long for the answer instead.
    void ExecScript(const QString& sql, const QString& action, int waitMs = 0);
    // Exec through a statement prepared on first use.
    Result ExecPrepared(const QString& sql, const std::vector<QVariant>& params, const QString& action);
    // Readies a connection taken from the idle ones; throws when it broke.
    // The session is set up again (the lock and statement timeouts in force)
    // only when something may have changed it or the timeouts differ now;
    // a kept connection is worth only a short wait. Unless `proveNow`, a
    // session left as it was is sent nothing: the socket is only looked at,
    // and its next answer (see Unproven) is the proof that it still works.
    void Renew(bool proveNow);
    // Taken from the idle ones without a word since: its next statement's
    // answer is waited for only kShortWaitMs, and a given-up read may be
    // made again on another connection.
    bool Unproven() const { return m_unproven; }
    // Something outside the program's own reads and writes ran (a statement
    // of the caller's, LISTEN): the session is set up again before reuse.
    void SessionChanged() { m_sessionChanged = true; }
    bool SessionWasChanged() const { return m_sessionChanged; }
    // How long a statement that only tidies up (UNLISTEN, a kept
    // connection's set-up) is waited for before its connection is dropped.
    static constexpr int kShortWaitMs = 2000;

    // COPY ... TO STDOUT: `row` gets each row's bytes as the server sends
    // them, one row at a time. Throws EDatabaseError with `action`.
    void CopyOut(const QString& sql, const std::function<void(QByteArrayView)>& row, const QString& action);
    // COPY ... FROM STDIN: `chunk` fills the next bytes to send and returns
    // false when there are no more; `stop` true ends the COPY unfinished,
    // which the server refuses. Throws EDatabaseError with `action` for the
    // server's refusal; the transaction around it is the caller's to end.
    void CopyIn(const QString& sql, const std::function<bool(QByteArray&)>& chunk, const std::function<bool()>& stop,
                const QString& action);

    // Whether announcements are waiting once the socket has data. Consumes
    // them; those of this connection's and of backend `skip` do not count.
    // `payload` gets the payload of each that counts; `every`, when given,
    // is increased by the number of all of them.
    bool TakeAnnouncements(int skip = 0, const std::function<void(const char*)>& payload = {}, quint64* every = nullptr);
    int Socket() const;

private:
    [[noreturn]] void Fail(pg_result* r, const QString& action);
    void Setup(int waitMs = 0);
    Result Run(const std::function<int()>& send, const QString& action, int waitMs);
    // Waits for the socket; throws NoAnswer, having given the connection up,
    // when the deadline passes or the wait is given up.
    void Await(bool write, data::WaitClock::time_point deadline, int waitMs, const QString& action);
    void GiveUp();

    pg_conn* m_conn = nullptr;
    QString m_where;
    bool m_local = false;
    bool m_passwordInString = false;
    QHash<QString, QByteArray> m_prepared;  // statement names by their SQL
    bool m_running = false;                 // a statement is out, its answer awaited
    // The timeouts Setup set, and whether anything may have changed the session since.
    int m_lockMs = -1, m_statementMs = -1;
    bool m_sessionChanged = false;
    bool m_unproven = false;
};

// Connections a closed link left, kept for the next link made with the
// same options: a press closes the connection and opens it again, and the
// sign-in is most of what it would wait for. Three are kept (the window's,
// its listener's and its count's), idle, listening to nothing; TakeIdle
// gives one back renewed (Connection::Renew), or null when none is kept for
// `target` or they broke meanwhile.
void KeepIdle(std::unique_ptr<Connection> c, const Target& target);
std::unique_ptr<Connection> TakeIdle(const Target& target, bool proveNow = true);
// Closes the kept connections, the kept listener's too.
void DropIdle();
// Closes the connection a closed link's listener left listening (Listener.cpp).
void DropKeptListener();

// The failure of a connection attempt, as the error to raise.
EDatabaseError ConnectFailed(pg_conn* conn, const QString& where, bool passwordInString);

}  // namespace jetdb::pg
