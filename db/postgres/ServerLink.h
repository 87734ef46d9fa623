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

// The program's statement in the server's dialect: names fold to lower case
// as the server folds them; in CREATE TABLE, INT/INTEGER/LONG columns are
// 32-bit integers and VARCHAR/TEXT/CHAR without a length hold at most 255
// characters, and the table gets the trigger that announces its changes.
QString ServerStatement(const QString& sql);

}  // namespace jetdb::seam
