/*
 * Stored bytes become a QVariant, and strings are measured in characters rather than UTF-16 units.
 * Bytes that pass as UTF-8 become a plain QString; others travel beside their decoded text in a
 * StoredText, which AsStoredText recognises by its metatype. PairAt is the surrogate rule that
 * Length and UnitsOfCharacters share.
 */
#include "db/Text.h"

#include <QStringDecoder>

namespace jetdb::text {

QVariant FromStoredText(const char* data, qsizetype size)
{
    // A replacement character alone proves nothing, as it may itself have been stored; comparing
    // the re-encoded bytes decides.
    QString text = QString::fromUtf8(data, size);
    // Every cell of a screen comes through here: the bytes are copied only
    // for the rare text that is not UTF-8.
    if (!text.contains(QChar::ReplacementCharacter) || text.toUtf8() == QByteArrayView(data, size)) return text;
    const QByteArray bytes(data, size);
    static const bool shownAsText =
        QMetaType::registerConverter<StoredText, QString>([](const StoredText& s) { return s.shown; });
    (void)shownAsText;
    // Stateless makes a lead byte cut off at the end an error instead of a state kept for more
    // input.
    QStringDecoder shiftJis("Shift_JIS", QStringConverter::Flag::Stateless);
    if (shiftJis.isValid()) {
        QString decoded = shiftJis(bytes);
        if (!shiftJis.hasError()) text = std::move(decoded);
    }
    return QVariant::fromValue(StoredText{bytes, text});
}

const StoredText* AsStoredText(const QVariant& v)
{
    return v.metaType() == QMetaType::fromType<StoredText>() ? static_cast<const StoredText*>(v.constData()) : nullptr;
}

namespace {

bool PairAt(const QString& s, qsizetype i)
{
    return i + 1 < s.size() && s[i].isHighSurrogate() && s[i + 1].isLowSurrogate();
}

}  // namespace

qsizetype Length(const QString& s)
{
    qsizetype n = 0;
    for (qsizetype i = 0; i < s.size(); i += PairAt(s, i) ? 2 : 1) ++n;
    return n;
}

qsizetype UnitsOfCharacters(const QString& s, qsizetype characters)
{
    qsizetype units = 0;
    // For "a", a surrogate pair and "b", two characters take 1 + 2 = 3 units.
    for (qsizetype n = 0; n < characters && units < s.size(); ++n) units += PairAt(s, units) ? 2 : 1;
    return units;
}

bool HasLoneSurrogate(const QString& s) { return !s.isValidUtf16(); }

QString ControlCharacterIn(const QString& s, bool breaksAndTabs)
{
    for (QChar c : s) {
        if (breaksAndTabs && (c == u'\r' || c == u'\n' || c == u'\t')) continue;
        if (c == u'\r' || c == u'\n') return QStringLiteral("改行");
        if (c.unicode() == 0) return QStringLiteral("NUL");
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("制御文字 (U+%1)").arg(QString::number(c.unicode(), 16).toUpper().rightJustified(4, u'0'));
    }
    return {};
}

}  // namespace jetdb::text
