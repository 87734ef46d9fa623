// The connection string: what the parser reads from it, how a value is
// written so that it reads back, and how the data source becomes a path.
#include "db/ConnectionString.h"
#include "db/DBError.h"
#include "support/db_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <gtest/gtest.h>

namespace {

// One string and the values the parser must take from it. The provider has no field because
// ReadsTheProperties demands the same one for all rows, so a string with another provider belongs
// among the error cases.
struct ParseCase {
    const char* name;
    QString text;
    QString dataSource;
    QString password;
};

// GoogleTest finds this overload through the argument's namespace and prints the name in its
// reports instead of a byte dump of the struct. It has to stay in the same namespace as ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTheProperties)
{
    const ParseCase& c = GetParam();
    const ConnectionProperties p = ParseConnectionString(c.text);
    // Compared with the exact spelling, so the rows that change the case of the keys still write
    // the provider value this way.
    EXPECT_EQ(p.provider, QStringLiteral("Microsoft.Jet.OLEDB.4.0"));
    EXPECT_EQ(p.dataSource, c.dataSource);
    // QString compares null and empty as equal, so a missing password key, an empty value and a
    // pair of empty quotes all meet an expected QString() here.
    EXPECT_EQ(p.password, c.password);
}

// Spaces around an unquoted value are dropped, so " 123  " reads as 123, while quotes keep them,
// so " 12 " stays four characters long. Inside quotes the enclosing quote is written twice for
// one, so "a""b" gives a"b, and the other kind of quote stands for itself.
const ParseCase kParseCases[] = {
    {"ProgramString",
     u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=..\\TEST.mdb;Jet OLEDB:Database Password=123"_qs,
     u"..\\TEST.mdb"_qs, u"123"_qs},
    {"EmptyPassword", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=..\\TEST.mdb;Jet OLEDB:Database Password="_qs,
     u"..\\TEST.mdb"_qs, QString()},
    {"KeysInLowerCase", u"provider=Microsoft.Jet.OLEDB.4.0;data source=a.mdb;jet oledb:database password=123"_qs,
     u"a.mdb"_qs, u"123"_qs},
    {"KeysInUpperCase", u"PROVIDER=Microsoft.Jet.OLEDB.4.0;DATA SOURCE=a.mdb;JET OLEDB:DATABASE PASSWORD=123"_qs,
     u"a.mdb"_qs, u"123"_qs},
    {"KeysInAnyOrder", u"Jet OLEDB:Database Password=123;Data Source=a.mdb;Provider=Microsoft.Jet.OLEDB.4.0"_qs,
     u"a.mdb"_qs, u"123"_qs},
    {"NoPasswordKey", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb"_qs, u"a.mdb"_qs, QString()},
    {"DoubleQuotedValueWithSemicolon",
     u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"a;b.mdb\";Jet OLEDB:Database Password=\"1;2\""_qs,
     u"a;b.mdb"_qs, u"1;2"_qs},
    {"SingleQuotedValueWithSemicolon",
     u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source='a;b.mdb';Jet OLEDB:Database Password='1;2'"_qs,
     u"a;b.mdb"_qs, u"1;2"_qs},
    {"DoubledDoubleQuote", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=\"a\"\"b\""_qs,
     u"a.mdb"_qs, u"a\"b"_qs},
    {"DoubledSingleQuote", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password='it''s'"_qs,
     u"a.mdb"_qs, u"it's"_qs},
    {"OtherQuoteInsideQuotes", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\"it's.mdb\";Jet OLEDB:Database Password='say \"hi\"'"_qs,
     u"it's.mdb"_qs, u"say \"hi\""_qs},
    {"QuotedValueKeepsItsSpaces", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=\" a.mdb \";Jet OLEDB:Database Password=\" 12 \""_qs,
     u" a.mdb "_qs, u" 12 "_qs},
    {"SpacesAroundKeysAndValues",
     u"  Provider = Microsoft.Jet.OLEDB.4.0 ;  Data Source =  ..\\TEST.mdb ; Jet OLEDB:Database Password = 123  "_qs,
     u"..\\TEST.mdb"_qs, u"123"_qs},
    {"SpacesAroundQuotedValue", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=  \"a;b.mdb\"  ;Jet OLEDB:Database Password=123"_qs,
     u"a;b.mdb"_qs, u"123"_qs},
    {"JapanesePathAndPassword", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=データ\\名簿.mdb;Jet OLEDB:Database Password=合言葉"_qs,
     u"データ\\名簿.mdb"_qs, u"合言葉"_qs},
    {"QuotedEmptyPassword", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=\"\""_qs,
     u"a.mdb"_qs, QString()},
};

// The row's name becomes the end of the test's name, as in
// ConnectionString/ParseTest.ReadsTheProperties/EmptyPassword. GoogleTest therefore needs names
// that are unique in the table and made of ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(ConnectionString, ParseTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Errors: each names its problem in Japanese and never repeats the password.
struct ErrorCase {
    const char* name;
    QString text;
    // Left empty where no particular word is demanded; the message must then still be Japanese and
    // carry the right cause.
    QString phrase;  // what the message must name, besides being Japanese
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The cases' password is "Zq7secret"; no piece of it may show.
const QStringList kSecretPieces = {QStringLiteral("Zq7"), QStringLiteral("secret")};

TEST_P(ParseErrorTest, IsRefusedWithAClearMessage)
{
    const ErrorCase& c = GetParam();
    try {
        // The result is dropped because only the exception matters. An exception of another type
        // passes the handler below and GoogleTest reports it as a failure.
        ParseConnectionString(c.text);
        FAIL() << "accepted: " << c.text.toStdString();
    } catch (const EDatabaseError& e) {
        const QString m = e.Message();
        EXPECT_TRUE(HasJapanese(m)) << m.toStdString();
        EXPECT_EQ(e.Cause(), DbCause::BadConnectionString) << m.toStdString();
        // The two halves are looked for separately because a broken string can cut the password
        // apart. With Zq7;secret the text after the semicolon is a pair of its own, and a message
        // quoting just that pair would still give away "secret".
        for (const QString& piece : kSecretPieces) {
            EXPECT_FALSE(m.contains(piece)) << m.toStdString();
            // what() is a second way for the text to reach a log or a console, so it is held to
            // the same rule as Message().
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(piece)) << e.what();
        }
        if (!c.phrase.isEmpty()) {
            // Case is ignored, so the message may name a key in another case than the string used.
            EXPECT_TRUE(m.contains(c.phrase, Qt::CaseInsensitive)) << m.toStdString();
        }
    }
}

// A missing key and an empty value are separate rows that must name the same key, for Provider as
// for Data Source. A key given twice is refused instead of one of the values winning: a.mdb and
// b.mdb together are an error.
const ErrorCase kErrorCases[] = {
    {"UnknownKey", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;User ID=admin;Jet OLEDB:Database Password=Zq7secret"_qs,
     u"User ID"_qs},
    {"MisspelledPasswordKey", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Pasword=Zq7secret"_qs,
     u"Pasword"_qs},
    {"PairWithoutEquals", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source;Jet OLEDB:Database Password=Zq7secret"_qs, {}},
    {"PairWithoutKey", u"Provider=Microsoft.Jet.OLEDB.4.0;=a.mdb;Jet OLEDB:Database Password=Zq7secret"_qs, {}},
    {"UnterminatedQuotedPassword", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=\"Zq7secret"_qs,
     {}},
    // A password with an unquoted ";": the rest reads as a pair without "=".
    {"UnquotedSemicolonInPassword", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=Zq7;secret"_qs,
     {}},
    {"TextAfterClosingQuote", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Jet OLEDB:Database Password=\"Zq7\"secret"_qs,
     {}},
    {"RepeatedKey", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb;Data Source=b.mdb;Jet OLEDB:Database Password=Zq7secret"_qs,
     u"Data Source"_qs},
    {"MissingProvider", u"Data Source=a.mdb;Jet OLEDB:Database Password=Zq7secret"_qs, u"Provider"_qs},
    {"OtherProvider", u"Provider=Microsoft.ACE.OLEDB.12.0;Data Source=a.mdb;Jet OLEDB:Database Password=Zq7secret"_qs,
     u"Microsoft.ACE.OLEDB.12.0"_qs},
    {"EmptyProvider", u"Provider=;Data Source=a.mdb;Jet OLEDB:Database Password=Zq7secret"_qs, u"Provider"_qs},
    {"MissingDataSource", u"Provider=Microsoft.Jet.OLEDB.4.0;Jet OLEDB:Database Password=Zq7secret"_qs, u"Data Source"_qs},
    {"EmptyDataSource", u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=;Jet OLEDB:Database Password=Zq7secret"_qs,
     u"Data Source"_qs},
    {"EmptyString", QString(), {}},
};

INSTANTIATE_TEST_SUITE_P(ConnectionString, ParseErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& row) { return std::string(row.param.name); });

// QuoteConnectionValue: plain values stay as they are.
TEST(QuoteConnectionValue, LeavesPlainValuesUnchanged)
{
    // The space in "a b" needs no quotes because it is inside the value; only spaces at the ends
    // would be trimmed when read back.
    for (const QString& v : {u"123"_qs, u"..\\TEST.mdb"_qs, u"/tmp/x/TEST.mdb"_qs, u"名簿.mdb"_qs, u"a b"_qs})
        EXPECT_EQ(QuoteConnectionValue(v), v) << v.toStdString();
}

struct RoundTripCase {
    const char* name;
    QString value;
    // False only drops the demand for quotes. The value must still read back exactly, whether it
    // was written quoted or not.
    bool quoted = true;  // whether it must be written quoted
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class QuoteRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// A value that needs quoting is quoted, and parsing gives it back exactly,
// as a data source and as a password.
TEST_P(QuoteRoundTripTest, ParsesBackExactly)
{
    const QString v = GetParam().value;
    const QString quoted = QuoteConnectionValue(v);
    if (GetParam().quoted) {
        EXPECT_NE(quoted, v);
    }
    // The same written value stands once before a semicolon and once at the end of the string, so
    // both ways a value can end are covered. Written without quotes, a;b would end the data source
    // at a and leave b as a pair without an equals sign, which the parser refuses.
    const QString text = u"Provider=Microsoft.Jet.OLEDB.4.0;Data Source="_qs + quoted +
                         u";Jet OLEDB:Database Password="_qs + quoted;
    const ConnectionProperties p = ParseConnectionString(text);
    EXPECT_EQ(p.dataSource, v) << text.toStdString();
    EXPECT_EQ(p.password, v) << text.toStdString();
}

// With both kinds of quote in a value, neither can enclose it without doubling: it's "x" in double
// quotes is written "it's ""x""". The value of spaces alone would be trimmed to nothing if it were
// not quoted.
const RoundTripCase kRoundTripCases[] = {
    {"Semicolon", u"a;b"_qs},
    {"DoubleQuote", u"a\"b"_qs},
    {"SingleQuote", u"it's"_qs},
    {"BothQuotes", u"it's \"x\""_qs},
    {"OnlyQuotes", u"\"'\"'"_qs},
    {"Equals", u"a=b"_qs, false},
    {"LeadingSpace", u" abc"_qs},
    {"TrailingSpace", u"abc "_qs},
    {"OnlySpaces", u"   "_qs},
    {"LeadingQuote", u"\"abc"_qs},
    {"EverythingAtOnce", u" ;\"'=名簿; "_qs},
};

INSTANTIATE_TEST_SUITE_P(ConnectionString, QuoteRoundTripTest, ::testing::ValuesIn(kRoundTripCases),
                         [](const auto& row) { return std::string(row.param.name); });

// "\" separates directories on every platform.
TEST(LocalPath, TreatsBackslashAsDirectorySeparator)
{
    // The conversion works on the text alone: none of these files has to exist, a leading ".."
    // stays in place, and slashes already there are kept.
    const struct {
        QString dataSource;
        QString path;
    } cases[] = {
        {u"..\\TEST.mdb"_qs, u"../TEST.mdb"_qs},
        {u"data\\sub\\TEST.mdb"_qs, u"data/sub/TEST.mdb"_qs},
        {u"data\\sub/TEST.mdb"_qs, u"data/sub/TEST.mdb"_qs},
        {u"../TEST.mdb"_qs, u"../TEST.mdb"_qs},
        {u"TEST.mdb"_qs, u"TEST.mdb"_qs},
        {u"/tmp/名簿.mdb"_qs, u"/tmp/名簿.mdb"_qs},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalPath(c.dataSource), c.path) << c.dataSource.toStdString();
}

// Each case: a data source read from the working directory work/ (a link
// work/up leads to other/deep), and the path it names, below the canonical
// temporary directory.
struct FilePathCase {
    const char* name;
    QString dataSource;
    // Starts with a slash, since it is appended directly to the temporary directory's path.
    QString path;
};

void PrintTo(const FilePathCase& c, std::ostream* os) { *os << c.name; }

// For up\..\TEST.mdb the link leads to other/deep, whose parent is other, hence /other/TEST.mdb.
// Removing "up/.." as text would give /work/TEST.mdb, a different file.
const FilePathCase kFilePathCases[] = {
    {"Parent", u"..\\TEST.mdb"_qs, u"/TEST.mdb"_qs},
    {"Here", u"TEST.mdb"_qs, u"/work/TEST.mdb"_qs},
    // The system takes ".." after a link from the link's target.
    {"ParentOfALink", u"up\\..\\TEST.mdb"_qs, u"/other/TEST.mdb"_qs},
    {"MissingFolder", u"gone\\TEST.mdb"_qs, u"/work/gone/TEST.mdb"_qs},
};

class FilePathTest : public ::testing::TestWithParam<FilePathCase> {};

TEST_P(FilePathTest, IsAbsoluteAndTheFileARelativeOpenReaches)
{
    TestDir dir;
    ASSERT_TRUE(QDir().mkpath(dir.Path(QStringLiteral("other/deep"))));
    // The first argument is the existing target and the second the link to create, so other/deep
    // has to be made beforehand.
    ASSERT_TRUE(QFile::link(dir.Path(QStringLiteral("other/deep")), dir.Path(QStringLiteral("work/up"))));
    dir.EnterWorkDir();
    // The temporary directory may itself be reached through a link. The expected path is compared
    // as text, so its base must have such links resolved.
    const QString base = QFileInfo(dir.Path()).canonicalFilePath();
    const FilePathCase& c = GetParam();

    const QString path = FilePath(c.dataSource);
    EXPECT_EQ(path, base + c.path);
    QFile made(LocalPath(c.dataSource));
    // In the MissingFolder case the open fails because work/gone does not exist, and only the
    // path's text is checked. In the other cases the file is created through the relative path and
    // must be the one the absolute path names; canonicalFilePath is empty for a file that does not
    // exist, so a wrong path shows up as a difference.
    if (made.open(QIODevice::WriteOnly)) {
        made.close();
        EXPECT_EQ(QFileInfo(path).canonicalFilePath(), QFileInfo(LocalPath(c.dataSource)).canonicalFilePath());
    }
    EXPECT_EQ(FilePath(path), path) << "an absolute path stays as it is";
}

INSTANTIATE_TEST_SUITE_P(WorkingDirectory, FilePathTest, ::testing::ValuesIn(kFilePathCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The working directory deleted while the program sits in it: the system
// reaches no file from it, so neither does the path, and nothing above it
// (the root's TEST.mdb) is named instead.
TEST(FilePath, FromADeletedWorkingDirectoryNamesNothingAboveIt)
{
    TestDir dir;
    const QString gone = dir.Path(QStringLiteral("gone"));
    ASSERT_TRUE(QDir().mkpath(gone + QStringLiteral("/work")));
    ASSERT_TRUE(QDir::setCurrent(gone + QStringLiteral("/work")));
    // Set up before the removal, so the process leaves the deleted directory even when an
    // assertion ends the test early. It is declared after dir and so runs before dir is destroyed,
    // while the directory it returns to is still there.
    const auto back = qScopeGuard([&] { QDir::setCurrent(dir.Path()); });
    ASSERT_TRUE(QDir(gone).removeRecursively());
    // With no working directory to build on, the expected result is the still relative path, for
    // example ../TEST.mdb for ..\TEST.mdb.
    for (const QString& dataSource : {u"..\\TEST.mdb"_qs, u"TEST.mdb"_qs})
        EXPECT_EQ(FilePath(dataSource), LocalPath(dataSource)) << dataSource.toStdString();
    EXPECT_EQ(FilePath(u"/tmp/TEST.mdb"_qs), u"/tmp/TEST.mdb"_qs) << "an absolute path stays as it is";
}

}  // namespace
