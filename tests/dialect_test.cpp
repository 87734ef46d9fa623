// The program's SQL dialect: what each statement becomes in the engine's,
// which statements are refused, and which SELECTs the editable dataset
// takes as "columns of one table".
#include "db/sqlcipher/Dialect.h"
#include "db/DBError.h"
#include "db/SqlDialect.h"
#include "support/db_files.h"

#include <gtest/gtest.h>

namespace {

using jetdb::sql::ParseSimpleSelect;
using jetdb::engine::Translate;

// The column checks the translation adds, for a column named `c`.
QString IntColumn(const QString& c)
{
    // arg() fills each %1 with the same name, which therefore serves as column name and as
    // constraint name. For A the text starts "A" INT CONSTRAINT "A" CHECK.
    return u"\"%1\" INT CONSTRAINT \"%1\" CHECK (\"%1\" IS NULL OR (typeof(\"%1\") = 'integer' AND \"%1\" BETWEEN "
           u"-2147483648 AND 2147483647))"_qs.arg(c);
}
QString TextColumn(const QString& c, int size)
{
    // The first arg() fills %1 and the second fills %2, so the name must not contain a % marker
    // itself. SQLite's length() counts characters of a text, not bytes, so a size of 40 allows 40
    // characters in any script.
    return u"\"%1\" VARCHAR(%2) CONSTRAINT \"%1\" CHECK (\"%1\" IS NULL OR (typeof(\"%1\") = 'text' AND "
           u"length(\"%1\") <= %2))"_qs.arg(c).arg(size);
}

struct TranslateCase {
    const char* name;
    QString sql;       // in the program's dialect
    QString expected;  // in the engine's; empty: refused as a syntax error
};

void PrintTo(const TranslateCase& c, std::ostream* os) { *os << c.name; }

// An expected text has one space between tokens, whatever the input's spacing, and both bracketed
// and back-quoted names become double-quoted ones. In the CREATE TABLE rows the column's own
// constraints stand between the type and the added check. The replace() calls insert them there:
// PRIMARY KEY gains NOT NULL, unless the statement already has it. Rows with {} as the expected
// text must be refused.
const TranslateCase kTranslations[] = {
    // Statements that need no change come back token by token.
    {"PlainSelect", u"SELECT ID, SHIMEI FROM PERSON"_qs, u"SELECT ID , SHIMEI FROM PERSON"_qs},
    {"CrLfAndTrailingSpaces", u"SELECT ID, SHIMEI, ADDRESS FROM PERSON \r\n"_qs, u"SELECT ID , SHIMEI , ADDRESS FROM PERSON"_qs},
    {"TrailingSemicolon", u"DROP TABLE PERSON ;"_qs, u"DROP TABLE PERSON"_qs},
    {"CommentsDropped", u"DROP /* the old one */ TABLE PERSON -- gone\r\n"_qs, u"DROP TABLE PERSON"_qs},
    {"BracketedNames", u"SELECT [ID], [SHI MEI] FROM [PERSON]"_qs, u"SELECT \"ID\" , \"SHI MEI\" FROM \"PERSON\""_qs},
    {"BackQuotedNames", u"SELECT `ID` FROM `PERSON`"_qs, u"SELECT \"ID\" FROM \"PERSON\""_qs},
    {"StringWithAQuote", u"INSERT INTO PERSON (SHIMEI) VALUES ('O''Brien')"_qs,
     u"INSERT INTO PERSON ( SHIMEI ) VALUES ( 'O''Brien' )"_qs},
    {"SemicolonInAString", u"INSERT INTO PERSON (SHIMEI) VALUES ('a;b')"_qs,
     u"INSERT INTO PERSON ( SHIMEI ) VALUES ( 'a;b' )"_qs},
    {"ComparisonOperatorsStayWhole", u"SELECT ID FROM PERSON WHERE ID<=3 AND ID<>2"_qs,
     u"SELECT ID FROM PERSON WHERE ID <= 3 AND ID <> 2"_qs},
    {"JapaneseNames", u"SELECT 氏名 FROM 名簿"_qs, u"SELECT 氏名 FROM 名簿"_qs},
    // CREATE TABLE: the program's types with the limits the engine enforces.
    {"ProgramsCreateTable",
     u"CREATE TABLE PERSON \r\n( \r\n ID      INT CONSTRAINT IDX_NO PRIMARY KEY, \r\n SHIMEI  VARCHAR, \r\n"
     u" ADDRESS VARCHAR \r\n) \r\n"_qs,
     u"CREATE TABLE PERSON ("_qs + IntColumn(u"ID"_qs).replace(u"INT CONSTRAINT \"ID\""_qs,
                                                                u"INT CONSTRAINT IDX_NO PRIMARY KEY NOT NULL CONSTRAINT \"ID\""_qs) +
         u", "_qs + TextColumn(u"SHIMEI"_qs, 255) + u", "_qs + TextColumn(u"ADDRESS"_qs, 255) + u")"_qs},
    {"IntegerIsNeverTheRowid", u"CREATE TABLE T (A INTEGER)"_qs, u"CREATE TABLE T ("_qs + IntColumn(u"A"_qs) + u")"_qs},
    {"LongIsAnInt", u"CREATE TABLE T (A LONG)"_qs, u"CREATE TABLE T ("_qs + IntColumn(u"A"_qs) + u")"_qs},
    {"VarcharWithLength", u"CREATE TABLE T (A VARCHAR(40))"_qs, u"CREATE TABLE T ("_qs + TextColumn(u"A"_qs, 40) + u")"_qs},
    {"TextWithoutLength", u"create table t (a text)"_qs, u"create table t ("_qs + TextColumn(u"a"_qs, 255) + u")"_qs},
    {"NotNullKeyIsNotRepeated", u"CREATE TABLE T (A INT NOT NULL PRIMARY KEY)"_qs,
     u"CREATE TABLE T ("_qs + IntColumn(u"A"_qs).replace(u"INT CONSTRAINT"_qs, u"INT NOT NULL PRIMARY KEY CONSTRAINT"_qs) + u")"_qs},
    {"OtherTypesUnchanged", u"CREATE TABLE T (A REAL, B BLOB)"_qs, u"CREATE TABLE T (\"A\" REAL, \"B\" BLOB)"_qs},
    {"TableConstraintUnchanged", u"CREATE TABLE T (A REAL, PRIMARY KEY (A))"_qs,
     u"CREATE TABLE T (\"A\" REAL, PRIMARY KEY ( A ))"_qs},
    // Refused before the engine sees them.
    {"TwoStatements", u"DROP TABLE PERSON; DROP TABLE OTHER"_qs, {}},
    {"Empty", u" \r\n"_qs, {}},
    {"OnlyAComment", u"-- nothing"_qs, {}},
    {"Nul", QString(u"SELECT 1"_qs) + QChar(0) + u"; DROP TABLE PERSON"_qs, {}},
    {"UnterminatedString", u"SELECT 'abc"_qs, {}},
    {"UnterminatedName", u"SELECT [ID FROM PERSON"_qs, {}},
    {"UnterminatedComment", u"SELECT 1 /* and"_qs, {}},
    {"UnclosedColumnList", u"CREATE TABLE T (A INT"_qs, {}},
    {"EmptyColumnDefinition", u"CREATE TABLE T (A INT,, B INT)"_qs, {}},
    {"ZeroLengthText", u"CREATE TABLE T (A VARCHAR(0))"_qs, {}},
};

class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

TEST_P(TranslateTest, BecomesTheEngineStatementOrIsRefused)
{
    const TranslateCase& c = GetParam();
    // An empty expected text selects the second half of the test, so a row whose translation
    // should be empty cannot be written in this table.
    if (!c.expected.isEmpty()) {
        EXPECT_EQ(Translate(c.sql), c.expected);
        return;
    }
    // Caught by hand instead of with EXPECT_THROW, because the fields of the error are checked
    // too.
    try {
        const QString out = Translate(c.sql);
        // Reached only when nothing was thrown. The accepted text is printed to show how the
        // statement was misread.
        ADD_FAILURE() << "accepted as " << out.toStdString();
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Cause(), DbCause::Syntax) << e.Message().toStdString();
        // The action is the same for each refused row. What differs between them can only be told
        // in the reason, which is checked just for being in Japanese.
        EXPECT_EQ(e.Action(), u"SQL 文が正しくありません"_qs);
        EXPECT_TRUE(HasJapanese(e.Reason())) << e.Message().toStdString();
    }
}

// The row names become test names, so they must be unique and made of ASCII letters, digits or
// underscores. The prefix Dialect may be used again below because the suite there is a different
// one.
INSTANTIATE_TEST_SUITE_P(Dialect, TranslateTest, ::testing::ValuesIn(kTranslations),
                         [](const auto& row) { return std::string(row.param.name); });

struct SimpleSelectCase {
    const char* name;
    QString sql;
    QString table;  // empty: not a simple SELECT, the dataset reads it whole
    // Names in SELECT order without their quotes. The list is empty for SELECT * as well as for a
    // SELECT that is not simple; only `table` tells the two apart.
    QStringList columns;
};

void PrintTo(const SimpleSelectCase& c, std::ostream* os) { *os << c.name; }

// Names keep the letter case they were written in, and quoting is removed: [PER SON] gives PER
// SON. A clause after the table, a second table, an expression, a function or a qualified column
// each make the statement not simple, and then both results must be empty.
const SimpleSelectCase kSelects[] = {
    {"ProgramsSelect", u"SELECT ID, SHIMEI, ADDRESS FROM PERSON \r\n"_qs, u"PERSON"_qs,
     {u"ID"_qs, u"SHIMEI"_qs, u"ADDRESS"_qs}},
    {"Star", u"SELECT * FROM PERSON"_qs, u"PERSON"_qs, {}},
    {"LowerCaseKeywords", u"select id from person"_qs, u"person"_qs, {u"id"_qs}},
    {"QuotedNames", u"SELECT [ID], \"SHI MEI\" FROM [PER SON]"_qs, u"PER SON"_qs, {u"ID"_qs, u"SHI MEI"_qs}},
    {"TrailingSemicolon", u"SELECT ID FROM PERSON;"_qs, u"PERSON"_qs, {u"ID"_qs}},
    {"CommentInside", u"SELECT ID /* key */, SHIMEI FROM PERSON"_qs, u"PERSON"_qs, {u"ID"_qs, u"SHIMEI"_qs}},
    {"Where", u"SELECT ID FROM PERSON WHERE ID = 1"_qs, {}, {}},
    {"OrderBy", u"SELECT ID FROM PERSON ORDER BY ID"_qs, {}, {}},
    {"Join", u"SELECT ID FROM PERSON, OTHER"_qs, {}, {}},
    {"Expression", u"SELECT ID + 1 FROM PERSON"_qs, {}, {}},
    {"Function", u"SELECT count(*) FROM PERSON"_qs, {}, {}},
    {"QualifiedColumn", u"SELECT PERSON.ID FROM PERSON"_qs, {}, {}},
    {"TrailingComma", u"SELECT ID, FROM PERSON"_qs, {}, {}},
    {"NoTable", u"SELECT ID FROM"_qs, {}, {}},
    {"NotASelect", u"DELETE FROM PERSON"_qs, {}, {}},
    {"Empty", QString(), {}, {}},
};

class SimpleSelectTest : public ::testing::TestWithParam<SimpleSelectCase> {};

TEST_P(SimpleSelectTest, FindsTheTableAndColumns)
{
    const SimpleSelectCase& c = GetParam();
    const jetdb::sql::SimpleSelect s = ParseSimpleSelect(c.sql);
    EXPECT_EQ(s.table, c.table);
    // Checked for refused statements too, so columns read before the parser gave up must not
    // remain. SELECT ID, FROM PERSON has a readable ID and still has to return an empty list.
    EXPECT_EQ(s.columns, c.columns);
}

INSTANTIATE_TEST_SUITE_P(Dialect, SimpleSelectTest, ::testing::ValuesIn(kSelects),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
