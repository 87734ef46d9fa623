#pragma once
// Text as a one-line field counts and holds it: characters, not UTF-16 units.

#include <QString>

namespace jetdb::text {

// Characters of the text: a surrogate pair is one, a lone surrogate one.
qsizetype Length(const QString& s);

// UTF-16 units that hold the first `characters` characters of the text
// (all of it when it has fewer): a cut there never splits a pair.
qsizetype UnitsOfCharacters(const QString& s, qsizetype characters);

// Half a character: a surrogate without its other half. It would reach the
// file as "?".
bool HasLoneSurrogate(const QString& s);

// The first character a one-line cell cannot show, named in Japanese
// ("改行", "NUL", "制御文字 (U+0009)"), or an empty string.
QString ControlCharacterIn(const QString& s);

}  // namespace jetdb::text

// Characters as a text field counts them (jetdb::text::Length).
inline qsizetype TextLength(const QString& s) { return jetdb::text::Length(s); }
