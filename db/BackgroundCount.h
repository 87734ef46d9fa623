#pragma once
// Counting a table's rows and reading its keys, on the caller's connection
// or on a worker with a connection of its own.

#include "db/ConnectionString.h"
#include "db/Keyset.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <stop_token>
#include <thread>

namespace jetdb::engine { class Database; }

namespace jetdb::data {

// Runs `reads` in one snapshot of `db`, inside a transaction or not. An error
// in `reads` rolls the savepoint back and is rethrown as it was.
void InOneSnapshot(engine::Database& db, const QString& action, const std::function<void()>& reads);

// Replaces `keys` with the row keys of `table` (quoted), ascending, read in
// one snapshot. Throws EDatabaseError with `action` on failure; `keys` is
// then unspecified.
// With `stamp`, also the file's stamp in the same snapshot (see FileStamp).
void ReadKeys(engine::Database& db, const QString& table, const QString& action, Keyset& keys,
              QByteArray* stamp = nullptr);

// What identifies the main file's committed state, read through the engine:
// its path and its first page as the engine's file handle holds it (the
// salt, and the change counter every commit moves). Empty where it does not
// tell: a file in WAL mode, whose first page commits need not touch, or a
// page the engine would not read. Read outside a write transaction only:
// the counter moves when a commit is written, not before.
QByteArray FileStamp(engine::Database& db);

// One count on a worker thread with its own read-only connection to the file
// of `props`. The worker checks for a stop before and after it opens the
// file; the engine checks it inside every statement (the count included) and
// while it waits for another process's lock, so Stop() returns within a few
// thousand engine steps. `done` runs on the worker once the result is ready, never after a
// stop. The result is handed back once, by Take().
class BackgroundCount {
public:
    enum class State {
        Running,   // waiting for the hold, opening or reading
        Finished,  // the keys are ready
        Failed,    // the error is ready
        Stopped,   // stopped before a result; Take() has nothing
        Taken,     // the result went to Take()
    };
    struct Result {
        Keyset keys;
        QByteArray stamp;          // the file's when the keys were read
        std::exception_ptr error;  // set when the count failed
    };

    BackgroundCount(ConnectionProperties props, QString table, std::function<void()> done);
    // Another engine's count: `read` runs on the worker once the hold lets
    // it, fills the result's keys, and ends soon after `stop` is requested.
    using Reader = std::function<void(std::stop_token stop, Result& result)>;
    BackgroundCount(Reader read, std::function<void()> done);
    ~BackgroundCount();  // stops; never throws
    BackgroundCount(const BackgroundCount&) = delete;
    BackgroundCount& operator=(const BackgroundCount&) = delete;

    State Current() const { return m_state.load(); }
    // Requests the stop and joins the worker.
    void Stop();
    // Waits for the worker and hands its result over. Only once: after a
    // stop or a second call the result is empty with an error.
    Result Take();

    // For tests: while held, workers wait before they open the file.
    static void Hold(bool hold);

private:
    void Run(std::stop_token stop, ConnectionProperties props, const QString& table);
    // Waits while counts are held; false when stopped meanwhile.
    static bool PassHold(std::stop_token stop);

    std::atomic<State> m_state{State::Running};
    Result m_result;  // written by the worker before m_state leaves Running
    std::jthread m_thread;  // last: joined before the rest goes
};

}  // namespace jetdb::data
