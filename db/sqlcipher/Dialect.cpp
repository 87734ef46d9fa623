/*
 * Rewrites one SQL statement for the file engine by splitting it into tokens and joining them
 * again. Translate refuses empty input and a second statement, then passes CREATE TABLE on to be
 * cut into column definitions, each rebuilt by TranslateColumn with a CHECK for integer and text
 * types. Other statements are only joined. Nothing is kept between calls, and input refused here
 * leaves as an exception from Bad.
 */
#include "db/sqlcipher/Dialect.h"

#include "db/DBError.h"
#include "db/SqlDialect.h"

namespace jetdb::engine {

using namespace jetdb::sql;

namespace {

[[noreturn]] void Bad(const QString& why)
{
    throw EDatabaseError(QStringLiteral("SQL 文が正しくありません"), DbCause::Syntax, why);
}

// These words end a type name, which may run over several words: in "PRICE DOUBLE PRECISION NOT
// NULL" the type stops before NOT.
bool IsColumnConstraintWord(const Token& t)
{
    for (const char* k : {"CONSTRAINT", "PRIMARY", "NOT", "NULL", "UNIQUE", "CHECK", "DEFAULT", "REFERENCES", "COLLATE"})
        if (t.Is(k)) return true;
    return false;
}

// One column definition, tokens [from, to).
QString TranslateColumn(const std::vector<Token>& t, size_t from, size_t to)
{
    const Token& first = t[from];
    for (const char* k : {"CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"})
        if (first.Is(k)) return Join(t, from, to);  // a table constraint
    if (!IsName(first)) Bad(QStringLiteral("列名がありません"));
    const QString column = QuoteName(first.text);

    size_t i = from + 1;
    QStringList typeWords;
    while (i < to && t[i].kind == Token::Word && !IsColumnConstraintWord(t[i])) typeWords << t[i++].text.toUpper();
    // Stays -1 unless the parentheses hold a single number, so VARCHAR and VARCHAR(MAX) both get
    // the default length. toInt gives 0 for a number too large for an int, which the text branch
    // then refuses.
    int size = -1;
    if (i < to && IsSymbol(t[i], '(')) {
        const size_t close = Closing(t, i);
        if (close == std::string::npos || close >= to) Bad(QStringLiteral("型の括弧が閉じていません"));
        if (close == i + 2 && t[i + 1].kind == Token::Number) size = t[i + 1].text.toInt();
        typeWords << Join(t, i, close + 1);
        i = close + 1;
    }
    const QString rest = Join(t, i, to);
    bool primary = false, notNull = false;
    for (size_t k = i; k < to; ++k) {
        if (t[k].Is("PRIMARY")) primary = true;
        if (t[k].Is("NOT") && k + 1 < to && t[k + 1].Is("NULL")) notNull = true;
    }

    const QString base = typeWords.isEmpty() ? QString() : typeWords.first();
    QString type = typeWords.join(u' ');
    QString check;
    if (base == QLatin1String("INT") || base == QLatin1String("INTEGER") || base == QLatin1String("LONG")) {
        // Never "INTEGER": with PRIMARY KEY that would make the column the rowid.
        type = QStringLiteral("INT");
        // The engine does not enforce a declared type by itself, so the CHECK does. typeof(NULL)
        // is 'null', so without the first branch every column would refuse NULL.
        check = QStringLiteral("%1 IS NULL OR (typeof(%1) = 'integer' AND %1 BETWEEN -2147483648 AND 2147483647)").arg(column);
    } else if (base == QLatin1String("VARCHAR") || base == QLatin1String("TEXT") || base == QLatin1String("CHAR") ||
               base == QLatin1String("NVARCHAR") || base == QLatin1String("NCHAR")) {
        if (size < 0) size = kDefaultTextSize;
        if (size <= 0) Bad(QStringLiteral("列 %1 の長さが正しくありません").arg(first.text));
        type = QStringLiteral("VARCHAR(%1)").arg(size);
        check = QStringLiteral("%1 IS NULL OR (typeof(%1) = 'text' AND length(%1) <= %2)").arg(column).arg(size);
    }

    QString out = column;
    if (!type.isEmpty()) out += u' ' + type;
    if (!rest.isEmpty()) out += u' ' + rest;
    // The engine lets a primary key that is not the rowid hold NULL unless told otherwise.
    if (primary && !notNull) out += QStringLiteral(" NOT NULL");
    // Named after the column, so a refusal names the field.
    if (!check.isEmpty()) out += QStringLiteral(" CONSTRAINT %1 CHECK (%2)").arg(column, check);
    return out;
}

// Index of the "(" opening the column list of a CREATE TABLE, or npos
// (CREATE TABLE ... AS SELECT, whose parentheses belong to the query).
size_t ColumnList(const std::vector<Token>& t)
{
    // The table name comes at index 2 in CREATE TABLE, and at 3 where a word such as TEMP stands
    // before TABLE.
    size_t i = t[1].Is("TABLE") ? 2 : 3;
    if (i + 2 < t.size() && t[i].Is("IF") && t[i + 1].Is("NOT") && t[i + 2].Is("EXISTS")) i += 3;
    if (i < t.size() && IsName(t[i])) ++i;
    if (i + 1 < t.size() && IsSymbol(t[i], '.') && IsName(t[i + 1])) i += 2;
    return i < t.size() && IsSymbol(t[i], '(') ? i : std::string::npos;
}

QString TranslateCreateTable(const std::vector<Token>& t)
{
    const size_t open = ColumnList(t);
    if (open == std::string::npos) return Join(t, 0, t.size());
    const size_t close = Closing(t, open);
    if (close == std::string::npos) Bad(QStringLiteral("括弧が閉じていません"));

    QStringList columns;
    size_t start = open + 1;
    int depth = 0;
    // Only commas outside nested parentheses split: "A INT, B DECIMAL(10, 2)" gives two pieces.
    // The loop includes the closing parenthesis, since no comma ends the last column.
    for (size_t i = open + 1; i <= close; ++i) {
        if (IsSymbol(t[i], '(')) ++depth;
        else if (IsSymbol(t[i], ')') && i != close) --depth;
        if ((i == close || (depth == 0 && IsSymbol(t[i], ','))) && i > start) {
            columns << TranslateColumn(t, start, i);
            start = i + 1;
        } else if (i == close || (depth == 0 && IsSymbol(t[i], ','))) {
            // Here i equals start, as for "()" or "(A INT,)".
            Bad(QStringLiteral("空の列定義があります"));
        }
    }
    QString out = Join(t, 0, open) + QStringLiteral(" (") + columns.join(QStringLiteral(", ")) + u')';
    if (close + 1 < t.size()) out += u' ' + Join(t, close + 1, t.size());
    return out;
}

}  // namespace

QString Translate(const QString& sql)
{
    std::vector<Token> t = Tokenize(sql);
    while (!t.empty() && IsSymbol(t.back(), ';')) t.pop_back();
    // Trailing semicolons are gone by now, so one found here has more tokens after it: "A;;"
    // passes, "A; B" does not.
    for (const Token& tok : t)
        if (IsSymbol(tok, ';')) Bad(QStringLiteral("一度に実行できる SQL 文は1つだけです"));
    if (t.empty()) Bad(QStringLiteral("SQL 文が空です"));
    if (IsCreateTable(t)) return TranslateCreateTable(t);
    return Join(t, 0, t.size());
}

}  // namespace jetdb::engine
