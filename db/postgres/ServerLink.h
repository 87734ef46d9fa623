#pragma once
// A PostgreSQL server behind the seam.

#include "db/ConnectionString.h"
#include "db/Seam.h"

#include <memory>

namespace jetdb::seam {

// Connects to the server `props.dataSource` names (a libpq string or URI),
// with `props.password` when the string carries none. Throws
// EDatabaseError saying why it cannot.
std::unique_ptr<Link> ServerLink(const ConnectionProperties& props);

}  // namespace jetdb::seam
