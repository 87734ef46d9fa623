#pragma once
// Text as a find compares it: folded by Unicode's own rules, the same on
// both sides of the comparison.

#include "db/FindQuery.h"

#include <QString>

namespace jetdb::text {

// `s` folded as `fold` says: NFKC (Qt's normalization) for width; ICU's
// Hiragana-Katakana transliteration for kana, so both read as katakana;
// Unicode case folding for letter case. Safe on any thread.
QString Folded(const QString& s, const data::FindFold& fold);

// The options as one integer, for an engine's SQL function, and back.
int FoldFlags(const data::FindFold& fold);
data::FindFold FoldFromFlags(int flags);

// Whether `folded` (already folded) matches `needle` (already folded) as `how` says.
bool FoldedMatch(const QString& folded, const QString& needle, data::FindHow how);

}  // namespace jetdb::text
