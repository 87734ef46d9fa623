#pragma once
// The SQLCipher file behind the seam.

#include "db/ConnectionString.h"
#include "db/Seam.h"

#include <functional>
#include <memory>

namespace jetdb::engine {

class Database;

// `props` gives what a worker's own connection opens the file with.
std::unique_ptr<seam::Link> FileLink(std::unique_ptr<Database> db, std::function<ConnectionProperties()> props);

// The engine's own handle behind a file link, for tests and benchmarks that
// drive it directly; throws when `link` is not a file's.
Database& FileDatabase(seam::Link& link);

}  // namespace jetdb::engine
