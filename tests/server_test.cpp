// The window over a PostgreSQL server the tests start themselves: the press,
// typing, others' changes, faults of the server, TLS and the password.

#include "app/Unit1.h"
#include "db/ADODB.h"
#include "db/RowBatch.h"
#include "db/Seam.h"
#include "db/sqlcipher/Engine.h"
#include "support/MessageBoxes.h"
#include "support/PgServer.h"
#include "support/ProgramFolder.h"
#include "support/Typing.h"
#include "db/Wait.h"
#include "db/postgres/Listener.h"
#include "db/postgres/Server.h"
#include "ui/ServerWait.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QTest>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <ifaddrs.h>
#include <map>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>

using jetdb::test::PgServer;

namespace {

// Processes events until `done` holds or `ms` pass.
bool Eventually(const std::function<bool()>& done, int ms = 5000)
{
    // The condition is tested before the clock, so one that already holds returns at once without
    // handling an event. Each round handles what is waiting and then pauses about 10 ms; the time
    // limit is looked at only after the condition has failed.
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.hasExpired(ms)) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

// Another user's session, straight through libpq.
class Session {
public:
    Session(const QString& conninfo, const QString& password)
    {
        const QByteArray info = (conninfo + QStringLiteral(" password='%1'").arg(password)).toUtf8();
        m_conn = PQconnectdb(info.constData());
        if (PQstatus(m_conn) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(m_conn);
    }
    ~Session() { PQfinish(m_conn); }
    void Exec(const QString& sql)
    {
        PGresult* r = PQexec(m_conn, sql.toUtf8().constData());
        const ExecStatusType s = PQresultStatus(r);
        EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) << PQresultErrorMessage(r);
        PQclear(r);
    }
    // The first column of the first row, as text.
    QByteArray Text(const QByteArray& sql)
    {
        PGresult* r = PQexec(m_conn, sql.constData());
        const QByteArray text = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return text;
    }

    // The payloads of the announcements heard, once `ms` pass with none more.
    QStringList Heard(int ms = 300)
    {
        QStringList payloads;
        QElapsedTimer quiet;
        quiet.start();
        while (!quiet.hasExpired(ms)) {
            QTest::qWait(10);
            PQconsumeInput(m_conn);
            while (PGnotify* n = PQnotifies(m_conn)) {
                payloads << QString::fromUtf8(n->extra);
                PQfreemem(n);
                quiet.restart();
            }
        }
        return payloads;
    }

private:
    PGconn* m_conn = nullptr;
};

class WindowOnServer : public ::testing::Test {
protected:
    static std::shared_ptr<PgServer> Server() { return PgServer::Shared(); }

    void SetUp() override
    {
        // The database has to exist before the connection string is built from its name, and the
        // settings have to be written before a window's button is pressed.
        server = Server();
        database = server->NewDatabase();
        folder.dir.EnterWorkDir();
        UseServer(server->TcpConnectionString(database), server->Password());
    }
    void TearDown() override
    {
        // The windows go first, while the server, the folder and the box answerer they may still
        // use are alive. The lock wait is not a member of the fixture and would outlast the test
        // that set it, so it is set to 0 here after every test.
        forms.clear();
        jetdb::engine::SetLockWaitMs(0);
    }

    void UseServer(const QString& conninfo, const QString& password)
    {
        // Writes both settings together. A test calls this again between two presses to have the
        // next press find another server or password.
        WriteSettingsFile(folder.Settings(), {{QStringLiteral("DatabasePassword"), password}, {QStringLiteral("DatabaseServer"), conninfo}});
    }

    TForm1& ShowWindow()
    {
        // The windows are held by pointer, so the reference returned for a first window stays
        // valid when a second one makes the vector grow.
        forms.push_back(std::make_unique<TForm1>());
        TForm1& form = *forms.back();
        form.show();
        // Attached before the button is pressed, so the tester follows the model through the
        // opening of the table and all later changes. In Fatal mode an inconsistent model ends the
        // whole test process, not just this test.
        testers.push_back(std::make_unique<QAbstractItemModelTester>(form.DBGrid1->GridModel(),
                                                                     QAbstractItemModelTester::FailureReportingMode::Fatal));
        return form;
    }
    static void PressButton(TForm1& form) { QTest::mouseClick(form.btnCreate, Qt::LeftButton); }
    // Shows, presses, then focuses, in that order, because a box raised by the press can take the
    // activation away. On return a test can type straight into the grid.
    TForm1& PressedWindow()
    {
        TForm1& form = ShowWindow();
        PressButton(form);
        Focus(form);
        return form;
    }
    // The grid of `form` gets the keys.
    // The offscreen platform gives a window back its activation neither
    // after a message box nor between windows, as a desktop does.
    static void Focus(TForm1& form)
    {
        // An ASSERT that fails in this helper, or in the others below, leaves only the helper. The
        // test itself goes on with the failure recorded.
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        // An open cell editor is a child of the grid. Setting the focus on the grid then would
        // take it from the editor in the middle of typing, so this is done only when the focus is
        // somewhere else.
        if (!form.DBGrid1->isAncestorOf(QApplication::focusWidget())) form.DBGrid1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
    }

    static int Rows(TForm1& form) { return form.DBGrid1->GridModel()->rowCount(); }
    // Every row the grid would show scrolled through, "ID:SHIMEI" in order.
    static QString GridText(TForm1& form)
    {
        TADOQuery& q = *form.ADOQuery1;
        QStringList rows;
        for (int r = 0; r < q.DisplayRowCount(); ++r)
            rows << q.DisplayValue(r, 0).toString() + u':' + q.DisplayValue(r, 1).toString();
        return rows.join(u',');
    }
    // The same as the server holds them, as a full read shows them.
    QString ServerText()
    {
        return Scalar(QStringLiteral("SELECT coalesce(string_agg(id || ':' || coalesce(shimei, ''), ',' ORDER BY id), '') FROM person"))
            .toString();
    }
    static QString Cell(TForm1& form, int row, int column)
    {
        auto* m = form.DBGrid1->GridModel();
        return m->data(m->index(row, column)).toString();
    }
    static void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QWidget* w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        QTest::keyClick(w, key, mods);
    }
    // A click on the cell, as a person moves there.
    static void GoTo(TForm1& form, int row, int column)
    {
        Focus(form);
        const QRect cell = form.DBGrid1->visualRect(form.DBGrid1->GridModel()->index(row, column));
        ASSERT_TRUE(cell.isValid());
        QTest::mouseClick(form.DBGrid1->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
    }

    QVariant Scalar(const QString& sql) { return server->Scalar(sql, database); }
    void Sql(const QString& sql) { server->Sql(sql, database); }
    void MakePerson(int rows)
    {
        // Ids run from 1 to the number of rows without gaps, so the grid's row 1 is id 2 with
        // "氏名2". The GRANT is needed because the table does not belong to the role the window
        // connects as. No trigger is made, so changes to this table send the window no news.
        Sql(QStringLiteral("CREATE TABLE person (id integer CONSTRAINT idx_no PRIMARY KEY, shimei varchar(255), address varchar(255));"
                           "CREATE INDEX idx_shimei ON person (shimei);"
                           "INSERT INTO person SELECT g, '氏名' || g, '住所' || g FROM generate_series(1, %1) g;"
                           "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %2")
                .arg(rows)
                .arg(PgServer::kUser));
    }
    // Takes the texts away as it returns them: a second call lists only boxes shown since the
    // first. A test that expects a box later has to collect the earlier ones first.
    QStringList BoxTexts() { return boxes.TakeTexts(); }

    std::shared_ptr<PgServer> server;
    QString database;
    ProgramFolder folder;
    BoxAnswerer boxes;
    // Members are destroyed from the last to the first, so the windows would go before the
    // testers, the box answerer, the folder and the server even without TearDown.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    std::vector<std::unique_ptr<TForm1>> forms;
};

TEST_F(WindowOnServer, NoTableCreatesItWithItsIndexInOneTransactionAndNeverTouchesTheFile)
{
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_FALSE(QFile::exists(folder.Db()));
    EXPECT_TRUE(form.ADOQuery1->Active());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 0);
    // Folds the columns into one string to compare names, types, lengths and order at once. An
    // integer has no maximum length, which turns the whole bracket into NULL, and coalesce makes
    // it empty: "id integer", but "shimei character varying(255)".
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(column_name || ' ' || data_type || coalesce('(' || "
                                     "character_maximum_length || ')', ''), ', ' ORDER BY ordinal_position) "
                                     "FROM information_schema.columns WHERE table_name = 'person'"))
                  .toString(),
              QStringLiteral("id integer, shimei character varying(255), address character varying(255)"));
    // The name of the primary key is checked apart from its columns, as the program gives it a
    // name of its own where PostgreSQL would have chosen person_pkey.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT conname FROM pg_constraint WHERE contype = 'p' AND conrelid = 'person'::regclass")),
              QStringLiteral("idx_no"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM pg_indexes WHERE tablename = 'person' AND indexname = 'idx_shimei'")),
              QVariant(1LL));
}

TEST_F(WindowOnServer, AFailedCreationLeavesNothingAndShowsTheFixedWarning)
{
    // A function of the name the table's trigger needs, owned by another
    // role: the last statement of the creation fails.
    Sql(QStringLiteral("CREATE FUNCTION person_jetdb_changes() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NULL; END$$"));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList{QStringLiteral("表の作成に失敗しました．")});
    // Tables and indexes are both in pg_class, so a count of 0 shows that what the earlier
    // statements made was rolled back along with the one that failed.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM pg_class WHERE relname IN ('person', 'idx_shimei')")), QVariant(0LL));
    EXPECT_FALSE(form.ADOQuery1->Active());
}

// An empty setting is no server: the press makes the file as it always did.
TEST_F(WindowOnServer, AnEmptySettingMeansTheFile)
{
    UseServer(QString(), QStringLiteral("123"));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(QFile::exists(folder.Db()));
    EXPECT_TRUE(form.ADOConnection1->Link().Has(jetdb::seam::Feature::FileAtPath));
    EXPECT_TRUE(form.ADOQuery1->Active());
}

struct ExistingTable {
    const char* name;
    // May hold several statements. Table and column names in quotes keep their capitals in
    // PostgreSQL, while names without quotes are folded to lower case.
    const char* make;  // as another tool made it
};
void PrintTo(const ExistingTable& t, std::ostream* os) { *os << t.name; }

class ExistingTableOnServer : public WindowOnServer, public ::testing::WithParamInterface<ExistingTable> {};

TEST_P(ExistingTableOnServer, IsShownInIdOrderAndTakesEdits)
{
    Sql(QString::fromUtf8(GetParam().make));
    Sql(QStringLiteral("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO %1").arg(PgServer::kUser));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_EQ(Rows(form), 3);
    EXPECT_EQ(Cell(form, 0, 0), QStringLiteral("1"));
    EXPECT_EQ(Cell(form, 2, 1), QStringLiteral("佐藤"));
    GoTo(form, 1, 2);
    TypeText(QStringLiteral("大阪府"));
    Key(Qt::Key_Down);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(form.ADOQuery1->State(), dsBrowse);
    EXPECT_EQ(Cell(form, 1, 2), QStringLiteral("大阪府"));
}

INSTANTIATE_TEST_SUITE_P(
    Made, ExistingTableOnServer,
    ::testing::Values(
        ExistingTable{"Lower",
                      "CREATE TABLE person (id int PRIMARY KEY, shimei varchar(255), address varchar(255));"
                      "INSERT INTO person VALUES (3, '佐藤', NULL), (1, '山田', '東京都'), (2, '鈴木', '横浜市')"},
        ExistingTable{"Capitals",
                      "CREATE TABLE \"PERSON\" (\"ID\" int PRIMARY KEY, \"SHIMEI\" varchar(255), \"ADDRESS\" varchar(255));"
                      "INSERT INTO \"PERSON\" VALUES (3, '佐藤', NULL), (1, '山田', '東京都'), (2, '鈴木', '横浜市')"},
        ExistingTable{"Mixed",
                      "CREATE TABLE \"Person\" (\"Id\" bigint PRIMARY KEY, \"Shimei\" text, \"Address\" text);"
                      "INSERT INTO \"Person\" VALUES (3, '佐藤', NULL), (1, '山田', '東京都'), (2, '鈴木', '横浜市')"}),
    [](const auto& row) { return std::string(row.param.name); });

// A table of PERSON's name that the server does not mean by PERSON on this
// session: the window shows and writes the one it means, nothing else.
struct DecoyTable {
    const char* name;
    const char* make;   // {db}: the database, {user}: the program's role
    const char* meant;  // the table the server means, schema-qualified
    const char* decoy;  // the other one, which must stay as it is
};
void PrintTo(const DecoyTable& t, std::ostream* os) { *os << t.name; }

class DecoyTableOnServer : public WindowOnServer, public ::testing::WithParamInterface<DecoyTable> {};

TEST_P(DecoyTableOnServer, TheTableTheServerMeansIsShownAndWritten)
{
    Sql(QString::fromUtf8(GetParam().make)
            .replace(QStringLiteral("{db}"), database)
            .replace(QStringLiteral("{user}"), QLatin1String(PgServer::kUser)));
    const QString meant = QString::fromUtf8(GetParam().meant);
    const QString decoy = QString::fromUtf8(GetParam().decoy);
    const QString decoyRows = QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM %1").arg(decoy);
    const QVariant decoyBefore = Scalar(decoyRows);
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    ASSERT_EQ(Rows(form), 2);
    EXPECT_EQ(Cell(form, 0, 1), QStringLiteral("事務所1"));
    GoTo(form, 1, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("5"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("新規"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM %1").arg(meant)),
              QStringLiteral("1:事務所1,2:事務所2,5:新規"));
    EXPECT_EQ(Scalar(decoyRows), decoyBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Resolved, DecoyTableOnServer,
    ::testing::Values(
        DecoyTable{"CapitalsBesideTheFoldedName",
                   "CREATE TABLE person (id int PRIMARY KEY, shimei varchar(255), address varchar(255));"
                   "INSERT INTO person VALUES (1, '事務所1', NULL), (2, '事務所2', NULL);"
                   "CREATE TABLE \"PERSON\" (\"ID\" int PRIMARY KEY, \"SHIMEI\" varchar(255), \"ADDRESS\" varchar(255));"
                   "INSERT INTO \"PERSON\" VALUES (9, '別の表', NULL);"
                   "GRANT SELECT, INSERT, UPDATE, DELETE ON person, \"PERSON\" TO {user}",
                   "public.person", "public.\"PERSON\" AS p (id, shimei, address)"},
        // A hostile role owns a schema later on the path and grants its
        // table to the clerk: an exact match on the capitals would win.
        DecoyTable{"HostileSchemaLaterOnThePath",
                   "DO $$BEGIN CREATE ROLE jetdb_hostile; EXCEPTION WHEN duplicate_object THEN NULL; END$$;"
                   "CREATE SCHEMA office; CREATE SCHEMA scratch AUTHORIZATION jetdb_hostile;"
                   "CREATE TABLE office.person (id int PRIMARY KEY, shimei varchar(255), address varchar(255));"
                   "INSERT INTO office.person VALUES (1, '事務所1', NULL), (2, '事務所2', NULL);"
                   "GRANT USAGE ON SCHEMA office, scratch TO {user};"
                   "GRANT SELECT, INSERT, UPDATE, DELETE ON office.person TO {user};"
                   "SET ROLE jetdb_hostile;"
                   "CREATE TABLE scratch.\"PERSON\" (\"ID\" int PRIMARY KEY, \"SHIMEI\" varchar(255), \"ADDRESS\" varchar(255));"
                   "INSERT INTO scratch.\"PERSON\" VALUES (9, '罠', NULL);"
                   "GRANT SELECT, INSERT, UPDATE, DELETE ON scratch.\"PERSON\" TO {user};"
                   "RESET ROLE;"
                   "ALTER DATABASE {db} SET search_path = office, scratch",
                   "office.person", "scratch.\"PERSON\" AS p (id, shimei, address)"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(WindowOnServer, TypedRowsEditsAndDeletionsLandOnTheServer)
{
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    TypeText(QStringLiteral("7"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("山田太郎"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("東京都港区"));
    Key(Qt::Key_Down);  // past the last row: a new one
    GoTo(form, 1, 0);
    TypeText(QStringLiteral("8"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("鈴木花子"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei || ':' || coalesce(address, '-'), ',' ORDER BY id) FROM person")),
              QStringLiteral("7:山田太郎:東京都港区,8:鈴木花子:-"));

    GoTo(form, 0, 2);
    TypeText(QStringLiteral("大阪府"));
    Key(Qt::Key_Down);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT address FROM person WHERE id = 7")), QStringLiteral("大阪府"));

    GoTo(form, 1, 0);
    boxes.SetAnswer(QStringLiteral("OK"));
    Key(Qt::Key_Delete, Qt::ControlModifier);
    const QStringList asked = BoxTexts();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id::text, ',') FROM person")), QStringLiteral("7"));
    EXPECT_EQ(Rows(form), 1);
}

// A table another tool made with a 64-bit key: ids beyond 32 bits are
// taken, and only those beyond 64 bits refused, with the column's range.
TEST_F(WindowOnServer, ABigintKeyTakesIdsBeyond32BitsAndRefusesOnlyThoseBeyond64)
{
    Sql(QStringLiteral("CREATE TABLE person (id bigint PRIMARY KEY, shimei varchar(255), address varchar(255));"
                       "INSERT INTO person VALUES (1, '一', NULL);"
                       "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %1")
            .arg(QLatin1String(PgServer::kUser)));
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    GoTo(form, 0, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("3000000000"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("大きい"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT shimei FROM person WHERE id = 3000000000")), QStringLiteral("大きい"));

    GoTo(form, 1, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("9223372036854775808"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("範囲外"));
    Key(Qt::Key_Up);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("9223372036854775807"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsInsert);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(2LL));
}

// A role the administrator let read the columns only: the table is listed
// and shown, and a write is refused saying why, the row kept as typed.
TEST_F(WindowOnServer, ARoleThatMayOnlyReadSeesTheRowsAndIsToldWhyAWriteIsRefused)
{
    Sql(QStringLiteral("CREATE TABLE person (id integer PRIMARY KEY, shimei varchar(255), address varchar(255));"
                       "INSERT INTO person VALUES (1, '山田', '東京都');"
                       "GRANT SELECT (id, shimei, address) ON person TO %1")
            .arg(QLatin1String(PgServer::kUser)));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 1);
    EXPECT_EQ(Cell(form, 0, 1), QStringLiteral("山田"));
    GoTo(form, 0, 2);
    TypeText(QStringLiteral("大阪府"));
    form.DBGrid1->PostEditing();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("権限"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsEdit);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT address FROM person")), QStringLiteral("東京都"));
}

TEST_F(WindowOnServer, ADuplicateIdIsRefusedAndTheRowStaysToBeFixed)
{
    MakePerson(3);
    TForm1& form = PressedWindow();
    GoTo(form, 2, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("2"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("重複"));
    Key(Qt::Key_Up);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("重複"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsInsert);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(3LL));
    Focus(form);
    Key(Qt::Key_Escape);
    Key(Qt::Key_Escape);
    EXPECT_EQ(form.ADOQuery1->State(), dsBrowse);
}

TEST_F(WindowOnServer, TwoWindowsSeeEachOthersRowsAndAConflictingEditIsRefusedAndKept)
{
    TForm1& a = PressedWindow();  // creates the table
    TForm1& b = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());

    GoTo(a, 0, 0);
    TypeText(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("山田"));
    Key(Qt::Key_Down);
    Key(Qt::Key_Escape);
    ASSERT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(1LL));
    EXPECT_TRUE(Eventually([&] { return Rows(b) == 1 && Cell(b, 0, 1) == QStringLiteral("山田"); }));

    // Another user's tool changes a row: both windows show it.
    Sql(QStringLiteral("INSERT INTO person VALUES (2, '鈴木', NULL)"));
    EXPECT_TRUE(Eventually([&] { return Rows(a) == 2 && Rows(b) == 2; }));
    EXPECT_EQ(Cell(a, 1, 1), QStringLiteral("鈴木"));

    // B begins an edit of row 1; A changes that row meanwhile.
    GoTo(b, 0, 2);
    TypeText(QStringLiteral("横浜市"));
    GoTo(a, 0, 2);
    TypeText(QStringLiteral("東京都"));
    Key(Qt::Key_Down);
    ASSERT_EQ(Scalar(QStringLiteral("SELECT address FROM person WHERE id = 1")), QStringLiteral("東京都"));
    // B's typing is not disturbed by the news; storing it is refused.
    ASSERT_TRUE(Eventually([&] { return b.ADOQuery1->OthersChangesWaiting(); })) << "B never heard of A's change";
    EXPECT_EQ(b.ADOQuery1->State(), dsEdit);
    Focus(b);
    b.DBGrid1->PostEditing();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("ほかのユーザーが変更"))) << texts[0].toStdString();
    EXPECT_EQ(b.ADOQuery1->State(), dsEdit);
    EXPECT_EQ(b.ADOQuery1->FieldByName(QStringLiteral("ADDRESS")).AsString(), QStringLiteral("横浜市"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT address FROM person WHERE id = 1")), QStringLiteral("東京都"));
}

// The blank row that Tab past the last column leaves holds nothing back:
// others' rows show while it waits, and it stays the current row, last.
TEST_F(WindowOnServer, OthersRowsShowBesideTheBlankNewRow)
{
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    TypeText(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("山田"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("東京都"));
    Key(Qt::Key_Tab);
    ASSERT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(1LL));
    ASSERT_EQ(form.ADOQuery1->State(), dsInsert);

    Sql(QStringLiteral("INSERT INTO person VALUES (2, '鈴木', NULL), (3, '佐藤', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 3 && Cell(form, 2, 1) == QStringLiteral("佐藤"); }));
    EXPECT_EQ(Rows(form), 4);
    EXPECT_EQ(form.ADOQuery1->State(), dsInsert);
    EXPECT_EQ(form.DBGrid1->currentIndex().row(), 3);

    // Typed into, it is a row like any other and is stored where it was.
    Focus(form);
    TypeText(QStringLiteral("9"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("新規"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM person")),
              QStringLiteral("1:山田,2:鈴木,3:佐藤,9:新規"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 4 && Cell(form, 3, 1) == QStringLiteral("新規"); }));
}

// The first screen comes before the count; the rest is counted on a worker.
TEST_F(WindowOnServer, ATableBeyondTheFirstKeysIsCountedInTheBackground)
{
    MakePerson(5000);
    // Makes gaps in the ids, so that a record's number and its id differ. 5000 / 7 is 714 in whole
    // numbers, which leaves 4286 rows. Id 5000 is no multiple of 7 and stays the last one.
    Sql(QStringLiteral("DELETE FROM person WHERE id % 7 = 0"));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Cell(form, 0, 1), QStringLiteral("氏名1"));
    // Asked for right after the press, when the background count may still be running; the answer
    // has to be the exact 4286 all the same.
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 5000 - 5000 / 7);
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("5000"));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("氏名5000"));
    // The last record is number 4286 though its id is 5000, so a position worked out from the id
    // alone would be wrong here.
    EXPECT_EQ(form.ADOQuery1->RecNo(), 5000 - 5000 / 7);
}

// Ctrl+End before the count: the last rows come from the server at once,
// another's row added since the press among them; the count then places
// the same record at its exact position.
struct EndBeforeCount {
    const char* name;
    const char* othersWrite;  // after the press, before Ctrl+End; or none
    const char* lastId, *beforeLast;
    int counted;
};
void PrintTo(const EndBeforeCount& c, std::ostream* os) { *os << c.name; }
class EndBeforeTheCount : public WindowOnServer, public ::testing::WithParamInterface<EndBeforeCount> {};

TEST_P(EndBeforeTheCount, TheLastRowsComeAtOnceAndTheCountPlacesThem)
{
    const EndBeforeCount& c = GetParam();
    MakePerson(5000);
    Sql(QStringLiteral("DELETE FROM person WHERE id % 7 = 0 OR id = 4999"));
    TADOQuery::HoldBackgroundCounts(true);
    const auto release = qScopeGuard([] { TADOQuery::HoldBackgroundCounts(false); });
    TForm1& form = PressedWindow();
    TADOQuery& q = *form.ADOQuery1;
    ASSERT_FALSE(q.RecordCountKnown());
    if (c.othersWrite) Sql(QString::fromUtf8(c.othersWrite));
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_FALSE(q.RecordCountKnown()) << "waited for the count";
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(q.FieldByName(QStringLiteral("ID")).AsString(), QString::fromUtf8(c.lastId));
    EXPECT_EQ(q.DisplayValue(q.CurrentRow() - 1, 0).toString(), QString::fromUtf8(c.beforeLast));
    TADOQuery::HoldBackgroundCounts(false);
    EXPECT_EQ(q.RecordCount(), c.counted);
    EXPECT_EQ(q.RecNo(), c.counted);
    EXPECT_EQ(q.FieldByName(QStringLiteral("ID")).AsString(), QString::fromUtf8(c.lastId));
}

const EndBeforeCount kEndBeforeCount[] = {
    {"AsPressed", nullptr, "5000", "4997", 5000 - 5000 / 7 - 1},  // 4998 and 4999 deleted
    {"AnothersRowAdded", "INSERT INTO person (id, shimei) VALUES (6000, '外')", "6000", "5000", 5000 - 5000 / 7},
};
INSTANTIATE_TEST_SUITE_P(Server, EndBeforeTheCount, ::testing::ValuesIn(kEndBeforeCount),
                         [](const auto& row) { return std::string(row.param.name); });

struct OthersWrite {
    const char* name;
    const char* sql;
    const char* says;
};
void PrintTo(const OthersWrite& c, std::ostream* os) { *os << c.name; }
class OthersWriteFirst : public WindowOnServer, public ::testing::WithParamInterface<OthersWrite> {};

// Another user's tool writes the row between the read and the write: the
// edit is refused with what happened, and the row stays as typed.
TEST_P(OthersWriteFirst, TheEditIsRefusedAndStaysAsTyped)
{
    MakePerson(3);
    TForm1& form = PressedWindow();
    GoTo(form, 1, 2);
    TypeText(QStringLiteral("名古屋市"));
    Sql(QString::fromUtf8(GetParam().sql));
    form.DBGrid1->PostEditing();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().says))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsEdit);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ADDRESS")).AsString(), QStringLiteral("名古屋市"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person WHERE address = '名古屋市'")), QVariant(0LL));
}

INSTANTIATE_TEST_SUITE_P(Row, OthersWriteFirst,
                         ::testing::Values(OthersWrite{"Changed", "UPDATE person SET shimei = '別人' WHERE id = 2", "ほかのユーザーが変更しています"},
                                           OthersWrite{"Deleted", "DELETE FROM person WHERE id = 2", "ほかのユーザーが削除しています"}),
                         [](const auto& row) { return std::string(row.param.name); });

// Rows pasted from a spreadsheet go in one transaction of the server's: all
// of them, or, when one line is refused, none.
TEST_F(WindowOnServer, PastedRowsAreStoredAllOrNone)
{
    MakePerson(1);
    TForm1& form = PressedWindow();
    GoTo(form, 0, 0);
    Key(Qt::Key_Down);
    ASSERT_EQ(form.ADOQuery1->State(), dsInsert);
    QGuiApplication::clipboard()->setText(QStringLiteral("5\t佐藤\t大阪\r\n6\t\"鈴木, 花子\"\t\r\n1\t重複\t\r\n"));
    Key(Qt::Key_V, Qt::ControlModifier);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    // The line refused, why, and that none went in.
    for (const QString& part : {QStringLiteral("3 行目"), QStringLiteral("「ID」"), QStringLiteral("重複しています"),
                                QStringLiteral("どの行も保存されていません")})
        EXPECT_TRUE(texts[0].contains(part)) << texts[0].toStdString();
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(1LL));
    // The new row it was pasted on stays for the next try.
    ASSERT_EQ(form.ADOQuery1->State(), dsInsert);

    Focus(form);
    QGuiApplication::clipboard()->setText(QStringLiteral("5\t佐藤\t大阪\r\n6\t\"鈴木, 花子\"\t\r\n"));
    Key(Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM person")),
              QStringLiteral("1:氏名1,5:佐藤,6:鈴木, 花子"));
}

// A batch stopped by an error that is not the engine's, after its first
// row reached the server: the server holds no transaction of it open and
// none of its rows, and the dataset takes the next batch.
TEST_F(WindowOnServer, ABatchStoppedByAnotherErrorLeavesNothingOpen)
{
    MakePerson(1);
    TForm1& form = PressedWindow();
    TADOQuery& query = *form.ADOQuery1;
    const TDataSetState before = query.State();
    const std::vector<int> pastFields = {0, 1, query.FieldCount()};
    EXPECT_THROW(jetdb::data::InsertRows(query, pastFields, {{"5", "佐藤"}, {"6", "鈴木", "x"}}), std::out_of_range);

    EXPECT_FALSE(form.ADOConnection1->InTransaction());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                    "WHERE datname = current_database() AND state LIKE 'idle in transaction%'")),
              QVariant(0LL));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(1LL));
    EXPECT_EQ(query.State(), before);
    EXPECT_FALSE(query.Modified());

    jetdb::data::InsertRows(query, {0, 1}, {{"5", "佐藤"}});
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM person")),
              QStringLiteral("1:氏名1,5:佐藤"));
}

// The server ends the connection inside a transaction: what it wrote is
// gone, and the transaction stays begun, refusing every statement, until it
// is rolled back; then the next statement connects again.
TEST_F(WindowOnServer, ATransactionWhoseConnectionEndedStaysUntilRolledBack)
{
    MakePerson(1);
    TForm1& form = PressedWindow();
    TADOConnection& connection = *form.ADOConnection1;
    const QString insert = QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (%1, 'a', 'b')");
    const QString inTransaction =
        QStringLiteral("FROM pg_stat_activity WHERE datname = current_database() AND state LIKE 'idle in transaction%'");
    connection.BeginTrans();
    connection.Execute(insert.arg(5));
    ASSERT_EQ(Scalar(QStringLiteral("SELECT count(*) ") + inTransaction), QVariant(1LL));
    Sql(QStringLiteral("SELECT pg_terminate_backend(pid) ") + inTransaction);
    ASSERT_TRUE(Eventually([&] { return Scalar(QStringLiteral("SELECT count(*) ") + inTransaction) == QVariant(0LL); }));

    // The statement that finds the connection gone, then each one after it.
    const auto refusal = [&] {
        try {
            connection.Execute(insert.arg(6));
        } catch (const EDatabaseError& e) {
            EXPECT_EQ(e.Cause(), DbCause::ConnectionLost) << e.Message().toStdString();
            return e.Message();
        }
        return QStringLiteral("accepted");
    };
    EXPECT_NE(refusal(), QStringLiteral("accepted"));
    EXPECT_TRUE(connection.InTransaction());
    for (int after = 0; after < 2; ++after) {
        const QString message = refusal();
        EXPECT_TRUE(message.contains(QStringLiteral("トランザクションは取り消されました"))) << message.toStdString();
        EXPECT_TRUE(connection.InTransaction());
    }
    EXPECT_THROW(connection.BeginTrans(), EDatabaseError);
    connection.RollbackTrans();
    EXPECT_FALSE(connection.InTransaction());
    connection.Execute(insert.arg(7));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM person")), QStringLiteral("1,7"));
}

TEST_F(WindowOnServer, OthersChangesKeepTheCurrentRecordCurrent)
{
    MakePerson(50);
    TForm1& form = PressedWindow();
    GoTo(form, 5, 1);
    ASSERT_EQ(Cell(form, 5, 1), QStringLiteral("氏名6"));
    // The trigger the program makes: a table of another tool has none.
    Sql(QStringLiteral("CREATE FUNCTION person_jetdb_changes() RETURNS trigger LANGUAGE plpgsql AS "
                       "$$BEGIN PERFORM pg_notify('jetdb_' || TG_RELID::text, ''); RETURN NULL; END$$;"
                       "CREATE TRIGGER jetdb_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON person "
                       "FOR EACH STATEMENT EXECUTE FUNCTION person_jetdb_changes()"));
    // Ids 1 to 3 stood above the current record, so id 6 moves from row 5 to row 2, and id 7, the
    // one changed, to row 3. That leaves 50 - 3 = 47 rows.
    Sql(QStringLiteral("DELETE FROM person WHERE id <= 3; UPDATE person SET shimei = '変更' WHERE id = 7"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 47 && Cell(form, 3, 1) == QStringLiteral("変更"); }));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("6"));
    // The row number has to change for the record to stay the same. A grid that kept row 5 would
    // now stand on id 9.
    EXPECT_EQ(form.DBGrid1->currentIndex().row(), 2);
    EXPECT_EQ(Cell(form, 2, 1), QStringLiteral("氏名6"));
}

TEST_F(WindowOnServer, AnotherUsersLockGivesAClearMessageAndTheRowStays)
{
    MakePerson(3);
    jetdb::engine::SetLockWaitMs(300);
    TForm1& form = PressedWindow();
    Session other(server->TcpConnectionString(database, QString::fromLatin1(PgServer::kAdmin)),
                  server->Password(QString::fromLatin1(PgServer::kAdmin)));
    other.Exec(QStringLiteral("BEGIN; SELECT * FROM person WHERE id = 2 FOR UPDATE"));
    GoTo(form, 1, 1);
    TypeText(QStringLiteral("変更"));
    Key(Qt::Key_Down);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("ロック"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsEdit);
    other.Exec(QStringLiteral("ROLLBACK"));
    Focus(form);
    EXPECT_TRUE(form.DBGrid1->PostEditing());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT shimei FROM person WHERE id = 2")), QStringLiteral("変更"));
}

// The connection a press leaves for the next is taken only with the same
// setting and password: a changed password is tried, not passed over.
TEST_F(WindowOnServer, APasswordChangedBetweenPressesIsCheckedAgain)
{
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    // Only the password differs from the first press; the connection string is the same. A kept
    // connection matched by its string alone would open here without the new password being tried.
    UseServer(server->TcpConnectionString(database), QStringLiteral("not-the-password"));
    PressButton(form);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("パスワード"))) << texts[0].toStdString();
    // The rows of the first press must not stay open behind the message.
    EXPECT_FALSE(form.ADOQuery1->Active());
    UseServer(server->TcpConnectionString(database), server->Password());
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->Active());
}

TEST_F(WindowOnServer, WrongPasswordSaysWhereItIsSetAndNeverShowsIt)
{
    // The random number makes the text unique to this run, so finding it in the log of a server
    // shared with other tests could only come from this press.
    const QString wrong = QStringLiteral("wrong-秘密-%1").arg(QRandomGenerator::global()->generate());
    UseServer(server->TcpConnectionString(database), wrong);
    TForm1& form = PressedWindow();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("DatabasePassword"))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(wrong));
    EXPECT_FALSE(texts[0].contains(server->Password()));
    EXPECT_FALSE(form.ADOQuery1->Active());
    EXPECT_FALSE(server->LogText().contains(wrong));
}

// A server of the case's own, which it stops, restarts or runs with TLS.
class OwnServer : public WindowOnServer {
protected:
    void Start(PgServer::Options options)
    {
        own = std::make_shared<PgServer>(options);
        server = own;
        database = server->NewDatabase();
    }
    void SetUp() override
    {
        folder.dir.EnterWorkDir();
        Start(Options());
        UseServer(server->TcpConnectionString(database), server->Password());
    }
    virtual PgServer::Options Options() { return {}; }

    // The README's block that begins with the line `opening`, up to its end
    // (`closing`), as written.
    static QString ReadmeBlock(const QString& opening, const QString& closing = QStringLiteral("\n```\n"))
    {
        QFile readme(QStringLiteral(JETDB_SOURCE_DIR "/README.md"));
        if (!readme.open(QIODevice::ReadOnly)) return {};
        const QString text = QString::fromUtf8(readme.readAll());
        const qsizetype from = text.indexOf(opening);
        if (from < 0) return {};
        const qsizetype begin = text.indexOf(u'\n', from) + 1;
        return text.mid(begin, text.indexOf(closing, begin) - begin);
    }
    // The README's statements for the administrator, run as psql runs them.
    void RunReadmesSql()
    {
        const QString script = ReadmeBlock(QStringLiteral("sudo -u postgres psql <<'SQL'\n"), QStringLiteral("\nSQL\n"));
        ASSERT_FALSE(script.isEmpty());
        // psql's \c moves to the database; each statement runs on its own, as psql sends it.
        QString db = QStringLiteral("postgres");
        for (QString line : script.split(u'\n')) {
            line = line.section(QStringLiteral("--"), 0, 0).trimmed();
            if (line.startsWith(QLatin1String("\\c "))) db = line.mid(3).trimmed();
            else if (!line.isEmpty()) statements[db] += line + u' ';
            if (line.endsWith(u';')) {
                server->Sql(statements[db], db);
                statements[db].clear();
            }
        }
    }
    std::shared_ptr<PgServer> own;
    std::map<QString, QString> statements;
};

TEST_F(OwnServer, StoppedDuringAWriteTheRowStaysAndIsStoredOnceItIsBack)
{
    MakePerson(3);
    TForm1& form = PressedWindow();
    GoTo(form, 1, 1);
    TypeText(QStringLiteral("再起動"));
    server->Stop();
    Key(Qt::Key_Down);
    QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("接続"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsEdit);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("再起動"));

    server->Start();
    Focus(form);
    EXPECT_TRUE(form.DBGrid1->PostEditing());
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT shimei FROM person WHERE id = 2")), QStringLiteral("再起動"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(3LL));

    // Restarted again under a window that only shows: the next press reconnects.
    server->Restart();
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Rows(form), 3);
    EXPECT_EQ(Cell(form, 1, 1), QStringLiteral("再起動"));
}

// A window that only shows rows hears others' news again once its server
// is back, with nothing pressed or typed.
TEST_F(OwnServer, OthersNewsComesAgainAfterTheServerRestarts)
{
    TForm1& form = PressedWindow();  // makes PERSON with its trigger
    ASSERT_EQ(BoxTexts(), QStringList());
    server->Restart();
    // PostgreSQL keeps no notifications for sessions that are not listening, and the restart ended
    // them all. This row may be stored before the window listens again, so it shows up reliably
    // only if the window also reads the table anew after reconnecting.
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '再開', NULL)"));
    // Allows 10 seconds instead of 5, since the window first has to notice the loss and connect
    // again.
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 1 && Cell(form, 0, 1) == QStringLiteral("再開"); }, 10000));
    EXPECT_EQ(BoxTexts(), QStringList());
    // And after that, news as before.
    Sql(QStringLiteral("INSERT INTO person VALUES (2, '続き', NULL)"));
    // The first row could have come from the reading after the reconnect. This second one shows
    // that notifications arrive again.
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 2; }));
}

TEST_F(OwnServer, AStoppedServerSaysWhatToDoAndTheNextPressConnects)
{
    // Stopped before the window exists, so its very first connection fails and there is no earlier
    // one to fall back on.
    server->Stop();
    TForm1& form = PressedWindow();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("サーバーが動いて"))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(server->Password()));
    server->Start();
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->Active());
}

class OverTls : public OwnServer {
protected:
    PgServer::Options Options() override
    {
        PgServer::Options o;
        o.tls = true;
        // With statements logged, a password sent inside one would appear in the log that the test
        // searches.
        o.logStatements = true;
        return o;
    }
    QString Tls(const QString& ca) const
    {
        // verify-full checks the certificate's signer against the given file and also the host
        // name, so the host here has to be one the certificate names. The last three values are
        // put in by one call, so a percent sign in one is not taken for a place to fill.
        return QStringLiteral("host=localhost port=%1 dbname=%2 user=%3 sslmode=verify-full sslrootcert=%4")
            .arg(server->Port())
            .arg(database, QString::fromLatin1(PgServer::kUser), ca);
    }
};

TEST_F(OverTls, TheServersCertificateIsCheckedAndThePasswordIsInNoMessageOrLog)
{
    UseServer(Tls(server->OtherCaFile()), server->Password());
    TForm1& form = PressedWindow();
    QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("証明書"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("sslrootcert")));
    EXPECT_FALSE(form.ADOQuery1->Active());

    UseServer(Tls(server->CaFile()), server->Password());
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    GoTo(form, 0, 0);
    TypeText(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("暗号"));
    form.DBGrid1->PostEditing();
    EXPECT_EQ(Scalar(QStringLiteral("SELECT shimei FROM person WHERE id = 1")), QStringLiteral("暗号"));
    // The window's connections, its listener's included, are TLS, each one.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FILTER (WHERE s.ssl) || '/' || count(*) FROM pg_stat_ssl s "
                                    "JOIN pg_stat_activity a USING (pid) WHERE a.usename = '%1'")
                         .arg(QLatin1String(PgServer::kUser))),
              QStringLiteral("2/2"));
    // Plain TCP is refused by this server: the session above was TLS.
    EXPECT_FALSE(server->LogText().isEmpty());
    EXPECT_FALSE(server->LogText().contains(server->Password()));
    EXPECT_FALSE(form.ADOConnection1->ConnectionString().contains(server->Password()));
}

// The set-up the README gives an office, run as written: the owner's first
// press makes PERSON, the clerk's shows it and stores rows, and the clerk can
// do nothing else.
TEST_F(OwnServer, TheReadmesSetUpGivesTheClerkOnlyWhatPersonNeeds)
{
    RunReadmesSql();
    if (HasFatalFailure()) return;
    const auto as = [&](const char* user, const char* password) {
        UseServer(QStringLiteral("host=%1 port=%2 dbname=office user=%3").arg(server->SocketDir()).arg(server->Port()).arg(QLatin1String(user)),
                  QString::fromLatin1(password));
    };
    as("jetdb_owner", "choose-one");
    TForm1& owner = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(owner.ADOQuery1->Active());
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT schemaname FROM pg_tables WHERE tablename = 'person'"), QStringLiteral("office")),
              QStringLiteral("jetdb"));

    as("jetdb_clerk", "choose-another");
    TForm1& clerk = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(clerk.ADOQuery1->Active());
    TypeText(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("事務"));
    clerk.DBGrid1->PostEditing();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT shimei FROM jetdb.person"), QStringLiteral("office")), QStringLiteral("事務"));
    // Rows of PERSON and nothing more.
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT has_schema_privilege('jetdb_clerk', 'jetdb', 'CREATE') OR "
                                            "has_schema_privilege('jetdb_clerk', 'public', 'CREATE') OR "
                                            "has_database_privilege('jetdb_clerk', 'office', 'CREATE') OR "
                                            "(SELECT rolsuper OR rolcreatedb OR rolcreaterole FROM pg_roles WHERE rolname = 'jetdb_clerk')"),
                             QStringLiteral("office")),
              QVariant(false));
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT has_table_privilege('jetdb_clerk', 'jetdb.person', 'TRUNCATE') OR "
                                            "has_table_privilege('jetdb_clerk', 'jetdb.person', 'REFERENCES')"),
                             QStringLiteral("office")),
              QVariant(false));
}

class LoggedServer : public OwnServer {
protected:
    PgServer::Options Options() override
    {
        PgServer::Options o;
        o.logStatements = true;
        return o;
    }
    // The backends that read some keys of PERSON again, one entry per read.
    QStringList KeyRecheckers() const
    {
        static const QRegularExpression read(
            QStringLiteral("^\\S+ \\S+ \\S+ \\[(\\d+)\\] .*FROM \"public\"\\.\"person\" WHERE \"id\" = ANY \\(\\$1::bigint\\[\\]\\) ORDER BY \"id\"$"),
            QRegularExpression::MultilineOption);
        QStringList pids;
        for (auto it = read.globalMatch(server->LogText()); it.hasNext();) pids << it.next().captured(1);
        return pids;
    }
    // The backends that read every key of PERSON, one entry per read, from the server's log.
    QStringList KeyReaders() const
    {
        static const QRegularExpression read(QStringLiteral("^\\S+ \\S+ \\S+ \\[(\\d+)\\] .*FROM \"public\"\\.\"person\" ORDER BY \"id\"$"),
                                             QRegularExpression::MultilineOption);
        QStringList pids;
        for (auto it = read.globalMatch(server->LogText()); it.hasNext();) pids << it.next().captured(1);
        return pids;
    }
};

// Anyone who can connect can announce on the table's channel: a storm of
// empty announcements from a role with no right on anything costs the window
// a read of the keys per quiet time, all on the worker's one connection.
TEST_F(LoggedServer, AStormOfAnnouncementsFromARoleWithoutRightsCostsAFewKeyReads)
{
    TForm1& form = PressedWindow();  // makes PERSON with its trigger
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("CREATE ROLE jetdb_nobody LOGIN PASSWORD 'nobody-password'"));
    const QString channel = QStringLiteral("jetdb_") + Scalar(QStringLiteral("SELECT 'person'::regclass::oid::text")).toString();
    const qsizetype before = KeyReaders().size();
    Session nobody(server->TcpConnectionString(database, QStringLiteral("jetdb_nobody")), QStringLiteral("nobody-password"));
    QElapsedTimer burst;
    burst.start();
    constexpr int kAnnouncements = 200;
    for (int i = 0; i < kAnnouncements; ++i) {
        nobody.Exec(QStringLiteral("NOTIFY %1").arg(channel));
        QApplication::processEvents();
    }
    const qint64 took = burst.elapsed();
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '本物', NULL)"));
    ASSERT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 1; }));
    const QStringList readers = KeyReaders().mid(before);
    // One at the first, one per 300 ms of the storm, one after it, one for the row.
    EXPECT_LE(readers.size(), 3 + took / 300) << took << " ms";
    EXPECT_LT(readers.size(), kAnnouncements / 10);
    EXPECT_EQ(QSet<QString>(readers.begin(), readers.end()).size(), 1) << readers.join(u' ').toStdString();
}

// A storm of announcements that name keys, each another, from a role with
// no right on anything: a read of some keys or of every key per quiet time,
// all on the worker's one connection.
TEST_F(LoggedServer, AStormOfAnnouncementsNamingKeysCostsAFewReads)
{
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("CREATE ROLE jetdb_nobody LOGIN PASSWORD 'nobody-password'"));
    const QString channel = QStringLiteral("jetdb_") + Scalar(QStringLiteral("SELECT 'person'::regclass::oid::text")).toString();
    const qsizetype fullBefore = KeyReaders().size(), someBefore = KeyRecheckers().size();
    Session nobody(server->TcpConnectionString(database, QStringLiteral("jetdb_nobody")), QStringLiteral("nobody-password"));
    QElapsedTimer burst;
    burst.start();
    constexpr int kAnnouncements = 400;
    for (int i = 0; i < kAnnouncements; ++i) {
        QStringList keys;
        for (int k = 0; k < 50; ++k) keys << QString::number(i * 50 + k);
        nobody.Exec(QStringLiteral("NOTIFY %1, '1 d %2'").arg(channel, keys.join(u' ')));
        QApplication::processEvents();
    }
    const qint64 took = burst.elapsed();
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '本物', NULL)"));
    ASSERT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 1; }));
    EXPECT_EQ(GridText(form), QStringLiteral("1:本物"));
    const QStringList readers = KeyReaders().mid(fullBefore) + KeyRecheckers().mid(someBefore);
    EXPECT_LE(readers.size(), 3 + took / 300) << took << " ms";
    EXPECT_LT(readers.size(), kAnnouncements / 10);
    EXPECT_EQ(QSet<QString>(readers.begin(), readers.end()).size(), 1) << readers.join(u' ').toStdString();
}

// Others' statements whose announcements name their keys: the window
// looks at only those keys again, and shows what a full read shows, the
// current record kept current. Announcements that cannot name them, or
// that are not the trigger's, cost a read of every key, and a lie costs
// nothing but a look at the keys it names.
TEST_F(LoggedServer, AnnouncedKeysAreLookedAtAloneAndShowWhatAFullReadShows)
{
    TForm1& form = PressedWindow();  // makes PERSON with its triggers
    ASSERT_EQ(BoxTexts(), QStringList());
    // A writer with rights on PERSON and nothing more.
    Sql(QStringLiteral("CREATE ROLE jetdb_writer LOGIN PASSWORD 'writer-password';"
                       "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO jetdb_writer"));
    Sql(QStringLiteral("CREATE ROLE jetdb_nobody LOGIN PASSWORD 'nobody-password'"));
    Session writer(server->TcpConnectionString(database, QStringLiteral("jetdb_writer")), QStringLiteral("writer-password"));
    Session nobody(server->TcpConnectionString(database, QStringLiteral("jetdb_nobody")), QStringLiteral("nobody-password"));
    const QString channel = QStringLiteral("jetdb_") + Scalar(QStringLiteral("SELECT 'person'::regclass::oid::text")).toString();
    writer.Exec(QStringLiteral("INSERT INTO person SELECT g, '氏名' || g FROM generate_series(1, 30) g"));
    ASSERT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 30; }));
    GoTo(form, 7, 1);
    ASSERT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("8"));

    struct Step {
        const char* name;
        std::function<void()> run;
        bool keyed;  // looked at by its keys alone, without a read of every key
    };
    const auto writes = [&](const char* sql) { return [&writer, sql] { writer.Exec(QString::fromUtf8(sql)); }; };
    const auto burst = [&] {
        for (int id = 200; id < 240; ++id) writer.Exec(QStringLiteral("INSERT INTO person VALUES (%1, '連続')").arg(id));
    };
    const auto lies = [&] {
        // Row 8 is there, row 5000 is not; then a real change to wait for.
        nobody.Exec(QStringLiteral("NOTIFY %1, '1 d 8'").arg(channel));
        nobody.Exec(QStringLiteral("NOTIFY %1, '1 i 5000'").arg(channel));
        writer.Exec(QStringLiteral("UPDATE person SET shimei = '嘘の後' WHERE id = 11"));
    };
    const Step steps[] = {
        {"MultiRowInsert", writes("INSERT INTO person SELECT g, '追加' || g FROM generate_series(31, 60) g"), true},
        {"MultiRowDelete", writes("DELETE FROM person WHERE id % 5 = 0"), true},
        {"KeysUpdated", writes("UPDATE person SET id = id + 100 WHERE id IN (3, 4)"), true},
        {"ValueUpdated", writes("UPDATE person SET shimei = '変更' WHERE id = 7"), true},
        {"KeyMovedBeforeTheCurrentRecord", writes("UPDATE person SET id = -id WHERE id = 9"), true},
        {"Burst", burst, true},
        {"OneTransaction",
         writes("BEGIN; INSERT INTO person VALUES (300, '一括'); DELETE FROM person WHERE id = 1;"
                "UPDATE person SET id = 302 WHERE id = 2; COMMIT"),
         true},
        {"LiesFromARoleWithoutRights", lies, true},
        {"TooManyRowsToName", writes("INSERT INTO person SELECT g, '多数' || g FROM generate_series(1000, 1500) g"), false},
        {"DeletedAgain", writes("DELETE FROM person WHERE id BETWEEN 1000 AND 1200"), true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const qsizetype before = KeyReaders().size();
        step.run();
        const QString truth = ServerText();
        EXPECT_TRUE(Eventually([&] { return GridText(form) == truth; })) << GridText(form).toStdString();
        EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("8"));
        if (step.keyed) EXPECT_EQ(KeyReaders().size(), before);
        else EXPECT_GT(KeyReaders().size(), before);
    }

    // A payload not of the trigger's form: every key read again.
    const qsizetype before = KeyReaders().size();
    nobody.Exec(QStringLiteral("NOTIFY %1, '1 i 12x'").arg(channel));
    EXPECT_TRUE(Eventually([&] { return KeyReaders().size() > before; }));

    // A window that reads every key afresh shows the same.
    TForm1& fresh = PressedWindow();
    EXPECT_EQ(GridText(fresh), GridText(form));
    EXPECT_EQ(BoxTexts(), QStringList());
}

// A second press on the connections the first left: no new sign-in, no
// UNLISTEN, and no set-up on the window's connection or its listener's,
// which only proves with a LISTEN that it still listens.
TEST_F(LoggedServer, ASecondPressSignsInNowhereAndSetsNothingUpAgain)
{
    TForm1& form = PressedWindow();  // makes PERSON with its announcements
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("INSERT INTO person SELECT g, '氏名' || g FROM generate_series(1, 3000) g"));
    PressButton(form);
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 3000);
    const QString ours = QStringLiteral("SELECT string_agg(pid::text, ',' ORDER BY pid) FROM pg_stat_activity WHERE datname = "
                                        "current_database() AND usename = '%1' AND backend_type = 'client backend'")
                             .arg(QString::fromLatin1(PgServer::kUser));
    const QString before = Scalar(ours).toString();
    const QString listener =
        Scalar(QStringLiteral("SELECT pid::text FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'")).toString();
    ASSERT_FALSE(listener.isEmpty());
    const qsizetype from = server->LogText().size();

    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 3000);
    EXPECT_EQ(Scalar(ours).toString(), before);
    const QString log = server->LogText().mid(from);
    EXPECT_FALSE(log.contains(QLatin1String("UNLISTEN"))) << log.toStdString();
    static const QRegularExpression statement(QStringLiteral("^\\S+ \\S+ \\S+ \\[(\\d+)\\] \\S+ LOG:  (?:statement|execute [^:]*): (.*)$"),
                                              QRegularExpression::MultilineOption);
    QStringList listened, setUp;
    for (auto it = statement.globalMatch(log); it.hasNext();) {
        const auto m = it.next();
        if (m.captured(1) == listener) listened << m.captured(2);
        if (m.captured(2).startsWith(QLatin1String("SET "))) setUp << m.captured(1);
    }
    EXPECT_EQ(listened, QStringList{QStringLiteral("LISTEN \"jetdb_%1\"").arg(Scalar(QStringLiteral("SELECT 'person'::regclass::oid::text")).toString())});
    // Only the count's connection, set up on its worker, says SET.
    EXPECT_LE(setUp.size(), 1) << setUp.join(u' ').toStdString();
    EXPECT_FALSE(setUp.contains(listener));

    // Others' news still comes.
    Sql(QStringLiteral("INSERT INTO person VALUES (5000, '後から', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 3001; }));
}

// Keys the last press counted stand for the next while its listener heard
// nothing and the catalog shows the same table and triggers: no count. A
// change the triggers did not announce (they were disabled meanwhile) shows
// in the catalog, and the keys are counted again.
TEST_F(LoggedServer, KeysStandWhileNothingWasHeardAndTheTriggersStayed)
{
    TForm1& form = PressedWindow();  // makes PERSON with its announcements
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("INSERT INTO person SELECT g, '氏名' || g FROM generate_series(1, 3000) g"));
    PressButton(form);  // counts, its listener listening from the press before
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 3000);
    const qsizetype counted = KeyReaders().size();

    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->RecordCountKnown());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 3000);
    EXPECT_EQ(KeyReaders().size(), counted);

    Sql(QStringLiteral("ALTER TABLE person DISABLE TRIGGER USER; DELETE FROM person WHERE id = 1500;"
                       "ALTER TABLE person ENABLE TRIGGER USER"));
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 2999);
    EXPECT_GT(KeyReaders().size(), counted);

    // Announced: heard, and counted again at the next press.
    PressButton(form);
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 2999);
    const qsizetype again = KeyReaders().size();
    Session other(server->TcpConnectionString(database), server->Password());
    other.Exec(QStringLiteral("DELETE FROM person WHERE id = 1600"));
    ASSERT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 2998; }));
    PressButton(form);
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 2998);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_GT(KeyReaders().size(), again);
}

// What the trigger announces for each statement, heard as any listener
// hears it: the keys, or nothing to name them when there are too many;
// nothing at all for a statement that changed no row.
TEST_F(WindowOnServer, TheTriggerNamesTheKeysEachStatementChanged)
{
    PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    Session listener(server->TcpConnectionString(database, QString::fromLatin1(PgServer::kAdmin)),
                     server->Password(QString::fromLatin1(PgServer::kAdmin)));
    listener.Exec(QStringLiteral("LISTEN jetdb_") + Scalar(QStringLiteral("SELECT 'person'::regclass::oid::text")).toString());
    struct Case {
        const char* name;
        const char* sql;
        QStringList payloads;
    };
    const Case cases[] = {
        {"OneInsert", "INSERT INTO person VALUES (5, '五')", {QStringLiteral("1 i 5")}},
        {"ManyInserted", "INSERT INTO person VALUES (12, 'a'), (7, 'b'), (-3, 'c')", {QStringLiteral("1 i -3 7 12")}},
        {"KeyUpdated", "UPDATE person SET id = 6 WHERE id = 5", {QStringLiteral("1 u 5 6")}},
        {"ValueUpdated", "UPDATE person SET shimei = 'x' WHERE id = 7", {QStringLiteral("1 u 7")}},
        {"Deleted", "DELETE FROM person WHERE id IN (6, 12)", {QStringLiteral("1 d 6 12")}},
        {"NoRowChanged", "UPDATE person SET shimei = 'y' WHERE id = 999", {}},
        {"TwoStatementsInOneTransaction",
         "BEGIN; INSERT INTO person VALUES (20, 'c'); DELETE FROM person WHERE id = 20; COMMIT",
         {QStringLiteral("1 i 20"), QStringLiteral("1 d 20")}},
        {"AsManyAsItNames", "INSERT INTO person SELECT g, 'm' FROM generate_series(1001, 1400) g", {QStringLiteral("*")}},
        {"MoreThanItNames", "INSERT INTO person SELECT g, 'm' FROM generate_series(2001, 2401) g", {QString()}},
        {"Truncated", "TRUNCATE person", {QString()}},
        {"KeyColumnRenamed", "ALTER TABLE person RENAME COLUMN id TO no; INSERT INTO person VALUES (77, 'r')", {QStringLiteral("1 i 77")}},
        {"NoKeyAnyMore", "ALTER TABLE person DROP CONSTRAINT idx_no; INSERT INTO person VALUES (78, 'r')", {QString()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sql(QString::fromUtf8(c.sql));
        const QStringList heard = listener.Heard();
        if (c.payloads == QStringList{QStringLiteral("*")}) {
            ASSERT_EQ(heard.size(), 1);
            QStringList keys;
            for (int k = 1001; k <= 1400; ++k) keys << QString::number(k);
            EXPECT_EQ(heard[0], QStringLiteral("1 i ") + keys.join(u' '));
            continue;
        }
        EXPECT_EQ(heard, c.payloads);
    }
    // The writer's rights and a search path of its own.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT prosecdef FROM pg_proc WHERE proname = 'person_jetdb_changes'")), QVariant(false));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT array_to_string(proconfig, ';') FROM pg_proc WHERE proname = 'person_jetdb_changes'")),
              QStringLiteral("search_path=pg_catalog, pg_temp"));
}

struct EarlierTable {
    const char* name;
    bool owned;            // by the window's role
    const char* triggers;  // after the press
};
void PrintTo(const EarlierTable& c, std::ostream* os) { *os << c.name; }
class EarlierTableOnServer : public WindowOnServer, public ::testing::WithParamInterface<EarlierTable> {};

// A table an earlier version made, whose trigger names no keys: its owner's
// press gives it the triggers that do; anyone else's leaves it as it is.
// Either way others' rows show.
TEST_P(EarlierTableOnServer, GetsTheTriggersThatNameKeysFromItsOwner)
{
    Sql(QStringLiteral("CREATE TABLE person (id integer CONSTRAINT idx_no PRIMARY KEY, shimei varchar(255), address varchar(255));"
                       "CREATE FUNCTION person_jetdb_changes() RETURNS trigger LANGUAGE plpgsql AS "
                       "$jetdb$BEGIN PERFORM pg_notify('jetdb_' || TG_RELID::text, ''); RETURN NULL; END$jetdb$;"
                       "CREATE TRIGGER jetdb_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON person "
                       "FOR EACH STATEMENT EXECUTE FUNCTION person_jetdb_changes();"
                       "INSERT INTO person VALUES (1, '一', NULL);"
                       "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %1")
            .arg(PgServer::kUser));
    if (GetParam().owned)
        Sql(QStringLiteral("ALTER TABLE person OWNER TO %1; ALTER FUNCTION person_jetdb_changes() OWNER TO %1").arg(PgServer::kUser));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Rows(form), 1);
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger "
                                     "WHERE tgrelid = 'person'::regclass AND NOT tgisinternal")),
              QString::fromUtf8(GetParam().triggers));
    Sql(QStringLiteral("INSERT INTO person VALUES (2, '二', NULL)"));
    EXPECT_TRUE(Eventually([&] { return GridText(form) == QStringLiteral("1:一,2:二"); })) << GridText(form).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Made, EarlierTableOnServer,
                         ::testing::Values(EarlierTable{"ByTheWindowsRole", true, "jetdb_deletes,jetdb_inserts,jetdb_truncates,jetdb_updates"},
                                           EarlierTable{"ByAnotherRole", false, "jetdb_changes"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A payload is read as the trigger writes it and in no other way: anything
// else is news of some change, which costs a read of every key.
TEST(AnnouncedKeys, AreTakenOnlyInTheTriggersForm)
{
    struct Case {
        const char* name;
        QByteArray payload;
        std::optional<std::vector<qint64>> keys;  // none: anything changed
    };
    const Case cases[] = {
        {"Insert", "1 i 5", std::vector<qint64>{5}},
        {"UpdateSortedAndDistinct", "1 u 9 -2 9", std::vector<qint64>{-2, 9}},
        {"Delete", "1 d 9223372036854775807", std::vector<qint64>{INT64_MAX}},
        {"Empty", "", std::nullopt},
        {"AnotherForm", "2 i 5", std::nullopt},
        {"UnknownStatement", "1 x 5", std::nullopt},
        {"NoKeys", "1 i", std::nullopt},
        {"TrailingSpace", "1 i 5 ", std::nullopt},
        {"TwoSpaces", "1 i  5", std::nullopt},
        {"Plus", "1 i +5", std::nullopt},
        {"NotANumber", "1 i 5 x", std::nullopt},
        {"Overflow", "1 i 9223372036854775808", std::nullopt},
        {"LongDigits", "1 i 00000000000000000005", std::nullopt},
        {"NulInside", QByteArray("1 i 5\0 6", 8), std::nullopt},
        {"TooLong", "1 i " + QByteArray(7996, '1'), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const jetdb::seam::Changed got = jetdb::pg::AnnouncedKeys(c.payload);
        EXPECT_EQ(got.all, !c.keys.has_value());
        if (c.keys) {
            EXPECT_EQ(got.keys, *c.keys);
        }
    }
    // Merged past the most it takes, keys become anything.
    jetdb::seam::Changed many = jetdb::seam::Changed::Keys({1});
    std::vector<qint64> more;
    for (qint64 k = 2; k <= static_cast<qint64>(jetdb::seam::Changed::kMostKeys); ++k) more.push_back(k);
    many.Merge(jetdb::seam::Changed::Keys(more));
    EXPECT_FALSE(many.all);
    EXPECT_EQ(many.keys.size(), jetdb::seam::Changed::kMostKeys);
    many.Merge(jetdb::seam::Changed::Keys({-1}));
    EXPECT_TRUE(many.all);
}

// This machine's first address that is not loopback; empty without one.
QString NetworkAddress()
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) return {};
    QString found;
    for (ifaddrs* a = all; a && found.isEmpty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) found = QString::fromLatin1(text);
    }
    freeifaddrs(all);
    return found;
}

// The README's set-up for the office's network, run as written (the
// office's network replaced by this machine's address): the owner's press
// goes over TLS with the README's CA, and a host named by a service file or
// by PGHOSTADDR is refused without the CA, never reached in plain text.
TEST_F(OwnServer, TheReadmesNetworkSetUpServesTheOfficeOverTlsOnly)
{
    const QString address = NetworkAddress();
    if (address.isEmpty()) GTEST_SKIP() << "this machine has no address beyond loopback";
    RunReadmesSql();
    ASSERT_FALSE(HasFatalFailure());

    const QString tls = server->Directory() + QStringLiteral("/office");
    ASSERT_TRUE(QDir().mkpath(tls));
    QProcess openssl;
    openssl.setWorkingDirectory(tls);
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("/bin/sh"), {QStringLiteral("-e"), QStringLiteral("-c"),
                                             ReadmeBlock(QStringLiteral("# The office's certificate authority"))});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAll().toStdString();
    for (const char* name : {"server.crt", "server.key"}) {
        const QByteArray path = QFile::encodeName(tls + u'/' + QLatin1String(name));
        ASSERT_EQ(chmod(path.constData(), 0600), 0);
        if (getuid() == 0) {
            ASSERT_EQ(chown(path.constData(), server->ServerUid(), static_cast<gid_t>(-1)), 0);
        }
    }
    const QString conf = ReadmeBlock(QStringLiteral("# The office's network, over TLS."))
                             .replace(QStringLiteral("/etc/postgresql/15/main"), tls);
    const QString hba = ReadmeBlock(QStringLiteral("# The office's clerks, over TLS only."))
                            .replace(QStringLiteral("192.0.2.0/24"), address + QStringLiteral("/32"));
    ASSERT_TRUE(conf.contains(QStringLiteral("listen_addresses")));
    ASSERT_TRUE(hba.contains(QStringLiteral("hostssl")));
    for (const auto& [file, lines] : {std::pair{QStringLiteral("postgresql.conf"), conf}, std::pair{QStringLiteral("pg_hba.conf"), hba}}) {
        QFile f(server->Directory() + QStringLiteral("/data/") + file);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(u'\n' + lines.toUtf8() + u'\n');
    }
    server->Restart();

    const QString office = QStringLiteral("port=%1 dbname=office user=jetdb_owner").arg(server->Port());
    UseServer(QStringLiteral("host=db.office.example hostaddr=%1 %2 sslrootcert=%3/office-ca.pem").arg(address, office, tls),
              QStringLiteral("choose-one"));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    EXPECT_EQ(server->Scalar(QStringLiteral("SELECT bool_and(s.ssl) AND count(*) = 2 FROM pg_stat_ssl s JOIN pg_stat_activity a "
                                            "USING (pid) WHERE a.usename = 'jetdb_owner'"),
                             QStringLiteral("office")),
              QVariant(true));

    // Without the CA, whichever source names the host.
    QTemporaryDir dir;
    QFile service(dir.filePath(QStringLiteral("pg_service.conf")));
    ASSERT_TRUE(service.open(QIODevice::WriteOnly));
    service.write(QStringLiteral("[office]\nhost=%1\n").arg(address).toUtf8());
    service.close();
    struct Form {
        const char* name;
        const char* variable;
        QString value;
        QString setting;
    } const hostSources[] = {
        {"ServiceFile", "PGSERVICEFILE", service.fileName(), QStringLiteral("service=office ") + office},
        {"PGHOSTADDR", "PGHOSTADDR", address, office},
    };
    for (const Form& f : hostSources) {
        SCOPED_TRACE(f.name);
        qputenv(f.variable, f.value.toUtf8());
        UseServer(f.setting, QStringLiteral("choose-one"));
        PressButton(form);
        qunsetenv(f.variable);
        const QStringList texts = BoxTexts();
        ASSERT_EQ(texts.size(), 1);
        EXPECT_TRUE(texts[0].contains(QStringLiteral("証明書"))) << texts[0].toStdString();
        EXPECT_FALSE(form.ADOQuery1->Active());
    }
}

// A server refusing the press for one cause: the message names that cause
// and its next step, and none of the others'.
struct Refusal {
    const char* name;
    bool tls;             // the server's own CA; plain TCP refused
    const char* hba;      // pg_hba.conf's lines instead of the fixture's; null: as it is
    const char* make;     // SQL run as the administrator first; may be null
    const char* setting;  // DatabaseServer: {port} {db} {user} {ca} {otherca} {nofile}
    const char* says;     // in the message
    const char* never;    // not in it
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedPress : public OwnServer, public ::testing::WithParamInterface<Refusal> {
protected:
    PgServer::Options Options() override
    {
        PgServer::Options o;
        o.tls = GetParam().tls;
        return o;
    }
    QString Filled(const char* text) const
    {
        return QString::fromUtf8(text)
            .replace(QStringLiteral("{port}"), QString::number(server->Port()))
            .replace(QStringLiteral("{db}"), database)
            .replace(QStringLiteral("{user}"), QLatin1String(PgServer::kUser))
            .replace(QStringLiteral("{ca}"), server->CaFile())
            .replace(QStringLiteral("{otherca}"), server->OtherCaFile())
            .replace(QStringLiteral("{nofile}"), folder.dir.Path() + QStringLiteral("/no-such-ca.crt"));
    }
};

TEST_P(RefusedPress, SaysItsOwnCauseAndNoOther)
{
    if (const char* hba = GetParam().hba) {
        QFile file(server->Directory() + QStringLiteral("/data/pg_hba.conf"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(hba);
        file.close();
        server->Restart();
    }
    if (GetParam().make) Sql(Filled(GetParam().make));
    UseServer(Filled(GetParam().setting), server->Password());
    TForm1& form = PressedWindow();
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().says))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(QString::fromUtf8(GetParam().never))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(server->Password()));
    EXPECT_FALSE(form.ADOQuery1->Active());
    // Nothing made in its place.
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = 'person' AND relkind = 'r'")),
              QVariant(GetParam().make ? 1LL : 0LL));
}

INSTANTIATE_TEST_SUITE_P(
    Cause, RefusedPress,
    ::testing::Values(
        // Over TLS, the refusal itself names the encryption.
        Refusal{"NoPgHbaLineOverTls", true,
                "local all all scram-sha-256\nhostssl all jetdb_admin 127.0.0.1/32 scram-sha-256\n", nullptr,
                "host=localhost port={port} dbname={db} user={user} sslmode=verify-full sslrootcert={ca}", "pg_hba.conf",
                "証明書"},
        Refusal{"NoPgHbaLine", false, "local all all scram-sha-256\n", nullptr,
                "host=localhost port={port} dbname={db} user={user}", "pg_hba.conf", "証明書"},
        Refusal{"ServerWithoutTls", false, nullptr, nullptr,
                "host=localhost port={port} dbname={db} user={user} sslmode=require", "TLS", "sslrootcert"},
        Refusal{"NoCaFile", true, nullptr, nullptr,
                "host=localhost port={port} dbname={db} user={user} sslmode=verify-full sslrootcert={nofile}",
                "認証局の証明書のファイルがない", "pg_hba"},
        Refusal{"AnotherCasFile", true, nullptr, nullptr,
                "host=localhost port={port} dbname={db} user={user} sslmode=verify-full sslrootcert={otherca}",
                "sslrootcert= の認証局の証明書では", "pg_hba"},
        // The string's own password wins over DatabasePassword, which is right.
        Refusal{"WrongPasswordInTheString", false, nullptr, nullptr,
                "host=localhost port={port} dbname={db} user={user} password=not-this-one", "DatabaseServer に password=",
                "DatabasePassword の値です"},
        // PERSON is there and the role may not use it: it is not made again
        // in another schema, and the press says why.
        Refusal{"NoRightOnTheTable", false, nullptr,
                "CREATE TABLE public.person (id int PRIMARY KEY, shimei varchar(255), address varchar(255));"
                "CREATE SCHEMA AUTHORIZATION {user}",
                "host=localhost port={port} dbname={db} user={user}", "権限", "表の作成に失敗"}),
    [](const auto& row) { return std::string(row.param.name); });

// Two first presses at once: the later one finds the table the other made
// while it waited for it, and shows it.
TEST_F(WindowOnServer, TheSecondOfTwoFirstPressesShowsTheTableTheFirstMade)
{
    Session first(server->TcpConnectionString(database), server->Password());
    first.Exec(QStringLiteral("BEGIN; CREATE TABLE person (id int PRIMARY KEY, shimei varchar(255), address varchar(255));"
                              "INSERT INTO person VALUES (1, '先に作成', NULL)"));
    // The first commits once the window's creation waits for it.
    std::thread commit([&] {
        Session watch(server->TcpConnectionString(database, QString::fromLatin1(PgServer::kAdmin)),
                      server->Password(QString::fromLatin1(PgServer::kAdmin)));
        const QByteArray waiting =
            QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = '%1' AND wait_event_type = 'Lock'").arg(database).toUtf8();
        QElapsedTimer t;
        t.start();
        while (!t.hasExpired(20000) && watch.Text(waiting) != "1") std::this_thread::yield();
        first.Exec(QStringLiteral("COMMIT"));
    });
    TForm1& form = PressedWindow();
    commit.join();
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    EXPECT_EQ(Cell(form, 0, 1), QStringLiteral("先に作成"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = 'person'")), QVariant(1LL));
}

// --- what a press keeps from the last ------------------------------------------

// What another session changes between two presses is seen by the second
// on the connections the first left, as a window that made new ones sees it.
struct ChangeBetweenPresses {
    const char* name;
    const char* sql;  // run as the administrator
};
void PrintTo(const ChangeBetweenPresses& c, std::ostream* os) { *os << c.name; }

class ChangedBetweenPresses : public WindowOnServer, public ::testing::WithParamInterface<ChangeBetweenPresses> {
protected:
    // The boxes a press raised, whether the grid is open, and what it shows.
    QString PressOutcome(TForm1& form)
    {
        PressButton(form);
        const QString said = BoxTexts().join(u'|');
        return said + u'#' + (form.ADOQuery1->Active() ? GridText(form) : QStringLiteral("(closed)"));
    }
};

TEST_P(ChangedBetweenPresses, TheNextPressSeesItAsAFreshWindowDoes)
{
    TForm1& kept = PressedWindow();  // makes PERSON with its announcements
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("INSERT INTO person SELECT g, '氏名' || g FROM generate_series(1, 3) g"));
    ASSERT_TRUE(Eventually([&] { return GridText(kept) == QStringLiteral("1:氏名1,2:氏名2,3:氏名3"); }));
    Sql(QString::fromUtf8(GetParam().sql));
    const QString again = PressOutcome(kept);
    // Another window, on connections of its own.
    jetdb::pg::DropIdle();
    TForm1& fresh = ShowWindow();
    EXPECT_EQ(PressOutcome(fresh), again);
    EXPECT_NE(again, QStringLiteral("#1:氏名1,2:氏名2,3:氏名3")) << "the change was not seen";
}

INSTANTIATE_TEST_SUITE_P(
    Server, ChangedBetweenPresses,
    ::testing::Values(ChangeBetweenPresses{"RowsWritten", "INSERT INTO person VALUES (4, '四', NULL); DELETE FROM person WHERE id = 1"},
                      ChangeBetweenPresses{"RowsWrittenWithoutAnnouncements",
                                           "ALTER TABLE person DISABLE TRIGGER ALL; UPDATE person SET shimei = '黙' WHERE id = 2"},
                      ChangeBetweenPresses{"TableDropped", "DROP TABLE person"},
                      ChangeBetweenPresses{"TableMadeAgain",
                                           "DROP TABLE person; CREATE TABLE person (id int PRIMARY KEY, shimei varchar(255), "
                                           "address varchar(255)); GRANT ALL ON person TO jetdb_user; INSERT INTO person VALUES (9, '新')"},
                      ChangeBetweenPresses{"ColumnRenamed", "ALTER TABLE person RENAME COLUMN shimei TO namae"},
                      ChangeBetweenPresses{"RightsRevoked", "REVOKE ALL ON person FROM jetdb_user"}),
    [](const auto& row) { return std::string(row.param.name); });

// A backend the server ended between presses (the window's, its
// listener's or its count's): the press goes on on a new connection, with
// no box, and others' news still comes.
struct EndedBackend {
    const char* name;
    const char* which;  // the backend's last statement, as pg_stat_activity shows it
};
void PrintTo(const EndedBackend& c, std::ostream* os) { *os << c.name; }

class BackendEndedBetweenPresses : public WindowOnServer, public ::testing::WithParamInterface<EndedBackend> {};

TEST_P(BackendEndedBetweenPresses, TheNextPressGoesOnOnANewConnection)
{
    TForm1& form = PressedWindow();  // makes PERSON with its announcements
    ASSERT_EQ(BoxTexts(), QStringList());
    // More than the first keys: the next press counts in the background.
    Sql(QStringLiteral("INSERT INTO person SELECT g, '氏名' || g FROM generate_series(1, 3000) g"));
    PressButton(form);
    ASSERT_EQ(form.ADOQuery1->RecordCount(), 3000);
    const QString backends = QStringLiteral("FROM pg_stat_activity WHERE datname = current_database() AND usename = '%1' "
                                            "AND backend_type = 'client backend' AND state = 'idle'")
                                 .arg(QString::fromLatin1(PgServer::kUser));
    ASSERT_TRUE(Eventually([&] { return Scalar(QStringLiteral("SELECT count(*) ") + backends) == QVariant(3LL); }))
        << Scalar(QStringLiteral("SELECT string_agg(query, ' | ') ") + backends).toString().toStdString();
    const QVariant pid = Scalar(QStringLiteral("SELECT pid %1 AND %2").arg(backends, QString::fromUtf8(GetParam().which)));
    ASSERT_TRUE(pid.isValid()) << Scalar(QStringLiteral("SELECT string_agg(query, ' | ') ") + backends).toString().toStdString();
    ASSERT_EQ(Scalar(QStringLiteral("SELECT pg_terminate_backend(%1, 5000)").arg(pid.toLongLong())), QVariant(true));

    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 3000);
    Sql(QStringLiteral("INSERT INTO person VALUES (5000, '後から', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 3001; }));
    EXPECT_EQ(BoxTexts(), QStringList());
}

INSTANTIATE_TEST_SUITE_P(Server, BackendEndedBetweenPresses,
                         ::testing::Values(EndedBackend{"TheWindows", "query NOT LIKE 'LISTEN%' AND query NOT LIKE '%ORDER BY \"id\"'"},
                                           EndedBackend{"TheListeners", "query LIKE 'LISTEN%'"},
                                           EndedBackend{"TheCounts", "query LIKE '%ORDER BY \"id\"'"}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- a server process that stops answering -------------------------------------

// A backend of the server stopped with SIGSTOP until the scope ends, so a
// failing case never leaves one stopped.
class StoppedBackend {
public:
    explicit StoppedBackend(pid_t pid) : m_pid(pid)
    {
        if (m_pid <= 0 || kill(m_pid, SIGSTOP) != 0) {
            ADD_FAILURE() << "no backend to stop: " << m_pid;
            m_pid = 0;
            return;
        }
        // Stopped before the case goes on: its state in /proc says so.
        EXPECT_TRUE(Eventually([&] { return State() == 'T' || State() == 't'; })) << "not stopped: " << m_pid;
    }
    ~StoppedBackend() { Continue(); }
    StoppedBackend(const StoppedBackend&) = delete;
    StoppedBackend& operator=(const StoppedBackend&) = delete;
    void Continue()
    {
        if (m_pid > 0) kill(m_pid, SIGCONT);
        m_pid = 0;
    }

private:
    char State() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray text = stat.readAll();
        const qsizetype at = text.lastIndexOf(')');
        return at >= 0 && at + 2 < text.size() ? text[at + 2] : '\0';
    }
    pid_t m_pid;
};

// Watches for the box the window shows while it waits for the server,
// counting the ticks of its timer that come while the window's thread waits,
// and clicks 中止 on the box when told to.
class WaitBoxWatch {
public:
    explicit WaitBoxWatch(bool abort) : m_abort(abort)
    {
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { Tick(); });
        m_timer.start(10);
    }
    int ticksWhileWaiting = 0;
    bool shown = false;
    QString text;  // the box's words

private:
    void Tick()
    {
        if (jetdb::data::EngineWaiting()) ++ticksWhileWaiting;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String(jetdb::ui::kServerWaitBox) || !w->isVisible() || m_clicked) continue;
            shown = true;
            for (const QLabel* l : w->findChildren<QLabel*>()) text += l->text();
            if (!m_abort) continue;
            auto* abort = w->findChild<QPushButton*>(QString::fromLatin1(jetdb::ui::kServerWaitAbort));
            ASSERT_NE(abort, nullptr);
            EXPECT_EQ(abort->text(), QStringLiteral("中止"));
            m_clicked = true;
            QTest::mouseClick(abort, Qt::LeftButton);
        }
    }
    bool m_abort;
    bool m_clicked = false;
    QTimer m_timer;
};

class HungServer : public WindowOnServer {
protected:
    void TearDown() override
    {
        jetdb::data::SetAnswerWaitMs(0);
        WindowOnServer::TearDown();
    }
    // The backend of the window's own connection, or of its listener's,
    // other than `besides`.
    pid_t Backend(bool listener, pid_t besides = 0)
    {
        return static_cast<pid_t>(
            Scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND usename = '%1' "
                                  "AND backend_type = 'client backend' AND (query LIKE 'LISTEN%') = %2 AND pid <> %3")
                       .arg(QString::fromLatin1(PgServer::kUser), listener ? QStringLiteral("true") : QStringLiteral("false"))
                       .arg(besides))
                .toLongLong());
    }
    bool Gone(pid_t pid)
    {
        return Scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(pid)) == QVariant(0LL);
    }
};

// Off the window's thread (a worker's) the wait is poll()'s, with the same
// deadline: the connection is given up, stays broken, and its backend ends
// once it goes on.
TEST_F(HungServer, AWorkersStatementToAStoppedBackendEndsAtTheDeadline)
{
    const jetdb::pg::Target target = jetdb::pg::TargetOf(server->TcpConnectionString(database), server->Password());
    jetdb::data::SetAnswerWaitMs(500);
    jetdb::pg::Connection c(target);
    const pid_t pid = c.BackendPid();
    std::optional<DbCause> cause, again;
    bool broken = false;
    StoppedBackend stopped(pid);
    std::thread worker([&] {
        const auto run = [&](std::optional<DbCause>& why) {
            try {
                c.Exec(QStringLiteral("SELECT 1"), {}, QStringLiteral("読めません"));
            } catch (const EDatabaseError& e) {
                why = e.Cause();
            }
        };
        run(cause);
        broken = c.Broken();
        run(again);  // never on the connection given up
    });
    worker.join();
    stopped.Continue();
    ASSERT_TRUE(cause.has_value());
    EXPECT_STREQ(CauseName(*cause), "NoAnswer");
    EXPECT_TRUE(broken);
    ASSERT_TRUE(again.has_value());
    EXPECT_STREQ(CauseName(*again), "ConnectionLost");
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20000));
}

struct HungStore {
    const char* name;
    bool abort;        // 中止 is clicked; else the deadline ends the wait
    int answerWaitMs;
    const char* says;  // in the message, beside what is not known
};
void PrintTo(const HungStore& c, std::ostream* os) { *os << c.name; }

class HungServerStore : public HungServer, public ::testing::WithParamInterface<HungStore> {};

// The window's backend stops while a typed row is stored: the window goes
// on, the wait ends by 中止 or at the deadline with a message that the row
// may or may not be stored, the row stays as typed, and once the backend
// goes on the row is on the server once, whatever the next store finds.
TEST_P(HungServerStore, TheWindowGoesOnTheRowStaysAndIsStoredOnce)
{
    MakePerson(3);
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    jetdb::data::SetAnswerWaitMs(GetParam().answerWaitMs);
    GoTo(form, 2, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("9"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("停止中"));
    const pid_t pid = Backend(false);
    StoppedBackend stopped(pid);
    {
        WaitBoxWatch watch(GetParam().abort);
        Key(Qt::Key_Up);
        EXPECT_TRUE(watch.shown);
        EXPECT_TRUE(watch.text.contains(QStringLiteral("応答を待っています"))) << watch.text.toStdString();
        EXPECT_GT(watch.ticksWhileWaiting, 0);
    }
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().says))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("保存したかどうかは分かりません"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("作成またはテーブル表示"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsInsert);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("9"));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("停止中"));

    // Given up, the connection is closed: once the backend goes on it ends,
    // and the next store is sent on another one.
    stopped.Continue();
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20000));
    Focus(form);
    const bool stored = form.DBGrid1->PostEditing();
    const QStringList again = BoxTexts();
    if (!stored) {
        ASSERT_EQ(again.size(), 1);
        EXPECT_TRUE(again[0].contains(QStringLiteral("重複"))) << again[0].toStdString();
    } else {
        EXPECT_EQ(again, QStringList());
    }
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person WHERE id = 9 AND shimei = '停止中'")), QVariant(1LL));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(4LL));
    EXPECT_NE(Backend(false), 0);
}

INSTANTIATE_TEST_SUITE_P(Ended, HungServerStore,
                         ::testing::Values(HungStore{"ByAbort", true, 120000, "中止"},
                                           HungStore{"AtTheDeadline", false, 1500, "1.5 秒待っても応答がない"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A backend that stops between presses, the window's or its listener's:
// the press waits a moment for it to stop listening, 中止 or not, drops
// it and shows the table on another; others' news still comes.
struct HungPress {
    const char* name;
    bool listener;
    bool abort;
};
void PrintTo(const HungPress& c, std::ostream* os) { *os << c.name; }

class HungServerPress : public HungServer, public ::testing::WithParamInterface<HungPress> {};

TEST_P(HungServerPress, ThePressDropsTheStoppedConnectionAndShowsTheTable)
{
    TForm1& form = PressedWindow();  // makes PERSON with its announcements
    ASSERT_EQ(BoxTexts(), QStringList());
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '一', NULL), (2, '二', NULL)"));
    ASSERT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 2; }));
    const pid_t pid = Backend(GetParam().listener);
    StoppedBackend stopped(pid);
    {
        WaitBoxWatch watch(GetParam().abort);
        PressButton(form);
        EXPECT_TRUE(watch.shown);
        EXPECT_GT(watch.ticksWhileWaiting, 0);
    }
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 2);
    EXPECT_NE(Backend(GetParam().listener, pid), 0);
    Sql(QStringLiteral("INSERT INTO person VALUES (3, '三', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 3; }, 10000));
    stopped.Continue();
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20000));

    GoTo(form, 2, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("4"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("四"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person WHERE id = 4")), QVariant(1LL));
}

INSTANTIATE_TEST_SUITE_P(Stopped, HungServerPress,
                         ::testing::Values(HungPress{"WindowsBackendAborted", false, true},
                                           HungPress{"WindowsBackendWaitedOut", false, false},
                                           HungPress{"ListenersBackendAborted", true, true},
                                           HungPress{"ListenersBackendWaitedOut", true, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// The backend that counts the keys in the background stops with the count
// in flight: a move past the first keys waits for it in the window's event
// loop, with the box; 中止 or the deadline gives the count's connection up
// with a read's message (nothing was to be stored), the window stays where
// it was, and the next move reads the keys anew.
struct HungCount {
    const char* name;
    bool abort;  // 中止 is clicked; else the deadline ends the wait
    int answerWaitMs;
    const char* says;
};
void PrintTo(const HungCount& c, std::ostream* os) { *os << c.name; }

class StoppedCount : public HungServer {
protected:
    static constexpr int kRows = TADOQuery::kCacheRows + 300;
    // A window whose background count is in flight on a backend stopped
    // until the scope of `stopped` ends. Its statement first waits for
    // another's lock, so that its backend is known while it is in flight.
    TForm1& WindowWithAStoppedCount(std::optional<StoppedBackend>& stopped, pid_t& pid)
    {
        MakePerson(kRows);
        TADOQuery::HoldBackgroundCounts(true);
        const auto release = qScopeGuard([] { TADOQuery::HoldBackgroundCounts(false); });
        TForm1& form = PressedWindow();
        EXPECT_EQ(BoxTexts(), QStringList());
        EXPECT_FALSE(form.ADOQuery1->RecordCountKnown());
        Session locker(server->TcpConnectionString(database, QString::fromLatin1(PgServer::kAdmin)),
                       server->Password(QString::fromLatin1(PgServer::kAdmin)));
        locker.Exec(QStringLiteral("BEGIN; LOCK TABLE person IN ACCESS EXCLUSIVE MODE"));
        TADOQuery::HoldBackgroundCounts(false);
        const QString waiting =
            QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
        EXPECT_TRUE(Eventually([&] { return !Scalar(waiting).isNull(); }));
        pid = static_cast<pid_t>(Scalar(waiting).toLongLong());
        stopped.emplace(pid);
        locker.Exec(QStringLiteral("COMMIT"));
        return form;
    }
};

class HungServerCount : public StoppedCount, public ::testing::WithParamInterface<HungCount> {};

TEST_P(HungServerCount, AMovePastTheFirstKeysWaitsWithAWayOut)
{
    const int rows = kRows;
    std::optional<StoppedBackend> stopped;
    pid_t pid = 0;
    TForm1& form = WindowWithAStoppedCount(stopped, pid);
    ASSERT_FALSE(HasFailure());
    jetdb::data::SetAnswerWaitMs(GetParam().answerWaitMs);

    GoTo(form, 0, 1);
    {
        WaitBoxWatch watch(GetParam().abort);
        // What the event loop runs meanwhile and needs the count too is
        // refused, never a second wait for the same worker.
        std::optional<std::string> nested;  // how the call ended
        QTimer meanwhile;
        QObject::connect(&meanwhile, &QTimer::timeout, &meanwhile, [&] {
            const QWidgetList shown = QApplication::topLevelWidgets();
            const bool boxShown = std::any_of(shown.begin(), shown.end(), [](const QWidget* w) {
                return w->objectName() == QLatin1String(jetdb::ui::kServerWaitBox) && w->isVisible();
            });
            if (!boxShown || nested) return;
            try {
                form.ADOQuery1->RecordCount();
                nested = "answered";
            } catch (const EDatabaseError& e) {
                nested = CauseName(e.Cause());
            }
        });
        meanwhile.start(10);
        for (int i = 0; i < rows && !watch.shown; ++i) Key(Qt::Key_PageDown);
        EXPECT_TRUE(watch.shown);
        EXPECT_TRUE(watch.text.contains(QStringLiteral("応答を待っています"))) << watch.text.toStdString();
        EXPECT_GT(watch.ticksWhileWaiting, 0);
        // 中止 may come first; a box left to the deadline meets the timer.
        if (!GetParam().abort) {
            EXPECT_TRUE(nested.has_value());
        }
        if (nested) {
            EXPECT_EQ(*nested, "WrongState");
        }
    }
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("行を数えられません"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().says))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("もう一度"))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(QStringLiteral("保存"))) << texts[0].toStdString();
    EXPECT_LT(form.ADOQuery1->CurrentRow(), TADOQuery::kCacheRows);
    EXPECT_FALSE(form.ADOQuery1->RecordCountKnown());

    // Given up, the count's connection is closed: its backend ends once it
    // goes on, and the next move finds every key.
    stopped->Continue();
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20000));
    Focus(form);
    Key(Qt::Key_PageDown);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->RecordCountKnown());
    EXPECT_EQ(form.ADOQuery1->RecordCount(), rows);
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QString::number(rows));
}

// A press while the count waits on the stopped backend ends that count at
// once, however long its own answer would be waited for, and shows every key.
TEST_F(StoppedCount, APressStopsTheStoppedCountWithoutWaitingForIt)
{
    jetdb::data::SetAnswerWaitMs(3600000);
    std::optional<StoppedBackend> stopped;
    pid_t pid = 0;
    TForm1& form = WindowWithAStoppedCount(stopped, pid);
    ASSERT_FALSE(HasFailure());
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    ASSERT_TRUE(form.ADOQuery1->Active());
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCountKnown(); }));
    EXPECT_EQ(form.ADOQuery1->RecordCount(), kRows);
    stopped->Continue();
    EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 20000));
}

INSTANTIATE_TEST_SUITE_P(Ended, HungServerCount,
                         ::testing::Values(HungCount{"ByAbort", true, 120000, "中止"},
                                           HungCount{"AtTheDeadline", false, 1500, "1.5 秒待っても来ない"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A port on loopback that takes connections and never says a word, as a
// server that hangs before it answers.
class SilentPort {
public:
    SilentPort()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_fd, 16) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            ADD_FAILURE() << "no silent port: " << strerror(errno);
        m_port = ntohs(a.sin_port);
    }
    ~SilentPort()
    {
        if (m_fd >= 0) close(m_fd);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The backend of the window's own connection on `db`.
pid_t WindowsBackend(PgServer& server, const QString& db)
{
    return static_cast<pid_t>(server
                                  .Scalar(QStringLiteral("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                                         "AND usename = '%1' AND backend_type = 'client backend' "
                                                         "AND query NOT LIKE 'LISTEN%'")
                                              .arg(QString::fromLatin1(PgServer::kUser)),
                                          db)
                                  .toLongLong());
}

struct HungConnect {
    const char* name;
    bool postmaster;  // the server's postmaster stopped; else a port that never answers
    bool abort;       // 中止 is clicked; else connect_timeout ends the wait
    const char* says;
};
void PrintTo(const HungConnect& c, std::ostream* os) { *os << c.name; }

class HungConnectPress : public OwnServer, public ::testing::WithParamInterface<HungConnect> {};

// A server that takes the connection and never answers: the press waits in
// the window's event loop with the box, ends by 中止 or at connect_timeout
// with a message saying so and what to do, and shows nothing; once the
// server goes on, the next press shows the table.
TEST_P(HungConnectPress, TheWindowGoesOnAndThePressEndsWithAMessage)
{
    const QString timeout = GetParam().abort ? QStringLiteral(" connect_timeout=60") : QStringLiteral(" connect_timeout=2");
    std::optional<SilentPort> silent;
    std::optional<StoppedBackend> stopped;
    if (GetParam().postmaster) {
        UseServer(server->TcpConnectionString(database) + timeout, server->Password());
        stopped.emplace(server->Pid());
    } else {
        silent.emplace();
        UseServer(QStringLiteral("host=127.0.0.1 port=%1 dbname=jetdb user=jetdb_user").arg(silent->Port()) + timeout,
                  server->Password());
    }
    TForm1& form = ShowWindow();
    {
        WaitBoxWatch watch(GetParam().abort);
        PressButton(form);
        EXPECT_TRUE(watch.shown);
        EXPECT_TRUE(watch.text.contains(QStringLiteral("への接続を待っています"))) << watch.text.toStdString();
        EXPECT_GT(watch.ticksWhileWaiting, 0);
    }
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QString::fromUtf8(GetParam().says))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("まだ何も送っていません"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("作成またはテーブル表示"))) << texts[0].toStdString();
    EXPECT_FALSE(form.ADOQuery1->Active());
    EXPECT_FALSE(QFile::exists(folder.Db()));
    if (!GetParam().postmaster) return;

    stopped->Continue();
    Focus(form);
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->Active());
}

INSTANTIATE_TEST_SUITE_P(Hung, HungConnectPress,
                         ::testing::Values(HungConnect{"SilentPortAborted", false, true, "中止"},
                                           HungConnect{"SilentPortWaitedOut", false, false, "2 秒待っても"},
                                           HungConnect{"StoppedPostmasterAborted", true, true, "中止"},
                                           HungConnect{"StoppedPostmasterWaitedOut", true, false, "2 秒待っても"}),
                         [](const auto& row) { return std::string(row.param.name); });

// A store that must connect again while the postmaster is stopped: 中止
// ends the wait, the row stays as typed with a message that nothing was
// sent, and once the server goes on the next store lands once.
TEST_F(OwnServer, AStoreThatConnectsAgainToAStoppedServerKeepsTheRow)
{
    UseServer(server->TcpConnectionString(database) + QStringLiteral(" connect_timeout=60"), server->Password());
    MakePerson(3);
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    const pid_t pid = WindowsBackend(*server, database);
    Sql(QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid));
    ASSERT_TRUE(Eventually([&] { return Scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1").arg(pid)) == QVariant(0LL); }));
    GoTo(form, 2, 0);
    Key(Qt::Key_Down);
    TypeText(QStringLiteral("9"));
    Key(Qt::Key_Tab);
    TypeText(QStringLiteral("接続待ち"));
    // The first store finds the connection gone; the next one connects again.
    EXPECT_FALSE(form.DBGrid1->PostEditing());
    ASSERT_EQ(BoxTexts().size(), 1);
    {
        StoppedBackend stopped(server->Pid());
        WaitBoxWatch watch(true);
        Focus(form);
        EXPECT_FALSE(form.DBGrid1->PostEditing());
        EXPECT_TRUE(watch.shown);
        EXPECT_GT(watch.ticksWhileWaiting, 0);
    }
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("接続を待つのを中止しました"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(QStringLiteral("行は入力したまま残っています"))) << texts[0].toStdString();
    EXPECT_FALSE(texts[0].contains(QStringLiteral("保存したかどうかは分かりません"))) << texts[0].toStdString();
    EXPECT_EQ(form.ADOQuery1->State(), dsInsert);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("9"));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("接続待ち"));
    EXPECT_EQ(Scalar(QStringLiteral("SELECT count(*) FROM person")), QVariant(3LL));

    Focus(form);
    EXPECT_TRUE(form.DBGrid1->PostEditing());
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei, ',' ORDER BY id) FROM person")),
              QStringLiteral("1:氏名1,2:氏名2,3:氏名3,9:接続待ち"));
}

}  // namespace
