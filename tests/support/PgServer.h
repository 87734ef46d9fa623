#pragma once
// A PostgreSQL server of the tests' own: a cluster in a temporary folder
// (initdb's, or a copy of the one the build's first server made), on
// a Unix socket in that folder and a free loopback port, run as an
// unprivileged user when the tests run as root. It never outlives the test
// process: the destructor stops it and removes the folder, and the server
// dies with the thread that started it even when the test process is killed.

#include <QString>
#include <QTemporaryDir>
#include <QVariant>
#include <memory>
#include <sys/types.h>

namespace jetdb::test {

class PgServer {
public:
    struct Options {
        bool tls = false;            // its own CA; plain TCP is refused
        bool logStatements = false;  // log_statement='all', for tests that read the log
    };

    // Every role signs in with SCRAM, over the socket and over TCP.
    static constexpr char kAdmin[] = "jetdb_admin";  // the superuser
    static constexpr char kUser[] = "jetdb_user";    // owns kDatabase, no other right
    static constexpr char kDatabase[] = "jetdb";

    // Makes the cluster, the roles with random passwords and kDatabase, and
    // starts the server. Throws std::runtime_error, with what the server
    // tools said, when it cannot.
    explicit PgServer(Options options);
    PgServer() : PgServer(Options{}) {}
    ~PgServer();  // stops the server, kills it when it will not stop, removes the folder
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // One server per options for the whole test process, made on first use
    // (~1 s) and stopped at its exit. Call it from the main thread: the
    // server dies with the thread that started it. Tests sharing it take a
    // database of their own (NewDatabase) or drop what they made.
    static std::shared_ptr<PgServer> Shared(Options options);
    static std::shared_ptr<PgServer> Shared();

    void Start();    // same port and socket; throws when the server does not come up
    void Stop();     // fast shutdown: sessions are ended, then it waits for the exit
    void Restart();  // Stop, then Start
    void Kill();     // immediate shutdown, as a crash: the next Start recovers
    bool Running();

    // libpq keyword strings without the password.
    QString SocketConnectionString(const QString& db = kDatabase, const QString& user = kUser) const;
    QString TcpConnectionString(const QString& db = kDatabase, const QString& user = kUser) const;
    QString Password(const QString& user = kUser) const;  // kAdmin's or kUser's; throws for another

    // A fresh database owned by kUser, named for this process's order of calls.
    QString NewDatabase();
    // Runs `sql` (one or more statements) as kAdmin on `db` over a fresh
    // connection; throws std::runtime_error with the server's message.
    void Sql(const QString& sql, const QString& db = kDatabase);
    // The first column of the first row, or a null QVariant without a row or
    // for NULL; integers as qlonglong, booleans as bool, the rest as text.
    QVariant Scalar(const QString& sql, const QString& db = kDatabase);

    // The root certificate a client names in sslrootcert=, and another CA's
    // that did not sign the server's. Empty without Options::tls.
    QString CaFile() const { return m_caFile; }
    QString OtherCaFile() const { return m_otherCaFile; }

    QString LogText() const;  // the server's log, every start of it
    QString Directory() const { return m_dir.path(); }
    QString SocketDir() const { return m_dir.path(); }
    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }  // the postmaster's; 0 once Stop, Kill or Running saw it end
    uid_t ServerUid() const { return m_uid; }

private:
    QString TemplateDir() const;
    QString CopyTemplate();    // the template's admin password, or nothing without a template
    void KeepAsTemplate();     // a copy of the cluster initdb has just made, for the next servers
    void InitCluster();
    void MakeCertificates();
    void WriteConfig();
    void CreateRoles(const QString& templatePassword);
    bool TryStart(QString* why);
    bool WaitForExit(int timeoutMs);
    QString AdminConnectionString(const QString& db) const;

    Options m_options;
    QTemporaryDir m_dir;
    bool m_dropPrivileges = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    QString m_binDir;
    QString m_adminPassword;
    QString m_userPassword;
    QString m_caFile;
    QString m_otherCaFile;
    int m_port = 0;
    pid_t m_pid = 0;
    int m_databases = 0;
};

}  // namespace jetdb::test
