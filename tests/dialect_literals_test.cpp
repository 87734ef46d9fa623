// Translation of statements to the engine's dialect: literals reach the
// engine exactly as written, and a temporary table gets the same type rules
// as a table in the file.
#include "db/sqlcipher/Dialect.h"
#include "db/DBError.h"
#include "db/SqlDialect.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using jetdb::engine::Translate;

// The whole constraint expected after INT for a column named ID. The rows that use it append the
// ')' that closes the column list. NULL passes the check, so refusing NULL is left to a separate
// NOT NULL. The typeof test is needed because an INT column in SQLite keeps text it cannot
// convert.
const QString kIntCheck = QStringLiteral(
    "CONSTRAINT \"ID\" CHECK (\"ID\" IS NULL OR (typeof(\"ID\") = 'integer' AND \"ID\" BETWEEN -2147483648 AND 2147483647))");

// Each case: what a caller sends, what the engine gets.
struct TranslationCase {
    const char* name;
    // UTF-8 bytes, turned into a QString only when the test runs.
    const char* input;
    QString expected;
};

// Expected texts are compared character by character, spacing included. Tokens come back joined by
// one space, so count(*) becomes count ( * ), while a column list is rebuilt with the names quoted
// and no space after its opening parenthesis. CREATE TABLE ... AS SELECT has no column list and
// gets no checks.
const TranslationCase kTranslations[] = {
    {"BlobLiteral", "INSERT INTO T VALUES (X'41')", QStringLiteral("INSERT INTO T VALUES ( X'41' )")},
    {"LowerCaseEmptyBlob", "SELECT x''", QStringLiteral("SELECT x''")},
    {"BlobNextToName", "SELECT X'00FF' AS b", QStringLiteral("SELECT X'00FF' AS b")},
    {"StringWithQuoteAndSpaces", "SELECT ' it''s  '", QStringLiteral("SELECT ' it''s  '")},
    {"StringWithLineBreak", "SELECT 'a\r\nb'", QStringLiteral("SELECT 'a\r\nb'")},
    {"Numbers", "SELECT 1.5e-3, 0x1F, .5, 10", QStringLiteral("SELECT 1.5e-3 , 0x1F , .5 , 10")},
    {"Parameters", "SELECT * FROM T WHERE ID = ?1 OR N = :name OR N = @n OR N = $v",
     QStringLiteral("SELECT * FROM T WHERE ID = ?1 OR N = :name OR N = @n OR N = $v")},
    {"CreateTable", "CREATE TABLE T (ID INT)", QStringLiteral("CREATE TABLE T (\"ID\" INT ") + kIntCheck + u')'},
    {"CreateTempTable", "CREATE TEMP TABLE T (ID INT)", QStringLiteral("CREATE TEMP TABLE T (\"ID\" INT ") + kIntCheck + u')'},
    {"CreateTemporaryTableIfNotExists", "create temporary table if not exists T (ID long)",
     QStringLiteral("create temporary table if not exists T (\"ID\" INT ") + kIntCheck + u')'},
    {"CreateTempTableTextLength", "CREATE TEMP TABLE T (N VARCHAR)",
     QStringLiteral("CREATE TEMP TABLE T (\"N\" VARCHAR(255) CONSTRAINT \"N\" CHECK (\"N\" IS NULL OR (typeof(\"N\") = 'text' AND "
                    "length(\"N\") <= 255)))")},
    {"CreateTableInSchema", "CREATE TABLE main.T (ID INT)", QStringLiteral("CREATE TABLE main . T (\"ID\" INT ") + kIntCheck + u')'},
    {"BlobDefaultInCreateTable", "CREATE TABLE T (B BLOB DEFAULT X'41')",
     QStringLiteral("CREATE TABLE T (\"B\" BLOB DEFAULT X'41')")},
    {"CreateTableAsSelectUntouched", "CREATE TABLE T AS SELECT count(*) AS N FROM PERSON",
     QStringLiteral("CREATE TABLE T AS SELECT count ( * ) AS N FROM PERSON")},
    {"CreateTempTableAsSelectUntouched", "CREATE TEMP TABLE T AS SELECT max(ID) FROM PERSON",
     QStringLiteral("CREATE TEMP TABLE T AS SELECT max ( ID ) FROM PERSON")},
};

// gtest finds this by argument-dependent lookup and prints the row's name instead of the raw bytes
// of the struct.
void PrintTo(const TranslationCase& c, std::ostream* os) { *os << c.name; }

class Translation : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Translation, GivesTheEngineThisStatement)
{
    EXPECT_EQ(Translate(QString::fromUtf8(GetParam().input)), GetParam().expected);
}

// gtest accepts only unique names of ASCII letters, digits and underscores here, which limits how
// a new row may be named.
INSTANTIATE_TEST_SUITE_P(Dialect, Translation, ::testing::ValuesIn(kTranslations),
                         [](const auto& row) { return std::string(row.param.name); });

// An engine of its own in memory, for running what the translation returns.
class MemoryEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK); }
    // sqlite3_close refuses to close while a statement is unfinalized, so helpers must finalize
    // what they prepare.
    void TearDown() override { sqlite3_close(db); }

    // Runs the translation of `sql`; the engine's result code.
    int Run(const QString& sql)
    {
        // The bytes need a named owner, since constData() points into them during the call below.
        const QByteArray text = Translate(sql).toUtf8();
        // Keeps the primary result code and drops extended bits. SQLITE_CONSTRAINT_CHECK, for
        // instance, is 275, and 275 & 0xff is 19, which is SQLITE_CONSTRAINT.
        return sqlite3_exec(db, text.constData(), nullptr, nullptr, nullptr) & 0xff;
    }
    // First column of the first row as text. The two texts in parentheses let a failed comparison
    // show whether the statement did not compile or gave no row.
    QString Scalar(const QString& sql)
    {
        const QByteArray text = Translate(sql).toUtf8();
        sqlite3_stmt* st = nullptr;
        QString out = QStringLiteral("(no row)");
        if (sqlite3_prepare_v2(db, text.constData(), -1, &st, nullptr) != SQLITE_OK) out = QStringLiteral("(does not compile)");
        else if (sqlite3_step(st) == SQLITE_ROW) out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        // Runs on each path, also with a null statement after a failed prepare, which SQLite
        // accepts. The column's text belongs to the statement, so it is copied into `out` before
        // this.
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* db = nullptr;
};

TEST_F(MemoryEngine, LiteralsReachTheEngineAsWritten)
{
    const struct {
        const char* name;
        const char* query;
        // A blob row joins type and content: X'41' is the single byte 0x41 and gives blob:41. If X
        // were parted from its quote, it would be read as a name.
        const char* value;
    } cases[] = {
        {"BlobIsABlob", "SELECT typeof(X'41') || ':' || hex(X'41')", "blob:41"},
        {"EmptyBlob", "SELECT typeof(x'') || ':' || length(x'')", "blob:0"},
        {"StringKeepsItsSpacesAndQuote", "SELECT '[' || ' it''s  ' || ']'", "[ it's  ]"},
        {"HexNumber", "SELECT 0x1F", "31"},
    };
    for (const auto& c : cases) EXPECT_EQ(Scalar(QString::fromUtf8(c.query)), QString::fromUtf8(c.value)) << c.name;
}

TEST_F(MemoryEngine, TempTableRefusesWhatTheFilesTablesRefuse)
{
    // Both kinds of table go through the same inserts, so a rule applied to just one of them fails
    // in one pass of the loop.
    for (const char* create : {"CREATE TABLE T (ID INT PRIMARY KEY, N VARCHAR(3))",
                               "CREATE TEMP TABLE T (ID INT PRIMARY KEY, N VARCHAR(3))"}) {
        SCOPED_TRACE(create);
        ASSERT_EQ(Run(QString::fromUtf8(create)), SQLITE_OK);
        const struct {
            const char* name;
            const char* insert;
            int rc;
        } cases[] = {
            {"Fits", "INSERT INTO T VALUES (1, 'abc')", SQLITE_OK},
            {"TextInInt", "INSERT INTO T VALUES ('x', 'a')", SQLITE_CONSTRAINT},
            {"OutOfRange", "INSERT INTO T VALUES (2147483648, 'a')", SQLITE_CONSTRAINT},
            {"TooLong", "INSERT INTO T VALUES (2, 'abcd')", SQLITE_CONSTRAINT},
            {"NullKey", "INSERT INTO T VALUES (NULL, 'a')", SQLITE_CONSTRAINT},
            {"BlobInText", "INSERT INTO T VALUES (3, X'41')", SQLITE_CONSTRAINT},
        };
        // The rows run in order on one table. The refused ones with a valid key use 2 and 3, not
        // the stored 1, so a duplicate key cannot be what refuses them. NullKey depends on an
        // added NOT NULL, because SQLite lets NULL into a primary key that is not INTEGER.
        for (const auto& c : cases) EXPECT_EQ(Run(QString::fromUtf8(c.insert)), c.rc) << c.name;
        EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM T")), QStringLiteral("1"));
        // Frees the name T for the next pass. A temporary T left behind would hide a table of the
        // same name in the main database.
        ASSERT_EQ(Run(QStringLiteral("DROP TABLE T")), SQLITE_OK);
    }
}

TEST(DialectTokens, UnterminatedBlobIsRefused)
{
    EXPECT_THROW(Translate(QStringLiteral("SELECT X'41")), EDatabaseError);
}

}  // namespace
