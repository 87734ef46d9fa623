// Files of every engine generation: new files get the engine's own
// defaults; files made with SQLCipher 3's settings (by earlier builds of the
// program) and with those of SQLCipher 2 and 1 (by other tools) open, take
// edits and keep their format. And what every connection refuses to trust
// in a file it is handed, and the file's rules it keeps.
#include "app/Unit1.h"
#include "db/ADODB.h"
#include "db/ConnectionString.h"
#include "db/sqlcipher/Engine.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"

#include <QFileInfo>
#include <cstring>
#include <gtest/gtest.h>

namespace {

const QString kPassword = QStringLiteral("Gn4-p'ass");
const QString kOtherPassword = QStringLiteral("Gn5-pass");

QString KeyLine(const QString& password)
{
    return QStringLiteral("PRAGMA key='%1';\n").arg(QString(password).replace(u'\'', QStringLiteral("''")));
}
const QString kOlderSettings = QStringLiteral("PRAGMA cipher_compatibility = 3;\n");

const QString kPersonScript = QStringLiteral(
    "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
    "CREATE INDEX IDX_SHIMEI ON PERSON (SHIMEI);\n"
    "INSERT INTO PERSON VALUES (1, '一郎', '東京'), (2, '二郎', '大阪');\n");

void MakeFile(const QString& path, const QString& settings)
{
    const CliResult r = RunSqlcipher(path, KeyLine(kPassword) + settings + kPersonScript);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// A file as an earlier build left it, made by the sqlcipher tool with the
// older generation's settings.
void MakeOlderFile(const QString& path) { MakeFile(path, kOlderSettings); }
void MakeCurrentFile(const QString& path) { MakeFile(path, {}); }
// Files other tools made with the engine's first two generations.
void MakeSecondGenerationFile(const QString& path) { MakeFile(path, QStringLiteral("PRAGMA cipher_compatibility = 2;\n")); }
void MakeFirstGenerationFile(const QString& path) { MakeFile(path, QStringLiteral("PRAGMA cipher_compatibility = 1;\n")); }

// What the sqlcipher tool reads from PERSON with these settings, or its
// error when it cannot read the file.
QString ToolReads(const QString& path, const QString& settings)
{
    const CliResult r = RunSqlcipher(path, settings + QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID;\n"));
    if (r.exitCode != 0) return QStringLiteral("error: ") + r.err;
    // The tool answers the key with "ok".
    return r.out.startsWith(QStringLiteral("ok\n")) ? r.out.mid(3) : r.out;
}

// Each older generation: the file as the tool makes it with these settings.
struct OlderCase {
    const char* name;
    const char* settings;
};
void PrintTo(const OlderCase& c, std::ostream* os) { *os << c.name; }

const OlderCase kOlder[] = {
    {"Sqlcipher3", "PRAGMA cipher_compatibility = 3;\n"},
    {"Sqlcipher2", "PRAGMA cipher_compatibility = 2;\n"},
    {"Sqlcipher1", "PRAGMA cipher_compatibility = 1;\n"},
};

class OlderFile : public ::testing::TestWithParam<OlderCase> {};

TEST_P(OlderFile, OpensTakesEditsAndKeepsItsFormat)
{
    const QString settings = QString::fromLatin1(GetParam().settings);
    ProgramFolder folder;
    folder.SetPassword(kPassword);
    MakeFile(folder.Db(), settings);

    const auto boxes = folder.Press([](TForm1& form) {
        TADOQuery& q = *form.ADOQuery1;
        ASSERT_EQ(q.RecordCount(), 2);
        q.First();
        q.Edit();
        q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("一太郎"));
        q.Post();
        q.Append();
        q.FieldByName(QStringLiteral("ID")).SetAsString(QStringLiteral("3"));
        q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("三郎"));
        q.Post();
    });
    for (const SeenBox& b : boxes) ADD_FAILURE() << "the press showed: " << b.text.toStdString();

    EXPECT_EQ(ToolReads(folder.Db(), KeyLine(kPassword) + settings),
              QStringLiteral("1|一太郎|東京\n2|二郎|大阪\n3|三郎|\n"));
    for (const OlderCase& other : kOlder) {
        if (std::strcmp(other.name, GetParam().name) == 0) continue;
        EXPECT_TRUE(ToolReads(folder.Db(), KeyLine(kPassword) + QString::fromLatin1(other.settings))
                        .contains(QStringLiteral("not a database")))
            << "the file reads with the settings of " << other.name;
    }
    EXPECT_TRUE(ToolReads(folder.Db(), KeyLine(kPassword)).contains(QStringLiteral("not a database")))
        << "the file was moved to the current format";
    EXPECT_EQ(QFileInfo(folder.Db()).size() % 1024, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, OlderFile, ::testing::ValuesIn(kOlder),
                         [](const auto& row) { return std::string(row.param.name); });

// A press on a file the password does not open: the one message, which
// says where the password is set, and no byte changed.
void ExpectRefusedAsItIs(ProgramFolder& folder)
{
    const QByteArray before = TestDir::ReadAll(folder.Db());

    const auto boxes = folder.Press();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              QStringLiteral("データベース「%1」を開けません: パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています。"
                             "パスワードは設定ファイル「%2」の DatabasePassword の値です。"
                             "このデータベースを作成したときのパスワードにしてから、もう一度「作成またはテーブル表示」を押してください.")
                  .arg(QFileInfo(folder.Db()).canonicalFilePath(), folder.Settings()));
    EXPECT_EQ(TestDir::ReadAll(folder.Db()), before);
}

// Made with settings of the engine that no generation has: even the right
// password cannot tell it from a wrong one, and the message says both.
TEST(OtherSettings, RightPasswordGetsTheMessageAndChangesNoByte)
{
    ProgramFolder folder;
    folder.SetPassword(kPassword);
    MakeFile(folder.Db(), QStringLiteral("PRAGMA kdf_iter = 12345;\n"));
    ExpectRefusedAsItIs(folder);
}

TEST(NewFile, HasTheEngineDefaultsOnly)
{
    ProgramFolder folder;
    folder.SetPassword(kPassword);
    const auto boxes = folder.Press();
    for (const SeenBox& b : boxes) ADD_FAILURE() << "the press showed: " << b.text.toStdString();

    const CliResult r = RunSqlcipher(folder.Db(), KeyLine(kPassword) + QStringLiteral(".tables\n"));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("PERSON"))) << r.out.toStdString();
    EXPECT_TRUE(ToolReads(folder.Db(), KeyLine(kPassword) + kOlderSettings).contains(QStringLiteral("not a database")))
        << "a new file in the older format";
    EXPECT_EQ(QFileInfo(folder.Db()).size() % 4096, 0) << "not the default page size";
}

struct GenerationCase {
    const char* name;
    void (*make)(const QString& path);
};
void PrintTo(const GenerationCase& c, std::ostream* os) { *os << c.name; }

const GenerationCase kGenerations[] = {
    {"Current", MakeCurrentFile},
    {"Older", MakeOlderFile},
    {"SecondGeneration", MakeSecondGenerationFile},
    {"FirstGeneration", MakeFirstGenerationFile},
};

class EitherGeneration : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(EitherGeneration, WrongPasswordGetsTheOneMessageAndChangesNoByte)
{
    ProgramFolder folder;
    GetParam().make(folder.Db());
    folder.SetPassword(kOtherPassword);
    ExpectRefusedAsItIs(folder);
}

INSTANTIATE_TEST_SUITE_P(Files, EitherGeneration, ::testing::ValuesIn(kGenerations),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- hardening

// A PERSON made by another tool as a view over a function that writes: the
// engine refuses to run it on the file's say-so, and the file stays as it was.
TEST(UntrustedSchema, ViewCallingAFunctionWithSideEffectsIsRefused)
{
    ProgramFolder folder;
    folder.SetPassword(kPassword);
    const CliResult made = RunSqlcipher(folder.Db(), KeyLine(kPassword) + QStringLiteral(
        "CREATE VIEW PERSON AS SELECT 1 AS ID, sqlcipher_export('main') AS SHIMEI, '' AS ADDRESS;\n"));
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    const QByteArray before = TestDir::ReadAll(folder.Db());

    const auto boxes = folder.Press();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("安全でない関数「sqlcipher_export」"))) << boxes[0].text.toStdString();
    EXPECT_EQ(TestDir::ReadAll(folder.Db()), before);
}

TEST(DefensiveMode, SchemaTablesCannotBeWrittenThroughSql)
{
    TestDir dir;
    const QString path = dir.Path(QStringLiteral("TEST.mdb"));
    MakeCurrentFile(path);
    const auto db = jetdb::engine::Database::Open(
        ParseConnectionString(JetConnectionString(path, kPassword)), jetdb::engine::OpenMode::ReadWrite);
    db->Exec(QStringLiteral("PRAGMA writable_schema = ON"), {});
    EXPECT_THROW(db->Exec(QStringLiteral("UPDATE sqlite_master SET sql = 'CREATE TABLE PERSON (X)' WHERE name = 'PERSON'"), {}),
                 EDatabaseError);
    EXPECT_EQ(RawDb(path, kPassword).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")), QStringLiteral("2"));
}

// Both ways a connection comes about keep the file's foreign keys.
TEST(ForeignKeys, AreOnForAFileOpenedAndAFileCreated)
{
    TestDir dir;
    const QString opened = dir.Path(QStringLiteral("opened.mdb"));
    MakeCurrentFile(opened);
    const auto props = [](const QString& path) { return ParseConnectionString(JetConnectionString(path, kPassword)); };
    const auto read = [](jetdb::engine::Database& db) {
        auto st = db.Prepare(QStringLiteral("PRAGMA foreign_keys"), {});
        return st.Step() ? st.ColumnInt64(0) : -1;
    };
    EXPECT_EQ(read(*jetdb::engine::Database::Open(props(opened), jetdb::engine::OpenMode::ReadWrite)), 1);
    EXPECT_EQ(read(*jetdb::engine::Database::Create(props(dir.Path(QStringLiteral("created.mdb"))))), 1);
}

}  // namespace
