#pragma once
// The engines' entry points, and the factory that picks one: each engine
// defines its own entry points in its folder, so nothing above the seam
// includes an engine's header; db/Engines.cpp picks the engine a
// connection string names.

#include "db/ConnectionString.h"
#include "db/Seam.h"
#include "db/Worker.h"

#include <QString>
#include <functional>
#include <memory>

namespace jetdb::engines {

enum class Access { ReadOnly, ReadWrite, ReadWriteOrReadOnly };

// What a worker's own connection opens the same database with.
using WorkerProperties = std::function<ConnectionProperties()>;

// --- The factory (db/Engines.cpp) ---

// Opens the database `props` names: a server's, or the file's with `access`.
// Opening never creates a file. Throws EDatabaseError saying why it cannot.
std::unique_ptr<seam::Link> Open(const ConnectionProperties& props, Access access, WorkerProperties again);

// Before an open: when a crash record lies beside the file `props` names,
// plays it on a worker, as the open would (the earlier state kept beside
// the file first), its progress in thousandths; `done` runs on the worker
// when it ends. nullptr when there is none, or for a server. The worker's
// error is the one the open would throw.
std::unique_ptr<data::Worker<seam::Recovered>> Recover(const ConnectionProperties& props, Access access,
                                                        std::function<void()> done);

// `props`' data source as it may be kept once open: a server's without the
// password it may carry.
QString KeptDataSource(const ConnectionProperties& props);

// --- The file engine's, defined in its folder ---

std::unique_ptr<seam::Link> OpenFile(const ConnectionProperties& props, Access access, WorkerProperties again);
// Makes the file `props` names, which must not exist yet, keyed with its
// password, and opens it.
std::unique_ptr<seam::Link> CreateFile(const ConnectionProperties& props, WorkerProperties again);
// Whether new files can be encrypted.
bool CanEncrypt();
// Recover() for a file.
std::unique_ptr<data::Worker<seam::Recovered>> RecoverFile(const ConnectionProperties& props, Access access,
                                                            std::function<void()> done);

// --- The server engine's, defined in its folder ---

// Connects to the server `props.dataSource` names (a libpq string or URI),
// with `props.password` when the string carries none.
std::unique_ptr<seam::Link> OpenServer(const ConnectionProperties& props);
// A libpq string without the password it may carry.
QString ServerStringWithoutPassword(const QString& conninfo);

}  // namespace jetdb::engines
