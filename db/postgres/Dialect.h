#pragma once
// The program's statements and types in the server's words.

#include "db/SqlDialect.h"

#include <QString>

namespace jetdb::seam {

// The program's statement in the server's dialect: names fold to lower case
// as the server folds them; in CREATE TABLE, INT/INTEGER/LONG columns are
// 32-bit integers and VARCHAR/TEXT/CHAR without a length hold at most 255
// characters, and the table gets the trigger that announces its changes.
// Throws EDatabaseError (Syntax) for a CREATE TABLE whose parenthesis never closes.
QString ServerStatement(const QString& sql);

// The channel a table's changes are announced on: this and its oid.
inline constexpr char kChannelPrefix[] = "jetdb_";
// Keys of more rows than this a statement changed are not named.
inline constexpr int kMostAnnouncedKeys = 400;
// The function a table's announcing triggers run, `function` spelt as SQL,
// as one CREATE OR REPLACE; and the triggers on `table` that run it.
QString AnnouncingFunction(const QString& function);
QString AnnouncingTriggers(const QString& function, const QString& table);

// A column's type (its oid and modifier) as the program's field rules read
// it: "INT", "BIGINT", "VARCHAR(n)", ...; "OTHER" for what they do not know.
QString DeclaredType(unsigned type, int typmod);

}  // namespace jetdb::seam
