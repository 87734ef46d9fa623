/*
 * Runs a private PostgreSQL server for tests and hands out connection strings, passwords and
 * databases for it. The constructor prepares a cluster in a temporary folder, from a kept template
 * where there is one, configures it, starts it on a loopback port and creates the roles. Tools and
 * server alike are forked by one helper that appends their output to log files, from which the
 * exceptions quote. The member m_pid ties starting, stopping and polling together: it is positive
 * while there is a child to signal or reap, and goes back to 0 once that child has been reaped.
 */
#include "support/PgServer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace jetdb::test {
namespace {

using namespace std::chrono_literals;

using Conn = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// ServerBinDir and Password.
[[noreturn]] void Fail(const QString& what) { throw std::runtime_error(what.toStdString()); }

// A process the fixture runs: a server tool, or the openssl command line.
struct Child {
    QString program;
    QStringList args;
    QString workDir;
    QString output;  // stdout and stderr are appended to this file
    // The uid and gid below are used only when this is set.
    bool dropPrivileges = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int deathSignal = SIGKILL;  // what it gets when the thread that started it ends
};

// Once the child has redirected descriptor 2, the message lands in the output file, and Run or
// TryStart quotes it in the error they report.
void ChildFails(const char* what)
{
    // Only async-signal-safe calls between fork and exec.
    ssize_t ignored = write(2, what, strlen(what));
    (void)ignored;
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers, which the child
    // holds as copies of the parent's.
    _exit(127);
}

// Returns as soon as the fork has succeeded, and the caller must reap the pid. A failure in the
// child, such as a program that cannot be executed, does not show here but as exit status 127, or
// 126 when the parent was already gone.
pid_t Spawn(const Child& c)
{
    // Everything the child touches is made before the fork.
    std::vector<QByteArray> store{QFile::encodeName(c.program)};
    for (const QString& a : c.args) store.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    // These pointers lead into the buffers of `store`, which therefore has to live until the exec.
    for (QByteArray& s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    // A clean environment: no PG* variable of the caller's reaches the tools.
    QByteArray envStore[] = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
    std::vector<char*> envp;
    for (QByteArray& s : envStore) envp.push_back(s.data());
    envp.push_back(nullptr);
    const QByteArray workDir = QFile::encodeName(c.workDir);
    // Appending keeps the output of earlier runs on the same file, which is why Run and TryStart
    // note its size before they spawn.
    const int out = open(QFile::encodeName(c.output).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) Fail(QStringLiteral("cannot open %1: %2").arg(c.output, QString::fromLocal8Bit(strerror(errno))));
    // A failure is not reported here: dup2 then refuses the descriptor in the child, which ends
    // with 127.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before the fork, so that the child can compare it with getppid and notice that it has
    // been orphaned.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid == 0) {
        // The signal mask survives fork and exec. Were SIGINT or SIGQUIT blocked in the calling
        // thread, the server would start with them blocked too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) ChildFails("cannot redirect\n");
        // Nothing of the test process's stays open in a server that may outlive a test.
        if (close_range(3, ~0U, 0) != 0)
            for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (chdir(workDir.constData()) != 0) ChildFails("cannot enter the working directory\n");
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (c.dropPrivileges && (setgroups(0, nullptr) != 0 || setgid(c.gid) != 0 || setuid(c.uid) != 0))
            ChildFails("cannot switch to the unprivileged user\n");
        // After setuid, which clears it; the check closes the race with a parent already gone.
        if (prctl(PR_SET_PDEATHSIG, c.deathSignal) != 0 || getppid() != parent) _exit(126);
        // execve does not search PATH, so the program must be given with its path.
        execve(argv[0], argv.data(), envp.data());
        ChildFails("cannot execute the program\n");
    }
    // Saved at once, because the close calls below may overwrite errno.
    const int forkError = errno;
    close(out);
    if (in >= 0) close(in);
    if (pid < 0) Fail(QStringLiteral("cannot fork: %1").arg(QString::fromLocal8Bit(strerror(forkError))));
    return pid;
}

// Waits for `pid` up to `timeout`; true with its status once it has ended.
bool WaitFor(pid_t pid, std::chrono::milliseconds timeout, int* status)
{
    // The steady clock keeps the limit right when the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        // ECHILD means that there is no such child left to wait for. That counts as ended, and the
        // status keeps the value the caller gave it.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        // Tested after waitpid, so even a timeout of 0 looks once. On false the child is still
        // there, and the caller has to kill or reap it.
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

// An unreadable file gives an empty text instead of an exception, so an error message being built
// from a log still gets out.
QString ReadText(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Runs a tool to its end; throws with its output when it fails.
void Run(const Child& c, std::chrono::milliseconds timeout = 120s)
{
    // The size before the run lets the error quote what this run added, not the output of an
    // earlier tool on the same file.
    const qint64 before = QFileInfo(c.output).size();
    const pid_t pid = Spawn(c);
    int status = 0;
    if (!WaitFor(pid, timeout, &status)) {
        // SIGKILL cannot be caught, so the blocking wait after it comes to an end; without that
        // wait the child would stay a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        Fail(QStringLiteral("%1 did not finish in time").arg(QFileInfo(c.program).fileName()));
    }
    // Death by a signal is a failure as well. The exit status means something only after WIFEXITED
    // has said yes, hence the order of the two tests.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(QStringLiteral("%1 failed: %2")
                 .arg(QFileInfo(c.program).fileName(), ReadText(c.output).mid(static_cast<int>(before))));
}

// Replaces what the file held. A file that cannot be opened, a short write and refused permissions
// each throw.
void WriteFile(const QString& path, const QByteArray& bytes, QFile::Permissions permissions)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        Fail(QStringLiteral("cannot write %1").arg(path));
    f.close();
    if (!f.setPermissions(permissions)) Fail(QStringLiteral("cannot set the permissions of %1").arg(path));
}

// Where Debian puts the server's programs: the newest installed major version.
QString ServerBinDir()
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, 15 comes before 9.6; as text, 9.6 would come first. A folder whose name
    // is no number counts as 0 and goes to the end.
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
    for (const QString& v : versions) {
        const QString bin = root.filePath(v + QStringLiteral("/bin"));
        // A version folder alone proves nothing, as the client package makes one too, without
        // these two programs.
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable() &&
            QFileInfo(bin + QStringLiteral("/postgres")).isExecutable())
            return bin;
    }
    // For a server installed elsewhere. The redirection keeps the shell's complaint out of the
    // test output when there is no pg_config.
    FILE* p = popen("pg_config --bindir 2>/dev/null", "r");
    if (p) {
        char line[4096] = {};
        const bool read = fgets(line, sizeof line, p) != nullptr;
        pclose(p);
        const QString bin = read ? QString::fromLocal8Bit(line).trimmed() : QString();
        if (QFileInfo(bin + QStringLiteral("/postgres")).isExecutable()) return bin;
    }
    Fail(QStringLiteral("no PostgreSQL server is installed (Debian's postgresql package; ./jetdb.sh test installs it)"));
}

// Binding to port 0, which the zeroed address holds, makes the kernel pick a free port, and
// getsockname tells which. The socket is closed again so that the server can bind the port itself.
int FreeLoopbackPort()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) Fail(QStringLiteral("cannot make a socket"));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0;
    close(s);
    if (!ok) Fail(QStringLiteral("no free loopback port"));
    return ntohs(a.sin_port);
}

QString RandomPassword()
{
    static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString p;
    // The array has 57 characters and the closing NUL, so sizeof is 58 and bounded(57) gives 0 to
    // 56, never the NUL. Letters and digits alone need no quoting, and survive the trimming when
    // CopyTemplate reads the password back from its file.
    for (int i = 0; i < 24; ++i) p += QLatin1Char(kLetters[QRandomGenerator::system()->bounded(int(sizeof kLetters) - 1)]);
    return p;
}

// A value of a libpq keyword string, quoted when it must be.
QString ConnValue(const QString& v)
{
    // An empty value needs the quotes too, or the keyword would take what follows as its value.
    if (!v.isEmpty() && !v.contains(QRegularExpression(QStringLiteral("[\\s'\\\\]")))) return v;
    QString q = v;
    // Backslashes are doubled first; the other way round, the one put before a quote would be
    // doubled as well. For example, a'b becomes 'a\'b'.
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// A string value of postgresql.conf.
QString ConfValue(const QString& v)
{
    // Here a quote is escaped by doubling it: /tmp/o'x becomes '/tmp/o''x'.
    QString q = v;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

// Returns an open connection or throws with libpq's message; the owning pointer closes a failed
// connection as well.
Conn Connect(const QString& conninfo, const QString& password)
{
    // Both byte arrays are named because the pointers in `values` must stay valid through the
    // call.
    const QByteArray info = conninfo.toUtf8();
    const QByteArray pass = password.toUtf8();
    const char* keywords[] = {"dbname", "password", "connect_timeout", nullptr};
    const char* values[] = {info.constData(), pass.constData(), "10", nullptr};
    // The last argument, 1, makes libpq read the dbname value as a whole connection string. The
    // password travels beside it as a value of its own, so it needs no quoting.
    Conn c(PQconnectdbParams(keywords, values, 1), &PQfinish);
    // Null comes back only when memory runs out; every other failure gives an object that holds
    // its message.
    if (!c || PQstatus(c.get()) != CONNECTION_OK)
        Fail(QStringLiteral("cannot connect to the test server: %1")
                 .arg(c ? QString::fromUtf8(PQerrorMessage(c.get())).trimmed() : QStringLiteral("out of memory")));
    return c;
}

// Accepts commands and queries alike and throws on any other status. The SQL is sent as it stands,
// so callers quote their values themselves.
Result Exec(PGconn* c, const QString& sql)
{
    Result r(PQexec(c, sql.toUtf8().constData()), &PQclear);
    // A null result, as after a lost connection, is treated as a fatal error, and its text is then
    // taken from the connection.
    const ExecStatusType s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK)
        Fail(QString::fromUtf8(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c)).trimmed());
    return r;
}

// "<pid> <start time>": tells a process from a later one given the same pid.
QByteArray ProcessIdentity(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    // The process name stands in parentheses and may itself hold spaces and parentheses, so the
    // fields are counted from the last closing one; the 2 skips it and the blank after it.
    const QByteArray stat = f.readAll();
    // The fields after the name; the start time is the 22nd of all.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // The first field after the name is the 3rd of the line, so index 0 is field 3 and index 19 is
    // field 22. A line with fewer fields gives an empty identity.
    return fields.size() > 19 ? QByteArray::number(pid) + ' ' + fields[19] : QByteArray();
}

// A zombie nobody reaps (as under an init that does not) counts as gone.
bool Alive(pid_t pid)
{
    // Asks only whether some process has this pid, not whether it is the same one as before. Text
    // that is no number arrives here as 0 and counts as not alive.
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !f.open(QIODevice::ReadOnly)) return false;
    const QByteArray stat = f.readAll();
    return stat.mid(stat.lastIndexOf(')') + 2, 1) != "Z";
}

// Names the servers' folders and is what the sweep searches for. The lock file's name matches as
// well, but the sweep lists only folders.
constexpr char kFolderPattern[] = "jetdb-pg-";

// One sweep at a time, across the test processes: two sweepers removing the
// same folder each fail on what the other removed first, and either may
// return while the folder still stands.
class SweepLock {
public:
    SweepLock()
    {
        const QByteArray path = QFile::encodeName(QDir::tempPath() + QStringLiteral("/jetdb-pg-sweep.lock"));
        m_fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        // flock needs no write access, so a read-only descriptor locks just as well.
        if (m_fd < 0) m_fd = open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // another user's
        if (m_fd < 0) Fail(QStringLiteral("cannot open %1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(strerror(errno))));
        // A signal may interrupt the wait for another process's sweep; only other errors end it.
        while (flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) Fail(QStringLiteral("cannot lock %1").arg(QFile::decodeName(path)));
    }
    // Closing the descriptor releases the lock. The file stays, since removing it would let a
    // waiting process and a new one lock two different files.
    ~SweepLock() { close(m_fd); }
    SweepLock(const SweepLock&) = delete;
    SweepLock& operator=(const SweepLock&) = delete;

private:
    int m_fd = -1;
};

// The folders of test processes that were killed: their servers died with
// them, their clusters (60 MB each) stayed.
void RemoveLeftovers()
{
    const SweepLock one;
    QDir temp(QDir::tempPath());
    for (const QString& name : temp.entryList({QLatin1String(kFolderPattern) + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString path = temp.filePath(name);
        QFile owner(path + QStringLiteral("/owner"));
        // Without an owner file the folder may belong to a process that has only just made it, so
        // it is left alone.
        if (!owner.open(QIODevice::ReadOnly)) continue;
        const QByteArray identity = owner.readAll().trimmed();
        // A pid alone would not do: for an owner file with "4711 900", a process 4711 that started
        // at 1500 is another one, and the folder is a leftover. This server's own folder matches
        // here and is spared.
        if (identity.isEmpty() || ProcessIdentity(identity.split(' ').value(0).toInt()) == identity) continue;
        QFile lock(path + QStringLiteral("/data/postmaster.pid"));
        // The first line of postmaster.pid is the server's pid. A cluster whose server still runs
        // is kept even though its owner is gone.
        if (lock.open(QIODevice::ReadOnly) && Alive(lock.readLine().trimmed().toInt())) continue;
        // The result is not looked at: a folder that cannot be removed stays and does not stop the
        // new server from starting.
        QDir(path).removeRecursively();
    }
}

}  // namespace

// The order of the steps matters. The owner file comes before the sweep, so that the sweep spares
// this folder; the programs' folder and the user id come before the template, whose name is made
// from them; certificates and configuration come before the start, and the roles need a running
// server. A step that fails throws, except that a template which cannot be used or kept is done
// without.
PgServer::PgServer(Options options)
    : m_options(options), m_dir(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kFolderPattern) + QStringLiteral("XXXXXX"))
{
    if (!m_dir.isValid()) Fail(QStringLiteral("cannot make a temporary directory for the test server"));
    // Whole or not at all, for a sweep running beside this.
    QSaveFile owner(m_dir.filePath(QStringLiteral("owner")));
    if (!owner.open(QIODevice::WriteOnly) || owner.write(ProcessIdentity(getpid()) + '\n') < 0 || !owner.commit())
        Fail(QStringLiteral("cannot write %1").arg(owner.fileName()));
    RemoveLeftovers();
    m_binDir = ServerBinDir();
    m_uid = geteuid();
    m_gid = getegid();
    if (m_uid == 0) {
        // The server refuses to run as root.
        m_dropPrivileges = true;
        const passwd* nobody = getpwnam("nobody");
        // 65534 is the usual id of nobody, used when the user database has no such name.
        m_uid = nobody ? nobody->pw_uid : 65534;
        m_gid = nobody ? nobody->pw_gid : 65534;
        // Only the folder itself changes hands; what root puts in it later is handed over file by
        // file where the server's user must own it.
        if (chown(QFile::encodeName(m_dir.path()).constData(), m_uid, m_gid) != 0)
            Fail(QStringLiteral("cannot hand %1 to the unprivileged user").arg(m_dir.path()));
    }
    m_adminPassword = RandomPassword();
    m_userPassword = RandomPassword();
    // A copy of the cluster made once takes an eighth of initdb's time; it comes
    // with the template's own admin password, which CreateRoles replaces.
    const QString templatePassword = CopyTemplate();
    if (templatePassword.isEmpty()) {
        InitCluster();
        // Kept before WriteConfig and the first start, so the template holds just what initdb made
        // and nothing of this server's port, folder or options.
        KeepAsTemplate();
    }
    if (m_options.tls) MakeCertificates();
    WriteConfig();
    // The port is free when asked for, not always when bound: another one then.
    QString why;
    // Five attempts at most, numbered 0 to 4. An error other than a failed bind would come back on
    // another port too, so it is thrown at once.
    for (int attempt = 0;; ++attempt) {
        m_port = FreeLoopbackPort();
        if (TryStart(&why)) break;
        if (attempt == 4 || !why.contains(QStringLiteral("could not bind"))) Fail(why);
    }
    try {
        CreateRoles(templatePassword);
    } catch (...) {
        Kill();  // no destructor runs for an object that was never made
        throw;
    }
}

// Stop may throw, which a destructor must not let out. A pid still set after it belongs to a
// server that outlasted every gentler signal.
PgServer::~PgServer()
{
    try {
        Stop();
    } catch (...) {
    }
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

// Keeps one server for each pair of options, started by the first caller while the others wait at
// the lock. The map holds a reference, so a server lives on when its users have dropped theirs.
// The thread that asks first must last as long as the server is needed, because the server gets
// its death signal when that thread ends.
std::shared_ptr<PgServer> PgServer::Shared(Options options)
{
    static std::mutex mutex;
    static std::map<std::pair<bool, bool>, std::shared_ptr<PgServer>> servers;
    const std::lock_guard lock(mutex);
    // A new key gives a null pointer. When the constructor throws, it stays null, and the next
    // call tries again.
    auto& server = servers[{options.tls, options.logStatements}];
    if (!server) server = std::make_shared<PgServer>(options);
    return server;
}

std::shared_ptr<PgServer> PgServer::Shared() { return Shared(Options{}); }

namespace {

// What initdb is asked for besides the folders and the password file.
QStringList InitdbOptions()
{
    // These options go into the template's name. The folder and the password file differ with
    // every server and so are added in InitCluster instead; here they would keep a template from
    // ever being found again.
    return {QStringLiteral("--username=") + QLatin1String(PgServer::kAdmin),
            QStringLiteral("--auth=scram-sha-256"),
            QStringLiteral("--encoding=UTF8"),
            QStringLiteral("--no-locale"),
            QStringLiteral("--no-sync"),
            QStringLiteral("--no-instructions")};
}

// A cluster's folder copied with its owner, its modes (the server wants
// 0700) and its links as they are; throws when the copy fails.
void CopyCluster(const QString& from, const QString& to, const QString& log)
{
    Child c;
    c.program = QStringLiteral("/bin/cp");
    // The target must not exist yet: cp would otherwise put the copy inside it instead of making
    // it the copy.
    c.args = {QStringLiteral("-a"), from, to};
    c.workDir = QFileInfo(to).path();
    c.output = log;
    Run(c);
}

}  // namespace

QString PgServer::TemplateDir() const
{
    // Named for what made it, so another server version or other options
    // never take an old one.
    QCryptographicHash id(QCryptographicHash::Sha256);
    // The user id counts because the copied files keep their owner, and the server refuses a data
    // folder that another user owns.
    id.addData((m_binDir + QLatin1Char('\n') + QString::number(m_uid) + QLatin1Char('\n') +
                InitdbOptions().join(QLatin1Char('\n'))).toUtf8());
    return QStringLiteral(JETDB_FIXTURE_CACHE "/pg-") + QString::fromLatin1(id.result().toHex().left(24));
}

// Returns the admin password that the copied cluster still has. An empty string means that there
// is no usable template or that the copy failed, and the constructor then runs initdb.
QString PgServer::CopyTemplate()
{
    const QString from = TemplateDir();
    QFile kept(from + QStringLiteral("/password"));
    if (!kept.open(QIODevice::ReadOnly)) return {};
    const QString password = QString::fromUtf8(kept.readAll()).trimmed();
    if (password.isEmpty() || !QFileInfo::exists(from + QStringLiteral("/data/PG_VERSION"))) return {};
    const QString data = m_dir.filePath(QStringLiteral("data"));
    try {
        CopyCluster(from + QStringLiteral("/data"), data, m_dir.filePath(QStringLiteral("copy.log")));
    } catch (const std::runtime_error&) {
        QDir(data).removeRecursively();  // initdb then starts afresh
        return {};
    }
    return password;
}

void PgServer::KeepAsTemplate()
{
    // Made beside the template under another name, and renamed whole into
    // place: the first process wins, every other one keeps its own cluster.
    const QString to = TemplateDir();
    // Failing to keep a template is no error: this server already has its cluster, so every
    // failure in here just returns.
    if (!QDir().mkpath(QFileInfo(to).path())) return;
    QTemporaryDir staging(QFileInfo(to).path() + QStringLiteral("/pg-making-XXXXXX"));
    if (!staging.isValid()) return;
    try {
        // The password is kept beside the cluster because a copy accepts no other until
        // CreateRoles has changed it.
        WriteFile(staging.filePath(QStringLiteral("password")), m_adminPassword.toUtf8() + '\n',
                  QFile::ReadOwner | QFile::WriteOwner);
        CopyCluster(m_dir.filePath(QStringLiteral("data")), staging.filePath(QStringLiteral("data")),
                    m_dir.filePath(QStringLiteral("copy.log")));
    } catch (const std::runtime_error&) {
        return;  // no template this time; the next server tries again
    }
    // A rename cannot replace a folder that has something in it, so it fails when another process
    // was first, and the staging folder then removes itself. After a success nothing is left under
    // the staging name to remove.
    if (::rename(QFile::encodeName(staging.path()).constData(), QFile::encodeName(to).constData()) == 0)
        staging.setAutoRemove(false);
}

void PgServer::InitCluster()
{
    // The password reaches initdb in a file only it can read, gone once it has run.
    const QString pwfile = m_dir.filePath(QStringLiteral("pwfile"));
    WriteFile(pwfile, m_adminPassword.toUtf8() + '\n', QFile::ReadOwner | QFile::WriteOwner);
    // A guard, so that the password file also goes when initdb fails and Run throws.
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } remove{pwfile};
    // The file is readable by its owner alone, so an initdb running as the unprivileged user could
    // not open it otherwise.
    if (m_dropPrivileges && chown(QFile::encodeName(pwfile).constData(), m_uid, m_gid) != 0)
        Fail(QStringLiteral("cannot hand the password file to the unprivileged user"));
    Child c;
    c.program = m_binDir + QStringLiteral("/initdb");
    c.args = QStringList{QStringLiteral("--pgdata=") + m_dir.filePath(QStringLiteral("data")),
                         QStringLiteral("--pwfile=") + pwfile} +
             InitdbOptions();
    c.workDir = m_dir.path();
    c.output = m_dir.filePath(QStringLiteral("initdb.log"));
    // initdb refuses to run as root just as the server does, and this way the cluster belongs to
    // the user the server will run as.
    c.dropPrivileges = m_dropPrivileges;
    c.uid = m_uid;
    c.gid = m_gid;
    Run(c);
}

// Makes two authorities and one server certificate, signed by the first. The second has signed
// nothing the server shows, so a client that trusts only that one must reject the server.
void PgServer::MakeCertificates()
{
    const QString tls = m_dir.filePath(QStringLiteral("tls"));
    if (!QDir().mkpath(tls)) Fail(QStringLiteral("cannot make %1").arg(tls));
    const QString config = tls + QStringLiteral("/openssl.cnf");
    WriteFile(config,
              "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = jetdb\n"
              "[ca]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[server]\nbasicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:localhost, IP:127.0.0.1\n"
              "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n",
              QFile::ReadOwner | QFile::WriteOwner);
    Child c;
    // Looked up in the test's own PATH, because the child gets a fixed environment and execve
    // needs the full path.
    c.program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (c.program.isEmpty()) Fail(QStringLiteral("the openssl command is not installed"));
    c.workDir = tls;
    c.output = tls + QStringLiteral("/openssl.log");
    // -nodes leaves the keys without a passphrase, which the server could otherwise ask nobody for
    // at its start.
    const QStringList newKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // Reuses `c` and changes only its arguments. The relative names of the key and the certificate
    // resolve in the working directory, the tls folder.
    auto makeCa = [&](const QString& name, const QString& subject) {
        c.args = QStringList{QStringLiteral("req"), QStringLiteral("-config"), config, QStringLiteral("-x509")} + newKey +
                 QStringList{QStringLiteral("-keyout"), name + QStringLiteral(".key"), QStringLiteral("-out"),
                             name + QStringLiteral(".crt"), QStringLiteral("-days"), QStringLiteral("2"),
                             QStringLiteral("-extensions"), QStringLiteral("ca"), QStringLiteral("-subj"), subject};
        Run(c);
        return tls + QLatin1Char('/') + name + QStringLiteral(".crt");
    };
    m_caFile = makeCa(QStringLiteral("ca"), QStringLiteral("/CN=jetdb test CA"));
    m_otherCaFile = makeCa(QStringLiteral("other-ca"), QStringLiteral("/CN=jetdb other CA"));
    c.args = QStringList{QStringLiteral("req"), QStringLiteral("-config"), config, QStringLiteral("-new")} + newKey +
             QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                         QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")};
    Run(c);
    // The request carries no extensions, so the host names and the key usage come from the config
    // file at signing.
    c.args = QStringList{QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                         QStringLiteral("-CA"), QStringLiteral("ca.crt"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                         QStringLiteral("-set_serial"), QStringLiteral("2"), QStringLiteral("-days"), QStringLiteral("2"),
                         QStringLiteral("-extfile"), config, QStringLiteral("-extensions"), QStringLiteral("server"),
                         QStringLiteral("-out"), QStringLiteral("server.crt")};
    Run(c);
    // The server reads its key only when it alone may.
    const QByteArray key = QFile::encodeName(tls + QStringLiteral("/server.key"));
    if (chmod(key.constData(), 0600) != 0 ||
        (m_dropPrivileges && chown(key.constData(), m_uid, m_gid) != 0))
        Fail(QStringLiteral("cannot hand the server's key to the unprivileged user"));
}

void PgServer::WriteConfig()
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // The port is missing because TryStart passes it on the command line, so a new attempt needs
    // no new file. With wal_level minimal the server does not start unless max_wal_senders is 0.
    QStringList conf = {
        QStringLiteral("listen_addresses = '127.0.0.1'"),
        QStringLiteral("unix_socket_directories = ") + ConfValue(m_dir.path()),
        // Nothing to keep through a power cut, little memory; but a commit is
        // written before it is acknowledged, so a killed server keeps it.
        QStringLiteral("fsync = off"),
        QStringLiteral("full_page_writes = off"),
        QStringLiteral("wal_level = minimal"),
        QStringLiteral("max_wal_senders = 0"),
        QStringLiteral("max_connections = 30"),
        QStringLiteral("shared_buffers = 16MB"),
        QStringLiteral("logging_collector = off"),
        QStringLiteral("log_destination = 'stderr'"),
        QStringLiteral("log_line_prefix = '%m [%p] %q%u@%d '"),
    };
    // The statements go to stderr and so into server.log, where LogText finds them.
    if (m_options.logStatements) conf << QStringLiteral("log_statement = 'all'");
    if (m_options.tls) {
        const QString tls = m_dir.filePath(QStringLiteral("tls"));
        conf << QStringLiteral("ssl = on") << QStringLiteral("ssl_cert_file = ") + ConfValue(tls + QStringLiteral("/server.crt"))
             << QStringLiteral("ssl_key_file = ") + ConfValue(tls + QStringLiteral("/server.key"));
    }
    QFile f(data + QStringLiteral("/postgresql.conf"));
    // Appended, since the last setting of a name wins over those that initdb wrote.
    if (!f.open(QIODevice::Append) || f.write(("\n" + conf.join(QLatin1Char('\n')) + "\n").toUtf8()) < 0)
        Fail(QStringLiteral("cannot write the server's configuration"));
    f.close();
    // Every sign-in by password, the socket included; with TLS, TCP only over it.
    QStringList hba = {QStringLiteral("local all all scram-sha-256")};
    if (m_options.tls)
        hba << QStringLiteral("hostssl all all 127.0.0.1/32 scram-sha-256")
            << QStringLiteral("hostnossl all all 127.0.0.1/32 reject");
    else
        hba << QStringLiteral("host all all 127.0.0.1/32 scram-sha-256");
    QFile h(data + QStringLiteral("/pg_hba.conf"));
    // Truncated, unlike postgresql.conf: here the first matching line decides, so initdb's own
    // lines would win over these.
    if (!h.open(QIODevice::WriteOnly | QIODevice::Truncate) || h.write((hba.join(QLatin1Char('\n')) + "\n").toUtf8()) < 0)
        Fail(QStringLiteral("cannot write the server's pg_hba.conf"));
}

void PgServer::CreateRoles(const QString& templatePassword)
{
    // A copied cluster still has the template's password, a fresh one already this server's own.
    Conn c = Connect(AdminConnectionString(QStringLiteral("postgres")),
                     templatePassword.isEmpty() ? m_adminPassword : templatePassword);
    // Only the verifier travels, so no log of statements ever holds the password.
    const auto verifier = [&c](const QString& password, const char* user) {
        const QByteArray bytes = password.toUtf8();
        // Names the method outright, so the verifier fits the scram-sha-256 lines of pg_hba.conf
        // whatever the server's default is.
        char* hashed = PQencryptPasswordConn(c.get(), bytes.constData(), user, "scram-sha-256");
        if (!hashed) Fail(QStringLiteral("cannot hash the password: %1").arg(QString::fromUtf8(PQerrorMessage(c.get()))));
        // The literal comes with its quotes, so the statements below put it in without adding any.
        char* literal = PQescapeLiteral(c.get(), hashed, strlen(hashed));
        PQfreemem(hashed);
        if (!literal) Fail(QStringLiteral("cannot quote the password's verifier"));
        const QString quoted = QString::fromUtf8(literal);
        PQfreemem(literal);
        return quoted;
    };
    // Every server its own admin password, not the one every copy shares.
    if (!templatePassword.isEmpty())
        Exec(c.get(), QStringLiteral("ALTER ROLE %1 PASSWORD %2").arg(QLatin1String(kAdmin), verifier(m_adminPassword, kAdmin)));
    // The role comes before the database that it owns. Each statement is sent by itself, as CREATE
    // DATABASE cannot run in the transaction that several statements in one string would share.
    Exec(c.get(), QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2").arg(QLatin1String(kUser), verifier(m_userPassword, kUser)));
    Exec(c.get(), QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(QLatin1String(kDatabase), QLatin1String(kUser)));
}

// Starts the server on m_port and returns once it accepts connections. On false no server is left,
// m_pid is 0 and `why` holds the log of this attempt.
bool PgServer::TryStart(QString* why)
{
    const QString log = m_dir.filePath(QStringLiteral("server.log"));
    // Earlier attempts are in the same log. Without this mark, an old "could not bind" would make
    // the constructor take a different error for a busy port.
    const qint64 before = QFileInfo(log).size();
    Child c;
    c.program = m_binDir + QStringLiteral("/postgres");
    c.args = {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-p"), QString::number(m_port)};
    c.workDir = m_dir.path();
    c.output = log;
    c.dropPrivileges = m_dropPrivileges;
    c.uid = m_uid;
    c.gid = m_gid;
    c.deathSignal = SIGQUIT;  // the server's immediate shutdown, its children with it
    m_pid = Spawn(c);
    // PQping only asks whether the server accepts connections, so it needs no password.
    const QByteArray ping = AdminConnectionString(QStringLiteral("postgres")).toUtf8() + " connect_timeout=5";
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (PQping(ping.constData()) != PQPING_OK) {
        // Running also reaps a server that has already ended and sets m_pid to 0, so the kill
        // below is left for one that is alive but not ready after a minute.
        if (!Running() || std::chrono::steady_clock::now() >= end) {
            if (m_pid > 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, nullptr, 0);
                m_pid = 0;
            }
            *why = QStringLiteral("the test server did not start: ") + LogText().mid(static_cast<int>(before));
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Keeps the port and the data folder, so connection strings handed out earlier still hold. A port
// taken meanwhile makes it throw instead of moving to another.
void PgServer::Start()
{
    if (Running()) return;
    QString why;
    if (!TryStart(&why)) Fail(why);
}

bool PgServer::WaitForExit(int timeoutMs)
{
    int status = 0;
    // Call it only while m_pid is a child's: for 0, waitpid would take any child of the process
    // group. After a timeout the pid stays set, so the caller can send a stronger signal.
    if (!WaitFor(m_pid, std::chrono::milliseconds(timeoutMs), &status)) return false;
    // Forgotten once reaped, as the system may give the number to another process that a later
    // kill would hit.
    m_pid = 0;
    return true;
}

void PgServer::Stop()
{
    if (!Running()) return;
    // SIGINT asks for the fast shutdown: open transactions are rolled back and clients
    // disconnected. SIGTERM would wait for the clients to leave.
    kill(m_pid, SIGINT);
    if (WaitForExit(60000)) return;
    Kill();
    // Throws although the server is down by now, so a test does not take this for an orderly stop.
    Fail(QStringLiteral("the test server did not stop in a minute; it was killed"));
}

void PgServer::Restart()
{
    // When Stop throws, Start is not reached and the server stays down.
    Stop();
    Start();
}

// Ends the server as a crash would, without a shutdown checkpoint, so the next Start recovers from
// the write-ahead log.
void PgServer::Kill()
{
    if (!Running()) return;
    kill(m_pid, SIGQUIT);
    if (WaitForExit(30000)) return;
    // The last resort, because the main process then cannot end its children or clean up after
    // itself.
    kill(m_pid, SIGKILL);
    WaitForExit(30000);
}

// More than a query: it reaps a server that has ended by itself and clears m_pid, so the other
// methods can rely on the pid after asking.
bool PgServer::Running()
{
    if (m_pid <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid || (r < 0 && errno == ECHILD)) {
        m_pid = 0;
        return false;
    }
    return true;
}

QString PgServer::SocketConnectionString(const QString& db, const QString& user) const
{
    // A host that begins with a slash is the folder of the socket to libpq, and the port is part
    // of the socket's name. The values go in through one arg call, so a percent sign in one is not
    // taken for a placeholder.
    return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
        .arg(ConnValue(m_dir.path()), QString::number(m_port), ConnValue(db), ConnValue(user));
}

// Holds no password, like the socket form; Password gives the one for the same role.
QString PgServer::TcpConnectionString(const QString& db, const QString& user) const
{
    return QStringLiteral("host=127.0.0.1 port=%1 dbname=%2 user=%3")
        .arg(QString::number(m_port), ConnValue(db), ConnValue(user));
}

QString PgServer::AdminConnectionString(const QString& db) const
{
    return SocketConnectionString(db, QLatin1String(kAdmin));
}

QString PgServer::Password(const QString& user) const
{
    if (user == QLatin1String(kAdmin)) return m_adminPassword;
    if (user == QLatin1String(kUser)) return m_userPassword;
    // Throws for an unknown role, where an empty password would only show up later as a refused
    // sign-in.
    Fail(QStringLiteral("the test server has no role %1").arg(user));
}

QString PgServer::NewDatabase()
{
    // The counter is raised first, so the names run jetdb_1, jetdb_2 and so on, and none comes
    // twice from one server.
    const QString name = QStringLiteral("jetdb_%1").arg(++m_databases);
    Sql(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name, QLatin1String(kUser)), QStringLiteral("postgres"));
    return name;
}

// Runs as the admin role on a connection of its own, so settings, temporary tables and open
// transactions do not carry over to the next call.
void PgServer::Sql(const QString& sql, const QString& db)
{
    Conn c = Connect(AdminConnectionString(db), m_adminPassword);
    Exec(c.get(), sql);
}

QVariant PgServer::Scalar(const QString& sql, const QString& db)
{
    Conn c = Connect(AdminConnectionString(db), m_adminPassword);
    const Result r = Exec(c.get(), sql);
    // No row, no column and a null all give the same invalid QVariant.
    if (PQntuples(r.get()) == 0 || PQnfields(r.get()) == 0 || PQgetisnull(r.get(), 0, 0)) return {};
    const QString text = QString::fromUtf8(PQgetvalue(r.get(), 0, 0));
    switch (PQftype(r.get(), 0)) {
    case 16:  // bool
        // Values arrive as text, a boolean as t or f.
        return text == QLatin1String("t");
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
    case 26:  // oid
        // Whole numbers become qlonglong, so count(*), an int8, compares as a number.
        return text.toLongLong();
    default:
        // Every other type stays text, numeric included: the sum of an int8 column comes back as a
        // string.
        return text;
    }
}

// Covers every start of this server, failed attempts and restarts included, since each one appends
// to the same file.
QString PgServer::LogText() const { return ReadText(m_dir.filePath(QStringLiteral("server.log"))); }

}  // namespace jetdb::test
