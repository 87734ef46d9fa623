#pragma once
// The seam's table for a table on the server.

#include "db/Seam.h"
#include "db/postgres/Listener.h"
#include "db/postgres/Server.h"

#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace jetdb::seam {

// What a table asks of the link it was opened on.
class TableLink {
public:
    using Statement = std::function<pg::Result(pg::Connection&)>;
    // Runs `read` on the link's connection, once more on a new one when the
    // old one broke. Throws EDatabaseError with `action`.
    virtual pg::Result ReadOnLink(const QString& action, const Statement& read) = 0;
    // Runs `write` on the link's connection; a break inside a transaction
    // leaves it for Rollback to end. Throws EDatabaseError with `action`.
    virtual pg::Result WriteOnLink(const QString& action, const Statement& write) = 0;
    // What the link connected with, for a worker's own connection.
    virtual const pg::Target& Target() const = 0;
    // The hearing of the listener to the table's channel, when one listens
    // (see pg::Listener::HearingOf); window's thread.
    virtual std::shared_ptr<const pg::Hearing> HearingOf(const QString& channel) = 0;

protected:
    ~TableLink() = default;
};

// The connection a table's worker reads the keys on, kept between reads; a
// broken one is dropped. Shared by the table and each worker it starts; the
// last of them to go leaves it with the idle ones (pg::KeepIdle), for the
// next press's count.
class KeptConnection {
public:
    explicit KeptConnection(const pg::Target& target) : m_target(target) {}
    ~KeptConnection();
    KeptConnection(const KeptConnection&) = delete;
    KeptConnection& operator=(const KeptConnection&) = delete;
    // The kept one, else an idle one set up again, else null.
    std::unique_ptr<pg::Connection> Take();
    void Keep(std::unique_ptr<pg::Connection> c);
    const pg::Target& Target() const { return m_target; }

private:
    std::mutex m_mutex;
    const pg::Target m_target;
    std::unique_ptr<pg::Connection> m_connection;
};

// A table's rows on the server, by the integer primary key.
class ServerTable final : public Table {
public:
    explicit ServerTable(TableLink& server)
        : m_workerConnection(std::make_shared<KeptConnection>(server.Target())), m_server(server)
    {
    }

    unsigned oid = 0;
    QString key;  // the key column, quoted
    Shape shape;  // filled once by the link that opens it
    // The table's and its announcing triggers' versions in the catalog, or
    // empty when not all of them are there and enabled: then nothing but a
    // read tells whether its rows changed.
    QByteArray catalogStamp;

    const Shape& Layout() const override { return shape; }
    Head ReadHead(int n) override;
    void KeepKeys(data::Keyset keys, QByteArray stamp) override;
    void ReadKeys(data::Keyset& keys) override;
    std::vector<qint64> ReadTail(qint64 after, int n) override;
    std::unique_ptr<data::BackgroundCount> CountInBackground(std::function<void()> done) override;
    std::unique_ptr<data::BackgroundCount> RecheckInBackground(std::vector<qint64> keys, std::function<void()> done) override;
    std::unordered_map<qint64, data::Row> Fetch(const std::vector<qint64>& keys) override;
    Result Update(const data::RowUpdate& row, const QString& action) override;
    Result Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action) override;
    Result Delete(qint64 key, const data::Row& original, const QString& action) override;
    std::unique_ptr<FindJob> Find(const data::FindQuery& q, const data::KeyRange& range, std::function<void()> done) override;
    std::unique_ptr<RowsJob> ReadRows(RowSink row, std::function<void()> end, std::function<void()> done) override;
    std::unique_ptr<RowsJob> InsertRows(RowSource next, std::function<void()> done) override;

    QStringList quoted;  // the fields' columns

private:
    // The keys `sql` reads, in order, on a worker's kept connection.
    // With `hearing`, the keys come with the stamp they stand for.
    std::unique_ptr<data::BackgroundCount> KeysOnWorker(QString sql, std::vector<QVariant> params, std::function<void()> done,
                                                        std::shared_ptr<const pg::Hearing> hearing = nullptr);
    // The key found, or none; `matched` the column that matched (see data::Found).
    std::optional<qint64> FindKey(const data::FindQuery& q, const data::KeyRange& range, int& matched);
    std::map<std::vector<bool>, QString> m_updates;  // by the fields written
    std::shared_ptr<KeptConnection> m_workerConnection;
    // "<each column> IS NOT DISTINCT FROM $n", from $first on.
    QString StillAsRead(int first) const;
    // The table's state as far as the catalog and its listener tell, or empty.
    QByteArray Stamp(const pg::Hearing* hearing) const;
    QString Channel() const;
    Result Written(const pg::Result& r) const;
    data::WriteOutcome WhyNot(qint64 key, const data::Row& original, const QString& action);

    TableLink& m_server;
};

}  // namespace jetdb::seam
