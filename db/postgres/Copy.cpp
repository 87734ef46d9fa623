#include "db/postgres/Server.h"

#include <libpq-fe.h>

namespace jetdb::pg {

namespace {

// The statement's own result once the copy ended, as an error when it failed.
void Ended(pg_conn* conn, const std::function<void(pg_result*)>& fail)
{
    pg_result* last = nullptr;
    while (pg_result* r = PQgetResult(conn)) {
        if (last) PQclear(last);
        last = r;
    }
    if (!last || PQresultStatus(last) != PGRES_COMMAND_OK) return fail(last);
    PQclear(last);
}

}  // namespace

void Connection::CopyOut(const QString& sql, const std::function<void(QByteArrayView)>& row, const QString& action)
{
    pg_result* started = PQexec(m_conn, sql.toUtf8().constData());
    if (PQresultStatus(started) != PGRES_COPY_OUT) Fail(started, action);
    PQclear(started);
    for (;;) {
        char* buffer = nullptr;
        const int n = PQgetCopyData(m_conn, &buffer, 0);
        if (n < 0) break;  // -1: done; -2: failed, told by the result
        try {
            row(QByteArrayView(buffer, n));
        } catch (...) {
            PQfreemem(buffer);
            // The rest of the rows go unread: the connection is not to be reused.
            throw;
        }
        PQfreemem(buffer);
    }
    Ended(m_conn, [&](pg_result* r) { Fail(r, action); });
}

void Connection::CopyIn(const QString& sql, const std::function<bool(QByteArray&)>& chunk,
                        const std::function<bool()>& stop, const QString& action)
{
    pg_result* started = PQexec(m_conn, sql.toUtf8().constData());
    if (PQresultStatus(started) != PGRES_COPY_IN) Fail(started, action);
    PQclear(started);
    QByteArray bytes;
    bool sent = true;
    const char* why = nullptr;
    try {
        while (sent && chunk(bytes)) {
            if (stop()) {
                why = "stopped";
                break;
            }
            sent = PQputCopyData(m_conn, bytes.constData(), static_cast<int>(bytes.size())) == 1;
            bytes.clear();
        }
    } catch (...) {
        // The server throws away what it was sent.
        PQputCopyEnd(m_conn, "stopped");
        Ended(m_conn, [](pg_result* r) { PQclear(r); });
        throw;
    }
    if (sent) PQputCopyEnd(m_conn, why);
    Ended(m_conn, [&](pg_result* r) { Fail(r, action); });
}

}  // namespace jetdb::pg
