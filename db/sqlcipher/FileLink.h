#pragma once
// The SQLCipher file behind the seam.

#include "db/ConnectionString.h"
#include "db/Seam.h"

#include <functional>
#include <memory>

namespace jetdb::engine { class Database; }

namespace jetdb::seam {

// `props` gives what a worker's own connection opens the file with.
std::unique_ptr<Link> FileLink(std::unique_ptr<engine::Database> db, std::function<ConnectionProperties()> props);

}  // namespace jetdb::seam
