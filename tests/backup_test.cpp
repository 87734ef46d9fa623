// The grid's backup command on the real window: the save dialog's proposal,
// the copy the sqlcipher tool opens with the password, its format, cancel,
// rows stored while it runs, and what it refuses.

#include "app/Unit1.h"
#include "db/Seam.h"
#include "db/Worker.h"
#include "db/sqlcipher/Backup.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/db_files.h"
#include "ui/GridBackup.h"
#include "ui/GridMenu.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QProgressDialog>
#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>

namespace {

// Besides keying the files, this is the text that the tests look for in messages, where it must
// not appear.
const QString kPassword = QStringLiteral("Bk-pass");

QString KeyLine(const QString& password = kPassword)
{
    return password.isEmpty() ? QString() : QStringLiteral("PRAGMA key='%1';\n").arg(password);
}

// PERSON with `rows` rows of Japanese text, quotes and NULLs, made by the tool
// with `settings` (the engine's format: empty for its own defaults).
void MakeFile(const QString& path, const QString& settings, int rows, const QString& password = kPassword)
{
    // The key comes first and the settings second, because SQLCipher needs both before the first
    // statement that touches the file. arg() works on the last literal alone, and the space in "i
    // % 7" keeps it from being read as a place marker. Rows 7, 14, 21 and so on get a NULL
    // address; the others get 40 random hex digits, so two files made by this function differ and
    // only a copy can match its source.
    const CliResult r = RunSqlcipher(
        path, KeyLine(password) + settings +
                  QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
                                 "CREATE INDEX IDX_SHIMEI ON PERSON (SHIMEI);\n"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                 "INSERT INTO PERSON SELECT i, '山田 \"太郎\" ' || i, "
                                 "CASE WHEN i % 7 = 0 THEN NULL ELSE '東京都千代田区, ''' || hex(randomblob(20)) END FROM n;\n")
                      .arg(rows));
    // A failed ASSERT returns from this function only; a caller that must stop as well wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
}

// Every row as the tool reads it with `settings`, or its error.
QString ToolReads(const QString& path, const QString& settings, const QString& password = kPassword)
{
    // quote() keeps a NULL apart from the text 'NULL' and from an empty string, and the order by
    // ID makes the readings of two files comparable as plain strings. The output of the integrity
    // check comes before the rows, so each row, the first included, follows a newline; the tests
    // use that to search for "\n3000|".
    const CliResult r = RunSqlcipher(path, KeyLine(password) + settings +
                                               QStringLiteral("PRAGMA integrity_check;\n"
                                                              "SELECT ID, quote(SHIMEI), quote(ADDRESS) FROM PERSON ORDER BY ID;\n"));
    // Anything on the error stream counts as a failure even when the exit code is 0. The text is
    // returned and not asserted on, so callers must make sure that they do not compare two errors
    // with each other.
    if (r.exitCode != 0 || !r.err.isEmpty()) return QStringLiteral("error: ") + r.err;
    return r.out;
}

// Runs `answer` on the save dialog once it is up.
class DialogAnswerer : public QObject {
public:
    // Must be constructed before the backup entry is triggered. The tests look at the outcome as
    // soon as trigger() returns, so the answer has to come from this timer while the dialog is up.
    explicit DialogAnswerer(std::function<void(QFileDialog&)> answer) : m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(w);
                // The object name picks out the backup's own dialog; another file dialog is left
                // alone and the polling goes on.
                if (!dialog || !dialog->isVisible() || dialog->objectName() != QLatin1String(GridBackup::kDialogName))
                    continue;
                // Stopped before the answer runs: accepting may open a further question with its
                // own event loop, and a timer still ticking there would answer the dialog a second
                // time.
                m_timer.stop();
                // Noted before the answer, which may select another file.
                proposed = dialog->selectedFiles().value(0);
                caption = dialog->windowTitle();
                shown = true;
                m_answer(*dialog);
                return;
            }
        });
        m_timer.start(5);
    }
    bool shown = false;
    QString proposed;
    QString caption;

private:
    std::function<void(QFileDialog&)> m_answer;
    QTimer m_timer;
};

std::function<void(QFileDialog&)> SaveAs(const QString& path)
{
    // The path is captured by value because the returned function is called later, from the timer.
    return [path](QFileDialog& d) {
        d.selectFile(path);
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so it
        // still reaches the file dialog's own version.
        static_cast<QDialog&>(d).accept();
    };
}

class Backup : public ::testing::Test {
protected:
    // The window shows PERSON of a file the tool made.
    void OpenWindow(const QString& settings, int rows, const QString& password = kPassword)
    {
        folder.SetPassword(password);
        // The file exists before the button is pressed, so the press shows the tool's table. The
        // password given to the folder and to the file must be the same.
        MakeFile(folder.Db(), settings, rows, password);
        folder.dir.EnterWorkDir();
        form = std::make_unique<TForm1>();
        form->show();
        QTest::mouseClick(form->btnCreate, Qt::LeftButton);
        ASSERT_TRUE(form->ADOQuery1->Active());
        // Drops what the press may have said, so that later checks of the messages see those of
        // the backup command alone.
        boxes.Clear();
    }
    // A copy of a 20,000-row table begun and one step in, its file being written.
    void BeginLongCopy()
    {
        // The table is large so that a single step cannot finish the copy; with a small one the
        // caller would find nothing left to cancel or interrupt.
        ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 20000));
        DialogAnswerer dialog(SaveAs(Target()));
        Entry()->trigger();
        // Lets the event loop run briefly, which is where the copy takes its first step.
        QTest::qWait(0);
        ASSERT_TRUE(Command()->Running());
        ASSERT_FALSE(Others().isEmpty()) << "the copy being written";
    }
    GridBackup* Command() const { return form->DBGrid1->findChild<GridBackup*>(); }
    QAction* Entry() const { return form->DBGrid1->findChild<QAction*>(QStringLiteral("actBackup")); }
    QProgressDialog* Progress() const
    {
        return form->findChild<QProgressDialog*>(QLatin1String(GridBackup::kProgressName));
    }
    // Stores a row through the dataset the grid shows.
    void StoreRow(int id, const QString& name)
    {
        // There is no Post here: the row stays in the insert state. A test that later finds it in
        // the file knows that the command stored it.
        TADOQuery& q = *form->ADOQuery1;
        q.Append();
        q.FieldByName(QStringLiteral("ID")).SetValue(id);
        q.FieldByName(QStringLiteral("SHIMEI")).SetValue(name);
    }
    // The files in TEST.mdb's folder other than TEST.mdb and work/.
    QStringList Others() const
    {
        // Hidden brings in names that start with a dot, such as the trial copies listed in
        // kOwnNames. A leftover journal of TEST.mdb would show up here too.
        QStringList names = QDir(folder.dir.Path()).entryList(QDir::Files | QDir::Hidden);
        names.removeAll(QStringLiteral("TEST.mdb"));
        return names;
    }
    QString Target() const { return folder.dir.Path(QStringLiteral("copy.mdb")); }

    // The order matters at the end of a test: members go in reverse, so the window is destroyed
    // first, while message boxes are still answered and its folder still exists.
    ProgramFolder folder;
    BoxAnswerer boxes;
    std::unique_ptr<TForm1> form;
};

// Each format the file may be in: the copy keeps it.
struct FormatCase {
    const char* name;
    const char* settings;  // for the tool, before it makes or reads the file
    const char* password;  // empty: a plain file, as DatabasePassword= makes
};
// GoogleTest finds this overload and prints the case's name in a failure instead of the bytes of
// the struct.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class BackupFormat : public Backup, public ::testing::WithParamInterface<FormatCase> {};

// The tool reads the source and the copy with the same settings and password. A copy written in
// another format would therefore give an error text in place of the rows, and the comparison would
// fail.
TEST_P(BackupFormat, TheToolOpensTheCopyWithThePasswordAndFindsEveryRowTheRowBeingTypedIncluded)
{
    const QString settings = QString::fromUtf8(GetParam().settings);
    const QString password = QString::fromUtf8(GetParam().password);
    ASSERT_NO_FATAL_FAILURE(OpenWindow(settings, 3000, password));
    StoreRow(5001, QStringLiteral("入力中の行"));  // not yet stored: the command stores it first
    QSignalSpy finished(Command(), &GridBackup::Finished);
    // A second of slack before the command, compared below with the time stamp in the proposed
    // name.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    DialogAnswerer dialog([](QFileDialog& d) { static_cast<QDialog&>(d).accept(); });  // the name proposed
    Entry()->trigger();
    ASSERT_TRUE(dialog.shown);
    // The signal may already have come during trigger(), and wait() only notices a new one, so the
    // count is looked at first.
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << boxes.TakeTexts().join(u'|').toStdString();

    // TEST-<date>-<time>.mdb beside TEST.mdb, at the time of the command.
    const QFileInfo proposed(dialog.proposed);
    EXPECT_EQ(proposed.absolutePath(), QFileInfo(folder.Db()).absolutePath());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^TEST-(\\d{8}-\\d{6})\\.mdb$")).match(proposed.fileName());
    ASSERT_TRUE(m.hasMatch()) << proposed.fileName().toStdString();
    const QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
    // The name carries whole seconds, so the lower bound is cut to a whole second as well. A
    // command given at 12:00:05.700 sets `before` to 12:00:04.700, cut to 12:00:04.000, and the
    // stamp 12:00:05 passes.
    EXPECT_GE(stamp, before.addMSecs(-before.time().msec()));
    EXPECT_LE(stamp, QDateTime::currentDateTime());
    EXPECT_EQ(Others(), QStringList{proposed.fileName()});  // nothing half-written left beside it
    // The copy holds the same data as the database, so the group and other users must not be able
    // to read it.
    EXPECT_EQ(QFile::permissions(proposed.filePath()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    const QString original = ToolReads(folder.Db(), settings, password);
    // These two checks give the comparison below its worth: without them, two equal error texts
    // would count as a faithful copy. They ask for the row typed in the window and for the last of
    // the 3000 made by the tool.
    ASSERT_TRUE(original.contains(QStringLiteral("5001|'入力中の行'|NULL"))) << original.toStdString();
    ASSERT_TRUE(original.contains(QStringLiteral("3000|"))) << original.left(200).toStdString();
    EXPECT_EQ(ToolReads(proposed.filePath(), settings, password), original);
    // Keyed as the file is: without the password the tool reads nothing.
    const CliResult unkeyed = RunSqlcipher(proposed.filePath(), QStringLiteral("SELECT count(*) FROM PERSON;\n"));
    // Both sides must agree. For a keyed copy the tool fails and the password is not empty, so
    // both are false; for a plain copy the count works and both are true.
    EXPECT_EQ(unkeyed.exitCode == 0 && unkeyed.err.isEmpty(), password.isEmpty()) << unkeyed.err.toStdString();

    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(proposed.filePath())) << texts[0].toStdString();
    // With no password there is nothing to look for, and a search for an empty string succeeds in
    // any text.
    if (!password.isEmpty()) {
        EXPECT_FALSE(texts[0].contains(password));
    }
    EXPECT_TRUE(Entry()->isEnabled());
}

// Only the tool is given these settings. The window has to find out the format of the file by
// itself, and the copy has to come out in the same one.
const FormatCase kFormats[] = {
    {"CurrentFormat", "", "Bk-pass"},
    {"Sqlcipher3Format", "PRAGMA cipher_compatibility = 3;\n", "Bk-pass"},
    {"Unencrypted", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Formats, BackupFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Backup, TheGridsContextMenuHoldsTheCommand)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 1));
    QMenu* menu = form->DBGrid1->Menu().Menu();
    QWidget* viewport = form->DBGrid1->viewport();
    // Right click, then the Menu key: the menu shows, the backup among its entries.
    for (const QContextMenuEvent::Reason reason : {QContextMenuEvent::Mouse, QContextMenuEvent::Keyboard}) {
        // The event is sent straight to the viewport, so the test needs no real mouse or keyboard.
        // The menu may come up later than sendEvent() returns, hence the wait.
        QContextMenuEvent event(reason, QPoint(10, 10), viewport->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(viewport, &event);
        EXPECT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 2000)) << reason;
        QStringList entries;
        for (QAction* a : menu->actions()) entries << a->text();
        EXPECT_TRUE(entries.contains(QStringLiteral("バックアップの作成(&B)..."))) << entries.join(u' ').toStdString();
        // Hidden again so that the second round has to bring it up anew; a menu left open would
        // satisfy isVisible() at once.
        menu->hide();
    }
}

// Who stores a row while the copy is under way: the window's own row is in
// the copy; another program's commit waits for the copy, which is one
// snapshot, and lands in the file after it.
struct WriterCase {
    const char* name;
    // `other` belongs to the test, so a process started in here lives on after the function
    // returns. A plain function pointer means that the lambdas in the table cannot capture
    // anything.
    void (*store)(TForm1& form, const QString& db, QProcess& other);
    bool inCopy;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class BackupWhileWriting : public Backup, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(BackupWhileWriting, RowsStoredWhileItCopiesReachTheCopy)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 20000));
    QSignalSpy finished(Command(), &GridBackup::Finished);
    DialogAnswerer dialog(SaveAs(Target()));
    Entry()->trigger();
    ASSERT_TRUE(Command()->Running());
    // One step: part of the pages are in the copy.
    QTest::qWait(0);
    // The case means something only if the copy is part of the way through: running, not finished,
    // and its bar short of the maximum.
    ASSERT_TRUE(Command()->Running());
    ASSERT_EQ(finished.count(), 0);
    EXPECT_LT(Progress()->value(), Progress()->maximum());
    QProcess other;
    GetParam().store(*form, folder.Db(), other);
    ASSERT_TRUE(finished.wait(60000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << boxes.TakeTexts().join(u'|').toStdString();
    // Not started at all in the grid's case. Otherwise the tool's INSERT may have waited for the
    // copy and still be busy when Finished arrives, so its end is awaited before the file is read.
    if (other.state() != QProcess::NotRunning) {
        ASSERT_TRUE(other.waitForFinished(60000));
        EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    }
    const QString copied = ToolReads(Target(), {});
    const QString stored = ToolReads(folder.Db(), {});
    // The form ToolReads gives: the ID, the quoted name and an address that was not set.
    const QString row = QStringLiteral("30000|'コピー中に入力'|NULL");
    EXPECT_TRUE(stored.contains(row)) << stored.right(200).toStdString();
    EXPECT_EQ(copied.contains(row), GetParam().inCopy) << copied.right(200).toStdString();
    // Equality holds for the window's own row only; the row of the other process is in the file
    // but not in the copy.
    if (GetParam().inCopy) {
        EXPECT_EQ(copied, stored);
    }
}

const WriterCase kWriters[] = {
    {"TheGrid",
     [](TForm1& form, const QString&, QProcess&) {
         TADOQuery& q = *form.ADOQuery1;
         q.Append();
         q.FieldByName(QStringLiteral("ID")).SetValue(30000);
         q.FieldByName(QStringLiteral("SHIMEI")).SetValue(QStringLiteral("コピー中に入力"));
         // Stores the row through the grid, as leaving the row would. Being inside a lambda, a
         // failed ASSERT ends only the lambda, and the checks on the file then fail in the test.
         ASSERT_TRUE(form.DBGrid1->PostEditing());
     },
     true},
    {"AnotherProcess",
     [](TForm1&, const QString& db, QProcess& other) {
         other.start(QStringLiteral(JETDB_TEST_SQLCIPHER), {QStringLiteral("-batch"), db});
         ASSERT_TRUE(other.waitForStarted());
         // The timeout lets the INSERT wait up to 60 seconds for a lock; without it the tool would
         // fail at once while the copy is reading.
         other.write((KeyLine() + QStringLiteral(".timeout 60000\nINSERT INTO PERSON (ID, SHIMEI) VALUES (30000, 'コピー中に入力');\n"))
                         .toUtf8());
         // The end of its input is what makes the tool exit, so waitForFinished() depends on it.
         other.closeWriteChannel();
     },
     false},
};
INSTANTIATE_TEST_SUITE_P(Writers, BackupWhileWriting, ::testing::ValuesIn(kWriters),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(Backup, CancelLeavesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(BeginLongCopy());
    QSignalSpy finished(Command(), &GridBackup::Finished);
    QPushButton* cancel = Progress()->findChild<QPushButton*>();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->text(), QStringLiteral("キャンセル"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    // No wait here: the cancel must have ended the copy, removed its file and reported false by
    // the time the click returns.
    ASSERT_EQ(finished.count(), 1);
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_FALSE(Command()->Running());
    EXPECT_EQ(Others(), QStringList{});
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_TRUE(Entry()->isEnabled());
}

TEST_F(Backup, APressWhileItCopiesEndsTheCopyAndLeavesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(BeginLongCopy());
    QSignalSpy finished(Command(), &GridBackup::Finished);
    // The same button that showed the table opens it anew, which closes the database under the
    // running copy. The dataset must be active again afterwards, and the copy must fail with one
    // message that says why.
    QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    EXPECT_TRUE(form->ADOQuery1->Active());
    ASSERT_TRUE(finished.count() == 1 || finished.wait(60000));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    const QStringList texts = boxes.TakeTexts();
    ASSERT_EQ(texts.size(), 1) << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("閉じられました"))) << texts[0].toStdString();
    EXPECT_EQ(Others(), QStringList{});
}

TEST_F(Backup, ClosingTheWindowWhileItCopiesLeavesNoFile)
{
    ASSERT_NO_FATAL_FAILURE(BeginLongCopy());
    EXPECT_TRUE(form->close());
    // The window is destroyed before the folder is listed, so whatever a running copy cleans up in
    // its destructor counts as well.
    form.reset();
    EXPECT_EQ(Others(), QStringList{});
    EXPECT_EQ(boxes.TakeTexts(), QStringList{});
    EXPECT_TRUE(ToolReads(folder.Db(), {}).contains(QStringLiteral("20000|")));
}

// What the command refuses, and that nothing changes then.
struct RefusalCase {
    const char* name;
    // False leaves the window without an open database.
    bool pressFirst;
    void (*typed)(TADOQuery& q);  // a row left being typed, or nullptr
    // A function of the folder, because the path to choose is known only once the test has created
    // that folder.
    std::function<void(QFileDialog&)> (*answer)(const ProgramFolder&);
    bool dialogShown;
    const char* said;  // in the one message shown; empty for none
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BackupRefused : public Backup, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BackupRefused, LeavesTheFileAndItsFolderAsTheyWere)
{
    const RefusalCase& c = GetParam();
    folder.SetPassword(kPassword);
    MakeFile(folder.Db(), {}, 10);
    // Read before the window opens the file; the same reading at the end shows that a refusal
    // changed no row.
    const QString before = ToolReads(folder.Db(), {});
    folder.dir.EnterWorkDir();
    form = std::make_unique<TForm1>();
    form->show();
    if (c.pressFirst) QTest::mouseClick(form->btnCreate, Qt::LeftButton);
    if (c.typed) c.typed(*form->ADOQuery1);
    boxes.Clear();
    QSignalSpy finished(Command(), &GridBackup::Finished);
    // Set up for the cases that expect no dialog too: there it stays unused, and `shown` remains
    // false.
    DialogAnswerer dialog(c.answer(folder));
    Entry()->trigger();
    EXPECT_EQ(dialog.shown, c.dialogShown);
    // A row that could not be stored stays on screen to be fixed.
    if (c.typed) {
        EXPECT_EQ(form->ADOQuery1->State(), dsInsert);
    }
    EXPECT_FALSE(Command()->Running());
    // A refusal, a cancelled dialog included, ends without the Finished signal, unlike a copy that
    // was begun and then failed.
    EXPECT_EQ(finished.count(), 0);
    QStringList texts = boxes.TakeTexts();
    // The dialog's own question before it replaces a file is not ours.
    texts.removeIf([](const QString& t) { return t.contains(QStringLiteral("置き換えますか")); });
    if (*c.said) {
        ASSERT_EQ(texts.size(), 1) << texts.join(u'|').toStdString();
        EXPECT_TRUE(texts[0].contains(QString::fromUtf8(c.said))) << texts[0].toStdString();
        EXPECT_FALSE(texts[0].contains(kPassword));
    } else {
        EXPECT_EQ(texts, QStringList{});
    }
    EXPECT_EQ(Others(), QStringList{});
    EXPECT_EQ(ToolReads(folder.Db(), {}), before);
}

const RefusalCase kRefusals[] = {
    {"NoDatabaseOpenYet", false, nullptr, [](const ProgramFolder& f) { return SaveAs(f.dir.Path(QStringLiteral("x.mdb"))); },
     false, "先に「作成またはテーブル表示」を押して"},
    {"DialogCancelled", true, nullptr,
     [](const ProgramFolder&) { return std::function<void(QFileDialog&)>([](QFileDialog& d) { d.reject(); }); }, true, ""},
    {"OverTheOpenFile", true, nullptr, [](const ProgramFolder& f) { return SaveAs(f.Db()); }, true,
     "開いているデータベースそのもの"},
    {"ARowTypedThatCannotBeStored", true,
     [](TADOQuery& q) {
         q.Append();
         // The file holds the IDs 1 to 10 and ID is the primary key, so storing this row fails.
         q.FieldByName(QStringLiteral("ID")).SetValue(3);  // taken
         q.FieldByName(QStringLiteral("SHIMEI")).SetValue(QStringLiteral("重複"));
     },
     [](const ProgramFolder& f) { return SaveAs(f.dir.Path(QStringLiteral("x.mdb"))); }, false, "重複"},
};
INSTANTIATE_TEST_SUITE_P(Refusals, BackupRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& row) { return std::string(row.param.name); });

// A file of 3,000 rows the tool made, open on a connection of its own.
class FileBackup : public ::testing::Test {
protected:
    // Called by each test and not from SetUp, because the settings differ from test to test.
    void Open(const QString& settings = {})
    {
        MakeFile(db, settings, 3000);
        OpenConnection(connection, db, kPassword);
    }
    // `dir` must stay first: `db` and `target` are built from it. The connection comes last, so it
    // is closed before the folder goes.
    TestDir dir;
    const QString db = dir.Path(QStringLiteral("TEST.mdb"));
    const QString target = dir.Path(QStringLiteral("copy.mdb"));
    TADOConnection connection;
};

// What the check before the rename catches in a copy, each time leaving no
// file at the target and none beside it.
struct DamageCase {
    const char* name;
    // Gets the path of the copy when all its pages are written but before it is checked and
    // renamed.
    void (*damage)(const QString& copy);
    DbCause cause;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class BackupChecked : public FileBackup, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(BackupChecked, ADamagedCopyNeverTakesTheName)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    {
        // The inner block ends the copy's life before the folder is listed below, so that its
        // partial file has to be gone by then.
        const std::unique_ptr<jetdb::seam::Copy> backup = connection.Link().Backup(target);
        while (!backup->Step(GridBackup::kPagesPerStep)) {
        }
        // Until it is placed, the copy is a .part file beside the target. Exactly one must be
        // there, or the damage would be done to the wrong file.
        const QStringList parts = QDir(dir.Path()).entryList({QStringLiteral("*.part")}, QDir::Files);
        ASSERT_EQ(parts.size(), 1);
        GetParam().damage(dir.Path(parts[0]));
        try {
            // The check hands its exception back inside the result; it is thrown again here so
            // that the catch below can look at it.
            if (const auto checked = backup->CheckAndPlace({})->Take(); checked.error) std::rethrow_exception(checked.error);
            ADD_FAILURE() << "the damaged copy was placed";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), GetParam().cause) << e.Message().toStdString();
            // The message must name the file the user chose, not the .part file that was really
            // checked.
            EXPECT_TRUE(e.Message().contains(target)) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(kPassword));
        }
        EXPECT_FALSE(QFile::exists(target));
    }
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("TEST.mdb")});
}

// The three cases need different checks. Overwritten bytes spoil a page; a row deleted through an
// ordinary connection leaves a sound file that merely differs from its source; the altered index
// shows only when its entries are compared with the rows.
const DamageCase kDamages[] = {
    {"APageOverwritten",
     [](const QString& copy) {
         QFile f(copy);
         ASSERT_TRUE(f.open(QIODevice::ReadWrite));
         // The middle of the file, well away from its first page. In an encrypted file the changed
         // bytes no longer match the code that authenticates their page.
         f.seek(f.size() / 2);
         f.write(QByteArray(64, '\x5a'));
     },
     DbCause::Corrupt},
    {"ARowLost",
     [](const QString& copy) { RawDb(copy, kPassword).Exec(QStringLiteral("DELETE FROM PERSON WHERE ID = 1500")); },
     DbCause::Corrupt},
    // Every page sound and every row there, but the index no longer holds
    // what it says it indexes: only a check of the indexes against their rows sees it.
    {"AnIndexNotMatchingItsRows",
     [](const QString& copy) {
         // Defensive mode would refuse direct writes to the schema table, so it is turned off
         // first. The index is then declared to be on ADDRESS while its entries still hold the
         // SHIMEI values.
         const CliResult r = RunSqlcipher(copy, KeyLine() + QStringLiteral(".dbconfig defensive off\n"
                                                                           "PRAGMA writable_schema = ON;\n"
                                                                           "UPDATE sqlite_schema SET sql = 'CREATE INDEX IDX_SHIMEI ON PERSON (ADDRESS)' "
                                                                           "WHERE name = 'IDX_SHIMEI';\n"));
         ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
         // A refused statement may show up only as text on the error stream. Without this check
         // the copy could be undamaged and the test would blame the wrong thing.
         ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
     },
     DbCause::Corrupt},
};
INSTANTIATE_TEST_SUITE_P(Damages, BackupChecked, ::testing::ValuesIn(kDamages),
                         [](const auto& row) { return std::string(row.param.name); });

// Steps the copy to its end and places it.
void FinishAndPlace(jetdb::seam::Copy& copy)
{
    // Step returns true once the last page is copied, so the loop needs no body.
    while (!copy.Step(GridBackup::kPagesPerStep)) {
    }
    // An error found while checking or placing comes back as a stored exception; throwing it again
    // ends the calling test as a failure.
    if (const auto placed = copy.CheckAndPlace({})->Take(); placed.error) std::rethrow_exception(placed.error);
}

// A transaction of the window's own open while it copies, large enough that
// its pages reach the file before it ends: the copy holds what it commits
// and nothing of what it rolls back.
struct OpenTransactionCase {
    const char* name;
    bool commit;
};
void PrintTo(const OpenTransactionCase& c, std::ostream* os) { *os << c.name; }

class BackupBesideATransaction : public FileBackup, public ::testing::WithParamInterface<OpenTransactionCase> {};

TEST_P(BackupBesideATransaction, TheCopyHoldsOnlyWhatItCommitted)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    const std::unique_ptr<jetdb::seam::Copy> copy = connection.Link().Backup(target);
    // Leaves the copy part of the way through, so the transaction begins in the middle of it.
    ASSERT_FALSE(copy->Step(GridBackup::kPagesPerStep));

    const qint64 sizeBefore = QFileInfo(db).size();
    connection.BeginTrans();
    // IDs 100001 to 130000 make 30,000 rows with 200 hex digits each, about 6 MB. That is meant to
    // overflow the page cache, so that uncommitted pages are written to the file; the size check
    // that follows confirms it.
    connection.Execute(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 100001 UNION ALL SELECT i + 1 FROM n WHERE i < 130000) "
                                      "INSERT INTO PERSON SELECT i, 'トランザクション中 ' || i, hex(randomblob(100)) FROM n"));
    ASSERT_GT(QFileInfo(db).size(), sizeBefore) << "the transaction's pages should be in the file before it ends";
    // The copy goes on while the transaction is open: three more steps must neither fail nor reach
    // the end.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(copy->Step(GridBackup::kPagesPerStep));
    if (GetParam().commit) connection.CommitTrans();
    else connection.RollbackTrans();
    ASSERT_NO_FATAL_FAILURE(FinishAndPlace(*copy));

    const QString copied = ToolReads(target, {});
    // Holds for both cases: after a commit both files have the new rows, after a rollback neither
    // has.
    EXPECT_EQ(copied, ToolReads(db, {}));
    // The newline ties the number to the start of a line, so it can match only as an ID. 130000 is
    // the last row the transaction inserted.
    EXPECT_EQ(copied.contains(QStringLiteral("\n130000|")), GetParam().commit) << copied.right(200).toStdString();
    EXPECT_TRUE(copied.contains(QStringLiteral("\n3000|"))) << copied.left(200).toStdString();
}

const OpenTransactionCase kOpenTransactions[] = {{"Committed", true}, {"RolledBack", false}};
INSTANTIATE_TEST_SUITE_P(Transactions, BackupBesideATransaction, ::testing::ValuesIn(kOpenTransactions),
                         [](const auto& row) { return std::string(row.param.name); });

// In WAL mode the rows the window stored wait in the WAL, not yet in the
// file itself: the copy has them all the same.
TEST_F(FileBackup, OfAWalFileHoldsTheRowsStillInTheWal)
{
    // The journal mode is stored in the file, so the connection opened afterwards works in WAL
    // mode too.
    ASSERT_NO_FATAL_FAILURE(Open(QStringLiteral("PRAGMA journal_mode = WAL;\n")));
    connection.Execute(QStringLiteral("INSERT INTO PERSON (ID, SHIMEI) VALUES (40001, 'WAL の中')"));
    // Makes sure that the case is a real one: if the WAL were empty, the row would already be in
    // the main file.
    ASSERT_TRUE(QFileInfo(db + QStringLiteral("-wal")).size() > 0);
    // The copy object is a temporary that lives to the end of this statement, so it is gone before
    // the target is read.
    ASSERT_NO_FATAL_FAILURE(FinishAndPlace(*connection.Link().Backup(target)));
    const QString copied = ToolReads(target, {});
    EXPECT_TRUE(copied.contains(QStringLiteral("\n40001|'WAL の中'|NULL"))) << copied.right(200).toStdString();
    connection.Close();
    EXPECT_EQ(copied, ToolReads(db, {}));
}

// A copy that cannot be written whole (here: the process may write no
// larger file) fails saying so and leaves nothing beside the file.
TEST_F(FileBackup, NotWrittenWholeFailsWithTheTargetNamedAndLeavesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    // Read before the limit is set, because the tool, as a child process, would inherit it.
    const QString before = ToolReads(db, {});
    {
        const std::unique_ptr<jetdb::seam::Copy> copy = connection.Link().Backup(target);
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        // 64 KiB is far less than the 3,000 rows need. The hard limit is kept, since a process
        // without privileges could not raise it again afterwards.
        const rlimit small{64 * 1024, limit.rlim_max};
        // By default this signal kills a process that writes beyond the limit. Ignored, it lets
        // the write fail with an error that the copy can report, so this must come before the
        // limit.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit and the signal apply to the whole process. They are put back however the block
        // is left, or the later readings and tests would run under them.
        const auto restore = qScopeGuard([&] {
            ::setrlimit(RLIMIT_FSIZE, &limit);
            std::signal(SIGXFSZ, previous);
        });
        try {
            while (!copy->Step(GridBackup::kPagesPerStep)) {
            }
            ADD_FAILURE() << "the copy was written whole";
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::IoError) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(target)) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(QStringLiteral("書き込めません"))) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(kPassword));
        }
    }
    EXPECT_EQ(QDir(dir.Path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("TEST.mdb")});
    connection.Close();
    EXPECT_EQ(ToolReads(db, {}), before);
}

// Each case: a name a later open of a database takes for its own.
struct OwnNameCase {
    const char* name;
    const char* file;  // beside TEST.mdb
};
void PrintTo(const OwnNameCase& c, std::ostream* os) { *os << c.name; }

// The first three are the names SQLite itself uses beside TEST.mdb; a backup saved as one of them
// could be taken for the database's own journal or log at the next open. The others follow the
// patterns of files that the program keeps or makes while it works.
const OwnNameCase kOwnNames[] = {
    {"Journal", "TEST.mdb-journal"},
    {"Wal", "TEST.mdb-wal"},
    {"Shm", "TEST.mdb-shm"},
    {"KeptState", "TEST.mdb.before-recovery-20270101-000000"},
    {"TrialCopy", ".TEST.mdb.jetdb-checking-AbC123"},
    {"AnotherBackupsPart", "copy.mdb.jetdb-AbC123.part"},
};

class BackupOwnName : public Backup, public ::testing::WithParamInterface<OwnNameCase> {};

TEST_P(BackupOwnName, IsRefusedAndTheNextPressFindsNothingToPlay)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 10));
    const QString target = folder.dir.Path(QString::fromLatin1(GetParam().file));
    const QStringList before = Others();
    try {
        // The refusal must come from Backup itself, before a step is taken and before any file is
        // created.
        form->ADOConnection1->Link().Backup(target);
        ADD_FAILURE() << "a copy was begun";
    } catch (const EDatabaseError& e) {
        EXPECT_EQ(e.Cause(), DbCause::InvalidValue) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QFileInfo(target).fileName())) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QStringLiteral("別の名前を選んでください"))) << e.Message().toStdString();
    }
    EXPECT_EQ(Others(), before);
    // The first window is gone before the program is pressed again, so the database is really
    // opened anew. Any message box seen then counts as a failure.
    form.reset();
    for (const SeenBox& b : folder.Press()) ADD_FAILURE() << b.text.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Names, BackupOwnName, ::testing::ValuesIn(kOwnNames),
                         [](const auto& row) { return std::string(row.param.name); });

// Another program's commits while the copy is under way wait for it: the
// copy never starts over and holds none of them; the file has them after.
TEST_F(Backup, AnotherProcesssCommitsWaitForTheCopyAndNeverStartItOver)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 20000));
    // Drives the copy directly, without the grid's command, so that the test decides when each
    // step is taken and can read the page count in between.
    const std::unique_ptr<jetdb::seam::Copy> copy = form->ADOConnection1->Link().Backup(Target());
    ASSERT_FALSE(copy->Step(GridBackup::kPagesPerStep));
    QProcess other;
    other.start(QStringLiteral(JETDB_TEST_SQLCIPHER), {QStringLiteral("-batch"), folder.Db()});
    ASSERT_TRUE(other.waitForStarted());
    other.write((KeyLine() + QStringLiteral(".timeout 60000\nINSERT INTO PERSON (ID, SHIMEI) VALUES (40001, 'ほかのプログラム');\n"
                                            "INSERT INTO PERSON (ID, SHIMEI) VALUES (40002, 'ほかのプログラム');\n"))
                    .toUtf8());
    other.closeWriteChannel();
    int copied = copy->PagesCopied();
    int steps = 0;
    while (!copy->Step(GridBackup::kPagesPerStep)) {
        // A copy that began again would show fewer pages than it did after the step before.
        EXPECT_GE(copy->PagesCopied(), copied) << "started over at step " << steps;
        copied = copy->PagesCopied();
        ++steps;
        // QProcess hands over its buffered input from the event loop; without this the tool might
        // not get its statements until the copy was over.
        QCoreApplication::processEvents();  // the other program runs meanwhile
    }
    // Together with the step taken before the loop, this shows that the other program had several
    // chances to disturb the copy.
    EXPECT_GE(steps, 2) << "the copy spans several steps";
    // Placing comes before the wait for the other process, whose commits may be held up until the
    // copy lets go of the file.
    if (const auto placed = copy->CheckAndPlace({})->Take(); placed.error) std::rethrow_exception(placed.error);
    ASSERT_TRUE(other.waitForFinished(60000));
    EXPECT_EQ(other.exitCode(), 0) << other.readAllStandardError().toStdString();
    const QString copiedRows = ToolReads(Target(), {});
    EXPECT_FALSE(copiedRows.contains(QStringLiteral("\n40001|")));
    EXPECT_FALSE(copiedRows.contains(QStringLiteral("\n40002|")));
    const QString stored = ToolReads(folder.Db(), {});
    EXPECT_TRUE(stored.contains(QStringLiteral("\n40001|")));
    EXPECT_TRUE(stored.contains(QStringLiteral("\n40002|")));
}

// While the copy holds its read, a row the window stores is in the file at
// once, for every other program to read, not only when the copy ends; and
// it reaches the copy too.
TEST_F(Backup, ARowStoredWhileTheCopyHoldsItsReadIsCommittedAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 20000));
    const std::unique_ptr<jetdb::seam::Copy> copy = form->ADOConnection1->Link().Backup(Target());
    ASSERT_FALSE(copy->Step(GridBackup::kPagesPerStep));  // holds its read from here on

    TADOQuery& q = *form->ADOQuery1;
    q.Append();
    q.FieldByName(QStringLiteral("ID")).SetAsString(QStringLiteral("40002"));
    q.FieldByName(QStringLiteral("SHIMEI")).SetAsString(QStringLiteral("コピーの途中"));
    // Posted here by the test itself, between two steps, so the moment at which the row is stored
    // is known.
    q.Post();
    ASSERT_FALSE(copy->Step(GridBackup::kPagesPerStep)) << "the copy should still be under way";
    // The tool is a separate process and sees committed rows only, so finding the row proves that
    // the commit did not wait for the copy.
    EXPECT_TRUE(ToolReads(folder.Db(), {}).contains(QStringLiteral("\n40002|"))) << "the stored row is not committed";

    int copied = copy->PagesCopied();
    while (!copy->Step(GridBackup::kPagesPerStep)) {
        // The row stored in between must be taken in without throwing away the pages already
        // copied.
        EXPECT_GE(copy->PagesCopied(), copied) << "started over";
        copied = copy->PagesCopied();
    }
    if (const auto placed = copy->CheckAndPlace({})->Take(); placed.error) std::rethrow_exception(placed.error);
    EXPECT_TRUE(ToolReads(Target(), {}).contains(QStringLiteral("\n40002|")));
}

TEST_F(Backup, FinishesBesideAWriterCommittingEveryHalfSecondItsBarNeverGoingBack)
{
    ASSERT_NO_FATAL_FAILURE(OpenWindow({}, 20000));
    QProcess writer;
    writer.start(QStringLiteral(JETDB_TEST_SQLCIPHER), {QStringLiteral("-batch"), folder.Db()});
    ASSERT_TRUE(writer.waitForStarted());
    QString script = KeyLine() + QStringLiteral(".timeout 60000\n");
    // 120 rows with half a second after each keep the writer busy for at least a minute. arg()
    // fills both places marked %1, so every INSERT is followed by a line such as "committed
    // 50001", which is printed once the INSERT is through.
    for (int id = 50001; id <= 50120; ++id)
        script += QStringLiteral("INSERT INTO PERSON (ID, SHIMEI) VALUES (%1, '書き込み中');\nSELECT 'committed %1';\n.shell sleep 0.5\n")
                      .arg(id);
    writer.write(script.toUtf8());
    // A failed ASSERT leaves the test early too, and the writer must not go on using the folder
    // while it is being removed.
    const auto stopWriter = qScopeGuard([&] {
        writer.kill();
        writer.waitForFinished();
    });
    // Under way before the copy begins.
    const QDeadlineTimer deadline(30000);
    bool committed = false;
    while (!committed && !deadline.hasExpired()) {
        // Reads whole lines only, so that half a line is not mistaken for something else. Output
        // that does not start with "committed" is passed over.
        if (!writer.canReadLine()) writer.waitForReadyRead(100);
        else committed = writer.readLine().startsWith("committed");
    }
    ASSERT_TRUE(committed) << writer.readAllStandardError().toStdString();

    QSignalSpy finished(Command(), &GridBackup::Finished);
    DialogAnswerer dialog(SaveAs(Target()));
    Entry()->trigger();
    ASSERT_TRUE(Command()->Running());
    auto* bar = Progress()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    std::vector<int> values;
    // Records each change of the bar. With the bar as context the connection ends when the bar is
    // destroyed.
    QObject::connect(bar, &QProgressBar::valueChanged, bar, [&](int v) { values.push_back(v); });
    ASSERT_TRUE(finished.wait(120000));
    EXPECT_TRUE(finished.at(0).at(0).toBool()) << boxes.TakeTexts().join(u'|').toStdString();
    // Equal neighbours are allowed, a smaller value after a larger one is not. An empty list would
    // count as sorted, which is why the next check asks for at least one value.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    EXPECT_FALSE(values.empty());
    // The writer may still be adding rows, so the copy is not compared with the file; it only has
    // to be sound and readable with the password.
    EXPECT_FALSE(ToolReads(Target(), {}).startsWith(QStringLiteral("error")));
    // A commit that gave up waiting for the lock would have left its error here.
    EXPECT_TRUE(writer.readAllStandardError().isEmpty()) << "the writer's commits only waited";
}

}  // namespace
