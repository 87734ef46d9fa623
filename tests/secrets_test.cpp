// The password: never in a message, an exception's text, the program's
// output (also when it crashes) or a file beside the settings; the settings
// file is private; a failed open with a wrong password changes no byte, not
// even of a journal left by a crash; the engine wipes the memory that held
// the key when the connection closes; no digest of the password waits in
// memory to test guesses against; the connection's string gives the password
// up once open; and no core of the program holds the password or the key.

#include "app/Settings.h"
#include "app/Unit1.h"
#include "db/ADOX_TLB.h"
#include "db/ConnectionString.h"
#include "db/sqlcipher/DerivedKeys.h"
#include "support/OwnKeyring.h"
#include "support/PeerProcess.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"
#include "support/db_files.h"

#include <QDir>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unordered_map>

namespace {

const QString kSecret = QStringLiteral("Zq8-k3y!");
const QString kOtherSecret = QStringLiteral("Wv5-l0ck?");

// Every file below `root` but `except` that holds `secret`, in UTF-8 or UTF-16.
QStringList FilesHolding(const QString& root, const QString& secret, const QString& except = {})
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString f = it.next();
        if (f == except) continue;
        const QByteArray bytes = TestDir::ReadAll(f);
        const QByteArray utf16(reinterpret_cast<const char*>(secret.utf16()), secret.size() * 2);
        if (bytes.contains(secret.toUtf8()) || bytes.contains(utf16)) found << f;
    }
    return found;
}

// ---------------------------------------------------------------- output

// The program in a process of its own, pressing the button in one of these
// situations; nothing it prints, boxes included, holds the password.
struct OutputCase {
    const char* name;
    std::function<std::shared_ptr<void>(const ProgramFolder&)> prepare;
    bool crash;  // dies of a segmentation fault after the press
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

std::shared_ptr<void> None() { return {}; }

const OutputCase kOutputCases[] = {
    {"FirstPressMakesTheFile", [](const ProgramFolder&) { return None(); }, false},
    {"ExistingFile",
     [](const ProgramFolder& f) {
         CreateDatabase(f.Db(), kSecret);
         return None();
     },
     false},
    {"FileOfAnotherPassword",
     [](const ProgramFolder& f) {
         CreateDatabase(f.Db(), kOtherSecret);
         return None();
     },
     false},
    {"FileLockedByAnotherProcess",
     [](const ProgramFolder& f) {
         CreateDatabase(f.Db(), kSecret);
         return std::shared_ptr<void>(std::make_shared<BrieflyWaitedLock>(f.Db(), kSecret));
     },
     false},
    {"CrashWithTheConnectionOpen",
     [](const ProgramFolder& f) {
         CreateDatabase(f.Db(), kSecret);
         return None();
     },
     true},
};

class ProgramOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(ProgramOutput, NeverHoldsThePassword)
{
    ProgramFolder f;
    f.SetPassword(kSecret);
    std::shared_ptr<void> keep = GetParam().prepare(f);
    PeerProcess press({QStringLiteral("press"), GetParam().crash ? QStringLiteral("crash") : QString()}, f.dir.WorkDir(), f.Env());
    QStringList lines = press.Finish();
    const QString all = lines.join(u'\n') + u'\n' + press.Stderr();
    EXPECT_TRUE(lines.join(u'\n').contains(QStringLiteral("done "))) << all.toStdString();
    // A sanitizer build reports the crash itself and exits with an error.
    const bool crashed = press.CrashedOrKilled() || press.ExitCode() != 0;
    EXPECT_EQ(crashed, GetParam().crash) << all.toStdString();
    for (const QString& secret : {kSecret, kOtherSecret}) {
        EXPECT_FALSE(all.contains(secret)) << all.toStdString();
    }
    keep.reset();
    // Nor does any file the program may have left, the settings file aside.
    EXPECT_EQ(FilesHolding(f.dir.Path(), kSecret, f.Settings()), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Press, ProgramOutput, ::testing::ValuesIn(kOutputCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- settings

class Settings : public ::testing::Test {
protected:
    static unsigned ModeOf(const QString& path)
    {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    ProgramFolder f;
};

TEST_F(Settings, GeneratedPasswordIsPrivateAndHasNoNeighbours)
{
    ASSERT_TRUE(f.OnlyNewPasswordAnnounced(f.Press()));
    const QString password =
        ReadSetting(TestDir::ReadAll(f.Settings()), QStringLiteral("DatabasePassword"), f.Settings()).value_or(QString());
    ASSERT_FALSE(password.isEmpty());
    EXPECT_EQ(ModeOf(f.Settings()), 0600u);
    EXPECT_EQ(ModeOf(f.Config() + QStringLiteral("/jetdb")), 0700u);
    EXPECT_EQ(QDir(f.Config() + QStringLiteral("/jetdb")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("jetdb.ini")})
        << "no lock, backup or temporary file stays beside the settings";
    EXPECT_EQ(FilesHolding(f.dir.Path(), QStringLiteral("DatabasePassword=") + password, f.Settings()), QStringList());
}

// A settings file others can read has already given the password away: the
// press says so (naming the file, not the password).
TEST_F(Settings, FileReadableByOthersIsReported)
{
    f.SetPassword(kSecret);
    ::chmod(QFile::encodeName(f.Settings()).constData(), 0644);
    const std::vector<SeenBox> boxes = f.Press();
    ASSERT_FALSE(boxes.empty());
    EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("jetdb.ini"))) << boxes[0].text.toStdString();
    for (const SeenBox& b : boxes) EXPECT_FALSE(b.text.contains(kSecret)) << b.text.toStdString();
}

// ---------------------------------------------------------------- wrong password

// A crash in the middle of a large transaction leaves a hot journal beside
// the file. Opening with a wrong password must neither play it back nor
// touch either file; the right password then rolls it back cleanly.
TEST(WrongPassword, LeavesAFileWithAHotJournalByteIdentical)
{
    TestDir dir;
    const QString db = dir.Path(QStringLiteral("TEST.mdb"));
    const QString journal = db + QStringLiteral("-journal");
    CreateDatabase(db, kSecret);
    {
        RawDb raw(db, kSecret);
        raw.Exec(QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"));
        raw.Exec(QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京')"));
    }
    {
        PeerProcess spill({QStringLiteral("spill"), db, kSecret, QStringLiteral("300")});
        ASSERT_EQ(spill.NextLine(), QStringLiteral("spilled"));
        spill.Kill();
    }
    ASSERT_TRUE(QFile::exists(journal));
    const QByteArray dbBytes = TestDir::ReadAll(db);
    const QByteArray journalBytes = TestDir::ReadAll(journal);

    for (const TConnectMode mode : {cmReadWrite, cmRead}) {
        TADOConnection connection;
        connection.SetConnectionString(JetConnectionString(db, kOtherSecret));
        connection.SetMode(mode);
        try {
            connection.Open();
            ADD_FAILURE() << "opened with a wrong password";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("パスワード"))) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(kOtherSecret));
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(kOtherSecret));
        }
        EXPECT_EQ(TestDir::ReadAll(db), dbBytes) << "mode " << mode;
        EXPECT_EQ(TestDir::ReadAll(journal), journalBytes) << "mode " << mode;
    }

    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(db, kSecret));
    connection.SetMode(cmReadWrite);
    connection.Open();
    connection.Close();
    EXPECT_FALSE(QFile::exists(journal) && !TestDir::ReadAll(journal).isEmpty());
    RawDb raw(db, kSecret);
    EXPECT_EQ(raw.Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    EXPECT_EQ(raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON")),
              (std::vector<QStringList>{{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")}}));
}

// ---------------------------------------------------------------- memory

// The engine's allocator, wrapped: which live blocks hold the key, and
// whether a block still held it when it went back to the allocator.
class KeyWatch {
public:
    explicit KeyWatch(const QList<QByteArray>& secrets)
    {
        s_secrets = secrets;
        s_live.clear();
        s_freedWithKey = 0;
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_GETMALLOC, &s_engine);
        sqlite3_mem_methods watched = s_engine;
        watched.xMalloc = Malloc;
        watched.xFree = Free;
        watched.xRealloc = Realloc;
        if (sqlite3_config(SQLITE_CONFIG_MALLOC, &watched) != SQLITE_OK) ADD_FAILURE() << "cannot watch the engine's memory";
        sqlite3_initialize();
    }
    ~KeyWatch()
    {
        sqlite3_shutdown();
        sqlite3_config(SQLITE_CONFIG_MALLOC, &s_engine);
        sqlite3_initialize();
    }

    static int LiveBlocksWithKey()
    {
        int n = 0;
        for (const auto& [p, size] : s_live) n += Holds(p, size);
        return n;
    }
    static int FreedWithKey() { return s_freedWithKey; }

private:
    static bool Holds(const void* p, int size)
    {
        if (!p) return false;
        const QByteArrayView block(static_cast<const char*>(p), size);
        return std::any_of(s_secrets.begin(), s_secrets.end(), [&](const QByteArray& s) { return block.contains(s); });
    }
    static void* Malloc(int n)
    {
        void* p = s_engine.xMalloc(n);
        if (p) s_live[p] = s_engine.xSize(p);
        return p;
    }
    static void Free(void* p)
    {
        if (p) {
            s_freedWithKey += Holds(p, s_engine.xSize(p));
            s_live.erase(p);
        }
        s_engine.xFree(p);
    }
    static void* Realloc(void* p, int n)
    {
        const bool held = Holds(p, p ? s_engine.xSize(p) : 0);
        void* q = s_engine.xRealloc(p, n);
        if (q) {
            if (q != p) {
                s_freedWithKey += held;  // the old copy went back as it was
                s_live.erase(p);
            }
            s_live[q] = s_engine.xSize(q);
        }
        return q;
    }

    static inline sqlite3_mem_methods s_engine{};
    static inline QList<QByteArray> s_secrets;
    static inline std::unordered_map<void*, int> s_live;
    static inline int s_freedWithKey = 0;
};

// The secrets of an open file: the password, the page key derived from it
// with the file's salt, and the key of the page checksums.
QList<QByteArray> SecretsOf(const QString& db, const QString& password)
{
    const QByteArray salt = TestDir::ReadAll(db).left(16);
    const QByteArray key = Pbkdf2Sha512(password.toUtf8(), salt, 256000, 32);
    QByteArray hmacSalt = salt;
    for (char& c : hmacSalt) c = static_cast<char>(c ^ 0x3a);
    return {password.toUtf8(), key, Pbkdf2Sha512(key, hmacSalt, 2, 32)};
}

// While the connection is open the engine must hold its keys (which also
// shows the watch can see them); once it closes, no block of the engine
// holds any of them but the one key kept for the next open and the
// connection's password for its own next open, which live in the engine's
// allocator too; once those are dropped, no block holds a key and none went
// back to the allocator unwiped. (OpenSSL's own buffers are
// outside the engine's allocator and are not seen here.) A file saved a
// while ago lets a close keep its connection for a press's reopen, until the
// event loop next runs; one whose time says it may still be being written
// is closed at once. The file's time is set either way, so that how long the
// machine took to get here decides nothing.
class KeyMemory : public ::testing::TestWithParam<bool> {};

TEST_P(KeyMemory, WipedWhenTheConnectionCloses)
{
    const bool savedAWhileAgo = GetParam();
    TestDir dir;
    const QString db = dir.Path(QStringLiteral("TEST.mdb"));
    CreateDatabase(db, kSecret);
    DropKeptKeys();  // the open below derives and keeps it under the watch
    KeyWatch watch(SecretsOf(db, kSecret));
    {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(db).constData(), &st), 0);
        const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + (savedAWhileAgo ? -3600 : 3600), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(db).constData(), times, 0), 0);
    }
    {
        TADOConnection connection;
        connection.SetConnectionString(JetConnectionString(db, kSecret));
        connection.SetMode(cmReadWrite);
        connection.Open();
        TADOQuery query;
        query.SetConnection(&connection);
        ExecLines(query, kCreatePersonLines);
        EXPECT_GT(KeyWatch::LiveBlocksWithKey(), 0) << "the watch does not see the keys";
        connection.Close();
        if (savedAWhileAgo) {
            EXPECT_GT(KeyWatch::LiveBlocksWithKey(), 2) << "the connection was not kept for a reopen";
            QCoreApplication::sendPostedEvents();
        }
        EXPECT_EQ(KeyWatch::LiveBlocksWithKey(), 2)
            << "blocks besides the kept key and the connection's password for its next open still hold a key";
        jetdb::engine::derived_keys::Forget();
        EXPECT_EQ(KeyWatch::LiveBlocksWithKey(), 1);
        connection.SetConnectionString(QString());
        EXPECT_EQ(KeyWatch::LiveBlocksWithKey(), 0);
    }
    EXPECT_EQ(KeyWatch::FreedWithKey(), 0) << "blocks went back to the allocator with a key in them";
}

INSTANTIATE_TEST_SUITE_P(Saved, KeyMemory, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "AnHourAgo" : "JustNow"; });

// The kept key is found again by a fingerprint of the salt and the password.
// A plain digest of them would let anyone who reads the process's memory
// test guessed passwords at the speed of a hash, undoing the slow
// derivation: no block of the engine holds one, while the file is open nor
// once its key is kept.
TEST(KeyMemory, KeptKeyHoldsNoDigestToTestPasswordsAgainst)
{
    TestDir dir;
    const QString db = dir.Path(QStringLiteral("TEST.mdb"));
    CreateDatabase(db, kSecret);
    DropKeptKeys();
    const QByteArray salt = TestDir::ReadAll(db).left(16);
    const QByteArray password = kSecret.toUtf8();
    QList<QByteArray> digests;
    for (const auto algorithm : {QCryptographicHash::Sha1, QCryptographicHash::Sha256, QCryptographicHash::Sha512})
        for (const QByteArray& text : {salt + password, password + salt, password})
            digests << QCryptographicHash::hash(text, algorithm);
    KeyWatch watch(digests);
    {
        TADOConnection connection;
        connection.SetConnectionString(JetConnectionString(db, kSecret));
        connection.Open();
        EXPECT_EQ(KeyWatch::LiveBlocksWithKey(), 0) << "a digest of the salt and password while open";
    }
    EXPECT_EQ(KeyWatch::LiveBlocksWithKey(), 0) << "a digest of the salt and password beside the kept key";
}

// ---------------------------------------------------------------- the connection string

// Once open, the connection's string holds the password no more: what is
// read from it afterwards, or from memory, names the file only. The
// connection still opens again and reads in the background (its own worker
// connection) with the password it keeps.
struct OpenedCase {
    const char* name;
    bool byCatalog;  // the connection the catalog returns with the new file
};
void PrintTo(const OpenedCase& c, std::ostream* os) { *os << c.name; }

const OpenedCase kOpenedCases[] = {{"Opened", false}, {"MadeByTheCatalog", true}};

class OpenedConnection : public ::testing::TestWithParam<OpenedCase> {};

TEST_P(OpenedConnection, StringHoldsNoPasswordAndTheConnectionStillWorks)
{
    TestDir dir;
    const QString db = dir.Path(QStringLiteral("TEST.mdb"));
    const QString cs = JetConnectionString(db, kSecret);
    std::unique_ptr<TADOConnection> made;
    TADOConnection opened;
    if (GetParam().byCatalog) {
        made = ADOX_TLB::CoCatalog::Create()->Create(cs);
    } else {
        CreateDatabase(db, kSecret);
        opened.SetConnectionString(cs);
        opened.Open();
    }
    TADOConnection& connection = made ? *made : opened;
    ASSERT_TRUE(connection.Connected());
    EXPECT_FALSE(connection.ConnectionString().contains(kSecret)) << connection.ConnectionString().toStdString();
    EXPECT_EQ(ParseConnectionString(connection.ConnectionString()).dataSource, db);

    TADOQuery query;
    query.SetConnection(&connection);
    ExecLines(query, kCreatePersonLines);
    ExecLines(query, {QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                     "INSERT INTO PERSON SELECT i, 'a', 'b' FROM n")});
    connection.Close();
    connection.Open();
    query.SQL().Clear();
    query.SQL().Add(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON "));
    query.Open();
    EXPECT_EQ(query.RecordCount(), 3000);
    query.Last();
    EXPECT_EQ(query.FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("3000"));
    EXPECT_FALSE(connection.ConnectionString().contains(kSecret));
}

INSTANTIATE_TEST_SUITE_P(Connection, OpenedConnection, ::testing::ValuesIn(kOpenedCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- core dumps

// The core pattern, when the kernel writes cores to a file in the crashing
// process's working directory; empty when it sends them elsewhere.
QString CoreFileInWorkingDirectory()
{
    QFile f(QStringLiteral("/proc/sys/kernel/core_pattern"));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QString pattern = QString::fromLocal8Bit(f.readAll()).trimmed();
    return pattern.isEmpty() || pattern.startsWith(u'|') || pattern.contains(u'/') ? QString() : pattern;
}

// The program dies after a press with its connection open, having allowed
// itself a core file of any size: no core of it holds the password (in
// UTF-8 or UTF-16) or the file's key (raw or as hex), and the press itself
// worked. Where the kernel sends cores elsewhere, the program must have
// made itself not dumpable, for which the kernel writes no core (unless
// told to for root alone, suid_dumpable 2).
TEST(CoreDump, AfterAPressHoldsNeitherThePasswordNorTheKey)
{
    ProgramFolder f;
    f.SetPassword(kSecret);
    CreateDatabase(f.Db(), kSecret);
    DropKeptKeys();  // the press derives the key, whose traces the core must not hold either
    PeerProcess press({QStringLiteral("press"), QStringLiteral("dump")}, f.dir.WorkDir(), f.Env());
    const QStringList lines = press.Finish(120000);
    const QString all = lines.join(u'\n') + u'\n' + press.Stderr();
    ASSERT_TRUE(lines.join(u'\n').contains(QStringLiteral("done "))) << all.toStdString();
    EXPECT_TRUE(press.CrashedOrKilled() || press.ExitCode() != 0) << all.toStdString();
    if (CoreFileInWorkingDirectory().isEmpty()) {
        EXPECT_TRUE(lines.contains(QStringLiteral("dumpable 0"))) << all.toStdString();
    }

    const QList<QByteArray> secrets = SecretsOf(f.Db(), kSecret);
    const QByteArray key = secrets.at(1);
    QList<QByteArray> needles{key, key.toHex()};
    QStringList found = FilesHolding(f.dir.Path(), kSecret, f.Settings());
    QDirIterator it(f.dir.Path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        const QByteArray bytes = TestDir::ReadAll(file);
        for (const QByteArray& n : needles)
            if (bytes.contains(n)) found << file + QStringLiteral(" (key)");
    }
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

}  // namespace
