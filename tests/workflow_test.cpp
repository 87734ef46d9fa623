// The button's whole job, pressed for real in the offscreen window, each case
// in its own working directory so "..\TEST.mdb" lands in a fresh folder.

#include "app/Unit1.h"
#include "db/ADODB.h"
#include "db/ConnectionString.h"
#include "support/MessageBoxes.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"
#include "support/Typing.h"
#include "support/db_files.h"
#include "ui/TApplication.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

// One value serves both sides: it is stored as the setting the press reads, and it keys the files
// that MakeFile makes and RawDb opens. A case that wants a mismatch keys its file with something
// else. The connection string checks spell "123" out, so a change here must be made there too.
const QString kPassword = QStringLiteral("123");

// The program's folder, entered, and the real window once a case shows it.
class Press : public ::testing::Test {
protected:
    // The data source is the relative "..\TEST.mdb", so the working directory has to be set before
    // any press resolves it.
    void SetUp() override { folder.dir.EnterWorkDir(); }
    // The window goes first, while the folder, the box answerer and the captured string it may
    // still reach are alive.
    void TearDown() override { form.reset(); }

    QString SettingsFile() const { return folder.Settings(); }
    void SetPassword(const QString& password) { folder.SetPassword(password); }
    QString DbPath() const { return folder.Db(); }
    // TEST.mdb keyed with the setting's password, holding what `statements` make.
    void MakeFile(const QStringList& statements)
    {
        // The setting must match the key given to the file, or the press would end in the wrong
        // password message instead of showing the table.
        SetPassword(kPassword);
        CreateDatabase(DbPath(), kPassword);
        // This connection lasts only until the function returns, so it is gone before the window
        // opens the file.
        RawDb raw(DbPath(), kPassword);
        for (const QString& sql : statements) raw.Exec(sql);
    }

    // The window as the program shows it, its grid's model under test.
    void ShowWindow()
    {
        form = std::make_unique<TForm1>();
        // Hooked before any press, because the connection drops the password from its own string
        // once it is open. This copy is the only place a case can read the full string.
        form->ADOConnection1->OnWillConnect = [this](const QString& s) { connectedWith = s; };
        form->show();
        // With Fatal reporting, a row or column signal that disagrees with the model's counts
        // aborts the run, so each case also checks the order of GridModel's begin and end calls.
        // Opening a second window replaces the tester along with the form.
        tester = std::make_unique<QAbstractItemModelTester>(form->DBGrid1->GridModel(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // The click is delivered synchronously, so the button's handler has finished when this returns
    // and the checks can follow at once.
    void PressButton() { QTest::mouseClick(form->btnCreate, Qt::LeftButton); }
    // The connection string of the last open, as the press built it.
    QString connectedWith;
    // A first press on no file, then the focus in the grid, ready to type.
    void ShowNewPersonTableWithGridFocused()
    {
        // Stored first so that the press finds a password and does not generate one, which would
        // add a box of its own.
        SetPassword(kPassword);
        ShowWindow();
        PressButton();
        form->DBGrid1->setFocus();
        // Lets the focus change and any queued zero-delay reports run before the case starts
        // typing.
        QApplication::processEvents();
    }

    // Rows in the model's window, not records: the count stops at the window's capacity, and an
    // empty table that can be edited counts 1 for the placeholder row.
    int GridRows() const { return form->DBGrid1->GridModel()->rowCount(); }
    // `row` counts from the top of the window and `column` is the logical column, wherever the
    // user has moved it. An empty string stands for a null, for the placeholder and for an index
    // out of range alike.
    QString Cell(int row, int column) const
    {
        auto* m = form->DBGrid1->GridModel();
        return m->data(m->index(row, column)).toString();
    }
    QString Title(int column) const
    {
        return form->DBGrid1->GridModel()->headerData(column, Qt::Horizontal).toString();
    }
    // SQLite raises this number with every schema change and a rollback puts it back. Equal values
    // before and after a press therefore mean that no DDL was committed.
    int SchemaVersion()
    {
        RawDb raw(DbPath(), kPassword);
        return raw.Scalar(QStringLiteral("PRAGMA schema_version")).toInt();
    }
    // Each row is {type, name}, sorted by name so that cases can address them by position. The
    // filter drops SQLite's own entries, such as the automatic index behind an INT PRIMARY KEY,
    // which would otherwise upset the counts.
    std::vector<QStringList> Objects()
    {
        RawDb raw(DbPath(), kPassword);
        return raw.Rows(QStringLiteral("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
    }

    ProgramFolder folder;
    BoxAnswerer boxes;
    // Declared after the folder and the boxes, so that it is destroyed before them even without
    // TearDown.
    std::unique_ptr<TForm1> form;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// Checks the same three columns in the column objects, in the model's header and in the header
// view. All the indexes are logical, so this alone says nothing about the order on screen.
void ExpectPersonColumnsShown(TForm1& form)
{
    const QString fields[] = {QStringLiteral("ID"), QStringLiteral("SHIMEI"), QStringLiteral("ADDRESS")};
    const QString titles[] = {QStringLiteral("ID"), QStringLiteral("氏名"), QStringLiteral("住所")};
    const int widths[] = {50, 90, 210};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(form.DBGrid1->Columns()[i].FieldName(), fields[i]);
        EXPECT_EQ(form.DBGrid1->Columns()[i].Title().Caption(), titles[i]);
        EXPECT_EQ(form.DBGrid1->GridModel()->headerData(i, Qt::Horizontal).toString(), titles[i]);
        EXPECT_EQ(form.DBGrid1->Columns()[i].Width(), widths[i]);
        EXPECT_EQ(form.DBGrid1->horizontalHeader()->sectionSize(i), widths[i]);
    }
}

TEST_F(Press, NoFileCreatesDatabaseTableAndIndexThenShowsEmptyGrid)
{
    SetPassword(kPassword);
    ShowWindow();
    PressButton();

    EXPECT_TRUE(boxes.Seen().empty());
    ASSERT_TRUE(QFile::exists(DbPath()));
    // An unencrypted SQLite file begins with this text, so its absence shows that the new file was
    // keyed. The 15 bytes leave out the header's closing NUL.
    EXPECT_NE(TestDir::ReadAll(DbPath()).left(15), QByteArray("SQLite format 3"));
    const std::vector<QStringList> objects = Objects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], (QStringList{QStringLiteral("index"), QStringLiteral("IDX_SHIMEI")}));
    EXPECT_EQ(objects[1], (QStringList{QStringLiteral("table"), QStringLiteral("PERSON")}));
    EXPECT_TRUE(form->ADOQuery1->Active());
    // The dataset counts stored records, so it gives 0 even where the grid shows a placeholder
    // row.
    EXPECT_EQ(form->ADOQuery1->RecordCount(), 0);
    ExpectPersonColumnsShown(*form);
    EXPECT_TRUE(form->btnCreate->isEnabled());
    EXPECT_EQ(connectedWith,
              QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=..\\TEST.mdb;Jet OLEDB:Database Password=123"));
    // Once open, the connection's string no longer holds the password.
    EXPECT_EQ(form->ADOConnection1->ConnectionString(), QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=..\\TEST.mdb"));
}

TEST_F(Press, ExistingTableIsShownWithoutDdlAndAgainOnTheNextPress)
{
    // EXTRA is there to show that the press asks for its three fields by name; a SELECT * would
    // give 4 fields.
    MakeFile({QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255), EXTRA INT)"),
              QStringLiteral("INSERT INTO PERSON VALUES (1, '山田太郎', '東京都千代田区', 9), (2, '佐藤花子', '大阪府大阪市', 9)")});
    const int before = SchemaVersion();
    ShowWindow();
    // The second round presses with the query already open and must end in the same state, with no
    // row doubled.
    for (int press = 0; press < 2; ++press) {
        PressButton();
        EXPECT_TRUE(boxes.Seen().empty());
        ASSERT_EQ(GridRows(), 2);
        EXPECT_EQ(Cell(0, 0), QStringLiteral("1"));
        EXPECT_EQ(Cell(0, 1), QStringLiteral("山田太郎"));
        EXPECT_EQ(Cell(1, 2), QStringLiteral("大阪府大阪市"));
        EXPECT_EQ(form->ADOQuery1->FieldCount(), 3);  // EXTRA is not selected
        ExpectPersonColumnsShown(*form);
    }
    EXPECT_EQ(SchemaVersion(), before);
}

// Columns the user moved and sized read ID, 氏名, 住所 from the left again
// after a press, at their widths: the press binds them by position.
TEST_F(Press, MovedColumnsComeBackInPlaceOnThePress)
{
    MakeFile({QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"),
              QStringLiteral("INSERT INTO PERSON VALUES (1, '山田太郎', '東京都千代田区')")});
    ShowWindow();
    PressButton();
    QHeaderView* header = form->DBGrid1->horizontalHeader();
    // Positions here are visual. From 0,1,2 this move gives 2,0,1, and the next one, taking
    // position 2 to position 1, gives 2,1,0: the columns are fully reversed.
    header->moveSection(2, 0);  // as the user's drag of 住所 to the left does
    header->moveSection(2, 1);
    // This index is logical, unlike those of moveSection: it widens ID, now the rightmost column,
    // from 50 to 120.
    header->resizeSection(0, 120);
    ASSERT_NE(header->logicalIndex(0), 0);
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty());
    const QString titles[] = {QStringLiteral("ID"), QStringLiteral("氏名"), QStringLiteral("住所")};
    for (int at = 0; at < 3; ++at) {
        // Turns a place on the screen into the model's column, so the titles are compared from
        // left to right as the user sees them.
        const int column = header->logicalIndex(at);
        EXPECT_EQ(form->DBGrid1->GridModel()->headerData(column, Qt::Horizontal).toString(), titles[at]) << at;
    }
    // The loop above fixed the titles by place and this fixes them by logical index; both hold
    // only if the two orders agree again.
    ExpectPersonColumnsShown(*form);
    EXPECT_EQ(Cell(0, header->logicalIndex(0)), QStringLiteral("1"));
}

// A press again on the file nobody changed takes the keys the last one
// counted, so its count is known at once; after the sqlcipher tool deleted
// a row, the press reads them again and shows what the file holds.
TEST_F(Press, APressOnAnUnchangedFileReadsNoKey)
{
    constexpr int kRows = 3000;  // more than the first keys a press reads
    // The recursive query counts i from 1 to kRows, so one INSERT makes all the rows, with IDs 1
    // to 3000 and no gap.
    MakeFile({QStringLiteral("CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"),
              QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                             "INSERT INTO PERSON SELECT i, '氏名' || i, '住所' FROM n")
                  .arg(kRows)});
    ShowWindow();
    PressButton();
    ASSERT_EQ(form->ADOQuery1->RecordCount(), kRows);
    // Presses while background counting is held and tells whether the count was known regardless.
    // True therefore means that the earlier keys were reused.
    const auto pressHeld = [&] {
        TADOQuery::HoldBackgroundCounts(true);  // a count the press needs stays unknown
        PressButton();
        // Read before the hold is released; afterwards a background count could finish and make it
        // true in either case.
        const bool known = form->ADOQuery1->RecordCountKnown();
        TADOQuery::HoldBackgroundCounts(false);
        return known;
    };
    EXPECT_TRUE(pressHeld()) << "the unchanged file's keys were read again";
    EXPECT_TRUE(boxes.Seen().empty());
    // The delete comes from another process, so the program can learn of it only from the file.
    // Removing the highest ID, 3000, leaves 2999 as both the count and the last key, which the
    // checks below rely on.
    const CliResult r = RunSqlcipher(DbPath(), QStringLiteral("PRAGMA key='%1';\nDELETE FROM PERSON WHERE ID = %2;\n").arg(kPassword).arg(kRows));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_FALSE(pressHeld()) << "the changed file's keys were kept";
    EXPECT_EQ(form->ADOQuery1->RecordCount(), kRows - 1);
    form->ADOQuery1->Last();
    EXPECT_EQ(form->ADOQuery1->FieldByName(QStringLiteral("ID")).Value().toInt(), kRows - 1);
    EXPECT_TRUE(boxes.Seen().empty());
}

// Tables found by the list without regard to letter case, and a view.
struct FoundCase {
    const char* name;
    // Statements separated by semicolons. The text is split at each one, so no value inside a
    // statement may contain a semicolon.
    const char* setup;
};

// GoogleTest finds this by argument lookup and prints the case's name; without it a failure would
// show the struct's raw bytes.
void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }

class PressFinds : public Press, public ::testing::WithParamInterface<FoundCase> {};

TEST_P(PressFinds, ShowsItInsteadOfCreatingPerson)
{
    // The view's case splits into three statements. The last one in each case has no closing
    // semicolon, which would add an empty statement to run.
    MakeFile(QString::fromUtf8(GetParam().setup).split(u';'));
    const int before = SchemaVersion();
    ShowWindow();
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty());
    EXPECT_EQ(SchemaVersion(), before);
    ASSERT_EQ(GridRows(), 1);
    EXPECT_EQ(Cell(0, 1), QStringLiteral("鈴木一郎"));
    ExpectPersonColumnsShown(*form);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PressFinds,
    ::testing::Values(
        FoundCase{"LowerCaseTable",
                  "CREATE TABLE person (id INT PRIMARY KEY, shimei VARCHAR(255), address VARCHAR(255));"
                  "INSERT INTO person VALUES (5, '鈴木一郎', '札幌市')"},
        FoundCase{"ViewNamedPerson",
                  "CREATE TABLE PEOPLE (ID INT, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));"
                  "INSERT INTO PEOPLE VALUES (5, '鈴木一郎', '札幌市');"
                  "CREATE VIEW PERSON AS SELECT ID, SHIMEI, ADDRESS FROM PEOPLE"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(Press, FileWithoutPersonGetsTheTableThenShowsIt)
{
    MakeFile({QStringLiteral("CREATE TABLE OTHER (X INT)")});
    ShowWindow();
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty());
    const std::vector<QStringList> objects = Objects();
    ASSERT_EQ(objects.size(), 3u);
    // Sorted by name the objects are IDX_SHIMEI, OTHER, PERSON, so positions 0 and 2 are the ones
    // the press added.
    EXPECT_EQ(objects[0][1], QStringLiteral("IDX_SHIMEI"));
    EXPECT_EQ(objects[2][1], QStringLiteral("PERSON"));
    EXPECT_TRUE(form->ADOQuery1->Active());
    ExpectPersonColumnsShown(*form);
}

TEST_F(Press, AnotherPasswordShowsTheEngineMessageAndWritesNothing)
{
    CreateDatabase(DbPath(), QStringLiteral("456"));
    SetPassword(kPassword);
    // Taken before the window exists. Comparing whole contents afterwards also catches a write
    // that leaves the schema as it was.
    const QByteArray bytes = TestDir::ReadAll(DbPath());
    ShowWindow();
    PressButton();

    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox& box = boxes.Seen()[0];
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    EXPECT_EQ(box.caption, Application->Title());
    EXPECT_TRUE(box.text.contains(QStringLiteral("パスワードが正しくない"))) << box.text.toStdString();
    // The engine's message reaches the user, so it must not repeat the password that was tried.
    EXPECT_FALSE(box.text.contains(kPassword));
    EXPECT_FALSE(form->ADOConnection1->Connected());
    EXPECT_FALSE(form->ADOQuery1->Active());
    // An empty field name means the columns were never bound: the press stopped before it reached
    // the grid.
    EXPECT_EQ(form->DBGrid1->Columns()[0].FieldName(), QString());
    EXPECT_EQ(TestDir::ReadAll(DbPath()), bytes);
    EXPECT_TRUE(form->btnCreate->isEnabled());
}

TEST_F(Press, DirectoryNamedLikeTheFileShowsTheCatalogError)
{
    SetPassword(kPassword);
    // A folder occupies the database's name, so no file can be created there, and the press must
    // leave the folder alone.
    ASSERT_TRUE(QDir(folder.dir.Path()).mkdir(QStringLiteral("TEST.mdb")));
    ShowWindow();
    PressButton();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_TRUE(boxes.Seen()[0].text.contains(QStringLiteral("作成できません"))) << boxes.Seen()[0].text.toStdString();
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(QFileInfo(DbPath()).isDir());
    EXPECT_TRUE(form->btnCreate->isEnabled());
}

TEST_F(Press, FailingIndexStatementRollsBackWithOneWarning)
{
    // The index name is taken, so CREATE INDEX fails after CREATE TABLE.
    MakeFile({QStringLiteral("CREATE TABLE OTHER (X INT)"), QStringLiteral("CREATE INDEX IDX_SHIMEI ON OTHER (X)")});
    const int before = SchemaVersion();
    ShowWindow();
    // Starts as true so that the check below also fails if no box ever calls OnShow.
    bool enabledWhileWarning = true;
    boxes.OnShow = [&] { enabledWhileWarning = form->btnCreate->isEnabled(); };
    PressButton();

    ASSERT_EQ(boxes.Seen().size(), 1u);
    const SeenBox& box = boxes.Seen()[0];
    EXPECT_EQ(box.text, QStringLiteral("表の作成に失敗しました．"));
    EXPECT_EQ(box.caption, QStringLiteral("警告"));
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.buttons, QStringList{QStringLiteral("OK")});
    EXPECT_FALSE(enabledWhileWarning);
    // CREATE TABLE had already succeeded inside the transaction, so only a rollback brings the old
    // number back.
    EXPECT_EQ(SchemaVersion(), before);
    EXPECT_EQ(Objects().size(), 2u);  // OTHER and its index, no PERSON
    EXPECT_FALSE(form->ADOQuery1->Active());
    EXPECT_EQ(form->DBGrid1->Columns()[0].FieldName(), QString());
    EXPECT_TRUE(form->btnCreate->isEnabled());
}

TEST_F(Press, RowTypedIntoTheGridLandsInTheFile)
{
    ShowNewPersonTableWithGridFocused();
    ASSERT_TRUE(boxes.Seen().empty());
    // Japanese arrives the way an input method delivers it: committed text.
    TypeText(QStringLiteral("7"));
    // The focused widget is looked up again for each key, since opening or closing the cell editor
    // can move the focus between the editor and the grid.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    TypeText(QStringLiteral("山田太郎"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    TypeText(QStringLiteral("東京都港区"));
    // Pressing the button again stores the row first.
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty());

    // Reads through a connection of its own, which shows that the row was stored and not merely
    // held in the dataset.
    RawDb raw(DbPath(), kPassword);
    const auto rows = raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (QStringList{QStringLiteral("7"), QStringLiteral("山田太郎"), QStringLiteral("東京都港区")}));
    EXPECT_EQ(GridRows(), 1);
    EXPECT_EQ(Cell(0, 1), QStringLiteral("山田太郎"));
}

TEST_F(Press, RefusedRowKeepsItsStateAndThePressDoesNothingMore)
{
    ShowNewPersonTableWithGridFocused();
    ASSERT_TRUE(boxes.Seen().empty());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("abc"));
    // Typing alone begins the new record, before anything is posted; the press below then has a
    // pending row to store.
    ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    const int version = SchemaVersion();

    PressButton();
    // Reports queued with ShowLater appear only when events run, so a second box for the same
    // refusal would turn up here and be counted.
    QApplication::processEvents();
    ASSERT_EQ(boxes.Seen().size(), 1u);  // one report, though focus left the grid too
    EXPECT_TRUE(boxes.Seen().back().text.contains(QStringLiteral("ID"))) << boxes.Seen().back().text.toStdString();
    EXPECT_EQ(form->ADOQuery1->State(), dsInsert);
    // The refused text is still in the cell, so the user can correct it.
    EXPECT_EQ(Cell(0, 0), QStringLiteral("abc"));
    EXPECT_TRUE(form->btnCreate->isEnabled());
    EXPECT_EQ(SchemaVersion(), version);
    RawDb raw(DbPath(), kPassword);
    EXPECT_EQ(raw.Scalar(QStringLiteral("SELECT count(*) FROM PERSON")), QStringLiteral("0"));
}

// The password setting becomes one value of the connection string whatever
// it holds; a plain one gives the string unchanged.
struct PasswordCase {
    const char* name;
    const char* password;
    const char* expectedTail;  // what follows "Password="
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PressWithPassword : public Press, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PressWithPassword, StaysOneValueAndOpensTheFile)
{
    const QString password = QString::fromUtf8(GetParam().password);
    SetPassword(password);
    ShowWindow();
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty()) << (boxes.Seen().empty() ? "" : boxes.Seen()[0].text.toStdString());
    const QString cs = connectedWith;
    // The empty password is left out because every string contains the empty string.
    EXPECT_FALSE(!password.isEmpty() && form->ADOConnection1->ConnectionString().contains(password));
    EXPECT_EQ(cs, QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=..\\TEST.mdb;Jet OLEDB:Database Password=") +
                      QString::fromUtf8(GetParam().expectedTail));
    // Reading the string back must undo the quoting: a"b'c is written as "a""b'c" and has to come
    // back as a"b'c.
    const ConnectionProperties props = ParseConnectionString(cs);
    // Unquoted, the Semicolon case would add a second Data Source property and point the
    // connection at another file.
    EXPECT_EQ(props.dataSource, QStringLiteral("..\\TEST.mdb"));
    EXPECT_EQ(props.password, password);
    ASSERT_TRUE(QFile::exists(DbPath()));
    // Closes the window's connection before the file is opened separately with the password as the
    // user wrote it.
    form.reset();
    if (!password.isEmpty()) {
        EXPECT_NO_THROW(RawDb(DbPath(), password).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")));
    }
}

// The expected tails follow one rule: a value with a semicolon, a quote or outer spaces is wrapped
// in double quotes and its inner double quotes are doubled. Digits and the empty value stay bare.
INSTANTIATE_TEST_SUITE_P(
    Cases, PressWithPassword,
    ::testing::Values(PasswordCase{"Digits", "123", "123"},
                      PasswordCase{"Empty", "", ""},
                      PasswordCase{"Semicolon", "1;Data Source=/tmp/x.mdb", "\"1;Data Source=/tmp/x.mdb\""},
                      PasswordCase{"Quotes", "a\"b'c", "\"a\"\"b'c\""},
                      PasswordCase{"SurroundingSpaces", " 12 ", "\" 12 \""}),
    [](const auto& row) { return std::string(row.param.name); });

// A setting that is there but cannot be read is never replaced by a new
// password, which would lock the user out of the file made with the old one.
TEST_F(Press, UnreadableSettingIsReportedNotReplaced)
{
    ASSERT_TRUE(QDir().mkpath(SettingsFile()));  // a folder where the file should be
    ShowWindow();
    PressButton();
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_TRUE(boxes.Seen()[0].text.contains(QStringLiteral("jetdb.ini"))) << boxes.Seen()[0].text.toStdString();
    EXPECT_TRUE(QFileInfo(SettingsFile()).isDir());
    // The press must stop at the setting: a database made now would be keyed with a password that
    // was never stored.
    EXPECT_FALSE(QFile::exists(DbPath()));
    EXPECT_TRUE(form->btnCreate->isEnabled());
}

TEST_F(Press, MissingPasswordSettingIsGeneratedPrivatelyAndUsed)
{
    ShowWindow();
    PressButton();
    ASSERT_TRUE(folder.OnlyNewPasswordAnnounced(boxes.Seen()));
    // Drops the announcement, so that the check after the second start sees only new boxes.
    boxes.Clear();
    ASSERT_TRUE(QFile::exists(SettingsFile()));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(SettingsFile()).constData(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const QByteArray written = TestDir::ReadAll(SettingsFile());
    // The pattern covers the whole file, so an extra key or line fails too. The captured 26
    // characters are then used to open the database.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^\\[General\\]\nDatabasePassword=([0-9a-z]{26})\n$")).match(QString::fromUtf8(written));
    ASSERT_TRUE(match.hasMatch()) << written.toStdString();
    const QString password = match.captured(1);
    form.reset();
    EXPECT_NO_THROW(RawDb(DbPath(), password).Scalar(QStringLiteral("SELECT count(*) FROM PERSON")));

    // The next start uses the stored value rather than a new one.
    ShowWindow();
    PressButton();
    EXPECT_TRUE(boxes.Seen().empty());
    // Compared byte for byte: the second start may read the setting but not rewrite it.
    EXPECT_EQ(TestDir::ReadAll(SettingsFile()), written);
}

}  // namespace
