#pragma once
// Where an engine plugs in under the components: the connection and the
// dataset speak to these, never to an engine's own handles, so the window
// and the grid work the same on the file and on a server.
//
// Every call is made on the thread that opened the link (the window's),
// unless it says otherwise. Every failure is an EDatabaseError whose action
// is the caller's `action` where one is passed, and whose DbCause says why;
// the causes named below are the ones a caller acts on, not the only ones.

#include "db/BackgroundCount.h"
#include "db/EditRecord.h"
#include "db/FindQuery.h"
#include "db/Keyset.h"
#include "db/RowRefused.h"
#include "db/SqlDialect.h"
#include "db/Worker.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class TStrings;

namespace jetdb::seam {

// What an engine can do beyond what every engine does.
enum class Feature {
    OnlineBackup,      // Link::Backup copies the database while it is open
    AnnouncesChanges,  // Link::Watch hears of others' changes
    StateStamp,        // Head::stamp tells the engine's state, and kept keys stand while it is unchanged
    FileAtPath,        // the database is a file: Link::Path, InPlace and CheckInPlace say where it is
};

struct Column {
    QString name;
    QString decl;  // as the program's field rules read it: "INT", "VARCHAR(255)", ...
    bool notNull = false;
};

// What an open SELECT is, fixed once the engine opened it.
struct Shape {
    bool keyset = false;          // a table whose rows have keys; otherwise read whole and read-only
    QString table;                // quoted, for the engine
    QString tableName;            // as the engine names it
    std::vector<Column> columns;  // the fields, in order
    QString readOnlyReason;       // empty when the rows can be changed
    std::vector<data::Row> whole;  // every row, when not a keyset
};

// What announcements of others' changes say changed: the rows of a few keys
// (whether each is there now, and what it holds, is for the caller to read),
// or anything at all. Only a hint: whoever sent it may have lied.
struct Changed {
    bool all = true;
    std::vector<qint64> keys;  // with !all: ascending, distinct, at most kMostKeys
    // More keys than this are told as anything: a read of every key costs less.
    static constexpr size_t kMostKeys = 10000;
    // Adds what `other` says; past kMostKeys, anything.
    void Merge(const Changed& other);
    static Changed Keys(std::vector<qint64> keys);  // sorted and made distinct here
};

// The first keys Open reads.
struct Head {
    std::vector<qint64> keys;  // ascending
    bool more = false;         // rows after them, to be counted in the background
    int tailGuess = 0;         // how many, from the keys' range
    QByteArray stamp;          // the engine's state they are the keys of; empty when it cannot tell
    // Every key, when the keys this table's last dataset handed to KeepKeys
    // stand for `stamp`; `keys` is then empty.
    std::optional<data::Keyset> kept;
};

// The engine side of one open SELECT. It lives no longer than its link.
class Table {
public:
    virtual ~Table() = default;

    virtual const Shape& Layout() const = 0;

    // Up to `n` first keys in key order, in one snapshot with the stamp.
    // Throws when the table cannot be read (DbCause::Locked when another's
    // lock stands in the way); nothing is left open then.
    virtual Head ReadHead(int n) = 0;
    // Every key, ascending, in one snapshot; on failure `keys` is unspecified.
    virtual void ReadKeys(data::Keyset& keys) = 0;
    // Up to the last `n` keys above `after`, ascending, read now: the end of
    // the table shown before every key is read. Throws as ReadHead;
    // window's thread.
    virtual std::vector<qint64> ReadTail(qint64 after, int n) = 0;
    // Keys a closing dataset holds, exactly the engine's at `stamp`: the
    // next ReadHead of the same table may hand them back (StateStamp only;
    // other engines drop them).
    virtual void KeepKeys(data::Keyset /*keys*/, QByteArray /*stamp*/) {}
    // A worker with a connection of its own that reads every key; `done`
    // runs on the worker when it ends. Its failure is in its Result, never
    // thrown here except when the worker cannot start.
    virtual std::unique_ptr<data::BackgroundCount> CountInBackground(std::function<void()> done) = 0;
    // A worker, as CountInBackground's, that reads which of `keys` (ascending,
    // distinct) are keys of the table now; its result holds those, ascending.
    // Null when the engine reads only every key: the caller then does that.
    virtual std::unique_ptr<data::BackgroundCount> RecheckInBackground(std::vector<qint64> /*keys*/,
                                                                       std::function<void()> /*done*/)
    {
        return nullptr;
    }
    // The rows of `keys` that are still there, by key; a key with no row is
    // missing from the map. Throws DbCause::Locked when another's lock keeps
    // them from being read now (see Link::WaitForLocks).
    virtual std::unordered_map<qint64, data::Row> Fetch(const std::vector<qint64>& keys) = 0;

    // The first key in `range` whose row matches `q`, nearest first. Answered
    // at once where the engine can (an index, a server's own statement): the
    // worker is then Finished and `done` never runs. Otherwise the table is
    // read on a worker with a connection of its own, its Progress() the rows
    // read, `done` running on the worker when it ends, never after a stop.
    // Throws when the answer at once fails; a worker's failure is in its Result.
    using FindJob = data::Worker<data::Found>;
    virtual std::unique_ptr<FindJob> Find(const data::FindQuery& q, const data::KeyRange& range,
                                          std::function<void()> done) = 0;

    // One row written, checking that it still holds what it was read with
    // (every column of `original`). Someone else's change or deletion is an
    // outcome (Changed, Gone), not an error, and writes nothing; so is a
    // trigger that kept the row (Ignored). Errors: DbCause::Locked, the
    // table's own rules (NotNull, Duplicate, Range, TooLong, ...), a lost
    // connection. Outside a transaction a failed write leaves nothing
    // written; inside one, what the caller began is the caller's to roll back.
    // Every row in key order, read in one snapshot on a worker with a
    // connection of its own: `row` gets each one (the columns in Layout()
    // order, NULL as an invalid QVariant), then `end` runs once after the
    // last, both on the worker; what either throws is the worker's failure.
    // Progress() counts the rows handed over; `done` runs on the worker
    // when it ends, never after a stop. Throws only when the worker cannot
    // start.
    using RowsJob = data::Worker<data::RowsDone>;
    using RowSink = std::function<void(const data::Row&)>;
    virtual std::unique_ptr<RowsJob> ReadRows(RowSink row, std::function<void()> end, std::function<void()> done) = 0;
    // New rows stored on a worker with a connection of its own, in one
    // transaction, every row through one prepared statement (a server: one
    // COPY): `next` fills the next row (every column in Layout() order,
    // values as the field rules convert them) and returns false after the
    // last. Progress() counts the rows sent. On failure or a stop nothing is
    // stored: the engine's refusal of a row, or of the commit, is the
    // worker's failure as data::ERowRefused (row -1 for the commit); what
    // `next` throws passes as it is. The result holds each row's key, in
    // order. `done` as for ReadRows.
    using RowSource = std::function<bool(data::Row&)>;
    virtual std::unique_ptr<RowsJob> InsertRows(RowSource next, std::function<void()> done) = 0;

    using Result = data::WriteResult;
    virtual Result Update(const data::RowUpdate& row, const QString& action) = 0;
    virtual Result Insert(const std::vector<bool>& changed, const data::Row& values, const QString& action) = 0;
    virtual Result Delete(qint64 key, const data::Row& original, const QString& action) = 0;
};

// A copy of the database being made while it is open (Feature::OnlineBackup).
// Dropped unfinished, it leaves nothing behind.
class Copy {
public:
    virtual ~Copy() = default;
    // Copies up to `pages` more pages on the link's thread. True once every
    // page is copied. A lock held elsewhere only delays.
    virtual bool Step(int pages) = 0;
    virtual int PageCount() const = 0;
    virtual int PagesCopied() const = 0;
    // Once Step() returned true: a worker checks the copy (opened afresh,
    // with the password) and gives it the target's name; `done` runs on the
    // worker when it ends, never after a stop. Its failure is in its Result,
    // and the copy is removed then.
    struct Placed {};
    virtual std::unique_ptr<data::Worker<Placed>> CheckAndPlace(std::function<void()> done) = 0;
    virtual const QString& Target() const = 0;
    // What making the copy did beside it that the user must hear of (a
    // killed backup's leftovers removed), for the report of its end; empty
    // when nothing.
    virtual QString Notice() const { return {}; }
};

// What playing a crash record beside a file did, for the user: where the
// earlier state is kept, what was removed; empty when nothing.
struct Recovered {
    QString notice;
};

// One open connection of an engine.
class Link {
public:
    virtual ~Link() = default;

    virtual bool Has(Feature f) const = 0;

    // One transaction of the engine's; DDL inside is undone by Rollback.
    // Begin throws when one is open already or the engine refuses
    // (DbCause::Locked); Commit's failure leaves the transaction rolled back
    // or open as the engine left it, which Idle() tells; Rollback has
    // nothing to do when the engine already rolled back by itself (after a
    // full disk, a lost connection).
    virtual void Begin() = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
    // True while no transaction is open on the engine.
    virtual bool Idle() const = 0;

    // Adds the names of the user tables and views; system tables only with
    // `systemTables`.
    virtual void TableNames(TStrings& list, bool systemTables) = 0;
    // One statement of the program's dialect, no result set.
    virtual void Execute(const QString& sql) = 0;
    // Opens the program's SELECT `sql`, shaped `shape`. Throws DbCause::NotFound
    // for a missing table or column.
    virtual std::unique_ptr<Table> Select(const QString& sql, const sql::SimpleSelect& shape) = 0;

    // While false, a read meets another's lock and fails at once
    // (DbCause::Locked) instead of waiting: for reads that only fill the screen.
    virtual void WaitForLocks(bool wait) = 0;
    virtual bool WaitsForLocks() const = 0;

    // Feature::FileAtPath: the file's path; whether the file is still at it;
    // a refusal (DbCause::Moved, naming `consequence`) when it is not.
    // Engines without a file are always in place.
    virtual QString Path() const { return {}; }
    virtual bool InPlace() const { return true; }
    virtual void CheckInPlace(const QString& /*action*/, const QString& /*consequence*/) const {}
    // What the open did that the user must be told (a crash record played,
    // where the earlier state is kept); empty when nothing.
    virtual QString Notice() const { return {}; }

    // Feature::AnnouncesChanges: others' changes to `table`; `changed` runs
    // on this thread (from its event loop) whenever some arrived, until
    // Unwatch, with what they said changed.
    virtual void Watch(const Table& /*table*/, std::function<void(const Changed&)> /*changed*/) {}
    virtual void Unwatch() {}

    // Feature::OnlineBackup: begins a copy of the open database that is to
    // become `target`. Throws when the engine has none (DbCause::WrongState),
    // when `target` is the database itself (AlreadyExists) or a folder
    // (NotAFile), or its folder takes no file (ReadOnly); nothing is left
    // behind then.
    virtual std::unique_ptr<Copy> Backup(const QString& target);

    // Closes; the link is closed afterwards whatever happens, its tables
    // and copies with it. Throws when the engine reports a failure.
    virtual void Close() = 0;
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
