/*
 * Drives the db_peer program over its standard pipes: commands go in as tab-separated lines,
 * reports come back one line at a time, and Kill or Finish ends the process and hands over the
 * output still unread. NextLine turns silence or an early end into an exception, so a test fails
 * instead of hanging.
 */
#include "support/PeerProcess.h"

#include <QDeadlineTimer>
#include <algorithm>
#include <stdexcept>

QString PeerProcess::Executable() { return QStringLiteral(JETDB_DB_PEER); }

PeerProcess::PeerProcess(const QStringList& args, const QString& workDir, const QProcessEnvironment& env)
{
    QProcessEnvironment all = QProcessEnvironment::systemEnvironment();
    all.insert(env);
    m_process.setProcessEnvironment(all);
    if (!workDir.isEmpty()) m_process.setWorkingDirectory(workDir);
    m_process.start(Executable(), args);
    if (!m_process.waitForStarted(30000)) throw std::runtime_error("cannot start db_peer");
}

PeerProcess::~PeerProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(30000);
    }
}

QString PeerProcess::NextLine(int timeoutMs)
{
    // One deadline for the whole wait: output without a newline wakes the loop but does not extend
    // the time.
    const QDeadlineTimer deadline(timeoutMs);
    while (!m_process.canReadLine()) {
        if (m_process.state() == QProcess::NotRunning)
            throw std::runtime_error("db_peer ended: " + QString::fromUtf8(m_process.readAllStandardError()).toStdString());
        if (deadline.hasExpired()) throw std::runtime_error("db_peer said nothing in time");
        m_process.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
    // canReadLine promised a complete line, so the character cut off is its newline.
    return QString::fromUtf8(m_process.readLine()).chopped(1);
}

QString PeerProcess::Ask(const QStringList& command, int timeoutMs)
{
    m_process.write((command.join(u'\t') + u'\n').toUtf8());
    m_process.waitForBytesWritten(timeoutMs);
    return NextLine(timeoutMs);
}

QStringList PeerProcess::Rest()
{
    m_stderr += QString::fromUtf8(m_process.readAllStandardError());
    QStringList lines = QString::fromUtf8(m_process.readAllStandardOutput()).split(u'\n');
    // Output ending in a newline splits into one empty string too many: "a\nb\n" gives a, b and
    // "".
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    return lines;
}

QStringList PeerProcess::Kill()
{
    m_process.kill();
    m_process.waitForFinished(30000);
    return Rest();
}

QStringList PeerProcess::Finish(int timeoutMs)
{
    // The peer sees end of file on its standard input.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(timeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(30000);
        throw std::runtime_error("db_peer did not end in time");
    }
    return Rest();
}
