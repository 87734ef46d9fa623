#pragma once
// The one place that knows which engines there are: it picks the engine a
// connection string names, and makes a new file for the catalog.

#include "db/ConnectionString.h"
#include "db/Seam.h"

#include <QString>
#include <functional>
#include <memory>

namespace jetdb::engines {

enum class Access { ReadOnly, ReadWrite, ReadWriteOrReadOnly };

// What a worker's own connection opens the same database with.
using WorkerProperties = std::function<ConnectionProperties()>;

// Opens the database `props` names: a server's, or the file's with `access`.
// Opening never creates a file.
std::unique_ptr<seam::Link> Open(const ConnectionProperties& props, Access access, WorkerProperties again);

// Makes the file `props` names, which must not exist yet, keyed with its
// password, and opens it.
std::unique_ptr<seam::Link> CreateFile(const ConnectionProperties& props, WorkerProperties again);

// Whether new files can be encrypted.
bool CanEncrypt();

// `props`' data source as it may be kept once open: a server's without the
// password it may carry.
QString KeptDataSource(const ConnectionProperties& props);

}  // namespace jetdb::engines
