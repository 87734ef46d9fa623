#pragma once
// A file's row keys and the stamp of its committed state, read on the
// caller's connection or on a worker with a connection of its own.

#include "db/BackgroundCount.h"
#include "db/ConnectionString.h"
#include "db/Keyset.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace jetdb::engine {

class Database;

// Runs `reads` in one snapshot of `db`, inside a transaction or not. An error
// in `reads` rolls the savepoint back and is rethrown as it was.
void InOneSnapshot(Database& db, const QString& action, const std::function<void()>& reads);

// Replaces `keys` with the row keys of `table` (quoted), ascending, read in
// one snapshot. Throws EDatabaseError with `action` on failure; `keys` is
// then unspecified.
// With `stamp`, also the file's stamp in the same snapshot (see FileStamp).
void ReadKeys(Database& db, const QString& table, const QString& action, data::Keyset& keys,
              QByteArray* stamp = nullptr);

// What identifies the main file's committed state, read through the engine:
// its path and its first page as the engine's file handle holds it (the
// salt, and the change counter every commit moves). Empty where it does not
// tell: a file in WAL mode, whose first page commits need not touch, or a
// page the engine would not read. Read outside a write transaction only:
// the counter moves when a commit is written, not before.
QByteArray FileStamp(Database& db);

// Every key of `table` on a worker with its own read-only connection to the
// file of `props`, with the stamp. The worker checks for a stop before and
// after it opens the file; the engine checks it inside every statement (the
// count included) and while it waits for another process's lock, so Stop()
// returns within a few thousand engine steps.
std::unique_ptr<data::BackgroundCount> CountKeys(ConnectionProperties props, QString table, std::function<void()> done);

}  // namespace jetdb::engine
