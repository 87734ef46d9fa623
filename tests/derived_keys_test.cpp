// A file's key is derived once per process: later opens of the same file
// with the same password are keyed with the kept raw key and read exactly
// what the password reads, in either generation; a wrong password fails as
// it always did and is never kept; another file under the same name (another
// salt) is not read with the old key; a new file pays one derivation; and
// where the engine derives keys with other settings than the program would,
// files follow the engine.
#include "db/ConnectionString.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "db/sqlcipher/Engine.h"
#include "support/OwnKeyring.h"
#include "support/db_files.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using jetdb::engine::Database;
using jetdb::engine::OpenMode;
namespace derived_keys = jetdb::engine::derived_keys;

const QString kPassword = QStringLiteral("Dk7-p'ass");
const QString kWrongPassword = QStringLiteral("Dk8-pass");

QString Script(const QString& password, const QString& settings, const QString& rows)
{
    return QStringLiteral("PRAGMA key='%1';\n").arg(QString(password).replace(u'\'', QStringLiteral("''"))) + settings +
           QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                          "INSERT INTO PERSON VALUES %1;\n")
               .arg(rows);
}

const QString kOlderSettings = QStringLiteral("PRAGMA cipher_compatibility = 3;\n");

void ToolMakes(const QString& path, const QString& settings, const QString& rows)
{
    const CliResult r = RunSqlcipher(path, Script(kPassword, settings, rows));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// What the sqlcipher tool, keyed with the password, reads from PERSON.
QString ToolReads(const QString& path, const QString& settings)
{
    const CliResult r = RunSqlcipher(path, QStringLiteral("PRAGMA key='%1';\n").arg(QString(kPassword).replace(u'\'', QStringLiteral("''"))) +
                                               settings + QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID;\n"));
    if (r.exitCode != 0) return QStringLiteral("error: ") + r.err;
    return r.out.startsWith(QStringLiteral("ok\n")) ? r.out.mid(3) : r.out;
}

ConnectionProperties Props(const QString& path, const QString& password)
{
    return ConnectionProperties{QStringLiteral("Microsoft.Jet.OLEDB.4.0"), path, password};
}

// PERSON as read through a connection of the layer's engine, in the tool's form.
QString LayerReads(const QString& path, const QString& password)
{
    const std::unique_ptr<Database> db = Database::Open(Props(path, password), OpenMode::ReadWrite);
    jetdb::engine::Statement st = db->Prepare(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID"), {});
    QString out;
    while (st.Step())
        out += QStringLiteral("%1|%2|%3\n").arg(st.Column(0).toString(), st.Column(1).toString(), st.Column(2).toString());
    return out;
}

void LayerWrites(const QString& path, const QString& sql)
{
    const std::unique_ptr<Database> db = Database::Open(Props(path, kPassword), OpenMode::ReadWrite);
    db->Exec(sql, {});
}

struct FileCase {
    const char* name;
    const char* settings;  // the tool's settings before the first statement
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const FileCase kFiles[] = {
    {"CurrentByTheTool", ""},
    {"OlderByTheTool", "PRAGMA cipher_compatibility = 3;\n"},
};

class KeptKey : public ::testing::TestWithParam<FileCase> {
protected:
    void SetUp() override
    {
        DropKeptKeys();
        path = dir.Path(QStringLiteral("TEST.mdb"));
        settings = QString::fromLatin1(GetParam().settings);
        ToolMakes(path, settings, QStringLiteral("(1, '一郎', '東京'), (2, '二郎', '大阪')"));
    }
    TestDir dir;
    QString path;
    QString settings;
};

TEST_P(KeptKey, SecondOpenDerivesNothingAndReadsWhatThePasswordReads)
{
    const QString stored = QStringLiteral("1|一郎|東京\n2|二郎|大阪\n");
    EXPECT_EQ(LayerReads(path, kPassword), stored);
    const int derived = derived_keys::Derivations();

    EXPECT_EQ(LayerReads(path, kPassword), stored) << "the kept key reads another file";
    LayerWrites(path, QStringLiteral("INSERT INTO PERSON VALUES (3, '三郎', '京都')"));
    EXPECT_EQ(derived_keys::Derivations(), derived) << "a later open derived the key again";
    // What the kept key wrote, the password reads: the file is keyed as before.
    EXPECT_EQ(ToolReads(path, settings), stored + QStringLiteral("3|三郎|京都\n"));
}

TEST_P(KeptKey, WrongPasswordFailsAsBeforeChangesNoByteAndIsNotKept)
{
    ASSERT_EQ(LayerReads(path, kPassword), QStringLiteral("1|一郎|東京\n2|二郎|大阪\n"));
    const QByteArray before = TestDir::ReadAll(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int derived = derived_keys::Derivations();
        try {
            LayerReads(path, kWrongPassword);
            ADD_FAILURE() << "a wrong password opened the file";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Message(), QStringLiteral("データベース「%1」を開けません: パスワードが正しくないか、ファイルがほかの暗号化設定で作成されたか壊れています").arg(path));
        }
        // Every generation is tried, each derived anew: nothing was kept.
        EXPECT_EQ(derived_keys::Derivations(), derived + 4) << "attempt " << attempt;
    }
    EXPECT_EQ(TestDir::ReadAll(path), before);
}

TEST_P(KeptKey, AnotherFileUnderTheSameNameOpensWithItsOwnKey)
{
    ASSERT_EQ(LayerReads(path, kPassword), QStringLiteral("1|一郎|東京\n2|二郎|大阪\n"));
    const QByteArray oldSalt = TestDir::ReadAll(path).left(16);
    ASSERT_TRUE(QFile::remove(path));
    ToolMakes(path, settings, QStringLiteral("(7, '七郎', '福岡')"));
    ASSERT_NE(TestDir::ReadAll(path).left(16), oldSalt) << "the tool reused the salt";

    EXPECT_EQ(LayerReads(path, kPassword), QStringLiteral("7|七郎|福岡\n"));
}

INSTANTIATE_TEST_SUITE_P(Files, KeptKey, ::testing::ValuesIn(kFiles),
                         [](const auto& row) { return std::string(row.param.name); });

// The catalog makes a file and opens it again: one derivation for both, and
// the file is keyed for the password as if the engine had made it alone.
TEST(CreatedFile, PaysOneDerivationAndOpensWithThePassword)
{
    DropKeptKeys();
    TestDir dir;
    const QString path = dir.Path(QStringLiteral("TEST.mdb"));
    const int before = derived_keys::Derivations();
    CreateThroughCatalog(path, kPassword);
    EXPECT_EQ(derived_keys::Derivations(), before + 1);
    LayerWrites(path, QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"));
    LayerWrites(path, QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京')"));
    EXPECT_EQ(derived_keys::Derivations(), before + 1);

    EXPECT_EQ(ToolReads(path, {}), QStringLiteral("1|一郎|東京\n"));
    EXPECT_TRUE(ToolReads(path, kOlderSettings).startsWith(QStringLiteral("error: "))) << "a new file in the older format";
    DropKeptKeys();
    EXPECT_EQ(LayerReads(path, kPassword), QStringLiteral("1|一郎|東京\n")) << "the password alone does not read the new file";
}

// ---------------------------------------------------------------- the engine's defaults

// A build of the engine, or the process, may derive a file's key from the
// password with other settings than the ones done here. The files then
// follow the engine: the tool with the same defaults opens with the password
// what the layer made, and the layer opens what the tool made.
struct DefaultsCase {
    const char* name;
    const char* defaults;  // the engine's defaults, before any key
};
void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }

const DefaultsCase kDefaults[] = {
    {"FewerIterations", "PRAGMA cipher_default_kdf_iter = 4000;\n"},
    {"Sha256", "PRAGMA cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA256;\n"},
    {"Sha1AndIterations", "PRAGMA cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA1;\nPRAGMA cipher_default_kdf_iter = 10000;\n"},
};

void SetEngineDefaults(const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

class EngineDefaults : public ::testing::TestWithParam<DefaultsCase> {
protected:
    void SetUp() override
    {
        DropKeptKeys();
        path = dir.Path(QStringLiteral("TEST.mdb"));
        SetEngineDefaults(GetParam().defaults);
    }
    void TearDown() override
    {
        SetEngineDefaults("PRAGMA cipher_default_kdf_iter = 256000;\n"
                          "PRAGMA cipher_default_kdf_algorithm = PBKDF2_HMAC_SHA512;\n");
    }
    // The tool's script with the same defaults, then the key.
    QString ToolScript(const QString& body) const
    {
        return QString::fromLatin1(GetParam().defaults) +
               QStringLiteral("PRAGMA key='%1';\n").arg(QString(kPassword).replace(u'\'', QStringLiteral("''"))) + body;
    }
    TestDir dir;
    QString path;
};

TEST_P(EngineDefaults, FileMadeByTheLayerOpensInTheToolWithThePassword)
{
    CreateThroughCatalog(path, kPassword);
    LayerWrites(path, QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"));
    LayerWrites(path, QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京')"));
    const CliResult r = RunSqlcipher(path, ToolScript(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON;\n")));
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.endsWith(QStringLiteral("1|一郎|東京\n"))) << r.out.toStdString() << r.err.toStdString();
}

TEST_P(EngineDefaults, FileMadeByTheToolOpensInTheLayerWithThePassword)
{
    const CliResult r = RunSqlcipher(
        path, ToolScript(QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                                        "INSERT INTO PERSON VALUES (2, '二郎', '大阪');\n")));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(LayerReads(path, kPassword), QStringLiteral("2|二郎|大阪\n"));
    EXPECT_EQ(LayerReads(path, kPassword), QStringLiteral("2|二郎|大阪\n")) << "a second open";
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineDefaults, ::testing::ValuesIn(kDefaults),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
