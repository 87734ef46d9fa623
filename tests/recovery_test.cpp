// What a crash leaves beside a database file, and what the world copies
// there: the file's own crash journal or WAL is played back when it opens;
// one from another database is refused with a message naming it, and nothing changes; a wrong password changes no byte
// of the file or its companions in any journal mode.
#include "db/ADODB.h"
#include "db/FindQuery.h"
#include "db/sqlcipher/Keys.h"
#include "db/sqlcipher/RowFind.h"
#include "support/PeerProcess.h"
#include "support/db_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>
#include <gtest/gtest.h>
#include <csignal>
#include <map>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <exception>

namespace {

const QString kKey = QStringLiteral("own7key");
// Serves both as the key of the other database and as the wrong password, so it must differ from
// kKey. One test also checks that it does not turn up in an error message, so it must not be a
// word that messages use.
const QString kOtherKey = QStringLiteral("other9key");

// The rows every file starts with, as the tool prints them.
const QString kRows = QStringLiteral("1|一郎|東京\n2|二郎|大阪\n");

// A file made by the sqlcipher tool, as another program would make it.
void MakeWithTool(const QString& path, const QString& key, bool wal)
{
    // The key comes first because sqlcipher needs it before the first statement that touches the
    // file. The journal mode follows, before the table exists; WAL mode is stored in the file, so
    // later openers find it there.
    const CliResult r = RunSqlcipher(
        path, QStringLiteral("PRAGMA key = '%1';\n%2"
                             "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                             "INSERT INTO PERSON VALUES (1, '一郎', '東京');\n"
                             "INSERT INTO PERSON VALUES (2, '二郎', '大阪');\n")
                  .arg(key, wal ? QStringLiteral("PRAGMA journal_mode = WAL;\n") : QString()));
    // A fatal assertion in a helper returns from the helper alone. Callers therefore ask
    // HasFatalFailure() before going on, or they would work on a file that was not made.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// The tool killed after a commit in WAL mode: a hot WAL and its -shm.
void LeaveHotWal(const QString& path, const QString& key, int id)
{
    // $PPID in the shell that .shell starts is the tool itself. The INSERT has committed by then,
    // and the kill skips the normal close, which would copy the WAL into the file and delete it.
    // The exit code is not checked, since the tool is meant to die.
    RunSqlcipher(path, QStringLiteral("PRAGMA key = '%1';\nINSERT INTO PERSON VALUES (%2, '三郎', '京都');\n"
                                      ".shell kill -9 $PPID\n")
                           .arg(key)
                           .arg(id));
    ASSERT_TRUE(QFile::exists(path + QStringLiteral("-wal")));
}

// A writer through the layer killed in a transaction whose pages reached
// the file: a hot rollback journal.
void LeaveHotJournal(const QString& path, const QString& key)
{
    // The peer reports "spilled" before it is killed. Without waiting for that line the kill could
    // come before any page was written, and no journal would be left to test with.
    PeerProcess spill({QStringLiteral("spill"), path, key, QStringLiteral("300")});
    ASSERT_EQ(spill.NextLine(), QStringLiteral("spilled"));
    spill.Kill();
    ASSERT_TRUE(QFile::exists(path + QStringLiteral("-journal")));
}

// Every file in a folder with its bytes.
std::map<QString, QByteArray> Snapshot(const QString& dir)
{
    // Comparing two of these maps shows added, removed and changed files at once. Without
    // QDir::System the listing skips FIFOs, and folders are skipped too, so ReadAll does not block
    // on a FIFO; a test that puts such things here must check them separately.
    std::map<QString, QByteArray> files;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden))
        files[name] = TestDir::ReadAll(dir + u'/' + name);
    return files;
}

QString ToolRows(const QString& path, const QString& key)
{
    return RunSqlcipher(path, QStringLiteral(".mode list\nPRAGMA key = '%1';\nSELECT * FROM PERSON ORDER BY ID;\n").arg(key))
        .out.remove(QStringLiteral("ok\n"));
}

// Opens through the layer; the error's message, or empty when it opened.
// Why opening failed, or an empty message and no cause when it opened.
struct OpenResult {
    QString message;
    // Keeps this default when the open succeeds, so success is judged by the empty message and not
    // by the cause.
    DbCause cause = DbCause::Unspecified;
};
// The connection is local, so it is gone before the caller compares the folder's bytes. Exceptions
// other than EDatabaseError pass through and fail the test.
OpenResult TryOpen(const QString& path, const QString& key, TConnectMode mode)
{
    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(path, key));
    connection.SetMode(mode);
    try {
        connection.Open();
    } catch (const EDatabaseError& e) {
        return {e.Message(), e.Cause()};
    }
    return {};
}
QString OpenMessage(const QString& path, const QString& key, TConnectMode mode)
{
    // For tests that need just the text. Comparing it with "" instead of testing a flag makes a
    // failed run print why the open was refused.
    return TryOpen(path, key, mode).message;
}

// The file under test has a folder to itself, and donor files live in another, so a snapshot of
// the first folder shows just what opening the file did.
class Companions : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it, and members are initialised
    // in the order they are declared.
    TestDir dir;
    const QString folder = dir.Path(QStringLiteral("app"));
    const QString db = folder + QStringLiteral("/TEST.mdb");
    const QString donors = dir.Path(QStringLiteral("donors"));

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(donors)); }
};

// Each case: the user's file, and what lands beside it.
struct StrayCase {
    const char* name;
    bool wal;          // the user's file is in WAL mode (made so by the tool)
    // Appended to the database's full name, extension included: "-wal" beside TEST.mdb gives
    // TEST.mdb-wal.
    const char* suffix;
};

const StrayCase kStrays[] = {
    {"JournalOfAnotherDatabase", false, "-journal"},
    {"WalOfAnotherDatabase", true, "-wal"},
};

// Lets googletest print the case's name in a failure instead of the raw bytes of the struct.
void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class StrayCompanion : public Companions, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(StrayCompanion, IsRefusedByNameAndNothingChanges)
{
    const StrayCase& c = GetParam();
    const QString donor = donors + QStringLiteral("/TEST.mdb");
    // Both files are made in the same journal mode, so the companion is of the kind the user's
    // file could have had itself; what differs is the database it came from.
    MakeWithTool(db, kKey, c.wal);
    MakeWithTool(donor, kOtherKey, c.wal);
    if (HasFatalFailure()) return;
    if (c.wal) LeaveHotWal(donor, kOtherKey, 9);
    else LeaveHotJournal(donor, kOtherKey);
    if (HasFatalFailure()) return;
    const QString companion = db + QString::fromLatin1(c.suffix);
    // Just the companion is copied. The user's file keeps its own content and key, which is what
    // makes the companion foreign.
    ASSERT_TRUE(QFile::copy(donor + QString::fromLatin1(c.suffix), companion));
    const auto before = Snapshot(folder);

    // The second mode runs on what the first attempt left, and the snapshot after each must still
    // equal the one taken before both.
    for (const TConnectMode mode : {cmReadWrite, cmRead}) {
        const auto [message, cause] = TryOpen(db, kKey, mode);
        EXPECT_EQ(cause, DbCause::ForeignCompanion) << CauseName(cause);
        EXPECT_TRUE(message.contains(companion)) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("別のフォルダーへ移して"))) << message.toStdString();
        EXPECT_EQ(Snapshot(folder), before) << "mode " << mode;
    }

    // What the message says to do, and the file is all there.
    ASSERT_TRUE(QFile::rename(companion, donors + QStringLiteral("/moved")));
    // With the companion moved away, the tool must still read both starting rows, which shows that
    // none of the foreign pages reached the file.
    EXPECT_EQ(ToolRows(db, kKey), kRows);
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Recovery, StrayCompanion, ::testing::ValuesIn(kStrays),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Companions, OwnJournalAfterACrashIsPlayedBack)
{
    MakeWithTool(db, kKey, false);
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
    // A rollback journal is removed once it has been played. If it stayed, the next open would
    // find it again.
    EXPECT_FALSE(QFile::exists(db + QStringLiteral("-journal")));
    EXPECT_EQ(ToolRows(db, kKey), kRows) << "the killed transaction is undone";
    // The rows alone could look right over damaged pages, so the integrity check reads through the
    // database's structure as well.
    RawDb raw(db, kKey);
    EXPECT_EQ(raw.Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

TEST_F(Companions, OwnWalAfterACrashKeepsItsCommits)
{
    MakeWithTool(db, kKey, true);
    LeaveHotWal(db, kKey, 3);
    if (HasFatalFailure()) return;
    // The read-only open comes first, while the WAL is as the crash left it; after a read-write
    // open it would no longer prove that reading works on a hot WAL.
    EXPECT_EQ(OpenMessage(db, kKey, cmRead).toStdString(), "");
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
    // Row 3 was committed just before the kill and reached the WAL but not yet the main file.
    // Losing the WAL would give kRows alone, without the line "3|三郎|京都".
    EXPECT_EQ(ToolRows(db, kKey), kRows + QStringLiteral("3|三郎|京都\n"));
}

// Makes every write of this process past `bytes` fail as a full disk does.
class FileSizeLimit {
public:
    // The limit covers the whole process, so keep the object in a narrow scope: test output
    // written to a file and other threads' writes are limited too.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write past
        // the limit returns an error that the code under test can handle.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        // Lowers the soft limit and keeps the hard one, because an unprivileged process could not
        // raise a lowered hard limit again in the destructor.
        const struct rlimit limit {bytes, m_old.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        // Restored after the limit, so there is no moment when the low limit holds and the signal
        // could end the process.
        std::signal(SIGXFSZ, m_oldHandler);
    }
    // A copy would put the old limit and handler back a second time, possibly in the middle of
    // another object's scope.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
};

TEST_F(Companions, NoRoomBesideTheFilePlaysNothing)
{
    MakeWithTool(db, kKey, false);
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    const auto before = Snapshot(folder);
    OpenResult result;
    {
        // Half the file's size lets a copy begin but not finish: a file of 12288 bytes gives a
        // limit of 6144. The inner scope lifts the limit before the checks below run.
        const FileSizeLimit limit(static_cast<rlim_t>(QFileInfo(db).size() / 2));
        result = TryOpen(db, kKey, cmReadWrite);
    }
    EXPECT_EQ(result.cause, DbCause::DiskFull) << CauseName(result.cause);
    EXPECT_TRUE(result.message.contains(folder)) << result.message.toStdString();
    EXPECT_TRUE(result.message.contains(db + QStringLiteral("-journal"))) << result.message.toStdString();
    EXPECT_TRUE(result.message.contains(QStringLiteral("空き"))) << result.message.toStdString();
    // Equal bytes and names mean that the journal is still there unplayed and that no partly
    // written copy was left behind.
    EXPECT_EQ(Snapshot(folder), before);
}

// The kept copies beside a file, by name.
QStringList KeptCopies(const QString& folder)
{
    // QDir sorts by name, so copies whose suffix is a timestamp come out oldest first. Tests rely
    // on this when they take the last entry as the newest.
    return QDir(folder).entryList({QStringLiteral("TEST.mdb.before-recovery-*")}, QDir::Files | QDir::Hidden);
}

TEST_F(Companions, JournalOfAnOlderCopyKeepsTheNewerStateBesideTheFile)
{
    // An older copy of the same file, whose writer crashed; the file itself
    // went on and committed more rows. Then the old journal lands beside it.
    const QString older = donors + QStringLiteral("/TEST.mdb");
    MakeWithTool(db, kKey, false);
    if (HasFatalFailure()) return;
    // The copy is taken before the further rows are written. Both files then share the same key
    // and salt, so the journal made beside the copy can be read as the file's own, unlike one from
    // another database.
    ASSERT_TRUE(QFile::copy(db, older));
    LeaveHotJournal(older, kKey);
    if (HasFatalFailure()) return;
    QString script = QStringLiteral("PRAGMA key = '%1';\nBEGIN;\n").arg(kKey);
    QString newer;
    // Adds 38 rows, IDs 3 to 40, in one transaction. The loop builds the expected output beside
    // the script, for example "3|後の行|名古屋", so the two cannot drift apart.
    for (int id = 3; id <= 40; ++id) {
        script += QStringLiteral("INSERT INTO PERSON VALUES (%1, '後の行', '名古屋');\n").arg(id);
        newer += QStringLiteral("%1|後の行|名古屋\n").arg(id);
    }
    ASSERT_EQ(RunSqlcipher(db, script + QStringLiteral("COMMIT;\n")).exitCode, 0);
    // Read after the tool has exited and before the old journal arrives: this is the state that
    // playing the journal will overwrite and that the kept copy must hold.
    const QByteArray newerBytes = TestDir::ReadAll(db);
    const QString journal = db + QStringLiteral("-journal");
    ASSERT_TRUE(QFile::copy(older + QStringLiteral("-journal"), journal));

    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(db, kKey));
    connection.SetMode(cmReadWrite);
    try {
        connection.Open();
    } catch (const EDatabaseError& e) {
        FAIL() << e.Message().toStdString();
    }
    const QStringList kept = KeptCopies(folder);
    ASSERT_EQ(kept.size(), 1) << QDir(folder).entryList().join(u' ').toStdString();
    const QString keptPath = folder + u'/' + kept.front();
    // The user has to learn three things from the notice: where the kept copy is, which record was
    // played, and on which file.
    const QString notice = connection.OpenNotice();
    EXPECT_TRUE(notice.contains(keptPath)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(journal)) << notice.toStdString();
    EXPECT_TRUE(notice.contains(db)) << notice.toStdString();
    // Masks out the owner's read and write bits and expects nothing to remain. Mode 0600 gives
    // zero, while 0644 would leave the read bits of group and others and fail.
    EXPECT_EQ(QFileInfo(keptPath).permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFileDevice::Permissions());
    EXPECT_EQ(TestDir::ReadAll(keptPath), newerBytes);
    connection.Close();

    // The standard tool opens the kept state, with the rows the journal took back.
    EXPECT_EQ(ToolRows(keptPath, kKey), kRows + newer);
    // Playing the journal puts back the pages from before the older copy's crashed transaction, so
    // rows 3 to 40 leave the file and survive in the kept copy alone.
    EXPECT_EQ(ToolRows(db, kKey), kRows) << "the older journal was played";
    EXPECT_FALSE(QFile::exists(journal));
    RawDb raw(db, kKey);
    EXPECT_EQ(raw.Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
}

// Each case: what stands at a companion's name.
struct OddCompanionCase {
    const char* name;
    const char* suffix;
    bool fifo;  // else a folder
};

const OddCompanionCase kOddCompanions[] = {
    {"FifoJournal", "-journal", true},
    {"FifoWal", "-wal", true},
    {"FifoShm", "-shm", true},
    {"FolderJournal", "-journal", false},
    {"FolderWal", "-wal", false},
};

class OddCompanion : public Companions, public ::testing::WithParamInterface<OddCompanionCase> {};

// Opening a FIFO for reading normally blocks until a writer comes, and none does here. Code that
// opened the companion without first looking at its type would hang this test instead of failing
// an expectation.
TEST_P(OddCompanion, IsRefusedByNameWithoutWaitingAndNothingChanges)
{
    const OddCompanionCase& c = GetParam();
    MakeWithTool(db, kKey, false);
    if (HasFatalFailure()) return;
    const QString companion = db + QString::fromLatin1(c.suffix);
    if (c.fifo) ASSERT_EQ(::mkfifo(QFile::encodeName(companion).constData(), 0600), 0);
    else ASSERT_TRUE(QDir().mkpath(companion));
    const auto before = Snapshot(folder);
    for (const TConnectMode mode : {cmReadWrite, cmRead}) {
        const auto [message, cause] = TryOpen(db, kKey, mode);
        EXPECT_EQ(cause, DbCause::NotAFile) << CauseName(cause);
        EXPECT_TRUE(message.contains(companion)) << message.toStdString();
        EXPECT_EQ(Snapshot(folder), before) << "mode " << mode;
    }
    // The snapshot does not list FIFOs or folders, so this count covers them: the database and the
    // odd companion, two entries, with QDir::System making the FIFO visible.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 2);
    // What the message says to do, and the file is all there.
    ASSERT_TRUE(c.fifo ? QFile::remove(companion) : QDir(companion).removeRecursively());
    EXPECT_EQ(ToolRows(db, kKey), kRows);
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
}

// Here no database exists yet. The odd companion must be noticed before a new file is left behind,
// so the folder ends with the companion as its single entry.
TEST_P(OddCompanion, CreatingBesideItIsRefusedByName)
{
    const OddCompanionCase& c = GetParam();
    const QString companion = db + QString::fromLatin1(c.suffix);
    if (c.fifo) ASSERT_EQ(::mkfifo(QFile::encodeName(companion).constData(), 0600), 0);
    else ASSERT_TRUE(QDir().mkpath(companion));
    try {
        CreateThroughCatalog(db, kKey);
        ADD_FAILURE() << "created";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Cause(), DbCause::NotAFile) << CauseName(e.Cause());
        EXPECT_TRUE(e.Message().contains(companion)) << e.Message().toStdString();
    }
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System | QDir::Hidden),
              QStringList{QFileInfo(companion).fileName()});
}

INSTANTIATE_TEST_SUITE_P(Recovery, OddCompanion, ::testing::ValuesIn(kOddCompanions),
                         [](const auto& row) { return std::string(row.param.name); });

// The tool with the file open in WAL mode after a commit, until destroyed.
class WalHolder {
public:
    // Returns once the WAL has content and its -shm exists, polling every 20 ms for up to 20
    // seconds. It throws because a fatal googletest assertion cannot be used in a constructor.
    WalHolder(const QString& path, const QString& key, int id)
        : m_tool(path, QStringLiteral("PRAGMA key = '%1';\nINSERT INTO PERSON VALUES (%2, '三郎', '京都');\n").arg(key).arg(id))
    {
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (QFileInfo(path + QStringLiteral("-wal")).size() > 0 && QFile::exists(path + QStringLiteral("-shm"))) return;
            QThread::msleep(20);
        }
        throw std::runtime_error("the sqlcipher tool did not write its WAL");
    }

private:
    // Keeps the tool running. If it closed as the last user of the file, it would fold the WAL
    // into the file and delete it.
    ToolSession m_tool;
};

TEST_F(Companions, WalAnotherProcessUsesIsOpenedAsItIs)
{
    MakeWithTool(db, kKey, true);
    if (HasFatalFailure()) return;
    // No copy of any kind is needed, so no temporary folder either.
    const QByteArray oldTemp = qgetenv("TMPDIR");
    // Points at a folder that does not exist, so code that tried to put a temporary copy there
    // would fail and the open below would throw.
    qputenv("TMPDIR", QFile::encodeName(dir.Path(QStringLiteral("no-such-folder"))));
    const auto restoreTemp = qScopeGuard([&] { qputenv("TMPDIR", oldTemp); });
    const WalHolder holder(db, kKey, 3);
    for (const TConnectMode mode : {cmReadWrite, cmRead}) {
        TADOConnection connection;
        connection.SetConnectionString(JetConnectionString(db, kKey));
        connection.SetMode(mode);
        ASSERT_NO_THROW(connection.Open()) << "mode " << mode;
        EXPECT_EQ(connection.OpenNotice().toStdString(), "");
        TADOQuery query;
        query.SetConnection(&connection);
        query.SQL().Add(QStringLiteral("SELECT * FROM PERSON"));
        query.Open();
        // Two starting rows and the one the holder inserted make 3. A count of 2 would mean that
        // the WAL was passed over.
        EXPECT_EQ(query.RecordCount(), 3) << "the other process's commit is seen";
        query.Close();
        connection.Close();
        EXPECT_TRUE(KeptCopies(folder).isEmpty());
        EXPECT_GT(QFileInfo(db + QStringLiteral("-wal")).size(), 0) << "the other process's WAL is left to it";
    }
}

// Each case: a file and its companions as a crash or the tool leaves them.
struct WrongKeyCase {
    const char* name;
    bool wal;
    bool crash;
};

// The four pairs of journal mode and crash. In WalModeWithoutWal the tool closed normally and
// removed the WAL, but the file still says WAL mode, so an opener could create companions merely
// by reading it.
const WrongKeyCase kWrongKeys[] = {
    {"HotJournal", false, true},
    {"HotWal", true, true},
    {"WalModeWithoutWal", true, false},
    {"RollbackModeAtRest", false, false},
};

void PrintTo(const WrongKeyCase& c, std::ostream* os) { *os << c.name; }

class WrongPassword : public Companions, public ::testing::WithParamInterface<WrongKeyCase> {};

TEST_P(WrongPassword, ChangesNoByteOfTheFileOrItsCompanions)
{
    const WrongKeyCase& c = GetParam();
    MakeWithTool(db, kKey, c.wal);
    if (c.crash && c.wal) LeaveHotWal(db, kKey, 3);
    // At most one of the two helpers runs: a WAL case with a crash gets a hot WAL, a rollback case
    // gets a hot journal, and the cases at rest get neither.
    if (c.crash && !c.wal) LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    const auto before = Snapshot(folder);
    for (const TConnectMode mode : {cmReadWrite, cmRead}) {
        const QString message = OpenMessage(db, kOtherKey, mode);
        EXPECT_TRUE(message.contains(QStringLiteral("パスワードが正しくない"))) << message.toStdString();
        // The message may say that the password is wrong but must not show what was typed.
        EXPECT_FALSE(message.contains(kOtherKey));
        EXPECT_EQ(Snapshot(folder), before) << "mode " << mode;
    }
    // The right key must still open the file, crash record included, after the refused attempts.
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
}

INSTANTIATE_TEST_SUITE_P(Recovery, WrongPassword, ::testing::ValuesIn(kWrongKeys),
                         [](const auto& row) { return std::string(row.param.name); });

// Each case: a worker of the window's, with its own connection, that meets
// a crash record.
struct WorkerCase {
    const char* name;
    // Runs the worker to its end and returns the exception it ended with, or null on success. A
    // plain function pointer is enough because the lambdas in the table capture nothing.
    std::exception_ptr (*run)(const QString& db, const QString& key);
};

ConnectionProperties PropsOf(const QString& db, const QString& key)
{
    return ConnectionProperties{QStringLiteral("Microsoft.Jet.OLEDB.4.0"), db, key};
}

const WorkerCase kWorkers[] = {
    {"ContainsFind",
     [](const QString& db, const QString& key) {
         // Both starting names, 一郎 and 二郎, contain the searched text, so the search has matches
         // once the file can be opened.
         jetdb::data::FindQuery q{QStringLiteral("PERSON"), QStringLiteral("SHIMEI"), false, jetdb::data::FindHow::Contains,
                                  QStringLiteral("郎"), {}, {}};
         return jetdb::data::FindOnWorker(PropsOf(db, key), q, {}, {})->Take().error;
     }},
    {"Count",
     [](const QString& db, const QString& key) {
         return jetdb::engine::CountKeys(PropsOf(db, key), QStringLiteral("PERSON"), {})->Take().error;
     }},
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class WorkerMeetsACrashRecord : public Companions, public ::testing::WithParamInterface<WorkerCase> {};

TEST_P(WorkerMeetsACrashRecord, LeavesItToTheButtonAndCopiesNothing)
{
    MakeWithTool(db, kKey, false);
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    const QString journal = db + QStringLiteral("-journal");
    const auto before = Snapshot(folder);
    // Repeated because a worker may be started again and again while the record lies there; a copy
    // made per attempt would show up in the snapshot.
    for (int run = 0; run < 3; ++run) {
        const std::exception_ptr error = GetParam().run(db, kKey);
        ASSERT_TRUE(error) << "run " << run;
        try {
            // The error comes back as a stored exception, so it is thrown again here to reach its
            // cause and message.
            std::rethrow_exception(error);
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::CrashRecord) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(journal)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QStringLiteral("「作成またはテーブル表示」ボタンを押して"))) << e.Message().toStdString();
        }
        EXPECT_EQ(Snapshot(folder), before) << "run " << run;
    }
    // The window's own open plays it, once, and keeps one copy.
    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(db, kKey));
    connection.SetMode(cmReadWrite);
    ASSERT_NO_THROW(connection.Open());
    EXPECT_EQ(KeptCopies(folder).size(), 1);
    EXPECT_FALSE(QFile::exists(journal));
    connection.Close();
    // With the record played by the connection above, the same worker now ends without an error.
    EXPECT_EQ(GetParam().run(db, kKey), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Recovery, WorkerMeetsACrashRecord, ::testing::ValuesIn(kWorkers),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Companions, ARecordThatCannotBeWrittenIsNamedAndCostsNoCopy)
{
    MakeWithTool(db, kKey, false);
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    const QString journal = db + QStringLiteral("-journal");
    // Takes write permission from the journal alone and leaves the database writable, so the
    // refusal has to come from looking at the record itself.
    ASSERT_EQ(::chmod(QFile::encodeName(journal).constData(), 0444), 0);
    const auto before = Snapshot(folder);
    // The check has to come before the copy. In the other order, three presses would leave three
    // kept copies and still play nothing.
    for (int press = 0; press < 3; ++press) {
        const auto [message, cause] = TryOpen(db, kKey, cmReadWrite);
        EXPECT_EQ(cause, DbCause::ReadOnly) << CauseName(cause);
        EXPECT_TRUE(message.contains(journal)) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("書き込みの権限"))) << message.toStdString();
        EXPECT_EQ(Snapshot(folder), before) << "press " << press;
    }
    // What the message says to do.
    ASSERT_EQ(::chmod(QFile::encodeName(journal).constData(), 0644), 0);
    EXPECT_EQ(OpenMessage(db, kKey, cmReadWrite).toStdString(), "");
    EXPECT_EQ(KeptCopies(folder).size(), 1);
    EXPECT_EQ(ToolRows(db, kKey), kRows);
}

TEST_F(Companions, NoRoomAsksForRoomForTheFileAndTheRecordTogether)
{
    MakeWithTool(db, kKey, false);
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    // Measured before the open attempt, since the message must give the sum: a file of 12288 bytes
    // with a journal of 8720 would ask for 21008.
    const qint64 needed = QFileInfo(db).size() + QFileInfo(db + QStringLiteral("-journal")).size();
    OpenResult result;
    {
        const FileSizeLimit limit(static_cast<rlim_t>(QFileInfo(db).size() / 2));
        result = TryOpen(db, kKey, cmReadWrite);
    }
    EXPECT_EQ(result.cause, DbCause::DiskFull) << CauseName(result.cause);
    EXPECT_TRUE(result.message.contains(QStringLiteral("(%1 バイト) 以上の空き").arg(needed))) << result.message.toStdString();
}

TEST_F(Companions, AStateKeptAlreadyIsNotKeptAgainAndEveryKeptCopyIsNamed)
{
    MakeWithTool(db, kKey, false);
    if (HasFatalFailure()) return;
    // An old kept copy of another state, and the state now kept by a
    // recovery that did not get to play the record.
    const QString oldest = db + QStringLiteral(".before-recovery-20250101-000000");
    const QString interrupted = db + QStringLiteral(".before-recovery-20260101-000000");
    // Taken before the crash. The killed writer then changes pages of the file, so this copy's
    // bytes differ from the state to be kept.
    ASSERT_TRUE(QFile::copy(db, oldest));
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    // Taken after the crash, so it equals the file byte for byte, as if a recovery had made its
    // copy and then stopped.
    ASSERT_TRUE(QFile::copy(db, interrupted));
    const auto listed = [](const QString& path) {
        return QStringLiteral("「%1」(%2 バイト)").arg(path).arg(QFileInfo(path).size());
    };

    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(db, kKey));
    connection.SetMode(cmReadWrite);
    ASSERT_NO_THROW(connection.Open());
    // Still two copies: the present state was found among them, so no third was written.
    EXPECT_EQ(KeptCopies(folder), (QStringList{QFileInfo(oldest).fileName(), QFileInfo(interrupted).fileName()}));
    QString notice = connection.OpenNotice();
    EXPECT_TRUE(notice.contains(QStringLiteral("「%1」に前に残したものと同じ").arg(interrupted))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(listed(oldest))) << notice.toStdString();
    connection.Close();
    EXPECT_EQ(ToolRows(db, kKey), kRows);

    // The next crash's state is kept anew, the older copies named with it.
    LeaveHotJournal(db, kKey);
    if (HasFatalFailure()) return;
    ASSERT_NO_THROW(connection.Open());
    const QStringList kept = KeptCopies(folder);
    ASSERT_EQ(kept.size(), 3) << kept.join(u' ').toStdString();
    notice = connection.OpenNotice();
    // The new copy is expected last in name order, and the notice must give its full path, while
    // the two older ones are listed with their sizes.
    EXPECT_TRUE(notice.contains(QStringLiteral("「%1/%2」に残してあります").arg(folder, kept.back()))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(listed(oldest))) << notice.toStdString();
    EXPECT_TRUE(notice.contains(listed(interrupted))) << notice.toStdString();
}

// A wrong key that the tool, reading the file as of the generation with no
// page HMAC, takes for a key of a file in WAL mode: its noise says so, and
// the tool leaves the WAL and its index behind (removed here). About one
// key in 256 does.
QString KeyWhoseNoiseSaysWal(const QString& path)
{
    const QString wal = path + QStringLiteral("-wal"), shm = path + QStringLiteral("-shm");
    // At one key in 256, 6000 tries all miss with a chance of about 1 in 10 billion, so an empty
    // result points to some other trouble.
    for (int i = 0; i < 6000; ++i) {
        const QString key = QStringLiteral("noise%1").arg(i);
        RunSqlcipher(QStringLiteral(":memory:"),
                     QStringLiteral(".open --readonly \"%1\"\nPRAGMA key = '%2';\nPRAGMA cipher_compatibility = 1;\n"
                                    "SELECT count(*) FROM sqlite_master;\n")
                         .arg(path, key));
        if (QFile::exists(wal) || QFile::exists(shm)) {
            // Both leftovers must be gone before the key is handed out. If one cannot be removed,
            // the empty result makes the caller's assertion fail instead of letting the test start
            // from a changed folder.
            if ((QFile::exists(wal) && !QFile::remove(wal)) || (QFile::exists(shm) && !QFile::remove(shm))) return {};
            return key;
        }
    }
    return {};
}

TEST_F(Companions, WrongPasswordWhoseNoiseSaysWalLeavesNoCompanion)
{
    for (const bool walMode : {true, false}) {
        // Clears the first round's file, on which CREATE TABLE would fail. In the first round
        // there is nothing to remove, so the result is ignored.
        QFile::remove(db);
        MakeWithTool(db, kKey, walMode);
        if (HasFatalFailure()) return;
        // Searched anew for each file: a new database gets its own random salt, so a key that
        // looks like WAL on one file need not do so on the next.
        const QString key = KeyWhoseNoiseSaysWal(db);
        ASSERT_FALSE(key.isEmpty()) << "no such key found";
        const auto before = Snapshot(folder);
        for (const TConnectMode mode : {cmReadWrite, cmRead}) {
            EXPECT_TRUE(OpenMessage(db, key, mode).contains(QStringLiteral("パスワードが正しくない")));
            EXPECT_EQ(Snapshot(folder), before) << "WAL mode " << walMode << ", mode " << mode;
        }
        EXPECT_EQ(OpenMessage(db, kKey, cmRead).toStdString(), "");
    }
}

}  // namespace
