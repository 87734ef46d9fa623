// The tests' own PostgreSQL server: who may sign in and how, TLS with the
// certificates it makes, stopping and starting under committed rows, that it
// runs as no root, shows its passwords nowhere and never outlives the tests.
#include "support/PgServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <thread>
#include <unistd.h>

namespace {

using jetdb::test::PgServer;
using namespace std::chrono_literals;

// PQfinish is owed even for a connection that failed, so a refused sign-in is freed here as well;
// unique_ptr skips the call for a null pointer.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;

// A connection as a client makes it: the keyword string, the password beside it.
Conn Open(const QString& conninfo, const QString& password)
{
    // Named locals, because the values array holds only pointers into them and they must live
    // until PQconnectdbParams returns.
    const QByteArray info = conninfo.toUtf8();
    const QByteArray pass = password.toUtf8();
    // libpq stops reading at the first null keyword. A null password therefore ends the list after
    // dbname and none is offered, while an empty but non-null one would still be passed.
    const char* keywords[] = {"dbname", password.isNull() ? nullptr : "password", nullptr};
    const char* values[] = {info.constData(), pass.constData(), nullptr};
    // The last argument, 1, lets libpq expand the dbname value as a whole connection string. The
    // password comes after it in the list, so it wins over one the string might carry.
    Conn c(PQconnectdbParams(keywords, values, 1));
    // The server's goodbye on a killed session is expected here, not news.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    return c;
}

// The handle is null only when libpq could not allocate it; a refused sign-in still gives a
// handle, whose status is bad and whose message Error reads.
bool Connected(const Conn& c) { return c && PQstatus(c.get()) == CONNECTION_OK; }
QString Error(const Conn& c) { return QString::fromUtf8(PQerrorMessage(c.get())); }

// The first value of a query's first row; "<null>" for NULL.
QString Value(const Conn& c, const char* sql)
{
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql), &PQclear);
    // A failed query gives back the error text instead of a value, so a comparison in a test fails
    // with the reason in view. On a dead session this is also what makes the result differ from
    // the expected row.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) < 1) return QString::fromUtf8(PQerrorMessage(c.get()));
    return PQgetisnull(r.get(), 0, 0) ? QStringLiteral("<null>") : QString::fromUtf8(PQgetvalue(r.get(), 0, 0));
}

// A field of /proc/<pid>/status, or nothing once the process is gone.
std::optional<QString> Status(pid_t pid, const QString& field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    // A line such as "Uid:\t1000\t1000\t1000\t1000" is cut after the colon, at field.size() + 1 =
    // 4, and its tabs become single spaces: "1000 1000 1000 1000".
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field.toUtf8() + ':')) return QString::fromUtf8(line.mid(field.size() + 1)).simplified();
    return std::nullopt;
}

// The processes whose parent is `pid`.
QList<pid_t> Children(pid_t pid)
{
    QList<pid_t> children;
    // Folders such as "self" or "sys" fail toInt and are passed over. A process that ends between
    // the listing and the read gives an empty optional, which equals no parent. Grandchildren are
    // not followed.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t p = entry.toInt(&number);
        if (number && Status(p, QStringLiteral("PPid")) == QString::number(pid)) children << p;
    }
    return children;
}

// Who the server must run as: the tests' own user, or nobody for root.
uid_t ExpectedServerUid()
{
    if (geteuid() != 0) return geteuid();
    const passwd* nobody = getpwnam("nobody");
    // 65534 stands in where the system has no passwd entry for nobody.
    return nobody ? nobody->pw_uid : 65534;
}

// ---------------------------------------------------------------- signing in

enum class Via { Socket, Tcp };
// Wrong is the role's own password with an "x" added, OtherRoles is valid but belongs to the other
// role, and None becomes a null QString, which Open leaves out altogether.
enum class Pass { Own, Wrong, OtherRoles, None };

struct SignInCase {
    const char* name;
    Via via;
    const char* user;
    Pass pass;
    // When set, a piece of text that the client's error must contain, so that a connection failing
    // for an unrelated reason does not pass as a refusal.
    const char* refusal;  // nullptr: it gets in
};

// gtest finds this by argument type and prints the case's name in place of the struct's raw bytes.
void PrintTo(const SignInCase& c, std::ostream* os) { *os << c.name; }

const SignInCase kSignIns[] = {
    {"UserOverSocket", Via::Socket, PgServer::kUser, Pass::Own, nullptr},
    {"UserOverTcp", Via::Tcp, PgServer::kUser, Pass::Own, nullptr},
    {"AdminOverSocket", Via::Socket, PgServer::kAdmin, Pass::Own, nullptr},
    {"WrongPasswordOverSocket", Via::Socket, PgServer::kUser, Pass::Wrong, "password authentication failed"},
    {"WrongPasswordOverTcp", Via::Tcp, PgServer::kUser, Pass::Wrong, "password authentication failed"},
    {"AdminsPasswordForTheUser", Via::Tcp, PgServer::kUser, Pass::OtherRoles, "password authentication failed"},
    {"NoPasswordOverSocket", Via::Socket, PgServer::kUser, Pass::None, "no password supplied"},
};

class PgServerSignIn : public ::testing::TestWithParam<SignInCase> {};

TEST_P(PgServerSignIn, GetsInOnlyWithTheRolesPassword)
{
    const SignInCase& c = GetParam();
    const auto server = PgServer::Shared();
    const QString user = QLatin1String(c.user);
    const QString other = user == QLatin1String(PgServer::kUser) ? QLatin1String(PgServer::kAdmin)
                                                                : QLatin1String(PgServer::kUser);
    const QString password = c.pass == Pass::Own          ? server->Password(user)
                             : c.pass == Pass::OtherRoles ? server->Password(other)
                             : c.pass == Pass::Wrong      ? server->Password(user) + QStringLiteral("x")
                                                          : QString();
    const QString conninfo = c.via == Via::Socket ? server->SocketConnectionString(PgServer::kDatabase, user)
                                                  : server->TcpConnectionString(PgServer::kDatabase, user);
    // The string must not bring the password along, or the cases with a wrong or absent one would
    // not be testing what was handed to Open.
    EXPECT_FALSE(conninfo.contains(server->Password(user)));
    const Conn conn = Open(conninfo, password);
    if (c.refusal) {
        EXPECT_FALSE(Connected(conn));
        EXPECT_TRUE(Error(conn).contains(QLatin1String(c.refusal))) << Error(conn).toStdString();
        return;
    }
    // Stops here on failure, since the queries below mean nothing without a session.
    ASSERT_TRUE(Connected(conn)) << Error(conn).toStdString();
    EXPECT_EQ(Value(conn, "SELECT current_user"), user);
    // The way in was the one asked for: no server address over the socket.
    EXPECT_EQ(Value(conn, "SELECT inet_server_addr()"),
              c.via == Via::Socket ? QStringLiteral("<null>") : QStringLiteral("127.0.0.1"));
}

// The row's name becomes the end of the test's name, so it has to be unique in the table and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Cases, PgServerSignIn, ::testing::ValuesIn(kSignIns),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- TLS

enum class Root { Ca, OtherCa, None };

struct TlsCase {
    const char* name;
    const char* host;
    const char* sslmode;
    Root root;
    const char* refusal;  // nullptr: it gets in, encrypted
};

void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

// verify-full checks both the signing CA and that the certificate names the host, so the first two
// rows need it to carry the name localhost and the address 127.0.0.1. The third changes only the
// CA, the fourth only asks for no TLS.
const TlsCase kTls[] = {
    {"VerifiedByName", "localhost", "verify-full", Root::Ca, nullptr},
    {"VerifiedByAddress", "127.0.0.1", "verify-full", Root::Ca, nullptr},
    {"AnotherCaRefused", "localhost", "verify-full", Root::OtherCa, "certificate verify failed"},
    {"PlainTcpRefused", "127.0.0.1", "disable", Root::None, "no encryption"},
};

class PgServerTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(PgServerTls, TakesOnlyConnectionsThatCheckItsCertificate)
{
    const TlsCase& c = GetParam();
    const auto server = PgServer::Shared({.tls = true});
    ASSERT_TRUE(QFile::exists(server->CaFile()));
    ASSERT_TRUE(QFile::exists(server->OtherCaFile()));
    // In a connection string a keyword given twice takes its last value, so the host and sslmode
    // added here override earlier ones.
    QString conninfo = server->TcpConnectionString() +
                       QStringLiteral(" host=%1 sslmode=%2").arg(QLatin1String(c.host), QLatin1String(c.sslmode));
    if (c.root != Root::None)
        conninfo += QStringLiteral(" sslrootcert=") + (c.root == Root::Ca ? server->CaFile() : server->OtherCaFile());
    const Conn conn = Open(conninfo, server->Password());
    if (c.refusal) {
        EXPECT_FALSE(Connected(conn));
        EXPECT_TRUE(Error(conn).contains(QLatin1String(c.refusal))) << Error(conn).toStdString();
        return;
    }
    ASSERT_TRUE(Connected(conn)) << Error(conn).toStdString();
    // pg_stat_ssl has a row per backend; filtering by this session's own pid asks about this very
    // connection. A boolean arrives as the text "t".
    EXPECT_EQ(Value(conn, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), QStringLiteral("t"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PgServerTls, ::testing::ValuesIn(kTls),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- the server's life

TEST(PgServerTest, StoppedServerRefusesAndStartedAgainKeepsCommittedRows)
{
    // A server of its own rather than the shared one, because stopping and killing it would break
    // other tests.
    PgServer server;
    server.Sql(QStringLiteral("CREATE TABLE t (id integer); INSERT INTO t VALUES (1)"));
    // Taken before the stop and used again after the start, so the test also requires that the
    // socket's place and the password survive it.
    const QString conninfo = server.SocketConnectionString(PgServer::kDatabase, PgServer::kAdmin);
    const QString password = server.Password(PgServer::kAdmin);

    server.Stop();
    EXPECT_FALSE(server.Running());
    EXPECT_EQ(server.Pid(), 0);
    EXPECT_FALSE(Connected(Open(conninfo, password)));
    EXPECT_FALSE(Connected(Open(server.TcpConnectionString(PgServer::kDatabase, PgServer::kAdmin), password)));

    server.Start();
    ASSERT_TRUE(server.Running());
    // Kept open on purpose until after the kill below, to show that a live session is cut off.
    Conn conn = Open(conninfo, password);
    ASSERT_TRUE(Connected(conn)) << Error(conn).toStdString();
    EXPECT_EQ(Value(conn, "SELECT count(*) FROM t"), QStringLiteral("1"));

    // Killed under an open session, it comes back with what was committed.
    server.Sql(QStringLiteral("INSERT INTO t VALUES (2)"));
    server.Kill();
    EXPECT_FALSE(server.Running());
    EXPECT_NE(Value(conn, "SELECT count(*) FROM t"), QStringLiteral("2"));  // the session is gone
    server.Restart();
    // Row 1 from before the stop and row 2 from before the kill make 2.
    EXPECT_EQ(server.Scalar(QStringLiteral("SELECT count(*) FROM t")), QVariant(qlonglong(2)));
}

TEST(PgServerTest, RunsAsNoRootAndShowsItsPasswordsNowhere)
{
    // Statement logging is on so that the statements creating the roles reach the log, where a
    // password could show.
    PgServer server({.logStatements = true});
    const Conn conn = Open(server.SocketConnectionString(), server.Password());
    ASSERT_TRUE(Connected(conn)) << Error(conn).toStdString();
    // If the query failed, its error text turns into 0 here and the next line stops the test.
    const pid_t backend = Value(conn, "SELECT pg_backend_pid()").toInt();
    ASSERT_GT(backend, 0);

    const QList<pid_t> children = Children(server.Pid());
    // PostgreSQL's main process forks one backend per session, so finding ours proves that the
    // list really holds the server's processes before their uids are checked.
    EXPECT_TRUE(children.contains(backend));
    const QString uid = QString::number(ExpectedServerUid());
    ASSERT_NE(ExpectedServerUid(), 0u);
    EXPECT_EQ(server.ServerUid(), ExpectedServerUid());
    for (const pid_t p : QList<pid_t>{server.Pid()} + children) {
        // Real, effective, saved and file-system uid alike.
        EXPECT_EQ(Status(p, QStringLiteral("Uid")), QStringList(4, uid).join(QLatin1Char(' '))) << p;
    }

    const QStringList secrets = {server.Password(PgServer::kUser), server.Password(PgServer::kAdmin)};
    // Looks at every process, not just the server's, since a helper started with a password among
    // its arguments would show it too. Entries without a readable cmdline are skipped.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray args = cmdline.readAll();
        for (const QString& s : secrets) EXPECT_FALSE(args.contains(s.toUtf8())) << entry.toStdString();
    }
    const QString log = server.LogText();
    // Checked first, because an empty log would also contain no passwords and prove nothing.
    EXPECT_TRUE(log.contains(QStringLiteral("CREATE ROLE jetdb_user"))) << "the log records statements";
    for (const QString& s : secrets) EXPECT_FALSE(log.contains(s));
    // The password file initdb read is gone.
    EXPECT_EQ(QDir(server.Directory()).entryList({QStringLiteral("pwfile*")}, QDir::Files), QStringList());
}

TEST(PgServerTest, EachServerSignsInOnlyWithPasswordsOfItsOwn)
{
    PgServer first;
    PgServer second;  // a copy of the cluster the first or an earlier server made
    for (const char* user : {PgServer::kAdmin, PgServer::kUser}) {
        EXPECT_NE(first.Password(user), second.Password(user)) << user;
        const Conn own = Open(second.SocketConnectionString(PgServer::kDatabase, user), second.Password(user));
        EXPECT_TRUE(Connected(own)) << user << ": " << Error(own).toStdString();
        // If the copied cluster still had the first server's role passwords, this sign-in would
        // succeed.
        const Conn other = Open(second.SocketConnectionString(PgServer::kDatabase, user), first.Password(user));
        EXPECT_FALSE(Connected(other)) << user;
        EXPECT_TRUE(Error(other).contains(QStringLiteral("password authentication failed"))) << Error(other).toStdString();
    }
}

TEST(PgServerTest, NewDatabaseBelongsToTheUserAndSqlReportsTheServersError)
{
    const auto server = PgServer::Shared();
    const QString db = server->NewDatabase();
    EXPECT_NE(server->NewDatabase(), db);
    // The second argument names the database the query runs in, so current_database() is the new
    // one; datdba is the owner's oid, turned into a name.
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = "
                                            "current_database()"),
                             db),
              QVariant(QLatin1String(PgServer::kUser)));
    const Conn conn = Open(server->SocketConnectionString(db), server->Password());
    ASSERT_TRUE(Connected(conn)) << Error(conn).toStdString();
    std::unique_ptr<PGresult, decltype(&PQclear)> made(PQexec(conn.get(), "CREATE TABLE mine (id integer)"), &PQclear);
    EXPECT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << Error(conn).toStdString();
    // The table belongs to whoever created it, so this also shows that the connection above signed
    // in as the ordinary user, not the admin.
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT tableowner FROM pg_tables WHERE tablename = 'mine'"), db),
              QVariant(QLatin1String(PgServer::kUser)));

    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT 42")), QVariant(qlonglong(42)));
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT true")), QVariant(true));
    EXPECT_TRUE(server->Scalar(QStringLiteral("SELECT NULL")).isNull());
    try {
        server->Sql(QStringLiteral("SELECT * FROM missing_table"));
        // Reached only if Sql did not throw; without it a swallowed error would let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("\"missing_table\" does not exist"))) << e.what();
    }
}

// Ended: no longer in the process table, or a zombie nobody has reaped yet.
bool Ended(pid_t pid, std::chrono::seconds within)
{
    // The state is read before the clock is compared, so a limit of 0s still takes one look. The
    // steady clock keeps the wait right when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
        const std::optional<QString> state = Status(pid, QStringLiteral("State"));
        if (!state || state->startsWith(QLatin1Char('Z'))) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
}

TEST(PgServerTest, DestroyedServerLeavesNoProcessNorFolder)
{
    // Declared outside the inner block, whose closing brace destroys the server, so both can be
    // checked afterwards.
    pid_t pid = 0;
    QString dir;
    {
        PgServer server;
        pid = server.Pid();
        dir = server.Directory();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(QDir(dir).exists());
    }
    // With no time allowed, the destructor itself must have waited for the process to end.
    EXPECT_TRUE(Ended(pid, 0s));
    EXPECT_FALSE(QDir(dir).exists());
}

TEST(PgServerDeathTest, ServerEndsWhenTheTestProcessIsKilled)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The death test's body runs in a child process, so nothing it assigns reaches this one; the
    // pid and folder come back through this file. The child closes it before raising SIGKILL,
    // which would lose unflushed bytes.
    const QString note = scratch.filePath(QStringLiteral("server"));
    EXPECT_EXIT(
        {
            PgServer server;
            QFile f(note);
            if (f.open(QIODevice::WriteOnly))
                f.write(QByteArray::number(server.Pid()) + '\n' + QFile::encodeName(server.Directory()));
            f.close();
            raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    QFile f(note);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    // The child writes the pid, one newline and the folder with no newline after it, which splits
    // into exactly two parts.
    ASSERT_EQ(lines.size(), 2);
    const pid_t pid = lines[0].toInt();
    ASSERT_GT(pid, 0);
    // SIGKILL runs no destructor, so the server has to notice by itself that its test process is
    // gone, and is given up to a minute.
    EXPECT_TRUE(Ended(pid, 60s));

    // Its folder goes at the next server's sweep (below); under a loaded
    // machine a sweep beside this one may take it at any moment.
    const QString left = QFile::decodeName(lines[1]);
    if (QDir(left).exists()) QDir(left).removeRecursively();
}

// The next server removes the folder a killed test process left, and keeps
// the folder of a process still alive.
TEST(PgServerTest, TheNextServerRemovesAKilledProcesssFolder)
{
    // Builds a folder as a server leaves it: nested data, so the removal must handle a filled
    // tree, and an owner file of "pid starttime". The file is flushed when f is destroyed on
    // return, before the next server can read it.
    const auto folder = [](const QByteArray& owner) {
        auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/jetdb-pg-XXXXXX"));
        dir->setAutoRemove(true);
        QDir().mkpath(dir->filePath(QStringLiteral("data/base")));
        QFile f(dir->filePath(QStringLiteral("owner")));
        f.open(QIODevice::WriteOnly);
        f.write(owner + '\n');
        return dir;
    };
    QFile stat(QStringLiteral("/proc/self/stat"));
    ASSERT_TRUE(stat.open(QIODevice::ReadOnly));
    const QByteArray fields = stat.readAll();
    // The start time is field 22 of stat. The command name in parentheses may itself hold spaces
    // or brackets, so splitting begins after the last ')'; there field 3 has index 0 and field 22
    // index 19.
    const QByteArray self = QByteArray::number(getpid()) + ' ' + fields.mid(fields.lastIndexOf(')') + 2).split(' ').value(19);
    const auto dead = folder(QByteArray::number(getpid()) + " 1");  // this pid, but started at another time
    const auto living = folder(self);
    // Constructing the server is what runs the sweep; both folders must exist by now.
    PgServer next;
    EXPECT_FALSE(QDir(dead->path()).exists());
    // Same pid as the removed folder, but with the matching start time: the pid alone must not
    // decide, as pids are reused.
    EXPECT_TRUE(QDir(living->path()).exists());
}

}  // namespace
