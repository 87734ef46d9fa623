/*
 * Cuts a statement into tokens and writes them back in the engine's spelling, so that quotes,
 * comments and literals are handled once, in Tokenize, and the rest works on token indexes.
 * Translate joins the tokens with single spaces; a CREATE TABLE with a column list is also taken
 * apart, each definition going through TranslateColumn for its type and CHECK. ParseSimpleSelect
 * reads the same tokens but answers with an empty result where the shape differs. Refusals leave
 * through Bad as EDatabaseError with the cause Syntax.
 */
#include "db/SqlDialect.h"

#include "db/DBError.h"

namespace jetdb::sql {

namespace {

// Both halves of a surrogate pair are above 0x7f, so a name with such characters stays one word.
bool IsWordStart(QChar c) { return c.isLetter() || c == u'_' || c.unicode() > 0x7f; }
bool IsWordPart(QChar c) { return IsWordStart(c) || c.isDigit() || c == u'$'; }

[[noreturn]] void Bad(const QString& why)
{
    throw EDatabaseError(QStringLiteral("SQL 文が正しくありません"), DbCause::Syntax, why);
}

QString Join(const std::vector<Token>& tokens, size_t from, size_t to)
{
    QString out;
    for (size_t i = from; i < to; ++i) {
        if (!out.isEmpty()) out += u' ';
        out += Spelled(tokens[i]);
    }
    return out;
}

bool IsName(const Token& t) { return t.kind == Token::Word || t.kind == Token::QuotedName; }
bool IsSymbol(const Token& t, char c) { return t.kind == Token::Symbol && t.text.size() == 1 && t.text[0] == QLatin1Char(c); }

// Index of the ")" closing the "(" at `open`, or npos.
size_t Closing(const std::vector<Token>& t, size_t open)
{
    // In "( a ( b ) c )" the inner ")" brings the depth from 2 to 1, the last one to 0.
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (IsSymbol(t[i], '(')) ++depth;
        else if (IsSymbol(t[i], ')') && --depth == 0) return i;
    }
    return std::string::npos;
}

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
    // -1 stands for no single number in the parentheses: VARCHAR(20) sets 20, while DECIMAL(10,2)
    // has its ")" four tokens on, keeps -1 and goes out through typeWords.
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
        // SQLite stores what it cannot convert, so the type alone refuses nothing: 'abc' would
        // stay text and 3000000000 an integer. This CHECK turns both away; NULL passes it and is
        // left to NOT NULL.
        check = QStringLiteral("%1 IS NULL OR (typeof(%1) = 'integer' AND %1 BETWEEN -2147483648 AND 2147483647)").arg(column);
    } else if (base == QLatin1String("VARCHAR") || base == QLatin1String("TEXT") || base == QLatin1String("CHAR") ||
               base == QLatin1String("NVARCHAR") || base == QLatin1String("NCHAR")) {
        // VARCHAR(0), and a number too large for int, which toInt reads as 0, are not -1 and so
        // meet the refusal below.
        if (size < 0) size = kDefaultTextSize;
        if (size <= 0) Bad(QStringLiteral("列 %1 の長さが正しくありません").arg(first.text));
        type = QStringLiteral("VARCHAR(%1)").arg(size);
        check = QStringLiteral("%1 IS NULL OR (typeof(%1) = 'text' AND length(%1) <= %2)").arg(column).arg(size);
    }

    // ID INTEGER PRIMARY KEY comes out as "ID" INT PRIMARY KEY NOT NULL CONSTRAINT "ID" CHECK
    // (...).
    QString out = column;
    if (!type.isEmpty()) out += u' ' + type;
    if (!rest.isEmpty()) out += u' ' + rest;
    // SQLite lets NULL into the primary key of an ordinary table unless the column is the rowid,
    // which an INT column is not.
    if (primary && !notNull) out += QStringLiteral(" NOT NULL");
    // Named after the column, so a refusal names the field.
    if (!check.isEmpty()) out += QStringLiteral(" CONSTRAINT %1 CHECK (%2)").arg(column, check);
    return out;
}

// Index of the "(" opening the column list of a CREATE TABLE, or npos
// (CREATE TABLE ... AS SELECT, whose parentheses belong to the query).
size_t ColumnList(const std::vector<Token>& t)
{
    // IsCreateTable must have accepted the tokens. For CREATE TABLE IF NOT EXISTS main.t (...) the
    // index goes 2, 5, 6, 8 and stops on the "(".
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
    for (size_t i = open + 1; i <= close; ++i) {
        if (IsSymbol(t[i], '(')) ++depth;
        else if (IsSymbol(t[i], ')') && i != close) --depth;
        // A comma ends a definition only at depth 0, so the one in DECIMAL(10,2) does not; the
        // closing ")" ends the last one. Two commas in a row, a comma before ")" and an empty list
        // all leave i at start and are refused.
        if ((i == close || (depth == 0 && IsSymbol(t[i], ','))) && i > start) {
            columns << TranslateColumn(t, start, i);
            start = i + 1;
        } else if (i == close || (depth == 0 && IsSymbol(t[i], ','))) {
            Bad(QStringLiteral("空の列定義があります"));
        }
    }
    QString out = Join(t, 0, open) + QStringLiteral(" (") + columns.join(QStringLiteral(", ")) + u')';
    if (close + 1 < t.size()) out += u' ' + Join(t, close + 1, t.size());
    return out;
}

}  // namespace

bool Token::Is(const char* keyword) const
{
    // Only a bare word can be a keyword: a column written [CHECK] is a QuotedName, so
    // TranslateColumn takes it for a column and not for a table constraint.
    return kind == Word && text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

QString Spelled(const Token& t)
{
    switch (t.kind) {
    case Token::QuotedName: return QuoteName(t.text);
    case Token::String: {
        QString s = t.text;
        // Tokenize made each doubled quote one, so it is doubled again here: 'it''s' is held as
        // it's and leaves as 'it''s'.
        s.replace(u'\'', QStringLiteral("''"));
        return u'\'' + s + u'\'';
    }
    default: return t.text;
    }
}

bool IsCreateTable(const std::vector<Token>& t)
{
    if (t.size() < 3 || !t[0].Is("CREATE")) return false;
    return t[1].Is("TABLE") || ((t[1].Is("TEMP") || t[1].Is("TEMPORARY")) && t[2].Is("TABLE"));
}

QString QuoteName(const QString& name)
{
    QString n = name;
    n.replace(u'"', QStringLiteral("\"\""));
    return u'"' + n + u'"';
}

namespace {

// One token's scanners. Each takes the text and where the token starts, and
// returns where it ends; 0 when the text there is not of its kind.

qsizetype CommentEnd(const QString& sql, qsizetype i)
{
    // The line break is not part of the comment; Tokenize skips it as white space.
    if (sql.mid(i, 2) == QLatin1String("--")) {
        const qsizetype end = sql.indexOf(u'\n', i);
        return end < 0 ? sql.size() : end;
    }
    if (sql.mid(i, 2) != QLatin1String("/*")) return 0;
    const qsizetype end = sql.indexOf(QStringLiteral("*/"), i + 2);
    if (end < 0) Bad(QStringLiteral("コメントが閉じていません"));
    return end + 2;
}

// A blob literal is one token: X '41' would be a name and a string.
qsizetype BlobEnd(const QString& sql, qsizetype i)
{
    if (sql[i].toLower() != u'x' || i + 1 >= sql.size() || sql[i + 1] != u'\'') return 0;
    const qsizetype end = sql.indexOf(u'\'', i + 2);
    if (end < 0) Bad(QStringLiteral("文字列が閉じていません"));
    return end + 1;
}

qsizetype ParameterEnd(const QString& sql, qsizetype i)
{
    const QChar c = sql[i];
    const bool next = i + 1 < sql.size();
    if (!(c == u'?' && next && sql[i + 1].isDigit()) &&
        !((c == u':' || c == u'@' || c == u'$') && next && IsWordStart(sql[i + 1])))
        return 0;
    qsizetype j = i + 1;
    while (j < sql.size() && IsWordPart(sql[j])) ++j;
    return j;
}

// A string or a quoted name; `text` gets what it stands for (a doubled
// quote inside is one).
qsizetype QuotedEnd(const QString& sql, qsizetype i, QString& text)
{
    const QChar open = sql[i];
    if (open != u'\'' && open != u'"' && open != u'`' && open != u'[') return 0;
    const QChar close = open == u'[' ? u']' : open;
    // A doubled closing quote stands for one and reading goes on, except in brackets, where the
    // first "]" ends the name. Leaving the loop means the text ran out, and Bad does not return.
    for (qsizetype j = i + 1; j < sql.size(); ++j) {
        if (sql[j] != close) {
            text += sql[j];
        } else if (close != u']' && j + 1 < sql.size() && sql[j + 1] == close) {
            text += close;
            ++j;
        } else {
            return j + 1;
        }
    }
    Bad(open == u'\'' ? QStringLiteral("文字列が閉じていません") : QStringLiteral("名前の引用符が閉じていません"));
}

qsizetype NumberEnd(const QString& sql, qsizetype i)
{
    const qsizetype n = sql.size();
    if (!sql[i].isDigit() && !(sql[i] == u'.' && i + 1 < n && sql[i + 1].isDigit())) return 0;
    qsizetype j = i;
    // Letters are taken too, so 0x1F and 1.5e-3 stay whole, while 1-5 ends before the "-". The
    // look back at j - 1 stays inside the number, because its first character is a digit or a
    // point.
    while (j < n && (sql[j].isLetterOrNumber() || sql[j] == u'.' ||
                     ((sql[j] == u'+' || sql[j] == u'-') && (sql[j - 1] == u'e' || sql[j - 1] == u'E'))))
        ++j;
    return j;
}

qsizetype WordEnd(const QString& sql, qsizetype i)
{
    if (!IsWordStart(sql[i])) return 0;
    qsizetype j = i;
    while (j < sql.size() && IsWordPart(sql[j])) ++j;
    return j;
}

// Two-character operators stay together.
QString SymbolAt(const QString& sql, qsizetype i)
{
    static const char* kPairs[] = {"<=", ">=", "<>", "!=", "==", "||", "<<", ">>"};
    // Join would put a space between two separate symbols, and "< =" is no operator to the engine.
    const QString pair = sql.mid(i, 2);
    for (const char* p : kPairs)
        if (pair == QLatin1String(p)) return pair;
    return QString(sql[i]);
}

}  // namespace

std::vector<Token> Tokenize(const QString& sql)
{
    // The engine stops reading at a NUL and would run only what precedes it.
    if (sql.contains(QChar(0))) Bad(QStringLiteral("使用できない文字 (NUL) が含まれています"));
    std::vector<Token> out;
    qsizetype i = 0;
    // The order of the tries matters: a comment before its first character passes for a symbol, a
    // blob before its X passes for a word. Each branch moves i on by at least one, so the loop
    // ends.
    while (i < sql.size()) {
        const auto take = [&](Token::Kind kind, qsizetype end) {
            out.push_back({kind, sql.mid(i, end - i)});
            i = end;
        };
        QString quoted;
        if (sql[i].isSpace()) ++i;
        else if (const qsizetype end = CommentEnd(sql, i)) i = end;
        else if (const qsizetype end = BlobEnd(sql, i)) take(Token::Blob, end);
        else if (const qsizetype end = ParameterEnd(sql, i)) take(Token::Parameter, end);
        else if (const qsizetype end = QuotedEnd(sql, i, quoted)) {
            out.push_back({sql[i] == u'\'' ? Token::String : Token::QuotedName, quoted});
            i = end;
        } else if (const qsizetype end = NumberEnd(sql, i)) take(Token::Number, end);
        else if (const qsizetype end = WordEnd(sql, i)) take(Token::Word, end);
        else take(Token::Symbol, i + SymbolAt(sql, i).size());
    }
    return out;
}

QString Translate(const QString& sql)
{
    std::vector<Token> t = Tokenize(sql);
    while (!t.empty() && IsSymbol(t.back(), ';')) t.pop_back();
    // A semicolon inside a string or a quoted name is part of that token and does not count here.
    for (const Token& tok : t)
        if (IsSymbol(tok, ';')) Bad(QStringLiteral("一度に実行できる SQL 文は1つだけです"));
    if (t.empty()) Bad(QStringLiteral("SQL 文が空です"));
    if (IsCreateTable(t)) return TranslateCreateTable(t);
    return Join(t, 0, t.size());
}

SimpleSelect ParseSimpleSelect(const QString& sql)
{
    std::vector<Token> t = Tokenize(sql);
    while (!t.empty() && IsSymbol(t.back(), ';')) t.pop_back();
    SimpleSelect s;
    if (t.size() < 4 || !t[0].Is("SELECT")) return s;
    size_t i = 1;
    QStringList columns;
    if (IsSymbol(t[i], '*')) {
        ++i;
    } else {
        for (;;) {
            // A bare FROM would pass as a name, so SELECT a, FROM t has to be stopped here; a
            // column quoted as "FROM" is accepted.
            if (i >= t.size() || !IsName(t[i]) || t[i].Is("FROM")) return s;
            columns << t[i++].text;
            if (i < t.size() && IsSymbol(t[i], ',')) { ++i; continue; }
            break;
        }
    }
    // Exactly FROM and one name must remain. WHERE, ORDER BY, an alias or a schema prefix adds
    // tokens, and DISTINCT a leaves "a" where FROM is expected; all return with `table` empty.
    if (i + 2 != t.size() || !t[i].Is("FROM") || !IsName(t[i + 1])) return s;
    s.table = t[i + 1].text;
    s.columns = columns;
    return s;
}

}  // namespace jetdb::sql
