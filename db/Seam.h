#pragma once
// Where an engine plugs in under the components: the connection and the
// dataset speak to these, never to an engine's own handles, so the window
// and the grid work the same on the file and on a server.

#include "db/BackgroundCount.h"
#include "db/EditRecord.h"
#include "db/Keyset.h"
#include "db/FindQuery.h"
#include "db/SqlDialect.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class TStrings;
namespace jetdb::engine { class Database; }

namespace jetdb::seam {

struct Column {
    QString name;
    QString decl;  // as the program's field rules read it: "INT", "VARCHAR(255)", ...
    bool notNull = false;
};

// The first keys Open reads.
struct Head {
    std::vector<qint64> keys;  // ascending
    bool more = false;         // rows after them, counted in the background
    int tailGuess = 0;         // how many, from the keys' range
    QByteArray stamp;          // the engine's state they are the keys of; empty when it cannot tell
    bool tookKept = false;     // `keep` accepted the stamp: the kept keys stand
};

// The engine side of one open SELECT.
class Table {
public:
    virtual ~Table() = default;

    // What Open found: a table whose rows have keys, or any other result,
    // read whole and read-only for `readOnlyReason`.
    bool keyset = false;
    QString table;       // quoted, for the engine
    QString tableName;   // as the engine names it
    std::vector<Column> columns;  // the fields, in order
    QString readOnlyReason;       // empty when the rows can be changed
    std::vector<data::Row> whole;  // every row, when not a keyset

    // Up to `n` first keys in key order, in one snapshot with the stamp;
    // `keep` is asked whether keys kept for that stamp stand instead.
    virtual Head ReadHead(int n, const std::function<bool(const QByteArray& stamp)>& keep) = 0;
    // Every key, ascending, in one snapshot.
    virtual void ReadKeys(data::Keyset& keys) = 0;
    // A worker with a connection of its own that reads every key.
    virtual std::unique_ptr<data::BackgroundCount> CountInBackground(std::function<void()> done) = 0;
    // The rows of `keys` that are still there, by key.
    virtual std::unordered_map<qint64, data::Row> Fetch(const std::vector<qint64>& keys) = 0;

    // Engines that find rows themselves (a server, which reads the table
    // where it is) answer here; the file's finds go through db/sqlcipher/RowFind.
    virtual bool FindsItself() const { return false; }
    // The first key in `range` whose row matches `q`, nearest first.
    virtual std::optional<qint64> Find(const data::FindQuery& /*q*/, const data::KeyRange& /*range*/) { return std::nullopt; }

    using Result = data::WriteResult;
    virtual Result Update(qint64 key, const std::vector<bool>& changed, const data::Row& values, const data::Row& original,
                          const QString& action) = 0;
    virtual Result Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action) = 0;
    virtual Result Delete(qint64 key, const data::Row& original, const QString& action) = 0;
};

// One open connection of an engine.
class Link {
public:
    virtual ~Link() = default;

    virtual void Begin() = 0;
    virtual void Commit() = 0;
    // Nothing to do when the engine already rolled back by itself (after a
    // full disk, a lost connection).
    virtual void Rollback() = 0;
    // True while no transaction is open on the engine.
    virtual bool Idle() const = 0;

    virtual void TableNames(TStrings& list, bool systemTables) = 0;
    // One statement of the program's dialect, no result set.
    virtual void Execute(const QString& sql) = 0;
    // Opens the program's SELECT `sql`, shaped `shape`.
    virtual std::unique_ptr<Table> Select(const QString& sql, const sql::SimpleSelect& shape) = 0;

    // While false, a read meets another's lock and fails at once instead
    // of waiting: for reads that only fill the screen.
    virtual void WaitForLocks(bool wait) = 0;
    virtual bool WaitsForLocks() const = 0;

    // The file engine's: whether the file is still at its path, and what
    // the open did to it. A server is always in place.
    virtual bool InPlace() const { return true; }
    virtual void CheckInPlace(const QString& /*action*/, const QString& /*consequence*/) const {}
    virtual QString Notice() const { return {}; }

    // Others' changes to `table`, announced by the engine without saying
    // which rows: `changed` runs on this thread (from its event loop)
    // whenever some arrived. Engines that announce nothing ignore it.
    virtual void Watch(const Table& /*table*/, std::function<void()> /*changed*/) {}
    virtual void Unwatch() {}

    // Closes; the link is closed afterwards whatever happens. Throws
    // EDatabaseError when the engine reports a failure.
    virtual void Close() = 0;

    // The file engine, for commands only a file has (backup, find); null on
    // a server.
    virtual engine::Database* File() { return nullptr; }
};

// While alive, reads on `link` never wait for another's lock.
class NoWait {
public:
    explicit NoWait(Link& link) : m_link(link), m_waited(link.WaitsForLocks()) { link.WaitForLocks(false); }
    ~NoWait() { m_link.WaitForLocks(m_waited); }
    NoWait(const NoWait&) = delete;
    NoWait& operator=(const NoWait&) = delete;

private:
    Link& m_link;
    bool m_waited;
};

}  // namespace jetdb::seam
