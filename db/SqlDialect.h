#pragma once
// The program's SQL dialect and its translation to the engine's, on tokens.

#include <QString>
#include <QStringList>
#include <vector>

namespace jetdb::sql {

struct Token {
    enum Kind { Word, QuotedName, String, Number, Blob, Parameter, Symbol };
    Kind kind;
    // A name without its quotes; a string without its quotes; a blob
    // (X'41') and a parameter (?1, :name) exactly as written.
    QString text;

    bool Is(const char* keyword) const;  // a Word, without regard to case
};

// Splits a statement into tokens; white space (CR LF included) and comments
// separate them. Throws EDatabaseError on an unterminated string or name
// and on a NUL character.
std::vector<Token> Tokenize(const QString& sql);

// A token as the translation writes it: literals exactly as written, names
// in "double quotes".
QString Spelled(const Token& t);

// CREATE [TEMP|TEMPORARY] TABLE, the statements whose columns get the
// program's type rules.
bool IsCreateTable(const std::vector<Token>& tokens);

// For the engines' own dialects: tokens [from, to) spelled and joined by
// spaces; a name token; one symbol; the index of the ")" closing the "(" at
// `open`, or npos.
QString Join(const std::vector<Token>& tokens, size_t from, size_t to);
bool IsName(const Token& t);
bool IsSymbol(const Token& t, char c);
size_t Closing(const std::vector<Token>& t, size_t open);

// "SELECT a, b FROM t" or "SELECT * FROM t", the shape the editable dataset
// handles; anything else leaves `table` empty.
struct SimpleSelect {
    QString table;
    QStringList columns;  // empty for *
};
SimpleSelect ParseSimpleSelect(const QString& sql);

QString QuoteName(const QString& name);

// Length limit of a declared text type: VARCHAR(n) is n, VARCHAR is 255.
constexpr int kDefaultTextSize = 255;

}  // namespace jetdb::sql
