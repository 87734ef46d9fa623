// A table's rows read whole and stored many at once, each through one COPY
// on a worker's own connection: a million rows cost one round trip.

#include "db/Csv.h"
#include "db/postgres/Table.h"

#include <QScopeGuard>
#include <libpq-fe.h>
#include <unordered_set>

namespace jetdb::seam {

using pg::Connection;

namespace {

const QString kActionRead = QStringLiteral("行を読み取れません");
const QString kActionWrite = QStringLiteral("行をまとめて保存できません");

[[noreturn]] void Refuse(const QString& action, DbCause cause, const QString& reason)
{
    throw EDatabaseError(action, cause, reason);
}

enum class Kind { Integer, Real, Text };

// Sorts columns by a part of their declared type, in any letter case: bigint is Integer,
// numeric(10,2) is Real, and varchar falls through to Text. The result keeps the order of
// shape.columns, by which ReadRows matches kinds to fields.
std::vector<Kind> KindsOf(const Shape& shape)
{
    std::vector<Kind> kinds;
    for (const Column& c : shape.columns) {
        const QString d = c.decl.toUpper();
        kinds.push_back(d.contains(QLatin1String("INT"))                                          ? Kind::Integer
                        : d.contains(QLatin1String("DOUBLE")) || d.contains(QLatin1String("NUMERIC")) ? Kind::Real
                                                                                                   : Kind::Text);
    }
    return kinds;
}

// Cancels the connection's statement once `stop` is requested.
class CancelOnStop {
public:
    // PQcancel may run on another thread than the one waiting in the statement, so the stopping
    // thread can call it with this handle. If the stop has already been requested, the callback
    // runs at once, inside this constructor.
    CancelOnStop(Connection& c, std::stop_token stop)
        : m_cancel(PQgetCancel(c.get())),
          m_interrupt(std::move(stop), [this] {
              char error[256];
              // PQgetCancel can return null, and then there is nothing to send.
              if (m_cancel) PQcancel(m_cancel, error, sizeof error);
          })
    {
    }
    ~CancelOnStop() { PQfreeCancel(m_cancel); }
    // The callback holds `this`, and a copy would free the same handle twice.
    CancelOnStop(const CancelOnStop&) = delete;
    CancelOnStop& operator=(const CancelOnStop&) = delete;

private:
    // Must stay declared before m_interrupt: members are set in declaration order, and the
    // callback may use the handle while m_interrupt is being built.
    PGcancel* m_cancel;
    std::stop_callback<std::function<void()>> m_interrupt;
};

}  // namespace

std::unique_ptr<Table::RowsJob> ServerTable::ReadRows(RowSink row, std::function<void()> end, std::function<void()> done)
{
    // Thrown on the caller's thread, before any job exists.
    if (!shape.keyset) Refuse(kActionRead, DbCause::WrongState, QStringLiteral("行を特定できない表です"));
    // The worker gets its own copy of the target, so it touches neither the table nor the link.
    auto target = std::make_shared<pg::Target>(m_server.Target());
    const QString sql = QStringLiteral("COPY (SELECT %1 FROM %2 ORDER BY %3) TO STDOUT WITH (FORMAT csv)")
                            .arg(quoted.join(QStringLiteral(", ")), shape.table, key);
    return std::make_unique<RowsJob>(
        data::Work::ReadRows,
        [target, sql, kinds = KindsOf(shape), row = std::move(row), end = std::move(end)](
            std::stop_token stop, std::atomic<qint64>& progress) {
            data::RowsDone read;
            Connection c(*target);
            const CancelOnStop cancel(c, stop);
            // Cancelling does nothing while no statement runs, so a stop that came during
            // connecting has to be caught here.
            if (stop.stop_requested()) return read;
            // Rows come whole, one a message; they are parsed a batch at a time.
            QByteArray batch;
            // One row object serves all records and is overwritten by the next, so the sink must
            // copy what it wants to keep.
            data::Row values(kinds.size());
            const auto parse = [&] {
                // Takes the collected bytes and leaves `batch` empty for the next ones.
                csv::Reader reader(std::exchange(batch, {}));
                csv::Record record;
                while (reader.Next(record)) {
                    for (size_t i = 0; i < kinds.size(); ++i) {
                        const csv::Field& f = i < record.fields.size() ? record.fields[i] : csv::Field();
                        // A NULL becomes an invalid QVariant, and so does a field the record
                        // lacks; neither turns into 0 or an empty text.
                        if (!f) values[i] = QVariant();
                        else if (kinds[i] == Kind::Integer) values[i] = QVariant(f->toLongLong());
                        else if (kinds[i] == Kind::Real) values[i] = QVariant(f->toDouble());
                        else values[i] = QVariant(QString::fromUtf8(*f));
                    }
                    row(values);
                    read.rows = ++progress;
                }
            };
            c.CopyOut(sql, [&](QByteArrayView bytes) {
                batch.append(bytes.data(), bytes.size());
                // Parses at about 1 MiB, after a whole message, so no record is cut in two and
                // memory stays bounded on a large table.
                if (batch.size() >= (1 << 20)) parse();
            }, kActionRead);
            // The rest, which never reached the limit; for a small table that is all of it.
            parse();
            // A stopped read does not call `end`, so a part of the rows is not reported as the
            // whole.
            if (!stop.stop_requested()) end();
            return read;
        },
        std::move(done));
}

std::unique_ptr<Table::RowsJob> ServerTable::InsertRows(RowSource next, std::function<void()> done)
{
    if (!shape.keyset) Refuse(kActionWrite, DbCause::WrongState, QStringLiteral("行を特定できない表です"));
    auto target = std::make_shared<pg::Target>(m_server.Target());
    // -1 when the key is not among the fields; then no keys are collected or checked below.
    const int keyAt = static_cast<int>(quoted.indexOf(key));
    return std::make_unique<RowsJob>(
        data::Work::WriteRows,
        [target, keyAt, key = key, table = shape.table, columns = quoted.join(QStringLiteral(", ")),
         next = std::move(next)](std::stop_token stop, std::atomic<qint64>& progress) {
            data::RowsDone stored;
            Connection c(*target);
            const CancelOnStop cancel(c, stop);
            if (stop.stop_requested()) return stored;
            // One transaction around the COPY makes the batch all or nothing and leaves room to
            // give up until COMMIT.
            c.Exec(QStringLiteral("BEGIN"), {}, kActionWrite);
            // Runs on every way out, before `c` closes, and does nothing once COMMIT has ended the
            // transaction. It must swallow the error: an exception leaving a guard's destructor
            // would end the program.
            const auto undo = qScopeGuard([&] {
                try {
                    if (c.InTransaction()) c.Exec(QStringLiteral("ROLLBACK"), {}, kActionWrite);
                } catch (const EDatabaseError&) {
                    // The connection goes with the worker, and the transaction with it.
                }
            });
            // The keys sent: a second one in the batch is refused here, and
            // one the table holds is looked for when the server refuses it.
            std::vector<std::pair<int, qint64>> keys;  // by row
            std::unordered_set<qint64> seen;
            data::Row values;
            int at = 0;
            // Fills one piece of roughly 64 KiB, finishing the row that passes the limit, and
            // returns false once the source has no more rows.
            const auto chunk = [&](QByteArray& bytes) {
                while (bytes.size() < (1 << 16) && next(values)) {
                    for (size_t i = 0; i < values.size(); ++i) {
                        if (i > 0) bytes += ',';
                        const QVariant& v = values[i];
                        // Nothing between the commas is how COPY's csv format reads NULL.
                        if (!v.isValid() || v.isNull()) continue;
                        csv::AppendField(bytes, v.toString().toUtf8());
                    }
                    bytes += '\n';
                    if (keyAt >= 0 && static_cast<size_t>(keyAt) < values.size() && values[static_cast<size_t>(keyAt)].isValid()) {
                        const qint64 k = values[static_cast<size_t>(keyAt)].toLongLong();
                        // `at` is the row's position in the batch, from 0. Without this check the
                        // server would refuse the repeat, and the lookup below would not find the
                        // key in the table.
                        if (!seen.insert(k).second)
                            throw data::ERowRefused(EDatabaseError(kActionWrite, DbCause::Duplicate,
                                                                   QStringLiteral("値 %1 はこの表に既にあります").arg(k)),
                                                    at);
                        keys.emplace_back(at, k);
                    }
                    ++at;
                    stored.rows = ++progress;
                }
                return !bytes.isEmpty();
            };
            try {
                c.CopyIn(QStringLiteral("COPY %1 (%2) FROM STDIN WITH (FORMAT csv)").arg(table, columns), chunk,
                         [&] { return stop.stop_requested(); }, kActionWrite);
            } catch (const EDatabaseError& e) {
                // A stop, or a refusal that already names its row, passes on unchanged.
                if (stop.stop_requested() || dynamic_cast<const data::ERowRefused*>(&e)) throw;
                int refused = -1;  // a refusal the server names no row of
                // Only a duplicate can be traced to a row. The failed COPY has aborted the
                // transaction, which takes no query until it is rolled back, so the lookup runs
                // after that.
                if (e.Cause() == DbCause::Duplicate && !keys.empty()) {
                    // Which row met a key the table holds.
                    c.Exec(QStringLiteral("ROLLBACK"), {}, kActionWrite);
                    QStringList list;
                    for (const auto& [row, k] : keys) list << QString::number(k);
                    const pg::Result r = c.Exec(QStringLiteral("SELECT %1 FROM %2 WHERE %1 = ANY ($1::bigint[])").arg(key, table),
                                                {u'{' + list.join(u',') + u'}'}, kActionWrite);
                    std::unordered_set<qint64> there;
                    for (int i = 0; i < r.Rows(); ++i) there.insert(r.Int(i, 0));
                    // Goes in the order sent, so the first conflicting row is named: for keys 7,
                    // 8, 9 with 8 and 9 in the table, row 1. If none is there, as when another
                    // unique column clashed, it stays -1.
                    for (const auto& [row, k] : keys)
                        if (there.count(k)) {
                            refused = row;
                            break;
                        }
                }
                throw data::ERowRefused(e, refused);
            }
            // Leaving before COMMIT lets `undo` roll back every row sent.
            if (stop.stop_requested()) return stored;
            try {
                c.Exec(QStringLiteral("COMMIT"), {}, kActionWrite);
            } catch (const EDatabaseError& e) {
                // Deferred constraints are checked only at COMMIT, and such a failure cannot be
                // tied to a row here.
                throw data::ERowRefused(e, -1);
            }
            // Filled only after COMMIT, in row order; rows sent without a key have no entry.
            for (const auto& [row, k] : keys) stored.keys.push_back(k);
            return stored;
        },
        std::move(done));
}

}  // namespace jetdb::seam
