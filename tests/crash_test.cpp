// Crashes: a process writing rows through the data-access layer, and one
// pressing the window's button, are killed with SIGKILL. Afterwards the file
// opens with its password, passes the engine's integrity check, holds every
// row reported written and no half-written one, and never a PERSON table
// without its index; the next press works.

#include "app/Settings.h"
#include "app/Unit1.h"
#include "db/Seam.h"
#include "db/Worker.h"
#include "db/sqlcipher/Leftovers.h"
#include "helpers/peer_rows.h"
#include "support/PeerProcess.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"
#include "support/db_files.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>

namespace {

// What the writer had reported when it was killed: each row's last revision.
struct Reported {
    std::map<int, int> revision;
    int lastPosted = 0;
};

void Note(Reported& r, const QString& line)
{
    const QStringList w = line.split(u' ');
    if (w.value(0) == u"posted") {
        r.lastPosted = w.value(1).toInt();
        r.revision[r.lastPosted] = 0;
    } else if (w.value(0) == u"updated") {
        r.revision[w.value(1).toInt()] = w.value(2).toInt();
    } else {
        ADD_FAILURE() << "writer said: " << line.toStdString();
    }
}

// The file as an engine sees it after a crash: opened through the layer with
// the password first, so a hot journal is rolled back the way the program
// would, then checked.
void ExpectSound(const QString& path, const QString& password)
{
    TADOConnection connection;
    connection.SetConnectionString(JetConnectionString(path, password));
    connection.SetMode(cmReadWrite);
    try {
        connection.Open();
    } catch (const EDatabaseError& e) {
        FAIL() << "does not open: " << e.Message().toStdString();
    }
    connection.Close();
    RawDb raw(path, password);
    EXPECT_EQ(raw.Scalar(QStringLiteral("PRAGMA integrity_check")), QStringLiteral("ok"));
    const int person = raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'PERSON'")).toInt();
    const int index = raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'IDX_SHIMEI'")).toInt();
    EXPECT_EQ(person, index) << "PERSON and IDX_SHIMEI exist together or not at all";
}

class KilledWriter : public PersonDb {};

TEST_F(KilledWriter, KeepsEveryReportedRowWholeRoundAfterRound)
{
    connection.Close();
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Reported reported;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PeerProcess writer({QStringLiteral("write"), path, password, QString::number(reported.lastPosted + 1),
                            QString::number(random())});
        const int lines = 1 + static_cast<int>(random() % 40);
        for (int i = 0; i < lines; ++i) Note(reported, writer.NextLine());
        QThread::usleep(random() % 3000);
        for (const QString& line : writer.Kill()) Note(reported, line);

        ExpectSound(path, password);
        int differing = 0;
        std::map<int, int> seen;
        for (const QStringList& row : StoredRows()) {
            const int id = row.at(0).toInt();
            EXPECT_EQ(row.at(1), peer::NameOf(id)) << "half-written row " << id;
            const int revision = peer::RevisionOf(id, row.at(2));
            EXPECT_GE(revision, 0) << "half-written address in row " << id;
            seen[id] = revision;
            const auto it = reported.revision.find(id);
            if (it == reported.revision.end()) {
                // Only the insert in flight may have landed unreported.
                EXPECT_EQ(id, reported.lastPosted + 1);
                EXPECT_EQ(revision, 0);
                reported.revision[id] = 0;
                reported.lastPosted = id;
                ++differing;
            } else if (revision != it->second) {
                EXPECT_EQ(revision, it->second + 1) << "row " << id;
                it->second = revision;
                ++differing;
            }
        }
        EXPECT_LE(differing, 1) << "only the one write in flight may differ from the reports";
        for (const auto& [id, revision] : reported.revision) EXPECT_TRUE(seen.count(id)) << "lost row " << id;
        if (HasFailure()) return;
    }
    EXPECT_GE(reported.lastPosted, 5);
}

// The press in another process, killed before a chosen statement or at a
// random moment, in a fresh folder each time.
class KilledPress : public ::testing::Test {
protected:
    const QString password = QStringLiteral("123");

    std::unique_ptr<ProgramFolder> NewFolder()
    {
        auto f = std::make_unique<ProgramFolder>();
        f->SetPassword(password);
        return f;
    }

    std::unique_ptr<PeerProcess> StartPress(const ProgramFolder& f, int pauseAt)
    {
        QStringList args;
        if (pauseAt > 0) args << QStringLiteral("--pause-at") << QString::number(pauseAt);
        args << QStringLiteral("press");
        return std::make_unique<PeerProcess>(args, f.dir.WorkDir(), f.Env());
    }

    // After the kill: a sound file (or none), and a press of the real
    // window that ends with PERSON and its index shown.
    void ExpectRecovers(ProgramFolder& f)
    {
        if (QFile::exists(f.Db())) ExpectSound(f.Db(), password);
        if (HasFailure()) return;
        for (const SeenBox& b : f.Press([](TForm1& form) { EXPECT_TRUE(form.ADOQuery1->Active()); }))
            ADD_FAILURE() << "next press: " << b.text.toStdString();
        ExpectSound(f.Db(), password);
        RawDb raw(f.Db(), password);
        EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name IN ('PERSON', 'IDX_SHIMEI')")),
                  QStringLiteral("2"));
    }
};

// Each statement of the button's job on a new file, in order: the case
// kills the press just before it. The SQL is how the statement begins.
struct StatementCase {
    const char* name;
    const char* sql;
};

const StatementCase kStatements[] = {
    {"EngineLogOff", "PRAGMA cipher_log_level"},
    {"MemoryWiping", "PRAGMA cipher_memory_security"},
    {"EngineVersion", "PRAGMA cipher_version"},
    {"DefaultHeader", "PRAGMA cipher_default_plaintext_header_size"},
    {"DefaultRounds", "PRAGMA cipher_default_kdf_iter"},
    {"DefaultAlgorithm", "PRAGMA cipher_default_kdf_algorithm"},
    {"NewFileFirstRead", "SELECT count(*) FROM sqlite_master"},
    {"NewFileFirstWrite", "PRAGMA user_version"},
    {"PlacedFileFirstRead", "SELECT count(*) FROM sqlite_master"},
    {"Begin", "BEGIN"},
    {"TableList", "SELECT name FROM sqlite_master"},
    {"CreateTable", "CREATE TABLE PERSON"},
    {"CreateIndex", "CREATE INDEX IDX_SHIMEI"},
    {"Commit", "COMMIT"},
    {"TableKinds", "SELECT type, wr FROM pragma_table_list"},
    {"Tables", "PRAGMA table_list"},
    {"Columns", "PRAGMA table_info"},
    {"KeysSnapshot", "SAVEPOINT"},
    {"StampLock", "SELECT count(*) FROM sqlite_master"},
    {"StampJournalMode", "PRAGMA journal_mode"},
    {"StampPageSize", "PRAGMA page_size"},
    {"FirstKeys", "SELECT rowid FROM"},
    {"KeysSnapshotEnds", "RELEASE"},
};

// The cases above are the whole job: a statement added to it needs its case.
TEST_F(KilledPress, HasACaseForEachStatementOfTheButtonsJob)
{
    auto f = NewFolder();
    auto press = StartPress(*f, 0);
    const QString line = press->NextLine();
    ASSERT_TRUE(line.startsWith(u"done ")) << line.toStdString();
    EXPECT_EQ(line.mid(5).toInt(), static_cast<int>(std::size(kStatements)));
}

class KilledPressAt : public KilledPress, public ::testing::WithParamInterface<int> {};

TEST_P(KilledPressAt, BeforeTheStatementLeavesASoundFileAndTheNextPressWorks)
{
    const StatementCase& c = kStatements[GetParam()];
    auto f = NewFolder();
    auto press = StartPress(*f, GetParam() + 1);
    const QString line = press->NextLine();
    SCOPED_TRACE(line.toStdString());
    ASSERT_TRUE(line.startsWith(QStringLiteral("paused %1 %2").arg(GetParam() + 1).arg(QLatin1String(c.sql))))
        << "the job's statements changed: " << line.toStdString();
    press->Kill();
    ExpectRecovers(*f);
}

INSTANTIATE_TEST_SUITE_P(BeforeEachStatementOfTheButtonsJob, KilledPressAt,
                         ::testing::Range(0, static_cast<int>(std::size(kStatements))),
                         [](const auto& row) { return std::string(kStatements[row.param].name); });

TEST_F(KilledPress, AtRandomMoments)
{
    qint64 fullRun = 0;
    {
        auto f = NewFolder();
        QElapsedTimer clock;
        clock.start();
        auto press = StartPress(*f, 0);
        ASSERT_TRUE(press->NextLine().startsWith(u"done "));
        fullRun = clock.elapsed();
    }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int round = 0; round < 5; ++round) {
        auto f = NewFolder();
        auto press = StartPress(*f, 0);
        const auto delay = random() % static_cast<unsigned>(fullRun + 1);
        SCOPED_TRACE("killed after " + std::to_string(delay) + " ms");
        QThread::msleep(delay);
        press->Kill();
        ExpectRecovers(*f);
        if (HasFailure()) return;
    }
}

}  // namespace

namespace {

// A writer killed in a transaction whose pages had reached the file: the
// next press plays its journal, keeps the file as it was beside it and says
// where, in one box.
TEST(CrashRecord, PressAfterACrashTellsWhereTheEarlierStateIsKept)
{
    ProgramFolder folder;
    const QString password = QStringLiteral("rec0rd");
    folder.SetPassword(password);
    for (const SeenBox& b : folder.Press()) ADD_FAILURE() << b.text.toStdString();
    {
        RawDb raw(folder.Db(), password);
        raw.Exec(QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京')"));
    }
    {
        PeerProcess spill({QStringLiteral("spill"), folder.Db(), password, QStringLiteral("300")});
        ASSERT_EQ(spill.NextLine(), QStringLiteral("spilled"));
        spill.Kill();
    }
    const QString db = QFileInfo(folder.Db()).canonicalFilePath();
    const QString journal = db + QStringLiteral("-journal");
    ASSERT_TRUE(QFile::exists(journal));

    int rows = -1;
    const std::vector<SeenBox> boxes = folder.Press([&](TForm1& form) { rows = form.ADOQuery1->RecordCount(); });
    EXPECT_EQ(rows, 1) << "the killed transaction is undone";
    const QStringList kept =
        QDir(QFileInfo(db).path()).entryList({QStringLiteral("TEST.mdb.before-recovery-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    const QString keptPath = QFileInfo(db).path() + u'/' + kept.front();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes.front().caption, QStringLiteral("情報"));
    EXPECT_EQ(boxes.front().icon, QMessageBox::Information);
    for (const QString& named : {db, journal, keptPath})
        EXPECT_TRUE(boxes.front().text.contains(named)) << boxes.front().text.toStdString();
    EXPECT_FALSE(boxes.front().text.contains(password));
    EXPECT_EQ(QFile::permissions(keptPath) & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
              QFileDevice::Permissions());

    // Told once: the next press has nothing to say.
    for (const SeenBox& b : folder.Press()) ADD_FAILURE() << b.text.toStdString();
    ExpectSound(folder.Db(), password);
}

// The files of a folder whose names begin so.
QStringList Named(const QString& folder, const QString& pattern)
{
    return QDir(folder).entryList({pattern}, QDir::Files | QDir::Hidden);
}

// The program's folder after a first press, PERSON holding one row, and a
// writer killed in a transaction whose pages reached the file: a hot journal.
class AfterACrash : public ::testing::Test {
protected:
    ProgramFolder folder;
    const QString password = QStringLiteral("rec0rd");
    QString db;
    QString dir;
    // A user's files whose names are near the program's own.
    QStringList usersFiles;

    void SetUp() override
    {
        folder.SetPassword(password);
        for (const SeenBox& b : folder.Press()) ADD_FAILURE() << b.text.toStdString();
        db = QFileInfo(folder.Db()).canonicalFilePath();
        dir = QFileInfo(db).path();
        {
            RawDb raw(db, password);
            raw.Exec(QStringLiteral("INSERT INTO PERSON VALUES (1, '一郎', '東京')"));
        }
        for (const char* name : {".TEST.mdb.checking-abc123", ".TEST.mdb.jetdb-checking-abc", "TEST.mdb.part",
                                 "copy.mdb.jetdb-ab12.part", "copy.mdb.jetdb-abc123.mdb"}) {
            const QString path = dir + u'/' + QLatin1String(name);
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("the user's own");
            usersFiles << path;
        }
    }

    void LeaveHotJournal()
    {
        PeerProcess spill({QStringLiteral("spill"), db, password, QStringLiteral("300")});
        ASSERT_EQ(spill.NextLine(), QStringLiteral("spilled"));
        spill.Kill();
        ASSERT_TRUE(QFile::exists(db + QStringLiteral("-journal")));
    }

    void ExpectUsersFilesKept()
    {
        for (const QString& path : usersFiles) EXPECT_EQ(TestDir::ReadAll(path), QByteArray("the user's own")) << path.toStdString();
    }
};

TEST_F(AfterACrash, ARecoveryKilledHalfwayLeavesATrialCopyTheNextPressRemovesAndNames)
{
    ASSERT_NO_FATAL_FAILURE(LeaveHotJournal());
    // Killed while it checks the record on its trial copy.
    PeerProcess press({QStringLiteral("--pause-on"), QStringLiteral("PRAGMA integrity_check"), QStringLiteral("press")},
                      folder.dir.WorkDir(), folder.Env());
    ASSERT_TRUE(press.NextLine().startsWith(u"paused ")) << press.Stderr().toStdString();
    const QStringList trial = Named(dir, QStringLiteral(".TEST.mdb.jetdb-checking-??????*"));
    ASSERT_FALSE(trial.isEmpty());
    // Held by a live process: no one else removes it.
    EXPECT_TRUE(jetdb::engine::leftovers::RemoveLeftovers(dir).empty());
    EXPECT_EQ(Named(dir, QStringLiteral(".TEST.mdb.jetdb-checking-??????*")), trial);
    press.Kill();

    int rows = -1;
    const std::vector<SeenBox> boxes = folder.Press([&](TForm1& form) { rows = form.ADOQuery1->RecordCount(); });
    EXPECT_EQ(rows, 1) << "the killed transaction is undone";
    EXPECT_TRUE(Named(dir, QStringLiteral(".TEST.mdb.jetdb-checking-??????*")).isEmpty());
    ASSERT_EQ(boxes.size(), 1u);
    for (const QString& name : trial) EXPECT_TRUE(boxes.front().text.contains(dir + u'/' + name)) << boxes.front().text.toStdString();
    EXPECT_TRUE(boxes.front().text.contains(QStringLiteral("一時ファイルを削除しました"))) << boxes.front().text.toStdString();
    const QStringList kept = Named(dir, QStringLiteral("TEST.mdb.before-recovery-*"));
    ASSERT_EQ(kept.size(), 1);
    EXPECT_TRUE(boxes.front().text.contains(dir + u'/' + kept.front())) << boxes.front().text.toStdString();
    ExpectUsersFilesKept();
    ExpectSound(db, password);
}

// Counts the paint events of the widget it watches.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(AfterACrash, TheRecordIsPlayedOnAWorkerWithProgressWhileTheWindowPaints)
{
    ASSERT_NO_FATAL_FAILURE(LeaveHotJournal());
    // The worker waits until the window has been seen painting.
    jetdb::data::HoldWorkers(jetdb::data::Work::Recover, true);
    bool released = false;
    const auto release = [&] {
        released = true;
        jetdb::data::HoldWorkers(jetdb::data::Work::Recover, false);
    };
    const auto releaseAtEnd = qScopeGuard([&] { if (!released) release(); });
    PaintCounter painted;
    QProgressDialog* shown = nullptr;
    int paintsWhileHeld = 0;
    QTimer poll;
    const QDeadlineTimer deadline(20000);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (released) return;
        if (deadline.hasExpired()) return release();
        QProgressDialog* progress = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && w->objectName() == QLatin1String("recoveryProgress")) progress = qobject_cast<QProgressDialog*>(w);
        if (!progress) return;
        if (!shown) {
            shown = progress;
            progress->parentWidget()->installEventFilter(&painted);
            progress->parentWidget()->update();
        } else if (painted.paints > 0) {
            paintsWhileHeld = painted.paints;
            EXPECT_EQ(progress->maximum(), 1000);
            release();
        }
    });
    poll.start(10);

    int rows = -1;
    const std::vector<SeenBox> boxes = folder.Press([&](TForm1& form) { rows = form.ADOQuery1->RecordCount(); });
    EXPECT_NE(shown, nullptr);
    EXPECT_GT(paintsWhileHeld, 0);
    EXPECT_EQ(rows, 1) << "the killed transaction is undone";
    EXPECT_FALSE(QFile::exists(db + QStringLiteral("-journal")));
    const QStringList kept = Named(dir, QStringLiteral("TEST.mdb.before-recovery-*"));
    ASSERT_EQ(kept.size(), 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes.front().text.contains(dir + u'/' + kept.front())) << boxes.front().text.toStdString();
    ExpectSound(db, password);
}

TEST_F(AfterACrash, KilledBackupsLeaveNoPartThatTheNextPressOrBackupKeeps)
{
    const auto killBackup = [&] {
        PeerProcess backup({QStringLiteral("backup"), db, password, dir + QStringLiteral("/copy.mdb")}, folder.dir.WorkDir(),
                           folder.Env());
        ASSERT_TRUE(backup.NextLine().startsWith(u"copying ")) << backup.Stderr().toStdString();
        backup.Kill();
    };
    // Each backup begun removes the one killed before it: they never pile up.
    for (int kill = 0; kill < 3; ++kill) {
        ASSERT_NO_FATAL_FAILURE(killBackup());
        EXPECT_EQ(Named(dir, QStringLiteral("copy.mdb.jetdb-??????.part")).size(), 1) << "kill " << kill;
    }
    const QStringList parts = Named(dir, QStringLiteral("copy.mdb.jetdb-??????.part*"));
    ASSERT_FALSE(parts.isEmpty());

    // The next press removes them and names each.
    const std::vector<SeenBox> boxes = folder.Press();
    EXPECT_TRUE(Named(dir, QStringLiteral("copy.mdb.jetdb-??????.part*")).isEmpty());
    ASSERT_EQ(boxes.size(), 1u);
    for (const QString& name : parts) EXPECT_TRUE(boxes.front().text.contains(dir + u'/' + name)) << boxes.front().text.toStdString();

    // A backup into the folder does so too, and says so.
    TADOConnection connection;
    OpenConnection(connection, db, password);
    ASSERT_NO_FATAL_FAILURE(killBackup());
    const QStringList again = Named(dir, QStringLiteral("copy.mdb.jetdb-??????.part*"));
    ASSERT_FALSE(again.isEmpty());
    {
        const std::unique_ptr<jetdb::seam::Copy> copy = connection.Link().Backup(dir + QStringLiteral("/other.mdb"));
        for (const QString& name : again) EXPECT_TRUE(copy->Notice().contains(dir + u'/' + name)) << copy->Notice().toStdString();
        EXPECT_EQ(Named(dir, QStringLiteral("copy.mdb.jetdb-??????.part*")), QStringList());
        // Its own copy, in use, is no one's to remove.
        const QStringList own = Named(dir, QStringLiteral("other.mdb.jetdb-??????.part"));
        ASSERT_EQ(own.size(), 1);
        EXPECT_TRUE(jetdb::engine::leftovers::RemoveLeftovers(dir).empty());
        EXPECT_EQ(Named(dir, QStringLiteral("other.mdb.jetdb-??????.part")), own);
        while (!copy->Step(64)) {
        }
        if (const auto placed = copy->CheckAndPlace({})->Take(); placed.error) std::rethrow_exception(placed.error);
    }
    connection.Close();
    EXPECT_TRUE(Named(dir, QStringLiteral("*.jetdb-??????.part*")).isEmpty());
    ExpectSound(dir + QStringLiteral("/other.mdb"), password);
    ExpectUsersFilesKept();
}

// Two first starts at the same moment, in a folder with no file and no
// password yet: one makes the file and its password, the other opens it.
TEST(FirstStarts, TheSecondOfTwoAtOnceOpensTheFileTheFirstMade)
{
    for (int round = 0; round < 3; ++round) {
        ProgramFolder folder;
        PeerProcess a({QStringLiteral("press")}, folder.dir.WorkDir(), folder.Env());
        PeerProcess b({QStringLiteral("press")}, folder.dir.WorkDir(), folder.Env());
        QStringList lines = a.Finish(60000);
        lines += b.Finish(60000);
        SCOPED_TRACE(lines.join(u'\n').toStdString());
        EXPECT_EQ(lines.filter(QStringLiteral("shown 1")).size(), 2);
        EXPECT_TRUE(lines.filter(QStringLiteral("できません")).isEmpty());
        EXPECT_TRUE(lines.filter(QStringLiteral("失敗")).isEmpty());
        const std::optional<PasswordSetting> setting = ReadPassword(folder.Settings(), QStringLiteral("DatabasePassword"));
        ASSERT_TRUE(setting);
        ExpectSound(folder.Db(), setting->password);
        if (HasFailure()) return;
    }
}

}  // namespace
