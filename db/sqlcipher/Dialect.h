#pragma once
// The program's statements in the file engine's dialect, on tokens.

#include <QString>

namespace jetdb::engine {

// One statement in the engine's dialect. Names in [brackets] or `quotes`
// become "quoted"; every literal is kept as written; in CREATE TABLE (TEMP
// included) with a column list, INT/INTEGER/LONG columns become 32-bit
// integers and VARCHAR/TEXT/CHAR columns hold at most their length (255 when
// none is given), both enforced by CHECK constraints, and a primary key also
// refuses NULL. Throws EDatabaseError on more than one statement.
QString Translate(const QString& sql);

}  // namespace jetdb::engine
