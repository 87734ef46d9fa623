/*
 * Maps a declared column type to a field type, and turns a typed or imported value into what such
 * a field stores. Convert() and ConvertGiven() settle the NULL cases and hand over to ConvertAs(),
 * which picks the converter for the type. A converter returns the value to store, an invalid
 * QVariant for NULL, or throws through Refuse().
 */
#include "db/FieldRules.h"

#include "db/Actions.h"
#include "db/SqlDialect.h"
#include "db/Text.h"

#include <QRegularExpression>
#include <climits>
#include <cstdint>

namespace jetdb::data {

namespace {

[[noreturn]] void Refuse(const QString& reason) { throw EDatabaseError(action::SaveRow(), DbCause::InvalidValue, reason); }

bool AnyOf(const QString& d, std::initializer_list<const char*> words, bool prefix)
{
    for (const char* w : words)
        if (prefix ? d.startsWith(QLatin1String(w)) : d.contains(QLatin1String(w))) return true;
    return false;
}

// A Japanese input method types full-width digits and signs (「－１２」); they
// are the same number.
QString AsciiDigitsAndSigns(QString s)
{
    // Read before writing: most numbers are ASCII already, and a write copies the text.
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s.at(i).unicode();
        if (u >= u'０' && u <= u'９') s[i] = QChar(u'0' + (u - u'０'));
        else if (u == u'－') s[i] = u'-';
        else if (u == u'＋') s[i] = u'+';
    }
    return s;
}

// An optional sign and at least one digit, nothing else.
bool IsDecimal(const QString& s)
{
    // A lone sign leaves nothing after it: for "+", `from` and the size are both 1. Empty text
    // gives 0 and 0, so neither is a number.
    const qsizetype from = !s.isEmpty() && (s.front() == u'+' || s.front() == u'-') ? 1 : 0;
    if (from == s.size()) return false;
    for (qsizetype i = from; i < s.size(); ++i)
        if (s.at(i).unicode() < u'0' || s.at(i).unicode() > u'9') return false;
    return true;
}

// `wide`: a 64-bit column (BIGINT), else a 32-bit one.
QVariant ToInteger(const QString& f, const QVariant& v, bool wide)
{
    qlonglong n = 0;
    bool beyond64 = false;
    const int t = v.typeId();
    // These types fit a signed 64-bit integer as they are. Other types, a 64-bit unsigned one
    // among them, are read as text, so that a value beyond the range is noticed.
    if (t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::UInt) {
        n = v.toLongLong();
    } else {
        const QString s = v.toString().trimmed();
        if (s.isEmpty()) return {};
        const QString ascii = AsciiDigitsAndSigns(s);
        if (!IsDecimal(ascii)) Refuse(QStringLiteral("%1の値「%2」は整数ではありません").arg(FieldText(f), s));
        bool ok = false;
        // The text is known to be a number by now, so a failed parse can only mean overflow.
        n = ascii.toLongLong(&ok);
        beyond64 = !ok;
    }
    // A failed parse leaves n at 0, which would pass the range test, hence the flag. 2147483648 is
    // refused for a 32-bit column and kept for a wide one.
    if (beyond64 || (!wide && (n < INT32_MIN || n > INT32_MAX)))
        Refuse(QStringLiteral("%1の値「%2」は範囲外です (%3)")
                   .arg(FieldText(f), v.toString().trimmed(),
                        wide ? QStringLiteral("-9223372036854775808～9223372036854775807") : QStringLiteral("-2147483648～2147483647")));
    return QVariant(n);
}

QVariant ToFloat(const QString& f, const QVariant& v)
{
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (!ok) Refuse(QStringLiteral("%1の値「%2」は数値ではありません").arg(FieldText(f), v.toString()));
    return QVariant(d);
}

QVariant ToText(const QString& f, int size, const QVariant& v, bool given)
{
    const QString s = v.toString();
    if (s.isEmpty()) return given ? QVariant(QStringLiteral("")) : QVariant();
    const QString control = text::ControlCharacterIn(s, given);
    if (!control.isEmpty()) Refuse(QStringLiteral("%1の値に%2は使用できません").arg(FieldText(f), control));
    if (text::HasLoneSurrogate(s))
        Refuse(QStringLiteral("%1の値に不完全な文字 (サロゲート) が含まれています").arg(FieldText(f)));
    const qsizetype n = text::Length(s);
    if (size > 0 && n > size)
        Refuse(QStringLiteral("%1の値が長すぎます (%2 文字、最大 %3 文字)").arg(FieldText(f)).arg(n).arg(size));
    return QVariant(s);
}

}  // namespace

FieldType TypeFromDecl(const QString& decl)
{
    const QString d = decl.trimmed().toUpper();
    // Order matters: BIGINT and INT8 both contain INT, and the next test would take them for
    // 32-bit columns.
    if (d.contains(QLatin1String("BIGINT")) || d == QLatin1String("INT8")) return {ftLargeint, 0};
    if (d.contains(QLatin1String("INT")) || d == QLatin1String("LONG")) return {ftInteger, 0};
    if (AnyOf(d, {"VARCHAR", "CHAR", "TEXT", "NVARCHAR", "NCHAR"}, true) || d.contains(QLatin1String("CLOB"))) {
        static const QRegularExpression length(QStringLiteral("\\(\\s*(\\d+)\\s*\\)"));
        // VARCHAR(40) gives 40; TEXT, with no number in brackets, gets the default size.
        const auto m = length.match(d);
        return {ftWideString, m.hasMatch() ? m.captured(1).toInt() : sql::kDefaultTextSize};
    }
    if (AnyOf(d, {"REAL", "FLOA", "DOUB", "NUMERIC", "DECIMAL"}, false)) return {ftFloat, 0};
    if (d.contains(QLatin1String("BLOB"))) return {ftBlob, 0};
    return {ftUnknown, 0};
}

namespace {

QVariant ConvertAs(const FieldType& type, const QString& name, const QVariant& v, bool given)
{
    switch (type.type) {
    case ftInteger: return ToInteger(name, v, false);
    case ftLargeint: return ToInteger(name, v, true);
    case ftFloat: return ToFloat(name, v);
    case ftWideString: return ToText(name, type.size, v, given);
    default: return v;
    }
}

}  // namespace

QVariant Convert(const TField& f, const QVariant& v)
{
    if (!v.isValid() || v.isNull()) return {};
    return ConvertAs({f.DataType(), f.Size()}, f.FieldName(), v, false);
}

QVariant ConvertGiven(const FieldType& type, const QString& title, const QVariant& v)
{
    // A null QString in a valid QVariant goes on: a text field makes it an empty text, while an
    // integer field still makes it NULL.
    if (!v.isValid()) return {};
    return ConvertAs(type, title, v, true);
}

}  // namespace jetdb::data
