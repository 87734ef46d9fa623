#pragma once
// Runs tests/helpers/db_peer, another process on the same database file, and
// reads the lines it reports.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class PeerProcess {
public:
    // Starts db_peer with `args`, in `workDir` when given, with `env` added
    // to the test's environment. Throws std::runtime_error when it cannot.
    explicit PeerProcess(const QStringList& args, const QString& workDir = {},
                         const QProcessEnvironment& env = QProcessEnvironment());
    ~PeerProcess();  // kills it when still running
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line it prints; throws std::runtime_error when it ends or
    // stays silent for `timeoutMs`.
    QString NextLine(int timeoutMs = 30000);
    // Sends one command of the serve mode and returns the answer line.
    QString Ask(const QStringList& command, int timeoutMs = 30000);

    // SIGKILL, then everything it had printed and not yet been read.
    QStringList Kill();
    // Waits for it to end by itself; the rest of its output.
    QStringList Finish(int timeoutMs = 30000);
    QString Stderr() const { return m_stderr; }
    bool CrashedOrKilled() const { return m_process.exitStatus() == QProcess::CrashExit; }
    int ExitCode() const { return m_process.exitCode(); }

    static QString Executable();

private:
    QStringList Rest();
    QProcess m_process;
    QString m_stderr;
};
