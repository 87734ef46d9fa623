/*
 * SQL text is cut into tokens that the other functions inspect or spell back, so a keyword inside
 * a string or comment is not mistaken for one. Tokenize offers each position to the scanners in a
 * fixed order, and an unclosed quote or comment ends in a syntax error thrown by Bad. Names and
 * strings lose their quotes there; Spelled puts them back, and Join builds on it to rebuild a
 * stretch of a statement. ParseSimpleSelect works on the same tokens.
 */
#include "db/SqlDialect.h"

#include "db/DBError.h"

namespace jetdb::sql {

namespace {

// Anything above 0x7f counts as a letter, which lets Japanese names and both halves of a surrogate
// pair pass unquoted.
bool IsWordStart(QChar c) { return c.isLetter() || c == u'_' || c.unicode() > 0x7f; }
bool IsWordPart(QChar c) { return IsWordStart(c) || c.isDigit() || c == u'$'; }

[[noreturn]] void Bad(const QString& why)
{
    throw EDatabaseError(QStringLiteral("SQL 文が正しくありません"), DbCause::Syntax, why);
}

}  // namespace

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
    // Depth rises at each "(" and falls at each ")": for ( a ( b ) ) with `open` 0 it goes 1, 2,
    // 1, 0, and index 5 is returned.
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (IsSymbol(t[i], '(')) ++depth;
        else if (IsSymbol(t[i], ')') && --depth == 0) return i;
    }
    return std::string::npos;
}

bool Token::Is(const char* keyword) const
{
    return kind == Word && text.compare(QLatin1String(keyword), Qt::CaseInsensitive) == 0;
}

QString Spelled(const Token& t)
{
    switch (t.kind) {
    case Token::QuotedName: return QuoteName(t.text);
    case Token::String: {
        QString s = t.text;
        // Tokenize folded doubled quotes into one, so they are doubled again here: it's is written
        // 'it''s'.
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
    if (sql.mid(i, 2) == QLatin1String("--")) {
        // The newline itself is left for Tokenize to skip as white space; a comment on the last
        // line runs to the end of the text.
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
    // ?1 needs a digit and :name a word start; a bare ? is left to become a Symbol.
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
    for (qsizetype j = i + 1; j < sql.size(); ++j) {
        // A closing quote followed by another is content, a single one ends the token: 'a''b'
        // yields a'b. Brackets have no doubling, so the first ] ends the name.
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
    // A sign belongs to the number only right after e or E: 1e-5 is one token, 1-5 is three.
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
    // Each scanner's end lies beyond i, so 0 can mean no match and every pass moves forward. The
    // order matters: comments come before symbols, or -- would be two minus signs, and numbers
    // before symbols, or .5 would split at its point.
    while (i < sql.size()) {
        const auto take = [&](Token::Kind kind, qsizetype end) {
            out.push_back({kind, sql.mid(i, end - i)});
            i = end;
        };
        QString quoted;
        if (sql[i].isSpace()) ++i;
        else if (const qsizetype comment = CommentEnd(sql, i)) i = comment;
        else if (const qsizetype blob = BlobEnd(sql, i)) take(Token::Blob, blob);
        else if (const qsizetype parameter = ParameterEnd(sql, i)) take(Token::Parameter, parameter);
        else if (const qsizetype closed = QuotedEnd(sql, i, quoted)) {
            out.push_back({sql[i] == u'\'' ? Token::String : Token::QuotedName, quoted});
            i = closed;
        } else if (const qsizetype number = NumberEnd(sql, i)) take(Token::Number, number);
        else if (const qsizetype word = WordEnd(sql, i)) take(Token::Word, word);
        else take(Token::Symbol, i + SymbolAt(sql, i).size());
    }
    return out;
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
            // FROM is refused as a column only when bare; in quotes it is a name. A column has to
            // follow each comma, so SELECT a, FROM t is not simple.
            if (i >= t.size() || !IsName(t[i]) || t[i].Is("FROM")) return s;
            columns << t[i++].text;
            if (i < t.size() && IsSymbol(t[i], ',')) { ++i; continue; }
            break;
        }
    }
    // Exactly FROM and one name may remain: SELECT a, b FROM t has 6 tokens and arrives here with
    // i = 4. A WHERE, an alias or a join adds tokens and leaves `table` empty.
    if (i + 2 != t.size() || !t[i].Is("FROM") || !IsName(t[i + 1])) return s;
    s.table = t[i + 1].text;
    s.columns = columns;
    return s;
}

}  // namespace jetdb::sql
