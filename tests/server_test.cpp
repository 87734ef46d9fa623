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

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QInputMethodEvent>
#include <QRandomGenerator>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <stdexcept>

using jetdb::test::PgServer;

namespace {

// Processes events until `done` holds or `ms` pass.
bool Eventually(const std::function<bool()>& done, int ms = 5000)
{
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

private:
    PGconn* m_conn = nullptr;
};

class WindowOnServer : public ::testing::Test {
protected:
    static std::shared_ptr<PgServer> Server() { return PgServer::Shared(); }

    void SetUp() override
    {
        server = Server();
        database = server->NewDatabase();
        folder.dir.EnterWorkDir();
        UseServer(server->TcpConnectionString(database), server->Password());
    }
    void TearDown() override
    {
        forms.clear();
        jetdb::engine::SetLockWaitMs(0);
    }

    void UseServer(const QString& conninfo, const QString& password)
    {
        WriteSettingsFile(folder.Settings(), {{QStringLiteral("DatabasePassword"), password}, {QStringLiteral("DatabaseServer"), conninfo}});
    }

    TForm1& ShowWindow()
    {
        forms.push_back(std::make_unique<TForm1>());
        TForm1& form = *forms.back();
        form.show();
        testers.push_back(std::make_unique<QAbstractItemModelTester>(form.DBGrid1->GridModel(),
                                                                     QAbstractItemModelTester::FailureReportingMode::Fatal));
        return form;
    }
    static void PressButton(TForm1& form) { QTest::mouseClick(form.btnCreate, Qt::LeftButton); }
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
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        if (!form.DBGrid1->isAncestorOf(QApplication::focusWidget())) form.DBGrid1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
    }

    static int Rows(TForm1& form) { return form.DBGrid1->GridModel()->rowCount(); }
    static QString Cell(TForm1& form, int row, int column)
    {
        auto* m = form.DBGrid1->GridModel();
        return m->data(m->index(row, column)).toString();
    }
    // Text as a person types it: ASCII by key, Japanese as an input method
    // commits it.
    static void Type(const QString& text)
    {
        QWidget* w = QApplication::focusWidget();
        ASSERT_NE(w, nullptr);
        if (text.front().unicode() < 0x80) {
            QTest::keyClicks(w, text);
            return;
        }
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QApplication::sendEvent(w, &commit);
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
        Sql(QStringLiteral("CREATE TABLE person (id integer CONSTRAINT idx_no PRIMARY KEY, shimei varchar(255), address varchar(255));"
                           "CREATE INDEX idx_shimei ON person (shimei);"
                           "INSERT INTO person SELECT g, '氏名' || g, '住所' || g FROM generate_series(1, %1) g;"
                           "GRANT SELECT, INSERT, UPDATE, DELETE ON person TO %2")
                .arg(rows)
                .arg(PgServer::kUser));
    }
    QStringList BoxTexts() { return boxes.TakeTexts(); }

    std::shared_ptr<PgServer> server;
    QString database;
    ProgramFolder folder;
    BoxAnswerer boxes;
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
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(column_name || ' ' || data_type || coalesce('(' || "
                                     "character_maximum_length || ')', ''), ', ' ORDER BY ordinal_position) "
                                     "FROM information_schema.columns WHERE table_name = 'person'"))
                  .toString(),
              QStringLiteral("id integer, shimei character varying(255), address character varying(255)"));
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
    Type(QStringLiteral("大阪府"));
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
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowOnServer, TypedRowsEditsAndDeletionsLandOnTheServer)
{
    TForm1& form = PressedWindow();
    ASSERT_EQ(BoxTexts(), QStringList());
    Type(QStringLiteral("7"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("山田太郎"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("東京都港区"));
    Key(Qt::Key_Down);  // past the last row: a new one
    GoTo(form, 1, 0);
    Type(QStringLiteral("8"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("鈴木花子"));
    Key(Qt::Key_Up);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Scalar(QStringLiteral("SELECT string_agg(id || ':' || shimei || ':' || coalesce(address, '-'), ',' ORDER BY id) FROM person")),
              QStringLiteral("7:山田太郎:東京都港区,8:鈴木花子:-"));

    GoTo(form, 0, 2);
    Type(QStringLiteral("大阪府"));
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
    Type(QStringLiteral("大阪府"));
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
    Type(QStringLiteral("2"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("重複"));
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
    Type(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("山田"));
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
    Type(QStringLiteral("横浜市"));
    GoTo(a, 0, 2);
    Type(QStringLiteral("東京都"));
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

// The first screen comes before the count; the rest is counted on a worker.
TEST_F(WindowOnServer, ATableBeyondTheFirstKeysIsCountedInTheBackground)
{
    MakePerson(5000);
    Sql(QStringLiteral("DELETE FROM person WHERE id % 7 = 0"));
    TForm1& form = PressedWindow();
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_EQ(Cell(form, 0, 1), QStringLiteral("氏名1"));
    EXPECT_EQ(form.ADOQuery1->RecordCount(), 5000 - 5000 / 7);
    Key(Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("5000"));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("SHIMEI")).AsString(), QStringLiteral("氏名5000"));
    EXPECT_EQ(form.ADOQuery1->RecNo(), 5000 - 5000 / 7);
}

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
    Type(QStringLiteral("名古屋市"));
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
                         [](const auto& info) { return std::string(info.param.name); });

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
    for (const QString& part : {QStringLiteral("3 行目"), QStringLiteral("「id」"), QStringLiteral("重複しています"),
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
    Sql(QStringLiteral("DELETE FROM person WHERE id <= 3; UPDATE person SET shimei = '変更' WHERE id = 7"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 47 && Cell(form, 3, 1) == QStringLiteral("変更"); }));
    EXPECT_EQ(form.ADOQuery1->FieldByName(QStringLiteral("ID")).AsString(), QStringLiteral("6"));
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
    Type(QStringLiteral("変更"));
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
    UseServer(server->TcpConnectionString(database), QStringLiteral("not-the-password"));
    PressButton(form);
    const QStringList texts = BoxTexts();
    ASSERT_EQ(texts.size(), 1);
    EXPECT_TRUE(texts[0].contains(QStringLiteral("パスワード"))) << texts[0].toStdString();
    EXPECT_FALSE(form.ADOQuery1->Active());
    UseServer(server->TcpConnectionString(database), server->Password());
    PressButton(form);
    EXPECT_EQ(BoxTexts(), QStringList());
    EXPECT_TRUE(form.ADOQuery1->Active());
}

TEST_F(WindowOnServer, WrongPasswordSaysWhereItIsSetAndNeverShowsIt)
{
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
    std::shared_ptr<PgServer> own;
    std::map<QString, QString> statements;
};

TEST_F(OwnServer, StoppedDuringAWriteTheRowStaysAndIsStoredOnceItIsBack)
{
    MakePerson(3);
    TForm1& form = PressedWindow();
    GoTo(form, 1, 1);
    Type(QStringLiteral("再起動"));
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
    Sql(QStringLiteral("INSERT INTO person VALUES (1, '再開', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 1 && Cell(form, 0, 1) == QStringLiteral("再開"); }, 10000));
    EXPECT_EQ(BoxTexts(), QStringList());
    // And after that, news as before.
    Sql(QStringLiteral("INSERT INTO person VALUES (2, '続き', NULL)"));
    EXPECT_TRUE(Eventually([&] { return form.ADOQuery1->RecordCount() == 2; }));
}

TEST_F(OwnServer, AStoppedServerSaysWhatToDoAndTheNextPressConnects)
{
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
        o.logStatements = true;
        return o;
    }
    QString Tls(const QString& ca) const
    {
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
    Type(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("暗号"));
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
    QFile readme(QStringLiteral(JETDB_SOURCE_DIR "/README.md"));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const qsizetype from = text.indexOf(QStringLiteral("sudo -u postgres psql <<'SQL'\n"));
    ASSERT_GE(from, 0);
    const qsizetype begin = text.indexOf(u'\n', from) + 1;
    const QString script = text.mid(begin, text.indexOf(QStringLiteral("\nSQL\n"), begin) - begin);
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
    Type(QStringLiteral("1"));
    Key(Qt::Key_Tab);
    Type(QStringLiteral("事務"));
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

}  // namespace
