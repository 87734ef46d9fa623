#pragma once
// Text as a one-line field counts and holds it: characters, not UTF-16 units.

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace jetdb::text {

// Text a cell holds in bytes that are not UTF-8 (another tool's older
// encoding): kept as stored, so that a write compares and keeps the very
// bytes, and shown as best it decodes. QVariant::toString() gives `shown`.
struct StoredText {
    QByteArray bytes;
    QString shown;
};

// A stored text value: a QString when the bytes are UTF-8, else a
// StoredText whose text is read as Shift_JIS (code page 932) when that
// reads it whole, else as UTF-8 with U+FFFD for what does not decode.
QVariant FromStoredText(const char* data, qsizetype size);
// The StoredText a value holds, or null.
const StoredText* AsStoredText(const QVariant& v);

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
QString ControlCharacterIn(const QString& s, bool breaksAndTabs = false);

}  // namespace jetdb::text

Q_DECLARE_METATYPE(jetdb::text::StoredText)

// Characters as a text field counts them (jetdb::text::Length).
inline qsizetype TextLength(const QString& s) { return jetdb::text::Length(s); }
