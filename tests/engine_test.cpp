// The engine behind the connection: opening and creating files and how each
// failure reads, the connection's own behaviour, the program's statements,
// transactions over DDL, the value rules and the encryption of the file.
#include "db/ADODB.h"
#include "db/ADOX_TLB.h"
#include "db/ConnectionString.h"
#include "db/Transaction.h"
#include "db/sqlcipher/Engine.h"
#include "support/db_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <sqlite3.h>

namespace {

// These must be defined before kOpenErrors. Its rows copy kRightPassword through a default member
// initializer, and objects in one source file are initialized from top to bottom.
const QString kRightPassword = QStringLiteral("Rt7pass");
const QString kWrongPassword = QStringLiteral("Wr9pass");

// Replaces whatever the path held. A failed ASSERT leaves only this helper, not the test that
// called it, so the caller carries on with the failure recorded.
void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QByteArray RandomBytes(qsizetype n, unsigned seed)
{
    // The standard fixes the output of mt19937, so a given seed produces the same bytes on each
    // run and platform.
    std::mt19937 gen(seed);
    QByteArray b(n, '\0');
    for (char& c : b) c = static_cast<char>(gen() & 0xFF);
    return b;
}

// What a directory holds, hidden files included; empty when it is missing.
QStringList Entries(const QString& dir)
{
    // Sorting by name lets two listings be compared with ==. QDir::System matters on Unix, where
    // it brings in broken symbolic links, which the DanglingSymlink case needs in its listing.
    return QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// The message with every form of the test directory's path taken out, so
// that messages of different cases compare by their wording alone.
QString Wording(QString message, const TestDir& dir)
{
    // The native form goes first. Where it equals the plain form, the second replacement finds
    // nothing left to do.
    message.replace(QDir::toNativeSeparators(dir.Path()), QStringLiteral("<dir>"));
    message.replace(dir.Path(), QStringLiteral("<dir>"));
    return message;
}

// The secrets must not be empty strings: contains() is true for an empty text, so the check would
// fail for any message.
void ExpectCleanMessage(const QString& message, const QStringList& secrets)
{
    EXPECT_TRUE(HasJapanese(message)) << message.toStdString();
    for (const QString& s : secrets) EXPECT_FALSE(message.contains(s)) << message.toStdString();
}

// ---------------------------------------------------------------- opening

struct OpenErrorCase {
    const char* name;
    const char* file;  // relative to the test directory
    // Prepares the file; what it returns is kept alive during the open.
    std::function<std::shared_ptr<void>(const QString& path)> prepare;
    QString phrase;  // the wording that tells this failure from the others
    DbCause cause;
    bool repeatsACause = false;  // an earlier case's cause in another form
    // Rows that fail for another reason still use the correct password, so the password cannot be
    // blamed for their failure.
    QString password = kRightPassword;  // what the open is tried with
};

void PrintTo(const OpenErrorCase& c, std::ostream* os) { *os << c.name; }

// Each `prepare` gets a path in a new test directory. It returns a null pointer when nothing has
// to stay alive, and otherwise an object whose destruction undoes or releases something after the
// open. A new row also takes part in the pairwise comparison of messages, so its wording must be
// its own unless repeatsACause is set.
const OpenErrorCase kOpenErrors[] = {
    {"WrongPassword", "TEST.mdb",
     [](const QString& p) {
         // The file takes the other password because the open is tried with kRightPassword.
         CreateDatabase(p, kWrongPassword);
         return std::shared_ptr<void>();
     },
     u"パスワードが正しくない"_qs, DbCause::WrongPassword},
    {"EncryptedFileWithoutPassword", "TEST.mdb",
     [](const QString& p) {
         // Here the file has the usual password and the row's last field, an empty QString, makes
         // the open go without one. The cause is the same as in the case above, but the wording
         // must differ.
         CreateDatabase(p, kRightPassword);
         return std::shared_ptr<void>();
     },
     u"パスワードが設定されていない"_qs, DbCause::WrongPassword, false, QString()},
    {"NotADatabase", "TEST.mdb",
     [](const QString& p) {
         // Not whole pages: noise in page-sized blocks cannot be told from
         // a file keyed with another password.
         WriteFile(p, RandomBytes(5000, 7));
         return std::shared_ptr<void>();
     },
     u"データベース ファイルではありません"_qs, DbCause::NotADatabase},
    {"TextFile", "TEST.mdb",
     [](const QString& p) {
         // 28 bytes of UTF-8, which is readable text instead of noise. It must be reported in the
         // same words as the noise above, hence the true at the end of the row.
         WriteFile(p, QStringLiteral("氏名,住所\n山田,東京\n").toUtf8());
         return std::shared_ptr<void>();
     },
     u"データベース ファイルではありません"_qs, DbCause::NotADatabase, true},
    {"OtherProgramsDatabase", "TEST.mdb",
     [](const QString& p) {
         // The header is 4 + 15 + 1 = 20 bytes and 4076 random ones fill the file to 4096. Only
         // the header tells this content from noise, so it has to be recognized before the file is
         // judged by anything else.
         QByteArray b = QByteArray::fromHex("00010000") + "Standard Jet DB" + QByteArray(1, '\0');
         WriteFile(p, b + RandomBytes(4096 - b.size(), 11));
         return std::shared_ptr<void>();
     },
     u"ほかのプログラム"_qs, DbCause::ForeignFormat},
    {"PlainDatabaseWithPassword", "TEST.mdb",
     [](const QString& p) {
         // The table is needed: SQLite writes nothing to a new database before its first change,
         // and a file of zero bytes would be the EmptyFile case instead.
         RawDb(p, QString()).Exec(QStringLiteral("CREATE TABLE PERSON (ID INT)"));
         return std::shared_ptr<void>();
     },
     u"暗号化されていない"_qs, DbCause::NotEncrypted},
    {"EmptyFile", "TEST.mdb",
     [](const QString& p) {
         // SQLite takes a file of zero bytes for a new, empty database, so it would not refuse
         // this one by itself.
         WriteFile(p, QByteArray());
         return std::shared_ptr<void>();
     },
     u"空のファイル"_qs, DbCause::NotADatabase},
    {"LockedByAnotherProcess", "TEST.mdb",
     [](const QString& p) {
         CreateDatabase(p, kRightPassword);
         // The lock lives in the returned pointer, so it is held during the open and ends with
         // keep.reset() in OpenFailure.
         return std::shared_ptr<void>(std::make_shared<BrieflyWaitedLock>(p, kRightPassword));
     },
     u"ロック"_qs, DbCause::Locked},
    {"MissingFile", "TEST.mdb", [](const QString&) { return std::shared_ptr<void>(); }, u"見つかりません"_qs, DbCause::NotFound},
    {"MissingDirectory", "nowhere/TEST.mdb", [](const QString&) { return std::shared_ptr<void>(); },
     u"見つかりません"_qs, DbCause::NotFound, true},
    {"DirectoryInItsPlace", "TEST.mdb",
     [](const QString& p) {
         QDir().mkdir(p);
         return std::shared_ptr<void>();
     },
     u"フォルダーです"_qs, DbCause::NotAFile},
    {"ReadOnlyFileForReadWrite", "TEST.mdb",
     [](const QString& p) {
         CreateDatabase(p, kRightPassword);
         // Comes after the creation, which needs to write to the file.
         SetMode(p, 0444);
         return std::shared_ptr<void>();
     },
     u"読み取り専用"_qs, DbCause::ReadOnly},
    {"DirectoryNotWritableForReadWrite", "locked/TEST.mdb",
     [](const QString& p) {
         QDir().mkpath(QFileInfo(p).path());
         CreateDatabase(p, kRightPassword);
         SetMode(QFileInfo(p).path(), 0555);
         // A shared_ptr calls its deleter even when it holds a null pointer, so this one serves
         // purely as a cleanup that makes the directory writable again. The path is captured by
         // value because the deleter runs after `prepare` has returned.
         return std::shared_ptr<void>(nullptr, [p](void*) { SetMode(QFileInfo(p).path(), 0755); });
     },
     u"フォルダーに書き込めない"_qs, DbCause::ReadOnly},
    {"DanglingSymlink", "TEST.mdb",
     [](const QString& p) {
         // The link is made to a name that does not exist, so the entry is present in the
         // directory while the path leads nowhere.
         QFile::link(p + u".gone"_qs, p);
         return std::shared_ptr<void>();
     },
     u"リンク先"_qs, DbCause::NotFound},
};

// Opens the case's file with the right password and returns the error it
// failed with; checks that the failure left the file as it found it.
std::optional<EDatabaseError> OpenFailure(const OpenErrorCase& c, const TestDir& dir)
{
    const QString path = dir.Path(QString::fromLatin1(c.file));
    std::shared_ptr<void> keep = c.prepare(path);
    const QString parent = QFileInfo(path).path();
    const QFileInfo before(path);
    // The state is recorded after `prepare`, so what the preparation made counts as the starting
    // point. A missing path or a directory gives an empty array, and its bytes are not compared
    // later.
    const QByteArray bytes = before.isFile() ? TestDir::ReadAll(path) : QByteArray();
    const QStringList entries = Entries(parent);
    const bool parentExisted = QFileInfo(parent).isDir();

    std::optional<EDatabaseError> error;
    {
        // The inner block destroys the connection before the file is examined, so anything written
        // while closing is noticed too.
        TADOConnection connection;
        try {
            OpenConnection(connection, path, c.password);
            TStringList names;
            // Reading the table names forces access to the file's content. An error counts as the
            // failed open whichever of the calls in this block raises it.
            connection.GetTableNames(names, false);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const EDatabaseError& e) {
            error = e;
            // A failed open must not leave the component claiming to be connected.
            EXPECT_FALSE(connection.Connected()) << c.name;
        }
    }
    // Releases the lock or restores the directory's mode before the file is read back.
    keep.reset();

    // A second QFileInfo is needed, since one such object caches what it has read about the file.
    const QFileInfo after(path);
    EXPECT_EQ(after.exists(), before.exists()) << c.name;
    EXPECT_EQ(after.isDir(), before.isDir()) << c.name;
    if (before.isFile()) {
        EXPECT_EQ(TestDir::ReadAll(path), bytes) << c.name << ": the file changed";
    }
    if (before.isDir()) {
        EXPECT_TRUE(QDir(path).isEmpty()) << c.name;
    }
    // Finds a database created at a missing path, as well as journals or temporary files left next
    // to an existing one.
    EXPECT_EQ(Entries(parent), entries) << c.name << ": files appeared or went";
    EXPECT_EQ(QFileInfo(parent).isDir(), parentExisted) << c.name;
    return error;
}

class OpenErrorTest : public ::testing::TestWithParam<OpenErrorCase> {};

// The message is checked in parts: the action must name the full path, the reason must hold the
// phrase of this failure, and neither password may appear in the message or in the engine's own
// text.
TEST_P(OpenErrorTest, FailsWithItsOwnMessageAndChangesNothing)
{
    TestDir dir;
    const OpenErrorCase& c = GetParam();
    const std::optional<EDatabaseError> e = OpenFailure(c, dir);
    // Stops the test when the open succeeded, because the optional is dereferenced from here on.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Cause(), c.cause) << e->Message().toStdString();
    EXPECT_EQ(e->Action(), u"データベース「%1」を開けません"_qs.arg(dir.Path(QString::fromLatin1(c.file))));
    ExpectCleanMessage(e->Message(), {kRightPassword, kWrongPassword});
    for (const QString& secret : {kRightPassword, kWrongPassword}) EXPECT_FALSE(e->EngineText().contains(secret));
    EXPECT_TRUE(e->Reason().contains(c.phrase)) << e->Message().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engine, OpenErrorTest, ::testing::ValuesIn(kOpenErrors),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(OpenErrors, NoTwoCausesShareAMessage)
{
    // Wordings met so far with the name of their case, used to report which two collide.
    std::vector<std::pair<QString, const char*>> seen;
    for (const OpenErrorCase& c : kOpenErrors) {
        // Two of the 14 rows are skipped here because they are meant to read like an earlier one.
        if (c.repeatsACause) continue;
        TestDir dir;
        const std::optional<EDatabaseError> e = OpenFailure(c, dir);
        ASSERT_TRUE(e) << c.name;
        // Each case has its own directory, so without this step the differing paths alone would
        // make any two messages unequal.
        const QString wording = Wording(e->Message(), dir);
        // Compares with the earlier cases only, which covers each pair once: 12 cases make 66
        // comparisons. The case's own wording is added afterwards, or it would match itself.
        for (const auto& [other, name] : seen)
            EXPECT_NE(wording, other) << c.name << " reads like " << name;
        seen.emplace_back(wording, c.name);
    }
}

TEST(Open, ReadOnlyFileOpensForReading)
{
    TestDir dir;
    const QString path = dir.Path(QStringLiteral("TEST.mdb"));
    CreateDatabase(path, kRightPassword);
    RawDb(path, kRightPassword).Exec(QStringLiteral("CREATE TABLE PERSON (ID INT)"));
    // The table has to be in place before the write permission goes. The bytes are taken after
    // that, so they describe the file exactly as the connection meets it.
    SetMode(path, 0444);
    const QByteArray bytes = TestDir::ReadAll(path);

    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(path, kRightPassword));
    // Set before Open(). The kOpenErrors table expects an open for reading and writing to fail on
    // such a file.
    connection.SetMode(cmRead);
    connection.Open();
    TStringList names;
    connection.GetTableNames(names, false);
    EXPECT_EQ(names.Items(), QStringList{u"PERSON"_qs});
    connection.Close();
    EXPECT_EQ(TestDir::ReadAll(path), bytes);
}

// The program's own path: "..\TEST.mdb" from the working directory.
TEST(Open, RelativePathWithBackslashIsTheParentDirectory)
{
    TestDir dir;
    dir.EnterWorkDir();
    const QString cs = JetConnectionString(u"..\\TEST.mdb"_qs, u"123"_qs);
    // The returned connection is a temporary that ends with this statement, so the catalog's own
    // connection is gone before the second one opens the file.
    ADOX_TLB::CoCatalog::Create()->Create(cs);
    EXPECT_TRUE(QFileInfo(dir.Path(u"TEST.mdb"_qs)).isFile());
    // Where the backslash is an ordinary character in file names, an untranslated path would
    // create a file called ..\TEST.mdb right here.
    EXPECT_TRUE(QDir(dir.WorkDir()).isEmpty());

    TADOConnection connection;
    connection.SetConnectionString(cs);
    connection.SetMode(cmReadWrite);
    connection.Open();
    EXPECT_TRUE(connection.Connected());
}

// ---------------------------------------------------------------- catalog

struct CreateErrorCase {
    const char* name;
    const char* file;
    // Also receives the directory, because a case may have to prepare the parent and not just the
    // path itself.
    std::function<void(const TestDir& dir, const QString& path)> prepare;
    QString phrase;
    DbCause cause;
};

void PrintTo(const CreateErrorCase& c, std::ostream* os) { *os << c.name; }

// Anything already at the path counts as existing, be it an empty file, a directory or a database
// with the very password used for the creation. The last two rows leave the path free and fail
// because of the parent directory.
const CreateErrorCase kCreateErrors[] = {
    {"ExistingFile", "TEST.mdb", [](const TestDir&, const QString& p) { WriteFile(p, "keep me"); }, u"既にあります"_qs,
     DbCause::AlreadyExists},
    {"ExistingEmptyFile", "TEST.mdb", [](const TestDir&, const QString& p) { WriteFile(p, QByteArray()); },
     u"既にあります"_qs, DbCause::AlreadyExists},
    {"ExistingDatabase", "TEST.mdb", [](const TestDir&, const QString& p) { CreateDatabase(p, kRightPassword); },
     u"既にあります"_qs, DbCause::AlreadyExists},
    {"ExistingDirectory", "TEST.mdb", [](const TestDir&, const QString& p) { QDir().mkdir(p); }, u"既にあります"_qs,
     DbCause::AlreadyExists},
    {"MissingDirectory", "nowhere/TEST.mdb", [](const TestDir&, const QString&) {}, u"がありません"_qs,
     DbCause::NotFound},
    {"DirectoryNotWritable", "locked/TEST.mdb",
     [](const TestDir& d, const QString&) {
         QDir().mkdir(d.Path(u"locked"_qs));
         SetMode(d.Path(u"locked"_qs), 0555);
     },
     u"書き込めません"_qs, DbCause::ReadOnly},
};

class CreateErrorTest : public ::testing::TestWithParam<CreateErrorCase> {};

TEST_P(CreateErrorTest, RefusesAndLeavesThePathAlone)
{
    const CreateErrorCase& c = GetParam();
    TestDir dir;
    const QString path = dir.Path(QString::fromLatin1(c.file));
    c.prepare(dir, path);
    const QString parent = QFileInfo(path).path();
    const QFileInfo before(path);
    // Path and parent are recorded before the attempt, as in OpenFailure. For ExistingFile this
    // holds the text "keep me", which must survive.
    const QByteArray bytes = before.isFile() ? TestDir::ReadAll(path) : QByteArray();
    const QStringList entries = Entries(parent);
    const bool parentExisted = QFileInfo(parent).isDir();

    try {
        ADOX_TLB::CoCatalog::Create()->Create(JetConnectionString(path, kRightPassword));
        // Reached only if the creation went through; the comparisons below still run and show what
        // it left.
        ADD_FAILURE() << "created";
    } catch (const EDatabaseError& e) {
        ExpectCleanMessage(e.Message(), {kRightPassword});
        EXPECT_EQ(e.Cause(), c.cause) << e.Message().toStdString();
        EXPECT_EQ(e.Action(), u"データベース「%1」を作成できません"_qs.arg(path));
        EXPECT_TRUE(e.Reason().contains(c.phrase)) << e.Message().toStdString();
    }
    const QFileInfo after(path);
    EXPECT_EQ(after.exists(), before.exists());
    EXPECT_EQ(after.isDir(), before.isDir());
    if (before.isFile()) {
        EXPECT_EQ(TestDir::ReadAll(path), bytes);
    }
    // With nowhere/TEST.mdb the creation must not make the missing directory on its own.
    EXPECT_EQ(QFileInfo(parent).isDir(), parentExisted);
    EXPECT_EQ(Entries(parent), entries) << "left behind in " << parent.toStdString();
    if (QFileInfo(parent).isDir()) SetMode(parent, 0755);  // lets the temporary directory go
}

INSTANTIATE_TEST_SUITE_P(Catalog, CreateErrorTest, ::testing::ValuesIn(kCreateErrors),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Catalog, CreateReturnsAnOpenConnectionToANewEmptyFile)
{
    TestDir dir;
    const QString path = dir.Path(u"TEST.mdb"_qs);
    std::unique_ptr<TADOConnection> made = ADOX_TLB::CoCatalog::Create()->Create(JetConnectionString(path, u"123"_qs));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->Connected());
    EXPECT_TRUE(QFileInfo(path).isFile());
    TStringList names;
    // An entry from before the call. The expected count of 0 shows that GetTableNames replaces the
    // list instead of adding to it.
    names.Add(u"STALE"_qs);
    made->GetTableNames(names, false);
    EXPECT_EQ(names.Count(), 0);
    // Destroys the connection first, so the listing below shows what remains after a close.
    made.reset();
    EXPECT_EQ(Entries(dir.Path()), (QStringList{u"TEST.mdb"_qs, u"work"_qs})) << "something besides the file was left";
}

// ---------------------------------------------------------------- connection

TEST(Connection, DisconnectingWhenClosedDoesNothing)
{
    TADOConnection connection;
    EXPECT_FALSE(connection.Connected());
    EXPECT_NO_THROW(connection.SetConnected(false));
    EXPECT_FALSE(connection.Connected());
}

class ConnectionTest : public PersonDb {};

TEST_F(ConnectionTest, ConnectingWhenOpenKeepsTheTransaction)
{
    connection.BeginTrans();
    ExecLines(query, {u"INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (1, 'a', 'b')"_qs});
    // Must leave the existing connection alone. Closing and opening again would roll back the
    // transaction, and the row expected at the end would be missing.
    connection.SetConnected(true);
    EXPECT_TRUE(connection.Connected());
    EXPECT_TRUE(connection.InTransaction());
    connection.CommitTrans();
    EXPECT_EQ(StoredRows().size(), 1u);
}

TEST_F(ConnectionTest, DisconnectingRollsBackTheOpenTransaction)
{
    // Stored outside the transaction, so this row must survive, while row 2 and the DROP TABLE
    // sent after BeginTrans must both be undone.
    InsertRows({{u"1"_qs, u"a"_qs, u"b"_qs}});
    connection.BeginTrans();
    ExecLines(query, {u"INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (2, 'c', 'd')"_qs});
    ExecLines(query, kDropPersonLines);
    connection.SetConnected(false);
    EXPECT_FALSE(connection.Connected());
    EXPECT_FALSE(connection.InTransaction());
    EXPECT_EQ(StoredRows(), (std::vector<QStringList>{{u"1"_qs, u"a"_qs, u"b"_qs}}));

    connection.SetConnected(true);
    // The new connection starts without a transaction, even though the old one was closed in the
    // middle of one.
    EXPECT_FALSE(connection.InTransaction());
    EXPECT_TRUE(TableNames().contains(u"PERSON"_qs));
}

TEST_F(ConnectionTest, DisconnectingClosesItsQueries)
{
    OpenSelect();
    ASSERT_TRUE(query.Active());
    connection.Close();
    EXPECT_FALSE(query.Active());
}

TEST_F(ConnectionTest, TableNamesAreUserTablesAndViewsOnly)
{
    {
        RawDb raw(path, password);
        raw.Exec(u"CREATE VIEW V_PERSON AS SELECT ID, SHIMEI FROM PERSON"_qs);
        // AUTOINCREMENT makes SQLite keep an internal table, sqlite_sequence, and ANALYZE below
        // adds its statistics table.
        raw.Exec(u"CREATE TABLE SEQ (N INTEGER PRIMARY KEY AUTOINCREMENT)"_qs);
        raw.Exec(u"INSERT INTO SEQ DEFAULT VALUES"_qs);
        raw.Exec(u"ANALYZE"_qs);
        // Makes sure the internal objects exist. Without them the list of names would be right
        // even if nothing were filtered out.
        ASSERT_GT(raw.Scalar(u"SELECT count(*) FROM sqlite_master WHERE name LIKE 'sqlite_%'"_qs).toInt(), 0);
    }
    TStringList names;
    names.Add(u"STALE"_qs);
    connection.GetTableNames(names, false);
    QStringList got = names.Items();
    // Sorted here, so the test does not depend on the order in which the names are returned.
    got.sort();
    EXPECT_EQ(got, (QStringList{u"PERSON"_qs, u"SEQ"_qs, u"V_PERSON"_qs}));
}

TEST(TableNameList, LooksUpWithoutRegardToCase)
{
    TStringList list;
    list.Add(u"PERSON"_qs);
    // Full-width letters, which are outside ASCII. Ignoring case must work for them too, so a
    // comparison that folds only A to Z is not enough.
    list.Add(u"Ｐｅｒｓｏｎ２"_qs);
    list.Add(u"住所録"_qs);
    const struct {
        QString name;
        // -1 when nothing matches. PERSONS and PERSO show that the whole name has to agree, not a
        // prefix.
        int index;
    } cases[] = {
        {u"PERSON"_qs, 0}, {u"person"_qs, 0}, {u"Person"_qs, 0}, {u"PERSONS"_qs, -1}, {u"PERSO"_qs, -1},
        {u"ｐｅｒｓｏｎ２"_qs, 1}, {u"ＰＥＲＳＯＮ２"_qs, 1}, {u"住所録"_qs, 2}, {QString(), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(list.IndexOf(c.name), c.index) << c.name.toStdString();

    list.SetCaseSensitive(true);
    EXPECT_EQ(list.IndexOf(u"person"_qs), -1);
    EXPECT_EQ(list.IndexOf(u"PERSON"_qs), 0);
}

// The line break ends each line instead of separating lines, so the text also closes with one. An
// empty list gives an empty text, whereas a list holding one empty line gives "\r\n".
TEST(SqlLines, TextIsEveryLineFollowedByCrLf)
{
    TStringList lines;
    EXPECT_EQ(lines.Text(), QString());
    for (const QString& l : kCreatePersonLines) lines.Add(l);
    EXPECT_EQ(lines.Text(), u"CREATE TABLE PERSON \r\n( \r\n ID      INT CONSTRAINT IDX_NO PRIMARY KEY, \r\n"
                            u" SHIMEI  VARCHAR, \r\n ADDRESS VARCHAR \r\n) \r\n"_qs);
    lines.Clear();
    lines.Add(QString());
    EXPECT_EQ(lines.Text(), u"\r\n"_qs);
}

// WithParamInterface adds the parameter to a fixture that already is a gtest test. Deriving from
// TestWithParam as well would bring in the Test base twice.
class SqlChangeTest : public PersonDb,
                      public ::testing::WithParamInterface<std::pair<const char*, std::function<void(TStrings&)>>> {};

TEST_P(SqlChangeTest, ClosesTheOpenQuery)
{
    OpenSelect();
    ASSERT_TRUE(query.Active());
    // Changes the lines through the query's own list, so the list has to tell its query about the
    // change. In the Add case the new line is a single blank, and even that must close the query.
    GetParam().second(query.SQL());
    EXPECT_FALSE(query.Active());
}

INSTANTIATE_TEST_SUITE_P(
    Query, SqlChangeTest,
    ::testing::Values(std::make_pair("Clear", std::function<void(TStrings&)>([](TStrings& s) { s.Clear(); })),
                      std::make_pair("Add", std::function<void(TStrings&)>([](TStrings& s) { s.Add(u" "_qs); })),
                      std::make_pair("Assign", std::function<void(TStrings&)>([](TStrings& s) {
                                         s.Assign({kSelectPersonLine});
                                     }))),
    [](const auto& row) { return std::string(row.param.first); });

// ---------------------------------------------------------------- statements

class StatementTest : public PersonDb {};

TEST_F(StatementTest, ProgramStatementsMakeTheTableAndIndex)
{
    RawDb raw(path, password);
    // Sorted by type, which puts the index before the table.
    EXPECT_EQ(raw.Rows(u"SELECT type, name, tbl_name FROM sqlite_master WHERE name IN ('PERSON', 'IDX_SHIMEI') ORDER BY type"_qs),
              (std::vector<QStringList>{{u"index"_qs, u"IDX_SHIMEI"_qs, u"PERSON"_qs},
                                        {u"table"_qs, u"PERSON"_qs, u"PERSON"_qs}}));
    EXPECT_EQ(raw.Rows(u"PRAGMA index_info(IDX_SHIMEI)"_qs).size(), 1u);
    // The columns of index_info are position in the index, position in the table and name, so
    // at(2) is the name.
    EXPECT_EQ(raw.Rows(u"PRAGMA index_info(IDX_SHIMEI)"_qs).at(0).at(2), u"SHIMEI"_qs);
    for (const QStringList& index : raw.Rows(u"PRAGMA index_list(PERSON)"_qs))
        if (index.at(1) == u"IDX_SHIMEI"_qs) {
            // Column 1 of index_list is the index's name and column 2 its unique flag. The loop
            // looks for the name because the primary key has an index of its own in the same list.
            EXPECT_EQ(index.at(2), u"0"_qs) << "IDX_SHIMEI is unique";
        }

    OpenSelect();
    // Fatal on failure, since the lines below access fields 0 to 2.
    ASSERT_EQ(query.FieldCount(), 3);
    EXPECT_EQ(query.Fields(0).FieldName(), u"ID"_qs);
    EXPECT_EQ(query.Fields(1).FieldName(), u"SHIMEI"_qs);
    EXPECT_EQ(query.Fields(2).FieldName(), u"ADDRESS"_qs);
}

// The table name is free again as soon as the DROP has run, although nothing is committed yet. The
// empty result afterwards shows that the new table did not inherit the old row.
TEST_F(StatementTest, DropThenCreateInOneTransaction)
{
    InsertRows({{u"1"_qs, u"a"_qs, u"b"_qs}});
    connection.BeginTrans();
    ExecLines(query, kDropPersonLines);
    ExecLines(query, kCreatePersonLines);
    ExecLines(query, kCreateIndexLines);
    connection.CommitTrans();
    EXPECT_TRUE(StoredRows().empty());
    EXPECT_EQ(TableNames(), QStringList{u"PERSON"_qs});
}

TEST_F(StatementTest, TableCreatedInLowerCaseIsFoundInUpperCase)
{
    ExecLines(query, kDropPersonLines);
    // Only the table's name is in lower case. The index, the INSERT and the SELECT then reach it
    // in other spellings, and the field is looked up as shimei although the column is SHIMEI.
    ExecLines(query, {u"create table person (ID INT CONSTRAINT IDX_NO PRIMARY KEY, SHIMEI VARCHAR, ADDRESS VARCHAR)"_qs});
    TStringList names;
    connection.GetTableNames(names, false);
    EXPECT_GE(names.IndexOf(u"PERSON"_qs), 0);
    ExecLines(query, kCreateIndexLines);
    ExecLines(query, {u"INSERT INTO Person (ID, SHIMEI, ADDRESS) VALUES (1, 'a', 'b')"_qs});
    OpenSelect();
    EXPECT_EQ(query.RecordCount(), 1);
    EXPECT_EQ(query.FieldByName(u"shimei"_qs).AsString(), u"a"_qs);
}

// ---------------------------------------------------------------- transactions

class EmptyDb : public ConnectedDb {
protected:
    // Counts through a second connection, so it sees only what is committed to the file. Indexes
    // are counted too, not just tables.
    int SchemaObjects() { return RawDb(path, password).Scalar(u"SELECT count(*) FROM sqlite_master"_qs).toInt(); }
};

TEST_F(EmptyDb, RollbackUndoesTableAndIndex)
{
    connection.BeginTrans();
    ExecLines(query, kCreatePersonLines);
    ExecLines(query, kCreateIndexLines);
    // Inside the transaction the connection already sees its own table, so the empty list after
    // the rollback is a real change.
    EXPECT_EQ(TableNames(), QStringList{u"PERSON"_qs});
    connection.RollbackTrans();
    EXPECT_FALSE(connection.InTransaction());
    EXPECT_TRUE(TableNames().isEmpty());
    EXPECT_EQ(SchemaObjects(), 0);
}

TEST_F(EmptyDb, CommitKeepsTableAndIndex)
{
    connection.BeginTrans();
    ExecLines(query, kCreatePersonLines);
    ExecLines(query, kCreateIndexLines);
    connection.CommitTrans();
    // Opening again shows that the table comes from the file and not from something the connection
    // remembered.
    connection.Close();
    connection.Open();
    EXPECT_EQ(TableNames(), QStringList{u"PERSON"_qs});
    EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT count(*) FROM sqlite_master WHERE name = 'IDX_SHIMEI'"_qs), u"1"_qs);
}

// A transaction as an object: left by an exception of any type it undoes
// what was sent, committed it keeps it, and once ended nothing is left open.
TEST_F(EmptyDb, TransactionObjectRollsBackUnlessCommitted)
{
    const struct {
        const char* name;
        // How the transaction ends: by a call, or by an exception that leaves the block.
        std::function<void(jetdb::data::Transaction&)> end;
        const char* tables;  // PERSON in the file afterwards
    } cases[] = {
        {"LeftByAnException", [](jetdb::data::Transaction&) { throw std::logic_error("stop"); }, "0"},
        {"Committed", [](jetdb::data::Transaction& t) { t.Commit(); }, "1"},
        {"RolledBack", [](jetdb::data::Transaction& t) { t.Rollback(); }, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transaction object is destroyed when the block is left, and for an exception that
        // happens before the handler runs. The checks after the handler therefore see the final
        // state in all three cases.
        try {
            jetdb::data::Transaction transaction(connection);
            ExecLines(query, kCreatePersonLines);
            c.end(transaction);
        } catch (const std::logic_error&) {
        }
        EXPECT_FALSE(connection.InTransaction());
        EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT count(*) FROM sqlite_master WHERE name = 'PERSON'"_qs),
                  QString::fromLatin1(c.tables));
        // Clears the table after the committed case, so the next pass can create it again.
        if (TableNames().contains(u"PERSON"_qs)) ExecLines(query, kDropPersonLines);
    }
}

// Each failing index statement, after the table was made in the same
// transaction: the statement raises, and the rollback leaves no table.
TEST_F(EmptyDb, FailingIndexStatementThenRollbackLeavesNoTable)
{
    const struct {
        const char* name;
        QStringList lines;
        DbCause cause;
    } cases[] = {
        {"UnknownColumn", {u"CREATE INDEX IDX_SHIMEI ON PERSON "_qs, u" (NAME) "_qs}, DbCause::NotFound},
        {"UnknownTable", {u"CREATE INDEX IDX_SHIMEI ON PEOPLE "_qs, u" (SHIMEI) "_qs}, DbCause::NotFound},
        {"IndexNameTaken", {u"CREATE INDEX IDX_TAKEN ON PERSON "_qs, u" (SHIMEI) "_qs}, DbCause::AlreadyExists},
        {"NotAStatement", {u"CREATE INDEX IDX_SHIMEI ON PERSON "_qs, u" (SHIMEI "_qs}, DbCause::Syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connection.BeginTrans();
        ExecLines(query, kCreatePersonLines);
        // Made anew in each pass, because the rollback removes it along with the table. The
        // IndexNameTaken case needs this name to be in use.
        ExecLines(query, {u"CREATE INDEX IDX_TAKEN ON PERSON (ADDRESS)"_qs});
        try {
            ExecLines(query, c.lines);
            ADD_FAILURE() << "accepted";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
            EXPECT_EQ(e.Cause(), c.cause) << e.Message().toStdString();
            EXPECT_FALSE(e.EngineText().isEmpty());
        }
        // The failed statement must not have ended the transaction: the table created before it is
        // still pending and has to be undone here.
        connection.RollbackTrans();
        EXPECT_TRUE(TableNames().isEmpty());
        EXPECT_EQ(SchemaObjects(), 0);
    }
}

// ---------------------------------------------------------------- value rules

struct ValueCase {
    const char* name;
    QString statement;
    QString storedWhere;  // accepted: the stored row matches this; empty: refused
    DbCause cause = DbCause::Unspecified;  // why it is refused
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

// Both values are pasted in as SQL, so the caller supplies the quotes: 'abc' is text, while NULL
// and 1.5 stand bare.
QString Insert(const QString& id, const QString& shimei)
{
    return u"INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES ("_qs + id + u", "_qs + shimei + u", 'x')"_qs;
}
// Quotes inside the text are not doubled, so it must not contain any.
QString Literal(const QString& s) { return QLatin1Char('\'') + s + QLatin1Char('\''); }
// One text at the limit of 255 characters and one just above it. The pair with 氏, which takes
// three bytes in UTF-8, shows that characters are counted: 255 of them are 765 bytes and must be
// accepted. All four are used by kValueCases and have to be defined before it.
const QString k255 = QString(255, u'a');
const QString k256 = QString(256, u'a');
const QString kJa255 = QString(255, u'氏');
const QString kJa256 = QString(256, u'氏');

// The integer limits are tried on both sides, for example 2147483647 and 2147483648. '1.5' as text
// is refused because the column's affinity turns it into a real number, not an integer. 𠮷 takes
// two QChars, so 255 of them make a QString of length 510 that must still fit. IntDuplicate and
// the UPDATE rows rely on the row with ID 7 that the test stores first.
const ValueCase kValueCases[] = {
    {"IntMax", Insert(u"2147483647"_qs, u"'a'"_qs), u"ID = 2147483647 AND typeof(ID) = 'integer'"_qs},
    {"IntAboveMax", Insert(u"2147483648"_qs, u"'a'"_qs), {}, DbCause::InvalidValue},
    {"IntMin", Insert(u"-2147483648"_qs, u"'a'"_qs), u"ID = -2147483648 AND typeof(ID) = 'integer'"_qs},
    {"IntBelowMin", Insert(u"-2147483649"_qs, u"'a'"_qs), {}, DbCause::InvalidValue},
    {"IntFromText", Insert(u"'abc'"_qs, u"'a'"_qs), {}, DbCause::InvalidValue},
    {"IntFraction", Insert(u"1.5"_qs, u"'a'"_qs), {}, DbCause::InvalidValue},
    {"IntFractionAsText", Insert(u"'1.5'"_qs, u"'a'"_qs), {}, DbCause::InvalidValue},
    {"IntNull", Insert(u"NULL"_qs, u"'a'"_qs), {}, DbCause::Required},
    {"IntDuplicate", Insert(u"7"_qs, u"'a'"_qs), {}, DbCause::Duplicate},
    {"Varchar255", Insert(u"1"_qs, Literal(k255)), u"ID = 1 AND SHIMEI = '"_qs + k255 + u"'"_qs},
    {"Varchar256", Insert(u"1"_qs, Literal(k256)), {}, DbCause::InvalidValue},
    {"VarcharJapanese255", Insert(u"1"_qs, Literal(kJa255)), u"ID = 1 AND SHIMEI = '"_qs + kJa255 + u"'"_qs},
    {"VarcharJapanese256", Insert(u"1"_qs, Literal(kJa256)), {}, DbCause::InvalidValue},
    {"VarcharNull", Insert(u"1"_qs, u"NULL"_qs), u"ID = 1 AND SHIMEI IS NULL"_qs},
    {"VarcharOutsideBmp255", Insert(u"1"_qs, Literal(QString(u"𠮷"_qs).repeated(255))),
     u"ID = 1 AND length(SHIMEI) = 255"_qs},
    {"VarcharOutsideBmp256", Insert(u"1"_qs, Literal(QString(u"𠮷"_qs).repeated(256))), {}, DbCause::InvalidValue},
    {"UpdateIntAboveMax", u"UPDATE PERSON SET ID = 2147483648 WHERE ID = 7"_qs, {}, DbCause::InvalidValue},
    {"UpdateIntFromText", u"UPDATE PERSON SET ID = 'abc' WHERE ID = 7"_qs, {}, DbCause::InvalidValue},
    {"UpdateIntNull", u"UPDATE PERSON SET ID = NULL WHERE ID = 7"_qs, {}, DbCause::Required},
    {"UpdateVarchar256", u"UPDATE PERSON SET ADDRESS = '"_qs + kJa256 + u"' WHERE ID = 7"_qs, {}, DbCause::InvalidValue},
    {"UpdateVarchar255", u"UPDATE PERSON SET ADDRESS = '"_qs + kJa255 + u"' WHERE ID = 7"_qs,
     u"ID = 7 AND ADDRESS = '"_qs + kJa255 + u"'"_qs},
};

class ValueRuleTest : public PersonDb, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(ValueRuleTest, EngineAppliesTheColumnTypes)
{
    const ValueCase& c = GetParam();
    InsertRows({{u"7"_qs, u"seven"_qs, u"x"_qs}});
    const auto before = StoredRows();
    if (c.storedWhere.isEmpty()) {
        try {
            ExecLines(query, {c.statement});
            ADD_FAILURE() << "accepted";
        } catch (const EDatabaseError& e) {
            ExpectCleanMessage(e.Message(), {password});
            EXPECT_EQ(e.Cause(), c.cause) << e.Message().toStdString();
        }
        // A refused statement must leave the table as it was, including the row an UPDATE was
        // aimed at.
        EXPECT_EQ(StoredRows(), before);
    } else {
        ExecLines(query, {c.statement});
        // Looks for the value in the file itself, where exactly one row must match. A value stored
        // in a shortened or converted form would give 0.
        EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT count(*) FROM PERSON WHERE "_qs + c.storedWhere), u"1"_qs);
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, ValueRuleTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- engine handles

using jetdb::engine::Database;
using jetdb::engine::OpenMode;

// The engine's own connection to a PERSON file, beneath the components.
class EngineHandleTest : public PersonDb {
protected:
    std::unique_ptr<Database> OpenEngine()
    {
        return Database::Open(ParseConnectionString(JetConnectionString(path, password)), OpenMode::ReadWrite);
    }
};

// Text after the end of a statement is refused, not silently cut off:
// SQLite itself would run the first statement and drop the rest.
TEST_F(EngineHandleTest, StatementWithTextAfterItsEndIsRefused)
{
    // Accepted texts go through Prepare and refused ones through Exec. Blanks, a semicolon and
    // comments after the statement do not count as further text.
    const struct {
        const char* name;
        QString sql;
        bool accepted;
    } cases[] = {
        {"OneStatement", u"SELECT count(*) FROM PERSON"_qs, true},
        {"TrailingSemicolonAndSpace", u"SELECT count(*) FROM PERSON; \r\n"_qs, true},
        {"TrailingComments", u"SELECT count(*) FROM PERSON; -- done\n/* really */"_qs, true},
        {"SecondStatement", u"SELECT count(*) FROM PERSON; DELETE FROM PERSON"_qs, false},
        {"SecondStatementWithoutSpace", u"SELECT 1;DROP TABLE PERSON"_qs, false},
        {"GarbageAfterTheEnd", u"SELECT 1; garbage"_qs, false},
    };
    // The row that the second statement would delete; it is counted at the end.
    InsertRows({{u"1"_qs, u"a"_qs, u"b"_qs}});
    const std::unique_ptr<Database> db = OpenEngine();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            jetdb::engine::Statement st = db->Prepare(c.sql, u"読めません"_qs);
            // count(*) yields one row even for an empty table, so true means that the statement
            // really ran.
            EXPECT_TRUE(st.Step());
            continue;
        }
        try {
            db->Exec(c.sql, u"実行できません"_qs);
            ADD_FAILURE() << "accepted";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::Syntax) << e.Message().toStdString();
            EXPECT_EQ(e.Action(), u"実行できません"_qs);
            EXPECT_TRUE(HasJapanese(e.Reason())) << e.Message().toStdString();
        }
    }
    // Closes this handle before the rows are counted. The statements from the accepted cases are
    // gone by now, since each lived for one pass of the loop.
    db->Close();
    EXPECT_EQ(StoredRows().size(), 1u) << "a statement after the first one ran";
}

TEST_F(EngineHandleTest, CloseReportsAStatementStillOpenAndLeavesNoHandle)
{
    std::unique_ptr<Database> db = OpenEngine();
    {
        jetdb::engine::Statement st = db->Prepare(u"SELECT count(*) FROM PERSON"_qs, u"読めません"_qs);
        try {
            // Has to raise an error and give up the handle all the same. The open statement keeps
            // working afterwards, so a caller may still finish reading with it.
            db->Close();
            ADD_FAILURE() << "closed under an open statement";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::WrongState) << e.Message().toStdString();
            EXPECT_TRUE(e.Action().contains(path)) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(password));
        }
        EXPECT_EQ(db->Handle(), nullptr);
        EXPECT_TRUE(st.Step()) << "the statement outlives the close it held up";
    }
    // Outside the inner block, so the statement has been destroyed by now.
    EXPECT_NO_THROW(db->Close());  // a second close has nothing to do
}

TEST(EngineHandle, MovingEmptiesTheSource)
{
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Takes over the raw connection. The test does not close it directly; that is left to
    // whichever Handle owns it last.
    jetdb::engine::Handle a(raw);
    jetdb::engine::Handle b(std::move(a));
    EXPECT_EQ(a.get(), nullptr);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_EQ(b.get(), raw);
    jetdb::engine::Handle c;
    // Covers move assignment, where the line that makes b covers move construction.
    c = std::move(b);
    EXPECT_EQ(b.get(), nullptr);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.get(), raw);
    // Closing a handle that was emptied by a move must be harmless. The next line closes the real
    // connection, which by then belongs to c.
    EXPECT_NO_THROW(a.Close(u"閉じられません"_qs));
    EXPECT_NO_THROW(c.Close(u"閉じられません"_qs));
    EXPECT_EQ(c.get(), nullptr);
}

// ---------------------------------------------------------------- encryption

class EncryptionTest : public PersonDb {
protected:
    void SetUp() override
    {
        // Goes first, since it provides the table and the open connection that the next line
        // needs.
        PersonDb::SetUp();
        ExecLines(query, {u"INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (1, '山田太郎', '東京都千代田区')"_qs});
        // Closed so that the tests examine a file that this connection no longer holds open.
        connection.Close();
    }
};

TEST_F(EncryptionTest, FileOpensInTheSqlcipherToolWithTheKey)
{
    // The key has to be given before anything is read. The literal 123 must agree with the
    // password the fixture creates its file with.
    const CliResult r = RunSqlcipher(path, u"PRAGMA key='123';\n.tables\nSELECT ID, SHIMEI FROM PERSON;\n"_qs);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(u"PERSON"_qs)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(u"1|山田太郎"_qs)) << r.out.toStdString();
}

TEST_F(EncryptionTest, FileDoesNotOpenInTheToolWithoutTheRightKey)
{
    // No key at all, a key that differs in one character, and an empty key. All three must end in
    // the same error from the tool.
    for (const QString& script : {u".tables\n"_qs, u"PRAGMA key='124';\n.tables\n"_qs, u"PRAGMA key='';\n.tables\n"_qs}) {
        const CliResult r = RunSqlcipher(path, script);
        EXPECT_NE(r.exitCode, 0) << script.toStdString();
        EXPECT_FALSE(r.out.contains(u"PERSON"_qs)) << script.toStdString();
        EXPECT_TRUE(r.err.contains(u"not a database"_qs)) << r.err.toStdString();
    }
}

TEST_F(EncryptionTest, FileShowsNoPlainText)
{
    const QByteArray bytes = TestDir::ReadAll(path);
    ASSERT_GE(bytes.size(), 16);
    // A plain SQLite file starts with these 16 bytes. The length is passed explicitly because the
    // last of them is a zero byte, which would otherwise end the text at 15.
    EXPECT_NE(bytes.left(16), QByteArray("SQLite format 3\0", 16));
    EXPECT_FALSE(bytes.contains(QString(u"山田太郎"_qs).toUtf8()));
    // A plain file stores the text of its CREATE statements as written, so the table's and the
    // index's definitions would be readable in it.
    EXPECT_FALSE(bytes.contains("CREATE TABLE"));
    EXPECT_FALSE(bytes.contains("IDX_SHIMEI"));
}

TEST(Encryption, EmptyPasswordMakesAPlainFile)
{
    TestDir dir;
    const QString path = dir.Path(u"TEST.mdb"_qs);
    {
        // The block ends the connection before the file is read. The query is declared after it
        // and so is destroyed first, while the connection it points to still exists.
        auto made = ADOX_TLB::CoCatalog::Create()->Create(JetConnectionString(path, QString()));
        TADOQuery q;
        q.SetConnection(made.get());
        ExecLines(q, kCreatePersonLines);
    }
    EXPECT_EQ(TestDir::ReadAll(path).left(16), QByteArray("SQLite format 3\0", 16));
    const CliResult r = RunSqlcipher(path, u".tables\n"_qs);
    EXPECT_TRUE(r.out.contains(u"PERSON"_qs)) << r.err.toStdString();

    TADOConnection connection;
    // The components must open the plain file as well when the password is empty, the counterpart
    // of the PlainDatabaseWithPassword case.
    OpenConnection(connection, path, QString());
    TStringList names;
    connection.GetTableNames(names, false);
    EXPECT_EQ(names.Items(), QStringList{u"PERSON"_qs});
}

}  // namespace
