#pragma once
// What the fuzz targets check, shared by the libFuzzer entry points and the
// test that replays the corpus and the regression inputs. Each check takes
// raw bytes (read as UTF-8), returns when every property holds and calls
// Violation() when one does not.

#include "db/ConnectionString.h"
#include "db/DBError.h"
#include "db/SqlDialect.h"
#include "db/sqlcipher/Dialect.h"

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sqlite3.h>

namespace jetdb::fuzz {

// Reports a broken property; the default prints it and aborts, which is
// what libFuzzer records as a crash.
inline std::function<void(const QString&)> Violation = [](const QString& what) {
    std::fprintf(stderr, "property violated: %s\n", what.toUtf8().constData());
    std::abort();
};

inline bool Same(const ConnectionProperties& a, const ConnectionProperties& b)
{
    return a.provider == b.provider && a.dataSource == b.dataSource && a.password == b.password;
}

inline QString Canonical(const ConnectionProperties& p, const QString& password)
{
    return QStringLiteral("Provider=") + QuoteConnectionValue(p.provider) + QStringLiteral(";Data Source=") +
           QuoteConnectionValue(p.dataSource) + QStringLiteral(";Jet OLEDB:Database Password=") +
           QuoteConnectionValue(password);
}

// The message of a failed parse, or an empty string when it parses.
inline QString ParseMessage(const QString& text)
{
    try {
        ParseConnectionString(text);
        return {};
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
}

// A password of the same shape (length, and the characters that decide
// quoting and splitting) with every other character changed.
inline QString Masked(const QString& password)
{
    QString m = password;
    for (QChar& c : m)
        if (c != u';' && c != u'"' && c != u'\'' && c != u'=' && !c.isSpace()) c = c == u'x' ? u'y' : u'x';
    return m;
}

// The input is "<connection string>" or "<connection string>\x01<tail>".
// Properties: parsing either succeeds or raises EDatabaseError; what it
// returns has the one provider and a data source; written back with quoted
// values it parses to the same; and with the tail appended, no error
// message depends on the password's value when it is quoted, nor shows a
// piece of it when it is written raw.
inline void CheckConnectionString(const uint8_t* data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const qsizetype cut = input.indexOf(QChar(1));
    const QString head = cut < 0 ? input : input.left(cut);
    const QString tail = cut < 0 ? QString() : input.mid(cut + 1);

    ConnectionProperties props;
    try {
        props = ParseConnectionString(head);
    } catch (const EDatabaseError&) {
        return;
    }
    if (props.provider.compare(QStringLiteral("Microsoft.Jet.OLEDB.4.0"), Qt::CaseInsensitive) != 0)
        Violation(QStringLiteral("accepted provider ") + props.provider);
    if (props.dataSource.isEmpty()) Violation(QStringLiteral("accepted an empty data source"));
    try {
        if (!Same(ParseConnectionString(Canonical(props, props.password)), props))
            Violation(QStringLiteral("quoted values do not parse back: ") + Canonical(props, props.password));
    } catch (const EDatabaseError& e) {
        Violation(QStringLiteral("quoted values are refused: ") + e.Message());
    }

    if (props.password.isEmpty() || tail.contains(props.password)) return;
    const QString masked = Masked(props.password);
    const QString quoted = Canonical(props, props.password) + u';' + tail;
    if (ParseMessage(quoted) != ParseMessage(Canonical(props, masked) + u';' + tail))
        Violation(QStringLiteral("a message depends on the quoted password: ") + ParseMessage(quoted));
    // Written raw, the password's ";" and "=" change how the rest reads, so
    // the message may differ in kind; it still must not show a piece of it.
    const QString prefix = Canonical(props, QString());
    const QString raw = ParseMessage(prefix + props.password + u';' + tail);
    const QString rawMasked = ParseMessage(prefix + masked + u';' + tail);
    for (qsizetype k = 0; k + 4 <= props.password.size(); ++k) {
        const QString piece = props.password.mid(k, 4);
        if (raw.contains(piece) && !rawMasked.contains(piece) && !prefix.contains(piece) && !tail.contains(piece))
            Violation(QStringLiteral("a message shows a piece of the raw password: ") + raw);
    }
}

inline bool SameTokens(const std::vector<sql::Token>& a, const std::vector<sql::Token>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].text != b[i].text) return false;
    return true;
}

inline std::vector<sql::Token> TokensOrViolation(const QString& text, const char* what)
{
    try {
        return sql::Tokenize(text);
    } catch (const EDatabaseError& e) {
        Violation(QString::fromLatin1(what) + QStringLiteral(" does not tokenize: ") + e.Message() + u' ' + text);
        return {};
    }
}

// An engine connection with the program's table, for compiling what the
// translation returns (never running it).
inline sqlite3* Engine()
{
    static sqlite3* db = [] {
        sqlite3* d = nullptr;
        sqlite3_open(":memory:", &d);
        sqlite3_exec(d, "CREATE TABLE PERSON (ID INT, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))", nullptr, nullptr, nullptr);
        return d;
    }();
    return db;
}

// Properties: Tokenize, Translate and ParseSimpleSelect either succeed or
// raise EDatabaseError. Tokens written back as the translation writes them
// tokenize to the same tokens. What Translate returns holds no NUL (the
// engine would stop reading there and run only the part before it),
// tokenizes, has no ";", keeps the statement's tokens unless it is a
// CREATE [TEMP] TABLE, and compiles to exactly one statement. A simple SELECT
// written back with quoted names parses to the same table and columns.
inline void CheckSql(const uint8_t* data, size_t size)
{
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

    std::vector<sql::Token> tokens;
    try {
        tokens = sql::Tokenize(input);
    } catch (const EDatabaseError&) {
        return;
    }
    QStringList written;
    for (const sql::Token& t : tokens) written << sql::Spelled(t);
    if (!SameTokens(TokensOrViolation(written.join(u' '), "written tokens"), tokens))
        Violation(QStringLiteral("written tokens change: ") + written.join(u' '));

    QString out;
    try {
        out = engine::Translate(input);
    } catch (const EDatabaseError&) {
        out.clear();
    }
    if (!out.isEmpty()) {
        if (out.contains(QChar(0))) Violation(QStringLiteral("translation holds a NUL"));
        const std::vector<sql::Token> outTokens = TokensOrViolation(out, "translation");
        for (const sql::Token& t : outTokens)
            if (t.kind == sql::Token::Symbol && t.text == u";") Violation(QStringLiteral("translation holds ';': ") + out);
        std::vector<sql::Token> statement = tokens;
        while (!statement.empty() && statement.back().kind == sql::Token::Symbol && statement.back().text == u";")
            statement.pop_back();
        if (!sql::IsCreateTable(statement) && !SameTokens(outTokens, statement)) Violation(QStringLiteral("translation changed the tokens: ") + out);

        const QByteArray utf8 = out.toUtf8();
        sqlite3_stmt* st = nullptr;
        const char* rest = nullptr;
        if (sqlite3_prepare_v2(Engine(), utf8.constData(), static_cast<int>(utf8.size()), &st, &rest) == SQLITE_OK) {
            const QString left = QString::fromUtf8(rest, static_cast<qsizetype>(utf8.constData() + utf8.size() - rest));
            if (!left.trimmed().isEmpty()) Violation(QStringLiteral("translation is more than one statement: ") + out);
        }
        sqlite3_finalize(st);
    }

    sql::SimpleSelect s;
    try {
        s = sql::ParseSimpleSelect(input);
    } catch (const EDatabaseError&) {
        return;
    }
    if (s.table.isEmpty()) return;
    QStringList columns;
    for (const QString& c : s.columns) columns << sql::QuoteName(c);
    const QString again = QStringLiteral("SELECT ") + (columns.isEmpty() ? QStringLiteral("*") : columns.join(QStringLiteral(", "))) +
                          QStringLiteral(" FROM ") + sql::QuoteName(s.table);
    const sql::SimpleSelect back = sql::ParseSimpleSelect(again);
    if (back.table != s.table || back.columns != s.columns) Violation(QStringLiteral("simple SELECT does not parse back: ") + again);
}

}  // namespace jetdb::fuzz
