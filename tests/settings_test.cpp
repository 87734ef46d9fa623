// The password setting as a person writes it in jetdb.ini: the key the
// engine gets for each hand-written line, checked with the standard sqlcipher
// tool; lines refused with the line named; the generated default; the file
// kept line for line when the setting is added; links; where the file is;
// files in UTF-16 or with CR line ends, and files that are no text; two
// starts at once.

#include "app/Settings.h"
#include "app/Unit1.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"
#include "support/db_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTest>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_view_literals;

// The tables below spell the key out inside their file texts instead of using this constant, so
// renaming the setting means changing both.
const QString kKey = QStringLiteral("DatabasePassword");

// The length is passed along with the pointer, so NUL bytes inside a row survive. Built from the
// pointer alone, "Zq8\0k\n" would end after "Zq8" and the row would test another file.
QByteArray Bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// UTF-8 as text, a leading BOM kept (QString::fromUtf8 drops it).
QString Text(const char* utf8)
{
    // Two rows below have an expected and a wrong key that differ by nothing but U+FEFF, such as
    // "bom" against the same text with the mark in front. If the decoder dropped the mark, both
    // keys would be equal and the row would contradict itself.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(utf8));
}

// Writes bytes as a person's editor would leave them, owner-only.
void WriteFile(const QString& path, const QByteArray& bytes, unsigned mode = 0600)
{
    // QFile::open makes no folders, hence the mkpath, which also succeeds when the folder is
    // already there. A failed ASSERT in this helper ends the helper but not the test that called
    // it.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(out.write(bytes), bytes.size());
    out.close();
    // The mode comes last, because a file that already had a mode such as 0400 could not be opened
    // for writing. Setting it explicitly also makes the result independent of the umask.
    SetMode(path, mode);
}

// Gives the permission bits without the file type, so 0100600 becomes 0600. lstat looks at a link
// itself and not at its target. A path that cannot be read gives 0, which equals none of the modes
// expected here, so a missing file fails the comparison.
unsigned ModeOf(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Everything in the folder of `file`, dangling links included.
QStringList EntriesBeside(const QString& file)
{
    // QDir lists a broken symbolic link only when System is given, and a temporary file whose name
    // starts with a dot only with Hidden. Without these flags a leftover could go unnoticed.
    return QDir(QFileInfo(file).path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// One text per line, for the failure messages that show which boxes came up.
QString Texts(const std::vector<SeenBox>& boxes)
{
    QStringList texts;
    for (const SeenBox& b : boxes) texts << b.text;
    return texts.join(u'\n');
}

// Whether the sqlcipher tool reads PERSON from the file, keyed with `key`
// the way a person types it (no key: no PRAGMA key at all).
bool ToolOpens(const QString& db, const std::optional<QString>& key)
{
    const QString script = (key ? QStringLiteral("PRAGMA key=") + Quoted(*key) + QStringLiteral(";\n") : QString()) +
                           QStringLiteral("SELECT 'rows:' || count(*) FROM PERSON;\n");
    const CliResult r = RunSqlcipher(db, script);
    // The whole line is looked for, so other output of the tool does not disturb the check. PERSON
    // must be empty: a database that opens but holds rows would print "rows:1" or more and count
    // as not opened.
    return r.err.isEmpty() && r.out.split(u'\n').contains(QStringLiteral("rows:0"));
}

// An unencrypted SQLite file starts with these 16 bytes, the 15 characters of the text and one
// NUL; the explicit length keeps the NUL in the comparison. SQLCipher by default puts a random
// salt in their place.
bool IsPlainFile(const QString& db) { return TestDir::ReadAll(db).left(16) == QByteArray("SQLite format 3\0", 16); }

// ---------------------------------------------------------------- the key

// Columns: the settings file as typed; the key the engine must get; a key
// that must not open the file (the nearest wrong reading of the line).
struct KeyCase {
    // Also the last part of the test's name, so it must be unique within its table and hold
    // nothing but letters, digits and underscores. The same goes for the name in the other case
    // tables.
    const char* name;
    std::string_view file;
    // Empty means the database must be made without encryption.
    const char* key;
    const char* otherKey;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name with a
// failure, where it would otherwise dump the bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// The rows fix the reading rules. The line is split at its first equals sign, so "a=b=c" gives
// "a=b=c" with nothing lost. Spaces and tabs around the value go, but the full-width space U+3000
// stays. One pair of quotes is taken off if the value both starts and ends with one: "say "hi""
// gives say "hi", while abc" keeps its quote. Backslashes, semicolons and hashes in the value are
// plain characters.
const KeyCase kKeyCases[] = {
    {"ThreeDigits", "[General]\nDatabasePassword=123\n", "123", "124"},
    {"Comma", "[General]\nDatabasePassword=pass,word\n", "pass,word", "pass"},
    {"Semicolon", "[General]\nDatabasePassword=ab;cd\n", "ab;cd", "ab"},
    {"Backslashes", "[General]\nDatabasePassword=C:\\new\\top\n", "C:\\new\\top", "C:\new\top"},
    {"HashAtStart", "[General]\nDatabasePassword=#1=x;y\n", "#1=x;y", "#1"},
    {"EqualsSigns", "[General]\nDatabasePassword=a=b=c\n", "a=b=c", "b=c"},
    {"QuotesInside", "[General]\nDatabasePassword=it's \"ok\"\n", "it's \"ok\"", "it"},
    {"BackslashBeforeQuote", "[General]\nDatabasePassword=a\\\"b\n", "a\\\"b", "a\"b"},
    {"QuoteAtEndOnly", "[General]\nDatabasePassword=abc\"\n", "abc\"", "abc"},
    {"QSettingsMarkup", "[General]\nDatabasePassword=@Variant(\\0)%20\n", "@Variant(\\0)%20", "@Variant("},
    {"TabInside", "[General]\nDatabasePassword=a\tb\n", "a\tb", "a b"},
    {"Japanese", "[General]\nDatabasePassword=日本語のパスワード\n", "日本語のパスワード", "日本語"},
    {"FullWidthSpacesKept", "[General]\nDatabasePassword=パス　ワード　\n", "パス　ワード　", "パス　ワード"},
    {"SurroundingSpacesDropped", "[General]\nDatabasePassword=  secret  \n", "secret", "  secret  "},
    {"SpacesAroundKeyAndEquals", "[General]\n  DatabasePassword =\tsecret\n", "secret", "\tsecret"},
    {"QuotedKeepsSpaces", "[General]\nDatabasePassword=\"  secret  \"\n", "  secret  ", "secret"},
    {"QuotedKeepsInnerQuotes", "[General]\nDatabasePassword=\"say \"hi\"\"\n", "say \"hi\"", "\"say \"hi\"\""},
    {"QuotedSemicolonAndSpace", "[General]\nDatabasePassword= \"; x\" \n", "; x", "\"; x\""},
    {"CrLfLineEnds", "[General]\r\nDatabasePassword=crlf\r\n", "crlf", "crlf\r"},
    {"ByteOrderMark", "\xEF\xBB\xBF[General]\nDatabasePassword=bom\n", "bom", "\xEF\xBB\xBF" "bom"},
    {"ByteOrderMarkStartsTheValue", "[General]\nDatabasePassword=\xEF\xBB\xBF" "x\n", "\xEF\xBB\xBF" "x", "x"},
    {"NoFinalLineEnd", "[General]\nDatabasePassword=last", "last", "las"},
    {"NoSectionHeader", "DatabasePassword=top\n", "top", "Top"},
    {"LowerCaseNames", "[general]\ndatabasepassword=lower\n", "lower", "Lower"},
    {"AmongCommentsAndSections",
     "; DatabasePassword=old\n# DatabasePassword=older\n[Other]\nName=x\n\n[General]\nWidth=1\nDatabasePassword=new\n"
     "DatabasePassword2=other\n",
     "new", "old"},
    {"Empty", "[General]\nDatabasePassword=\n", "", "x"},
    {"QuotedEmpty", "[General]\nDatabasePassword=\"\"\n", "", "\"\""},
};

class KeyFromLine : public ::testing::TestWithParam<KeyCase> {
protected:
    // GoogleTest builds a new fixture object for each row, so no settings file or database carries
    // over from one row to the next.
    ProgramFolder f;
};

TEST_P(KeyFromLine, IsTheEngineKeyAndOpensInTheTool)
{
    const QByteArray file = Bytes(GetParam().file);
    const QString key = Text(GetParam().key);
    const QString otherKey = Text(GetParam().otherKey);
    WriteFile(f.Settings(), file);
    const std::vector<SeenBox> boxes = f.Press();
    // No box at all also means that no password was generated. This matters for the two empty
    // rows: a setting that is present with an empty value counts as set and is not replaced by a
    // default.
    ASSERT_TRUE(boxes.empty()) << Texts(boxes).toStdString();
    EXPECT_EQ(TestDir::ReadAll(f.Settings()), file) << "a present setting is never written back";
    ASSERT_TRUE(QFile::exists(f.Db()));

    if (key.isEmpty()) {
        EXPECT_TRUE(IsPlainFile(f.Db()));
        EXPECT_TRUE(ToolOpens(f.Db(), std::nullopt));
    } else {
        EXPECT_FALSE(IsPlainFile(f.Db()));
        EXPECT_TRUE(ToolOpens(f.Db(), key)) << "the written text does not open the file";
        EXPECT_FALSE(ToolOpens(f.Db(), std::nullopt)) << "opens without a key";
    }
    // Guards the helper as well as the program: for the two empty rows this is the one place where
    // ToolOpens has to say no, so a helper that accepted everything would be noticed.
    EXPECT_FALSE(ToolOpens(f.Db(), otherKey)) << "opens with another key";
}

// The row's name completes the test's name, as in
// Lines/KeyFromLine.IsTheEngineKeyAndOpensInTheTool/Comma, so a single row can be run with a
// filter.
INSTANTIATE_TEST_SUITE_P(Lines, KeyFromLine, ::testing::ValuesIn(kKeyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- refused lines

// Lines the program cannot take as written: the press names the setting and
// the line, makes no database, changes no byte of the settings file and
// never shows the value (every value here holds "Zq8").
struct RefusedCase {
    const char* name;
    std::string_view file;
    int line;  // the line the message names (the last, when it names two)
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Several rows are near neighbours of accepted ones. Nothing after the equals sign is an empty
// password, but bare spaces are refused. A key before the first header belongs to [General], so
// having it there and under [General] counts as written twice. A key under another section is
// refused, not passed over in favour of a generated password. The bytes ED A0 80 would be the
// surrogate U+D800, which UTF-8 does not allow.
const RefusedCase kRefusedCases[] = {
    {"UnclosedQuote", "[General]\nDatabasePassword=\"Zq8k\n", 2},
    {"LoneQuote", "DatabasePassword=\"\n", 1},
    {"SpacesOnly", "[General]\nDatabasePassword=   \n", 2},
    {"ControlCharacter", "[General]\nWidth=1\nDatabasePassword=Zq8\x01k\n", 3},
    {"NulByte", "DatabasePassword=Zq8\0k\n"sv, 1},
    {"LoneCarriageReturn", "DatabasePassword=Zq8\rk\n", 1},
    {"NotUtf8", "DatabasePassword=Zq8\xff\xfe!\n", 1},
    {"Latin1Text", "DatabasePassword=Zq8caf\xe9\n", 1},
    {"EncodedSurrogate", "DatabasePassword=Zq8\xed\xa0\x80!\n", 1},
    {"NoEqualsSign", "[General]\nDatabasePassword Zq8k\n", 2},
    {"ColonForEquals", "[General]\nDatabasePassword: Zq8k\n", 2},
    {"KeyAlone", "[General]\nDatabasePassword\n", 2},
    {"Twice", "[General]\nDatabasePassword=Zq8a\nDatabasePassword=Zq8b\n", 3},
    {"BeforeAndInGeneral", "DatabasePassword=Zq8a\n[General]\nDatabasePassword=Zq8b\n", 3},
    {"OtherSection", "[Database]\nDatabasePassword=Zq8k\n", 2},
};

class RefusedLine : public ::testing::TestWithParam<RefusedCase> {
protected:
    ProgramFolder f;
};

TEST_P(RefusedLine, IsNamedAndChangesNothing)
{
    const QByteArray file = Bytes(GetParam().file);
    WriteFile(f.Settings(), file);
    // Starts as false, so the check at the end also fails if the callback is not run.
    bool enabled = false;
    const std::vector<SeenBox> boxes = f.Press([&](TForm1& form) { enabled = form.btnCreate->isEnabled(); });
    // ASSERT and not EXPECT, because the next line reads boxes[0] and an empty list would make
    // that an invalid access.
    ASSERT_EQ(boxes.size(), 1u) << Texts(boxes).toStdString();
    const QString text = boxes[0].text;
    EXPECT_TRUE(text.contains(QStringLiteral("jetdb.ini"))) << text.toStdString();
    EXPECT_TRUE(text.contains(kKey)) << text.toStdString();
    // The text searched for means "line N", with the number in front: "3 行目" for the row "Twice".
    EXPECT_TRUE(text.contains(QStringLiteral("%1 行目").arg(GetParam().line))) << text.toStdString();
    // The message may end up in a screenshot or a support mail, so it has to point at the line
    // without quoting the password.
    EXPECT_FALSE(text.contains(QStringLiteral("Zq8"))) << text.toStdString();
    EXPECT_FALSE(QFile::exists(f.Db()));
    EXPECT_EQ(TestDir::ReadAll(f.Settings()), file);
    // After a refusal the button must work again, so that the person can correct the file and
    // press once more.
    EXPECT_TRUE(enabled);
}

INSTANTIATE_TEST_SUITE_P(Lines, RefusedLine, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- reading and writing agree

// What the program writes for a value reads back as that value, for the
// values the quoting rule is about.
TEST(SettingLine, ReadsBackAsWritten)
{
    // Reading trims the ends and takes off one pair of outer quotes, so some values need quotes of
    // their own when written. " lead" would lose its space, and "quoted" must be stored as
    // ""quoted"" to come back with its quotes. A lone quote, refused when it stands bare, has to
    // become three. The value ending in U+3000 survives without quotes.
    const QString values[] = {QStringLiteral("plain"), QStringLiteral(" lead"), QStringLiteral("trail\t"),
                              QStringLiteral("\""),    QStringLiteral("\"\""),  QStringLiteral("\"quoted\""),
                              QStringLiteral("end\""), QStringLiteral("a;b,c=d#e"), QStringLiteral("パス　"),
                              QString()};
    for (const QString& value : values) {
        // Three starting points: nothing at all, a file with no [General] whose last line does not
        // end, and a file with CR LF line ends that already has the section.
        for (const QByteArray& before :
             {QByteArray(), QByteArray("; note\n[Other]\nx=1"), QByteArray("[General]\r\nx=1\r\n")}) {
            const QByteArray ini = WithSetting(before, kKey, value);
            // Comparing optionals keeps a missing setting apart from an empty one: for QString()
            // the reader must return an empty text, and nullopt would fail.
            EXPECT_EQ(ReadSetting(ini, kKey, QStringLiteral("jetdb.ini")), std::optional<QString>(value))
                << ini.toStdString();
        }
    }
}

// ---------------------------------------------------------------- the generated default

TEST(GeneratedPassword, HasAtLeast128BitsInCharactersThatNeedNoQuoting)
{
    // The class holds 10 digits and 22 letters, with i, l, o and u left out. That makes 32
    // characters, or 5 bits for each one drawn evenly.
    const QRegularExpression form(QStringLiteral("^[0-9a-hjkmnp-tv-z]{26}$"));  // 26 x 5 bits = 130
    QSet<QString> seen;
    QSet<QChar> used;
    // Chance cannot upset the two counts below. 2000 passwords of 26 give 52000 characters, about
    // 1625 for each of the 32, so none goes missing by luck. The roughly two million pairs of
    // passwords are nothing against 2^130 possible values.
    for (int i = 0; i < 2000; ++i) {
        const QString p = GeneratePassword();
        ASSERT_TRUE(form.match(p).hasMatch()) << p.toStdString();
        seen.insert(p);
        for (const QChar c : p) used.insert(c);
    }
    EXPECT_EQ(seen.size(), 2000) << "repeated passwords";
    EXPECT_EQ(used.size(), 32) << "not every character of the alphabet is drawn";
}

TEST(GeneratedPassword, IsAddedAndOpensTheFileInTheTool)
{
    ProgramFolder f;
    const std::vector<SeenBox> boxes = f.Press();
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(boxes));
    // Anchored at both ends, so the new file must hold the header and the setting and nothing
    // else. The group picks out the password for the tool.
    const QRegularExpression form(QStringLiteral("^\\[General\\]\nDatabasePassword=([0-9a-z]{26})\n$"));
    const QRegularExpressionMatch m = form.match(QString::fromUtf8(TestDir::ReadAll(f.Settings())));
    ASSERT_TRUE(m.hasMatch());
    EXPECT_TRUE(ToolOpens(f.Db(), m.captured(1)));
    EXPECT_FALSE(ToolOpens(f.Db(), std::nullopt));
}

// ---------------------------------------------------------------- adding the setting

// The file before the press (absent: no file) and after it, "%P" standing
// for the generated password: every other byte stays.
struct KeptCase {
    const char* name;
    // An absent value means no file, while ""sv makes a file of zero bytes. Both must end up with
    // the same content.
    std::optional<std::string_view> before;
    std::string_view after;
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.name; }

// With a [General] header, matched without regard to case, the new line goes directly below it;
// otherwise a header and the setting are appended at the end. A last line without a line end gets
// one first, or "x=1" and "[General]" would run together. The new line copies the file's CR LF,
// and a byte-order mark stays in front. Bytes that are not UTF-8 are tolerated in lines other than
// the setting's own.
const KeptCase kKeptCases[] = {
    {"NoFile", std::nullopt, "[General]\nDatabasePassword=%P\n"},
    {"EmptyFile", ""sv, "[General]\nDatabasePassword=%P\n"},
    {"GeneralWithOtherKeys",
     "; my settings\n[General]\nWidth = 800 ; not a comment\n\n[Other]\nkey=a,b\n"sv,
     "; my settings\n[General]\nDatabasePassword=%P\nWidth = 800 ; not a comment\n\n[Other]\nkey=a,b\n"},
    {"CommentedOutSetting", "[General]\n;DatabasePassword=old\n"sv,
     "[General]\nDatabasePassword=%P\n;DatabasePassword=old\n"},
    {"NoGeneralSection", "# comment\n[Other]\nx=1\n"sv, "# comment\n[Other]\nx=1\n[General]\nDatabasePassword=%P\n"},
    {"NoFinalLineEnd", "[Other]\nx=1"sv, "[Other]\nx=1\n[General]\nDatabasePassword=%P\n"},
    {"HeaderIsTheLastLine", "x=1\n[general]"sv, "x=1\n[general]\nDatabasePassword=%P\n"},
    {"CrLfLineEnds", "[General]\r\nx=1\r\n"sv, "[General]\r\nDatabasePassword=%P\r\nx=1\r\n"},
    {"ByteOrderMark", "\xEF\xBB\xBF[General]\nx=1\n"sv, "\xEF\xBB\xBF[General]\nDatabasePassword=%P\nx=1\n"},
    {"OtherLinesNotUtf8", "[Other]\nname=caf\xe9\n\x01\xff\n"sv,
     "[Other]\nname=caf\xe9\n\x01\xff\n[General]\nDatabasePassword=%P\n"},
};

class AddedSetting : public ::testing::TestWithParam<KeptCase> {
protected:
    ProgramFolder f;
};

TEST_P(AddedSetting, KeepsEveryOtherByte)
{
    if (GetParam().before) WriteFile(f.Settings(), Bytes(*GetParam().before));
    const std::vector<SeenBox> boxes = f.Press();
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(boxes));

    const QByteArray after = TestDir::ReadAll(f.Settings());
    // Requires 26 characters up to the line end, so the commented-out ";DatabasePassword=old" is
    // not taken for the new line.
    const QRegularExpression line(QStringLiteral("DatabasePassword=([0-9a-z]{26})\r?\n"));
    // Latin-1 turns each byte into one character and cannot fail, so the search works even in the
    // row whose other lines are not UTF-8. The password itself is plain ASCII.
    const QRegularExpressionMatch m = line.match(QString::fromLatin1(after));
    ASSERT_TRUE(m.hasMatch()) << after.toStdString();
    const QString password = m.captured(1);
    // The random part is taken from the file and put into the expected text, which leaves the
    // position, the line ends and the remaining bytes to be compared exactly.
    EXPECT_EQ(after, Bytes(GetParam().after).replace("%P", password.toLatin1()));
    // Ties the file to the database: the password just read from the settings must open what the
    // press created.
    EXPECT_NO_THROW(RawDb(f.Db(), password).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")))
        << "the press used another value";
    EXPECT_EQ(ModeOf(f.Settings()), 0600u);
    EXPECT_EQ(EntriesBeside(f.Settings()), QStringList{QStringLiteral("jetdb.ini")}) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(Files, AddedSetting, ::testing::ValuesIn(kKeptCases),
                         [](const auto& row) { return std::string(row.param.name); });

// The new file replaces the old one in one step: whoever has the old one
// open still reads it whole, never a half-written mix; and the folders the
// press makes are owner-only.
TEST(AddedSettingFile, ReplacesTheOldFileInOneStep)
{
    ProgramFolder f;
    const QByteArray before("[Other]\nx=1\n");
    WriteFile(f.Settings(), before, 0644);
    // Opened before the press and not read until after it. Rewriting the file in place would show
    // the new content through this handle, while a rename over the name leaves the handle on the
    // old file.
    QFile old(f.Settings());
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(f.Press()));
    EXPECT_EQ(old.readAll(), before);
    // The file has no [General] section, so the addition comes after the old content and the old
    // bytes form an unbroken start.
    EXPECT_TRUE(TestDir::ReadAll(f.Settings()).startsWith(before));
    EXPECT_EQ(ModeOf(f.Settings()), 0600u) << "the password went into a file others can read";
}

// A file the person made read-only is not replaced behind their back.
TEST(AddedSettingFile, ReadOnlyFileIsReportedNotReplaced)
{
    ProgramFolder f;
    const QByteArray before("[Other]\nx=1\n");
    // Replacing a file by renaming another over it needs write permission on the folder, not on
    // the file. Mode 0400 would therefore not stop the press by itself; the program has to look at
    // the mode.
    WriteFile(f.Settings(), before, 0400);
    const std::vector<SeenBox> boxes = f.Press();
    ASSERT_EQ(boxes.size(), 1u) << Texts(boxes).toStdString();
    // The Japanese text searched for means "read-only".
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("読み取り専用"))) << boxes[0].text.toStdString();
    EXPECT_EQ(TestDir::ReadAll(f.Settings()), before);
    EXPECT_EQ(ModeOf(f.Settings()), 0400u);
    EXPECT_FALSE(QFile::exists(f.Db()));
}

TEST(AddedSettingFile, MissingFoldersAreMadeOwnerOnly)
{
    ProgramFolder f;
    // If the folder were already there, the modes below would be those of whoever made it and say
    // nothing about the press.
    ASSERT_FALSE(QFileInfo::exists(f.Config()));
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(f.Press()));
    EXPECT_EQ(ModeOf(f.Config()), 0700u);
    EXPECT_EQ(ModeOf(f.Config() + QStringLiteral("/jetdb")), 0700u);
    EXPECT_EQ(ModeOf(f.Settings()), 0600u);
}

// ---------------------------------------------------------------- links

// jetdb.ini as a symbolic link to a file elsewhere: read through, never
// written through, the link itself kept.
struct LinkCase {
    const char* name;
    std::optional<std::string_view> target;  // the target's content; absent: a dangling link
    // True for the one row whose target already holds the setting, as nothing then has to be
    // written.
    bool pressWorks;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

const LinkCase kLinkCases[] = {
    {"ToFileWithTheSetting", "[General]\nDatabasePassword=linked,1\n"sv, true},
    {"ToFileWithoutTheSetting", "[Other]\nx=1\n"sv, false},
    {"Dangling", std::nullopt, false},
};

class LinkedSettings : public ::testing::TestWithParam<LinkCase> {
protected:
    ProgramFolder f;
};

TEST_P(LinkedSettings, AreReadButNeverWrittenThrough)
{
    const QString target = f.dir.Path(QStringLiteral("dotfiles/jetdb.ini"));
    // Made for the dangling row too. With the folder in place, a write through the link would
    // succeed and create the target, which the check below would see; without it such a write
    // would fail unnoticed.
    ASSERT_TRUE(QDir().mkpath(f.dir.Path(QStringLiteral("dotfiles"))));
    if (GetParam().target) WriteFile(target, Bytes(*GetParam().target));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(f.Settings()).path()));
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(f.Settings()).constData()), 0);

    const std::vector<SeenBox> boxes = f.Press();
    EXPECT_TRUE(QFileInfo(f.Settings()).isSymLink());
    if (GetParam().target) {
        EXPECT_EQ(TestDir::ReadAll(target), Bytes(*GetParam().target));
    } else {
        EXPECT_FALSE(QFileInfo::exists(target));
    }
    if (GetParam().pressWorks) {
        ASSERT_TRUE(boxes.empty()) << Texts(boxes).toStdString();
        EXPECT_TRUE(ToolOpens(f.Db(), QStringLiteral("linked,1")));
    } else {
        ASSERT_EQ(boxes.size(), 1u) << Texts(boxes).toStdString();
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("シンボリックリンク"))) << boxes[0].text.toStdString();
        // The message must give the path of the link in the configuration folder, which is where
        // the person has to act.
        EXPECT_TRUE(boxes[0].text.contains(f.Settings())) << boxes[0].text.toStdString();
        EXPECT_FALSE(QFile::exists(f.Db()));
        // The link alone may remain, dangling or not, so an attempt given up halfway must not
        // leave a temporary file beside it.
        EXPECT_EQ(EntriesBeside(f.Settings()), QStringList{QStringLiteral("jetdb.ini")});
    }
}

INSTANTIATE_TEST_SUITE_P(Links, LinkedSettings, ::testing::ValuesIn(kLinkCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- where the file is

// Sets an environment variable (nullopt: removes it) while the object lives.
class ScopedEnv {
public:
    // The old state is saved in the initialiser list, before the body changes the variable. The
    // value is encoded as a file name because the variables set here hold paths.
    ScopedEnv(const char* name, const std::optional<QString>& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        if (value)
            qputenv(name, QFile::encodeName(*value));
        else
            qunsetenv(name);
    }
    // Objects in one scope are destroyed in reverse order, so nested changes to the same variable
    // unwind correctly.
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }
    // A copy would restore the variable a second time, perhaps after another object had changed
    // it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the object; string literals do.
    const char* m_name;
    // Keeps an unset variable apart from one set to empty. Restoring the first by writing an empty
    // value would leave it set for later tests.
    bool m_had;
    QByteArray m_old;
};

// XDG_CONFIG_HOME (nullopt: unset) and the settings file, HOME being <tmp>/home.
struct PathCase {
    const char* name;
    std::optional<const char*> configHome;
    const char* expected;  // below the temporary directory
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The XDG rule takes only absolute paths, so an empty or relative value counts as unset and gives
// $HOME/.config. "/xdg" becomes <tmp>/xdg and leads to <tmp>/xdg/jetdb/jetdb.ini, while "config"
// leads to <tmp>/home/.config/jetdb/jetdb.ini.
const PathCase kPathCases[] = {
    {"Absolute", "/xdg", "xdg/jetdb/jetdb.ini"},
    {"Unset", std::nullopt, "home/.config/jetdb/jetdb.ini"},
    {"Empty", "", "home/.config/jetdb/jetdb.ini"},
    {"Relative", "config", "home/.config/jetdb/jetdb.ini"},
    {"DotRelative", "./xdg", "home/.config/jetdb/jetdb.ini"},
};

class SettingsPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(SettingsPath, FollowsTheXdgRule)
{
    TestDir dir;
    // The object needs a name: an unnamed temporary would be destroyed at the end of this
    // statement and put HOME back before the path is asked for.
    const ScopedEnv home("HOME", dir.Path(QStringLiteral("home")));
    std::optional<QString> config;
    if (GetParam().configHome) {
        const QString v = QString::fromUtf8(*GetParam().configHome);
        // An absolute value is moved below the temporary directory so the test stays inside it. A
        // relative one must be passed on unchanged, since being relative is what the row tests.
        config = v.startsWith(u'/') ? dir.Path() + v : v;
    }
    const ScopedEnv xdg("XDG_CONFIG_HOME", config);
    EXPECT_EQ(SettingsFilePath(), dir.Path(QString::fromUtf8(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(ConfigHome, SettingsPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A relative XDG_CONFIG_HOME would put the password beside the database.
TEST(SettingsPath, RelativeConfigHomeKeepsThePasswordAwayFromTheDatabase)
{
    ProgramFolder f;
    const ScopedEnv home("HOME", f.dir.Path(QStringLiteral("home")));
    // Followed literally from a folder directly below the temporary one, ".." would make
    // <tmp>/jetdb. The check that this folder does not exist looks for exactly that.
    const ScopedEnv xdg("XDG_CONFIG_HOME", QStringLiteral(".."));
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(f.Press(), f.dir.Path(QStringLiteral("home/.config/jetdb/jetdb.ini"))));
    EXPECT_TRUE(QFile::exists(f.dir.Path(QStringLiteral("home/.config/jetdb/jetdb.ini"))));
    EXPECT_FALSE(QFileInfo::exists(f.dir.Path(QStringLiteral("jetdb"))));
    EXPECT_TRUE(QFile::exists(f.Db()));
}

// A relative HOME is no better: the account's own home folder is used.
TEST(SettingsPath, RelativeHomeFallsBackToTheAccountsHomeFolder)
{
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_TRUE(account && account->pw_dir && account->pw_dir[0] == '/');
    // Copied into a QString at once, because getpwuid returns static storage that a later account
    // lookup may overwrite, including one made while the settings path is worked out.
    const QString expected = QFile::decodeName(account->pw_dir) + QStringLiteral("/.config/jetdb/jetdb.ini");
    const ScopedEnv home("HOME", QStringLiteral("relative/home"));
    const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
    // Just the path is computed and nothing is loaded or added, so the real home folder of whoever
    // runs the tests is left alone.
    EXPECT_EQ(SettingsFilePath(), expected);
}

// ---------------------------------------------------------------- the warning

// A settings file others can read is reported on the first press of the
// run only: the same window pressed again, or a second window, stays quiet.
TEST(ReadableSettings, AreReportedOncePerRun)
{
    ProgramFolder f;
    // Mode 0644 is the point of the test; the helper's default of 0600 would give nothing to
    // report.
    WriteFile(f.Settings(), "[General]\nDatabasePassword=Zq8-w\n", 0644);
    f.dir.EnterWorkDir();
    // Lives through both windows, so Seen() keeps adding up: one box after the first press, and
    // still one after the third.
    BoxAnswerer boxes;
    {
        TForm1 form;
        form.show();
        QTest::mouseClick(form.btnCreate, Qt::LeftButton);
        ASSERT_EQ(boxes.Seen().size(), 1u) << Texts(boxes.Seen()).toStdString();
        EXPECT_TRUE(boxes.Seen()[0].text.contains(QStringLiteral("jetdb.ini")));
        QTest::mouseClick(form.btnCreate, Qt::LeftButton);
    }
    TForm1 again;
    again.show();
    QTest::mouseClick(again.btnCreate, Qt::LeftButton);
    EXPECT_EQ(boxes.Seen().size(), 1u) << Texts(boxes.Seen()).toStdString();
    for (const SeenBox& b : boxes.Seen()) EXPECT_FALSE(b.text.contains(QStringLiteral("Zq8")));
}

// ---------------------------------------------------------------- encodings and line ends

// The text in UTF-16 with its byte-order mark, as Windows editors save
// "Unicode".
QByteArray Utf16(const QString& text, bool littleEndian)
{
    // The mark is U+FEFF in the chosen byte order, which is how a reader tells the two orders
    // apart.
    QByteArray out = littleEndian ? QByteArray("\xFF\xFE") : QByteArray("\xFE\xFF");
    // A QString is stored as UTF-16 units, so a character outside the BMP comes by as two units
    // and needs no special care. In little-endian, x (0078) becomes 78 00, and 😀 (D83D DE00)
    // becomes 3D D8 00 DE.
    for (const QChar c : text) {
        const char hi = static_cast<char>(c.unicode() >> 8), lo = static_cast<char>(c.unicode() & 0xff);
        out.append(littleEndian ? lo : hi);
        out.append(littleEndian ? hi : lo);
    }
    return out;
}

enum class Form { Utf8, Utf16LE, Utf16BE };

// The UTF-8 form is written without a byte-order mark, unlike the two UTF-16 forms.
QByteArray Encode(Form form, const QString& text)
{
    return form == Form::Utf8 ? text.toUtf8() : Utf16(text, form == Form::Utf16LE);
}

// A file saved by another editor: its encoding, its line ends, and whether
// its last line ends. The password holds characters outside the BMP, which
// UTF-16 stores as pairs.
struct EncodedCase {
    const char* name;
    Form form;
    const char* eol;
    bool finalLineEnd;
};
void PrintTo(const EncodedCase& c, std::ostream* os) { *os << c.name; }

// Line ends are characters and not single bytes here: in UTF-16LE a line feed is 0A 00, so
// splitting at the byte 0A would push the 00 into the next line and shift what follows by one
// byte. The CR rows have no line feed at all.
const EncodedCase kEncodedCases[] = {
    {"Utf16LeCrLf", Form::Utf16LE, "\r\n", true},
    {"Utf16LeCrLfNoFinalLineEnd", Form::Utf16LE, "\r\n", false},
    {"Utf16BeCrLf", Form::Utf16BE, "\r\n", true},
    {"Utf16BeCrLfNoFinalLineEnd", Form::Utf16BE, "\r\n", false},
    {"Utf16LeLf", Form::Utf16LE, "\n", true},
    {"Utf8CrOnly", Form::Utf8, "\r", true},
    {"Utf8CrOnlyNoFinalLineEnd", Form::Utf8, "\r", false},
    {"Utf16LeCrOnly", Form::Utf16LE, "\r", false},
};

// The space and the semicolon must come through as part of the value in these encodings too.
const QString kEncodedPassword = QStringLiteral("パス ワード😀;1");

// With "\r" as line end, the lines a and b give "a\rb\r", or "a\rb" if the last line is to stay
// open.
QString Lines(const EncodedCase& c, const QStringList& lines)
{
    const QString eol = QString::fromLatin1(c.eol);
    return lines.join(eol) + (c.finalLineEnd ? eol : QString());
}

class EncodedFile : public ::testing::TestWithParam<EncodedCase> {
protected:
    TestDir dir;
    // Uses dir in its initialiser, so it has to be declared after it.
    QString file = dir.Path(QStringLiteral("jetdb/jetdb.ini"));
};

TEST_P(EncodedFile, IsReadWithTheWrittenPasswordAndLeftAsItIs)
{
    const QByteArray bytes = Encode(GetParam().form, Lines(GetParam(), {QStringLiteral("; 設定"), QStringLiteral("[General]"),
                                                                      QStringLiteral("Width=800"),
                                                                      QStringLiteral("DatabasePassword=") + kEncodedPassword,
                                                                      QStringLiteral("[Other]"), QStringLiteral("x=1")}));
    WriteFile(file, bytes);
    PasswordSetting setting;
    // Calls the loader directly, without a window or a database. The variable is declared
    // beforehand because the macro puts its statement in a block of its own.
    ASSERT_NO_THROW(setting = LoadOrAddPassword(file, kKey));
    EXPECT_EQ(setting.password, kEncodedPassword);
    EXPECT_EQ(TestDir::ReadAll(file), bytes) << "a file that holds the setting was written to";
}

// Without the setting, the generated one is added in the file's own
// encoding and line ends, every other byte kept, and read back.
TEST_P(EncodedFile, GetsTheGeneratedSettingInItsOwnForm)
{
    const QStringList before{QStringLiteral("; 設定"), QStringLiteral("[General]"), QStringLiteral("Width=800")};
    WriteFile(file, Encode(GetParam().form, Lines(GetParam(), before)));
    PasswordSetting setting;
    ASSERT_NO_THROW(setting = LoadOrAddPassword(file, kKey));
    ASSERT_EQ(setting.password.size(), 26);
    const QString added = QStringLiteral("DatabasePassword=") + setting.password;
    // The expected file has the new line between the header and Width=800. As it goes into the
    // middle, a file whose last line did not end still does not end it.
    EXPECT_EQ(TestDir::ReadAll(file), Encode(GetParam().form, Lines(GetParam(), {before[0], before[1], added, before[2]})));
    // The second call has to find the setting written by the first; if it could not read its own
    // line, it would generate another password.
    EXPECT_EQ(LoadOrAddPassword(file, kKey).password, setting.password);
}

INSTANTIATE_TEST_SUITE_P(Files, EncodedFile, ::testing::ValuesIn(kEncodedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Files the reader cannot take as lines of text: refused with the file
// named, never written to, and no database is made.
struct UnreadableCase {
    const char* name;
    std::string_view bytes;
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

// The sv suffix keeps the NULs, and the literals are split before a digit because "\01" would be
// read as one octal escape. UTF-32LE starts with FF FE 00 00, so its first two bytes look like the
// UTF-16LE mark. The odd-length row has 9 bytes, half a unit too many. In the last row the NUL is
// outside the setting's line and the file is still refused, unlike stray non-UTF-8 bytes.
const UnreadableCase kUnreadableCases[] = {
    {"Utf16LeWithoutBom", "[\0G\0e\0n\0e\0r\0a\0l\0]\0\r\0\n\0x\0=\0""1\0\r\0\n\0"sv},
    {"Utf16BeWithoutBom", "\0[\0G\0e\0n\0e\0r\0a\0l\0]\0\r\0\n\0x\0=\0""1\0\r\0\n"sv},
    {"Utf32", "\xFF\xFE\0\0[\0\0\0]\0\0\0"sv},
    {"Utf16OddLength", "\xFF\xFE[\0G\0]\0\n"sv},
    {"Utf16LoneSurrogate", "\xFF\xFEx\0=\0\x00\xD8\n\0"sv},
    {"NulInAnotherLine", "[General]\nWidth=8\0""00\n"sv},
};

class UnreadableFile : public ::testing::TestWithParam<UnreadableCase> {
protected:
    ProgramFolder f;
};

TEST_P(UnreadableFile, IsRefusedAndStaysByteForByte)
{
    const QByteArray bytes = Bytes(GetParam().bytes);
    WriteFile(f.Settings(), bytes);
    const std::vector<SeenBox> boxes = f.Press();
    ASSERT_EQ(boxes.size(), 1u) << Texts(boxes).toStdString();
    // These faults concern the file as a whole, so the message is checked for the full path and
    // not for a line number.
    EXPECT_TRUE(boxes[0].text.contains(f.Settings())) << boxes[0].text.toStdString();
    EXPECT_EQ(TestDir::ReadAll(f.Settings()), bytes);
    EXPECT_EQ(EntriesBeside(f.Settings()), QStringList{QStringLiteral("jetdb.ini")});
    EXPECT_FALSE(QFile::exists(f.Db()));
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFile, ::testing::ValuesIn(kUnreadableCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- first starts at once

// Two starts at the same moment that both find no setting, round after
// round: only one adds it, and each goes on with the password the file
// holds, never one that exists only in its own memory.
struct StartCase {
    const char* name;
    std::optional<std::string_view> before;  // the settings file, if any
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

const StartCase kStartCases[] = {
    {"NoFile", std::nullopt},
    {"FileWithoutTheSetting", "; 設定\n[Other]\nx=1\n"sv},
};

class FirstStarts : public ::testing::TestWithParam<StartCase> {};

TEST_P(FirstStarts, TwoAtOnceEachGoOnWithThePasswordTheFileHolds)
{
    // Whether two processes collide depends on timing, so one round would prove little.
    // Differences are counted over the rounds, and the result shows how often it went wrong out of
    // 300 starts.
    constexpr int kRounds = 150;
    int mismatches = 0;
    int errors = 0;
    QByteArray lastError;
    for (int round = 0; round < kRounds; ++round) {
        TestDir dir;
        const QString file = dir.Path(QStringLiteral("config/jetdb/jetdb.ini"));
        if (GetParam().before) WriteFile(file, Bytes(*GetParam().before));
        // Serves as a starting gate. Both children block reading it, and the parent releases them
        // together by closing the write end. A child has to close its own copy of that end first,
        // or its read would not see the end of the pipe.
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        struct Start {
            pid_t pid;
            int out;
        } starts[2];
        for (Start& start : starts) {
            int out[2];
            ASSERT_EQ(::pipe(out), 0);
            start.pid = ::fork();
            ASSERT_GE(start.pid, 0);
            // The child leaves through _exit on each path shown here. Returning into the test
            // instead would run the destructor of dir and remove the folder while the other
            // process is still using it, and would carry on with the test run twice.
            if (start.pid == 0) {
                ::close(go[1]);
                char c;
                // Nothing is written to the gate, so the normal result is 0 for end of file; a
                // negative one is a real error.
                if (::read(go[0], &c, 1) < 0) ::_exit(1);  // until the parent lets both go
                QByteArray answer;
                try {
                    answer = LoadOrAddPassword(file, kKey).password.toUtf8();
                } catch (const ESettingsError& e) {
                    // Generated passwords contain no space, so this prefix cannot be mistaken for
                    // one.
                    answer = "error " + e.Message().toUtf8();
                }
                ::_exit(::write(out[1], answer.constData(), static_cast<size_t>(answer.size())) == answer.size() ? 0 : 1);
            }
            ::close(out[1]);
            // The parent has closed its write end by now, before the next fork. The second child
            // therefore does not inherit it, and reading this pipe ends when the first child
            // exits.
            start.out = out[0];
        }
        ::close(go[0]);
        ::close(go[1]);
        // Read to the end before waiting: a child blocked on a full pipe would not exit, and
        // waiting for it first would hang. A child that dies without an answer leaves an empty
        // one, which counts as a mismatch below.
        QByteArray answers[2];
        for (int i = 0; i < 2; ++i) {
            char buffer[512];
            ssize_t n;
            while ((n = ::read(starts[i].out, buffer, sizeof buffer)) > 0) answers[i].append(buffer, n);
            ::close(starts[i].out);
            int status = 0;
            ::waitpid(starts[i].pid, &status, 0);
        }
        // Read once both children are done, so this is the final state. A password replaced by the
        // other process shows up as a difference from it.
        const std::optional<QString> held = ReadSetting(TestDir::ReadAll(file), kKey, file);
        ASSERT_TRUE(held) << "round " << round;
        for (const QByteArray& answer : answers) {
            if (answer.startsWith("error ")) {
                ++errors;
                lastError = answer;
            } else {
                mismatches += QString::fromUtf8(answer) != *held;
            }
        }
        // Neither a temporary file nor a lock file may stay in the folder after the two have
        // raced.
        EXPECT_EQ(EntriesBeside(file), QStringList{QStringLiteral("jetdb.ini")}) << "round " << round;
    }
    EXPECT_EQ(mismatches, 0) << "went on with a password the file does not hold, of " << 2 * kRounds << " starts";
    EXPECT_EQ(errors, 0) << "of " << 2 * kRounds << " starts, the last: " << lastError.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Settings, FirstStarts, ::testing::ValuesIn(kStartCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
