#pragma once
// The engines' entry points, and the factory that picks one: each engine
// defines its own entry points in its folder, so nothing above the seam
// includes an engine's header; db/Engines.cpp picks the engine a
// connection string names.

#include "db/ConnectionString.h"
#include "db/Seam.h"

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

// --- The server engine's, defined in its folder ---

// Connects to the server `props.dataSource` names (a libpq string or URI),
// with `props.password` when the string carries none.
std::unique_ptr<seam::Link> OpenServer(const ConnectionProperties& props);
// A libpq string without the password it may carry.
QString ServerStringWithoutPassword(const QString& conninfo);

}  // namespace jetdb::engines
