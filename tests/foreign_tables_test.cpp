// PERSON as other tools make it (the sqlcipher tool here): the row key as
// ID, the table's own conflict clause, triggers, WITHOUT ROWID, a view and
// rules of the table. The dataset shows and edits them without losing or
// misreporting a row.
#include "db/ADODB.h"
#include "support/db_files.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

using Rows = std::vector<QStringList>;

// One password for making the file with the tool, for opening the dataset's connection and for
// RawDb, so all three reach the same file.
const QString kPassword = QStringLiteral("123");
// Runs after the case's schema in the same tool run, so the triggers and rules of that schema are
// already in force for these rows. A schema must therefore let IDs 1 to 3 in: keep_out acts only
// above 100, and twin only on 4.
const QString kThreeRowsSql =
    QStringLiteral("INSERT INTO PERSON (ID, SHIMEI, ADDRESS) VALUES (1, '一郎', '東京'), (2, '二郎', '大阪'), (3, '三郎', '名古屋');\n");
// The rows of kThreeRowsSql as text, in ID order. The two must be changed together, since the
// expected rows of the cases are built from this one.
const Rows kThreeRows = {
    {QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")},
    {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("大阪")},
    {QStringLiteral("3"), QStringLiteral("三郎"), QStringLiteral("名古屋")},
};

// Each case: the schema the other tool made (PERSON gets the three rows
// after it), what the user does, how that ends (no error, or the cause and
// words of the message, and what it must not say), then the file's rows
// and the rows the dataset shows afterwards.
struct ForeignCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // letters, digits and underscores.
    const char* name;
    const char* schema;
    // Runs on a query that SetUp has already opened on PERSON. A refusal has to leave it as an
    // EDatabaseError; ExpectEnd catches nothing else.
    std::function<void(TADOQuery&)> act;
    bool refused;
    // Compared only when an error was thrown; cases that end without one carry Unspecified as a
    // filler.
    DbCause cause;
    const char* says;
    // Guards against a message that blames the wrong thing, such as another user when a trigger
    // held the row back. Empty means nothing is forbidden.
    const char* mustNotSay;
    TDataSetState stateAfter;
    // PERSON read back in ID order, which can differ from the order the dataset shows.
    Rows stored;
    // In the dataset's own row order, with a refused edit still showing the typed values. Left
    // empty, the comparison is skipped.
    Rows shown;
};

// GoogleTest finds this by argument type and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

void SetField(TADOQuery& q, const char* name, const QVariant& v) { q.FieldByName(QString::fromUtf8(name)).SetValue(v); }

// Leaves the row in edit without posting, so a case can set more fields first. The caller calls
// Post.
void EditFirst(TADOQuery& q, const char* field, const QVariant& v)
{
    q.First();
    q.Edit();
    SetField(q, field, v);
}

// ADDRESS is never set, which is why the expected new rows end in "NULL". The caller posts.
void AppendRow(TADOQuery& q, int id, const char* shimei)
{
    q.Append();
    SetField(q, "ID", id);
    SetField(q, "SHIMEI", QString::fromUtf8(shimei));
}

// Works on a copy of kThreeRows, replacing only the row shown first; the shared constant stays as
// it is.
Rows WithFirst(QStringList first)
{
    Rows r = kThreeRows;
    r[0] = std::move(first);
    return r;
}

// Takes the rows by value, so calls can be nested to add two rows without touching kThreeRows.
Rows Plus(Rows r, const QStringList& extra)
{
    r.push_back(extra);
    return r;
}

// A name too long for the table's own rule, typed into the first row.
void PostLongName(TADOQuery& q)
{
    // Six characters against the limit of three in the CHECK cases; SQLite's length() counts
    // characters of text, not bytes.
    EditFirst(q, "SHIMEI", QStringLiteral("長い名前です"));
    q.Post();
}
// The refused name stays on screen as typed while the file keeps the old one, so these cases pair
// this with kThreeRows as the stored rows.
const Rows kLongNameShown = WithFirst({QStringLiteral("1"), QStringLiteral("長い名前です"), QStringLiteral("東京")});

const ForeignCase kCases[] = {
    {"RowKeyAsIdChangedThenTheName",
     "CREATE TABLE PERSON (ID INTEGER PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n",
     [](TADOQuery& q) {
         // INTEGER PRIMARY KEY makes ID the rowid itself, so the first Post moves the row from key
         // 1 to key 10. The second edit must look for 10; with the old key it would find no row.
         // The file then reads 2, 3, 10 by ID, while the dataset keeps the changed row in first
         // place.
         EditFirst(q, "ID", 10);
         q.Post();
         q.Edit();
         SetField(q, "SHIMEI", QStringLiteral("十郎"));
         q.Post();
     },
     false, DbCause::Unspecified, "", "", dsBrowse,
     {kThreeRows[1], kThreeRows[2], {QStringLiteral("10"), QStringLiteral("十郎"), QStringLiteral("東京")}},
     WithFirst({QStringLiteral("10"), QStringLiteral("十郎"), QStringLiteral("東京")})},
    {"OwnReplaceClauseRefusesADuplicateNewRow",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY ON CONFLICT REPLACE, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n",
     [](TADOQuery& q) {
         // Left to itself, the table's REPLACE clause would delete 二郎 and store 次郎 with no error.
         // The case expects a Duplicate refusal instead: the file keeps its three rows and the
         // typed row stays in insert, so ID 2 shows twice.
         AppendRow(q, 2, "次郎");
         q.Post();
     },
     true, DbCause::Duplicate, "ID", "", dsInsert, kThreeRows,
     Plus(kThreeRows, {QStringLiteral("2"), QStringLiteral("次郎"), QStringLiteral("NULL")})},
    {"OwnReplaceClauseRefusesADuplicateChangedId",
     "CREATE TABLE PERSON (ID INTEGER PRIMARY KEY ON CONFLICT REPLACE, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n",
     [](TADOQuery& q) {
         // Changing 1 to 3 under REPLACE would silently remove 三郎 and leave two rows. The refusal
         // keeps all three in the file, and the dataset stays in edit with the typed 3.
         EditFirst(q, "ID", 3);
         q.Post();
     },
     true, DbCause::Duplicate, "ID", "", dsEdit, kThreeRows,
     WithFirst({QStringLiteral("3"), QStringLiteral("一郎"), QStringLiteral("東京")})},
    {"TriggerIgnoresTheNewRow",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TRIGGER keep_out BEFORE INSERT ON PERSON WHEN NEW.ID > 100 BEGIN SELECT RAISE(IGNORE); END;\n",
     [](TADOQuery& q) {
         // 200 is above the trigger's 100, so RAISE(IGNORE) drops the insert. SQLite reports no
         // error for that, so the dataset has to notice that no row was stored.
         AppendRow(q, 200, "二百");
         q.Post();
     },
     true, DbCause::NotStored, "保存されていません", "", dsInsert, kThreeRows,
     Plus(kThreeRows, {QStringLiteral("200"), QStringLiteral("二百"), QStringLiteral("NULL")})},
    {"TriggerIgnoresTheChange",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TRIGGER frozen BEFORE UPDATE ON PERSON BEGIN SELECT RAISE(IGNORE); END;\n",
     [](TADOQuery& q) {
         // An ignored update changes no row, just as one would if the row had gone in the
         // meantime. The message must not mistake the trigger for another user's change.
         EditFirst(q, "SHIMEI", QStringLiteral("一子"));
         q.Post();
     },
     true, DbCause::NotStored, "保存されていません", "ほかのユーザー", dsEdit, kThreeRows,
     WithFirst({QStringLiteral("1"), QStringLiteral("一子"), QStringLiteral("東京")})},
    {"TriggerIgnoresTheDeletion",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TRIGGER kept BEFORE DELETE ON PERSON BEGIN SELECT RAISE(IGNORE); END;\n",
     [](TADOQuery& q) {
         // Delete takes effect without a Post, so a refusal returns to browse, and the row the
         // trigger kept must still be shown.
         q.First();
         q.Delete();
     },
     true, DbCause::NotStored, "削除されていません", "ほかのユーザー", dsBrowse, kThreeRows, kThreeRows},
    {"TriggerChangesOtherRows",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TRIGGER moved_all AFTER UPDATE OF ADDRESS ON PERSON BEGIN\n"
     "  UPDATE PERSON SET ADDRESS = NEW.ADDRESS WHERE ID <> NEW.ID;\n"
     "END;\n",
     [](TADOQuery& q) {
         // Only row 1 is posted; the trigger then writes 札幌 into rows 2 and 3. The dataset has to
         // show those changes too, not just the row it sent.
         EditFirst(q, "ADDRESS", QStringLiteral("札幌"));
         q.Post();
     },
     false, DbCause::Unspecified, "", "", dsBrowse,
     {{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("札幌")},
      {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("札幌")},
      {QStringLiteral("3"), QStringLiteral("三郎"), QStringLiteral("札幌")}},
     {{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("札幌")},
      {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("札幌")},
      {QStringLiteral("3"), QStringLiteral("三郎"), QStringLiteral("札幌")}}},
    {"TriggerAddsAnotherRowOnInsert",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TRIGGER twin AFTER INSERT ON PERSON WHEN NEW.ID = 4 BEGIN\n"
     "  INSERT INTO PERSON (ID, SHIMEI) VALUES (5, '五郎');\n"
     "END;\n",
     [](TADOQuery& q) {
         // ID 4 sets off the trigger, which adds 5; that row does not match the WHEN clause, so it
         // ends there. The dataset must show both, though the user typed only one.
         AppendRow(q, 4, "四郎");
         q.Post();
     },
     false, DbCause::Unspecified, "", "", dsBrowse,
     Plus(Plus(kThreeRows, {QStringLiteral("4"), QStringLiteral("四郎"), QStringLiteral("NULL")}),
          {QStringLiteral("5"), QStringLiteral("五郎"), QStringLiteral("NULL")}),
     Plus(Plus(kThreeRows, {QStringLiteral("4"), QStringLiteral("四郎"), QStringLiteral("NULL")}),
          {QStringLiteral("5"), QStringLiteral("五郎"), QStringLiteral("NULL")})},
    {"WithoutRowidIsShownReadOnlySayingWhy",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255)) WITHOUT ROWID;\n",
     [](TADOQuery& q) { q.Edit(); }, true, DbCause::ReadOnly, "WITHOUT ROWID", "", dsBrowse, kThreeRows, kThreeRows},
    {"ViewIsShownReadOnlySayingWhy",
     "CREATE TABLE PEOPLE (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE VIEW PERSON_VIEW AS SELECT ID, SHIMEI, ADDRESS FROM PEOPLE;\n"
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n",
     [](TADOQuery& q) {
         // SetUp opened the query on PERSON, so it is closed and its SQL replaced before it opens
         // on the view. PEOPLE gets no rows, the three go into PERSON, and the empty shown list
         // leaves the display unchecked. What counts is the refusal of Append and that PERSON is
         // unchanged.
         q.Close();
         q.SQL().Clear();
         q.SQL().Add(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON_VIEW "));
         q.Open();
         q.Append();
     },
     true, DbCause::ReadOnly, "ビュー", "", dsBrowse, kThreeRows, {}},
    {"CheckOfTheTableNotAField",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255), CHECK (length(SHIMEI) <= 3));\n",
     PostLongName, true, DbCause::InvalidValue, "表の規則", "フィールド", dsEdit, kThreeRows, kLongNameShown},
    {"NamedCheckOfTheTableNotAField",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255),"
     " CONSTRAINT short_name CHECK (length(SHIMEI) <= 3));\n",
     PostLongName, true, DbCause::InvalidValue, "short_name", "フィールド", dsEdit, kThreeRows, kLongNameShown},
};

// Runs what the user does: no error, or one of `cause` whose message says
// `says` (and not `mustNotSay`, when given).
void ExpectEnd(const std::function<void(TADOQuery&)>& act, TADOQuery& q, bool refused, DbCause cause, const char* says,
               const char* mustNotSay)
{
    // Any exception other than EDatabaseError passes through and fails the test in GoogleTest
    // itself.
    try {
        act(q);
        EXPECT_FALSE(refused) << "not refused";
    } catch (const EDatabaseError& e) {
        // An error in a case that should succeed fails here with its message, and the checks below
        // still run to show more of it.
        EXPECT_TRUE(refused) << e.Message().toStdString();
        EXPECT_EQ(e.Cause(), cause) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(QString::fromUtf8(says))) << e.Message().toStdString();
        // Every string contains the empty one, so without this test an empty mustNotSay would fail
        // each refusal. An empty `says` needs no such guard, because it always matches.
        if (*mustNotSay) {
            EXPECT_FALSE(e.Message().contains(QString::fromUtf8(mustNotSay))) << e.Message().toStdString();
        }
    }
}

// The file the tool made for a case, open on the program's SELECT.
template <class Case>
class MadeByTool : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // The key line comes first because SQLCipher needs the key before anything touches the
        // file; then the schema, then the rows. GetParam needs `this->` since the base class
        // depends on the template parameter.
        const CliResult made = RunSqlcipher(path, ToolKeyLine(path, kPassword) +
                                                      QString::fromUtf8(this->GetParam().schema) + kThreeRowsSql);
        // A fatal failure in SetUp keeps the test body from running, so a schema the tool rejects
        // is reported here and not as wrong rows.
        ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
        OpenConnection(connection, path, kPassword);
        query.SetConnection(&connection);
        query.SQL().Add(kSelectPersonLine);
        query.Open();
    }

    // What the dataset shows, NULL as "NULL" like RawDb.
    Rows Shown()
    {
        Rows rows;
        for (int r = 0; r < query.DisplayRowCount(); ++r) {
            QStringList row;
            for (int f = 0; f < query.FieldCount(); ++f) {
                const QVariant v = query.DisplayValue(r, f);
                // An invalid and a null value both become "NULL". toString() alone would make them
                // look like an empty text and hide the difference.
                row << (v.isValid() && !v.isNull() ? v.toString() : QStringLiteral("NULL"));
            }
            rows.push_back(row);
        }
        return rows;
    }

    // The order of these members matters: path is built from dir, and the query is destroyed
    // before the connection it points to, with dir last.
    TestDir dir;
    const QString path = dir.Path(QStringLiteral("other.db"));
    TADOConnection connection;
    TADOQuery query;
};

class ForeignTable : public MadeByTool<ForeignCase> {};

TEST_P(ForeignTable, EditsWithoutLosingOrMisreportingARow)
{
    const ForeignCase& c = GetParam();
    ExpectEnd(c.act, query, c.refused, c.cause, c.says, c.mustNotSay);
    EXPECT_EQ(query.State(), c.stateAfter);
    // Empty stands for "not compared", not for "shows no rows".
    if (!c.shown.empty()) {
        EXPECT_EQ(Shown(), c.shown);
    }
    // Reads the file by its path and password instead of asking the dataset, so a dataset that
    // shows a change it never stored is caught.
    RawDb raw(path, kPassword);
    EXPECT_EQ(raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID")), c.stored);
}

INSTANTIATE_TEST_SUITE_P(MadeByTheTool, ForeignTable, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------------------ foreign keys

// Each case: PERSON and the tables that refer to it (or it to them), what
// the user does, how that ends (no error, or the words of the message and
// what the dataset is left in), then PERSON's rows, the other table's rows
// (`other` read in its order) and PERSON as the dataset shows it.
struct RuleCase {
    // There is no cause here: the test expects RuleRefused for each refusal.
    const char* name;
    const char* schema;
    std::function<void(TADOQuery&)> act;
    bool refused;
    // Names the rule as well as the table: the columns on both sides and, in the delete and update
    // cases, the ON DELETE or ON UPDATE action.
    const char* says;
    TDataSetState stateAfter;
    Rows stored;
    // A whole SELECT with its own ORDER BY, since the other table is ORDERS in some cases and
    // MEMBERS in another.
    const char* other;
    Rows otherStored;
    // Always compared, unlike in ForeignCase, so an empty list would mean that no rows are shown.
    Rows shown;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

void DeleteFirst(TADOQuery& q)
{
    q.First();
    q.Delete();
}

// Moves ID 1 to 10, the key that orders 1 and 2 refer to, so both the restrict and the cascade
// rule have something to act on.
void PostFirstId(TADOQuery& q)
{
    EditFirst(q, "ID", 10);
    q.Post();
}

const char* const kOrdersOfPerson = "SELECT NO, PERSON_ID FROM ORDERS ORDER BY NO";
// Orders 1 and 2 belong to person 1 and order 3 to person 2. Deleting person 1 with a cascade
// therefore leaves just kOrders[2].
const Rows kOrders = {{QStringLiteral("1"), QStringLiteral("1")},
                      {QStringLiteral("2"), QStringLiteral("1")},
                      {QStringLiteral("3"), QStringLiteral("2")}};
// A macro, so that the literal joins onto the schema text before it. These rows go in before
// PERSON has any, so the load works only while the tool does not enforce foreign keys.
#define ORDERS_ROWS "INSERT INTO ORDERS VALUES (1, 1), (2, 1), (3, 2);\n"
const Rows kFirstGone = {kThreeRows[1], kThreeRows[2]};
const Rows kFirstIdTen = WithFirst({QStringLiteral("10"), QStringLiteral("一郎"), QStringLiteral("東京")});

// After the cascade on a changed ID, the row with 10 is last in the stored rows, which are sorted
// by ID, but first in the dataset. A bare REFERENCES PERSON means its primary key, and the message
// must still spell out PERSON(ID). A rule on ADDRESS, which is neither key nor unique, makes
// SQLite fail the delete itself, whatever rows refer to it.
const RuleCase kRuleCases[] = {
    {"DeleteCascadesToTheRowsReferringToIt",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ID) ON DELETE CASCADE);\n" ORDERS_ROWS,
     DeleteFirst, false, "", dsBrowse, kFirstGone, kOrdersOfPerson, {kOrders[2]}, kFirstGone},
    {"DeleteRestrictedKeepsTheRowNamingTheRule",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ID) ON DELETE RESTRICT);\n" ORDERS_ROWS,
     DeleteFirst, true, "表「ORDERS」の行がこの行を参照しています (外部キー ORDERS(PERSON_ID) → PERSON(ID) ON DELETE RESTRICT)",
     dsBrowse, kThreeRows, kOrdersOfPerson, kOrders, kThreeRows},
    {"DeleteOfAReferredRowWithNoClauseIsRefused",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON);\n" ORDERS_ROWS,
     DeleteFirst, true, "ORDERS(PERSON_ID) → PERSON(ID) ON DELETE NO ACTION", dsBrowse, kThreeRows, kOrdersOfPerson,
     kOrders, kThreeRows},
    {"DeleteOfARowNobodyRefersToGoes",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ID) ON DELETE RESTRICT);\n"
     "INSERT INTO ORDERS VALUES (3, 2);\n",
     DeleteFirst, false, "", dsBrowse, kFirstGone, kOrdersOfPerson, {kOrders[2]}, kFirstGone},
    {"RuleOnColumnsThatAreNoKeyIsNamedAndTheRowStays",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ADDRESS));\n" ORDERS_ROWS,
     DeleteFirst, true, "表「ORDERS」の外部キーが表「PERSON」の主キーでも一意でもない列を参照している", dsBrowse, kThreeRows,
     kOrdersOfPerson, kOrders, kThreeRows},
    {"ChangedIdRestrictedKeepsTheRowBeingTyped",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ID) ON UPDATE RESTRICT);\n" ORDERS_ROWS,
     PostFirstId, true, "ORDERS(PERSON_ID) → PERSON(ID) ON UPDATE RESTRICT", dsEdit, kThreeRows, kOrdersOfPerson, kOrders,
     kFirstIdTen},
    {"ChangedIdCascadesToTheRowsReferringToIt",
     "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
     "CREATE TABLE ORDERS (NO INTEGER PRIMARY KEY, PERSON_ID INT REFERENCES PERSON(ID) ON UPDATE CASCADE);\n" ORDERS_ROWS,
     PostFirstId, false, "", dsBrowse, {kThreeRows[1], kThreeRows[2], kFirstIdTen[0]}, kOrdersOfPerson,
     {{QStringLiteral("1"), QStringLiteral("10")}, {QStringLiteral("2"), QStringLiteral("10")}, kOrders[2]}, kFirstIdTen},
    {"NewRowWithoutItsParentKeepsTheRowBeingTyped",
     "CREATE TABLE MEMBERS (ID INT PRIMARY KEY);\n"
     "INSERT INTO MEMBERS VALUES (1), (2), (3);\n"
     "CREATE TABLE PERSON (ID INT PRIMARY KEY REFERENCES MEMBERS(ID), SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n",
     [](TADOQuery& q) {
         // Here PERSON is the referring table. MEMBERS holds 1 to 3, which covers the usual rows,
         // so 4 is the first ID without a parent.
         AppendRow(q, 4, "四郎");
         q.Post();
     },
     true, "表「MEMBERS」に「ID」の値の行がありません (外部キー PERSON(ID) → MEMBERS(ID))", dsInsert, kThreeRows,
     "SELECT ID FROM MEMBERS ORDER BY ID", {{QStringLiteral("1")}, {QStringLiteral("2")}, {QStringLiteral("3")}},
     Plus(kThreeRows, {QStringLiteral("4"), QStringLiteral("四郎"), QStringLiteral("NULL")})},
};

class ForeignRule : public MadeByTool<RuleCase> {};

TEST_P(ForeignRule, IsKeptAndARefusalNamesIt)
{
    const RuleCase& c = GetParam();
    ExpectEnd(c.act, query, c.refused, DbCause::RuleRefused, c.says, "");
    EXPECT_EQ(query.State(), c.stateAfter);
    EXPECT_EQ(Shown(), c.shown);
    RawDb raw(path, kPassword);
    EXPECT_EQ(raw.Rows(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON ORDER BY ID")), c.stored);
    // Shows that a cascade reached the referring rows, or that a refusal left them alone.
    EXPECT_EQ(raw.Rows(QString::fromUtf8(c.other)), c.otherStored);
}

INSTANTIATE_TEST_SUITE_P(MadeByTheTool, ForeignRule, ::testing::ValuesIn(kRuleCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ------------------------------------------------- text in other encodings

// Each case: the first row's name as another tool stored it (an SQL
// expression), what the user does to that row, the name as the dataset
// shows it, then the file's rows afterwards with the name as stored (hex
// and type).
struct EncodingCase {
    const char* name;
    const char* schema;
    std::function<void(TADOQuery&)> act;
    // Compared with the name in the first row after the action; empty skips it, as when that row
    // has been deleted.
    const char* shown;
    // Four columns: ID, the name's bytes in hex, its storage type and the address.
    Rows stored;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

// Takes an SQL expression as a string literal, so a name can be stored as any bytes or type. Row 4
// goes in before the usual three, and with INT PRIMARY KEY the ID is not the rowid, so it gets the
// lowest rowid in spite of its higher ID.
#define PERSON_WITH_FIRST_NAME(expr) \
    "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n" \
    "INSERT INTO PERSON VALUES (4, " expr ", '京都');\n"

// Sets only the address, so any change to the stored name would come from the dataset writing back
// a field nobody touched.
void PostFirstAddress(TADOQuery& q)
{
    EditFirst(q, "ADDRESS", QStringLiteral("神戸"));
    q.Post();
}

// The three rows of every case, name as stored, then the other tool's row
// (ID 4) when it is still there.
Rows WithTheirs(const QStringList& theirs)
{
    Rows r;
    // The UTF-8 bytes of the three names, which must stay in the order of kThreeRows because both
    // are read with the same index.
    const char* const hex[] = {"E4B880E9838E", "E4BA8CE9838E", "E4B889E9838E"};
    for (size_t i = 0; i < kThreeRows.size(); ++i)
        r.push_back({kThreeRows[i][0], QString::fromLatin1(hex[i]), QStringLiteral("text"), kThreeRows[i][2]});
    if (!theirs.isEmpty()) r.push_back(theirs);
    return r;
}

// The same bytes 82A082A2 show as あい in each Shift_JIS case, and they stay in the file as long as
// only the address is edited. Bytes that cannot be decoded show a replacement character between A
// and B, yet 41FF42 is kept. A name stored as a blob must stay a blob, although it is shown as
// text.
const EncodingCase kEncodingCases[] = {
    {"ShiftJisNameKeepsItsBytesWhenTheAddressIsEdited", PERSON_WITH_FIRST_NAME("CAST(X'82A082A2' AS TEXT)"),
     PostFirstAddress, "あい",
     WithTheirs({QStringLiteral("4"), QStringLiteral("82A082A2"), QStringLiteral("text"), QStringLiteral("神戸")})},
    {"ShiftJisNameRowIsDeleted", PERSON_WITH_FIRST_NAME("CAST(X'82A082A2' AS TEXT)"),
     [](TADOQuery& q) {
         // The row must be found and removed even though its name is not valid UTF-8; only the
         // usual three may remain.
         q.First();
         q.Delete();
     },
     "", WithTheirs({})},
    {"ShiftJisNameRetypedIsStoredAsTyped", PERSON_WITH_FIRST_NAME("CAST(X'82A082A2' AS TEXT)"),
     [](TADOQuery& q) {
         // Types exactly the text already shown. Setting the field counts as a change, so the name
         // is now stored in UTF-8 as E38182E38184.
         EditFirst(q, "SHIMEI", QStringLiteral("あい"));
         q.Post();
     },
     "あい", WithTheirs({QStringLiteral("4"), QStringLiteral("E38182E38184"), QStringLiteral("text"), QStringLiteral("京都")})},
    {"UndecodableNameKeepsItsBytes", PERSON_WITH_FIRST_NAME("CAST(X'41FF42' AS TEXT)"), PostFirstAddress,
     "A\xEF\xBF\xBD" "B",
     WithTheirs({QStringLiteral("4"), QStringLiteral("41FF42"), QStringLiteral("text"), QStringLiteral("神戸")})},
    {"NameStoredAsBytesKeepsItsType", PERSON_WITH_FIRST_NAME("X'E4B880'"), PostFirstAddress, "一",
     WithTheirs({QStringLiteral("4"), QStringLiteral("E4B880"), QStringLiteral("blob"), QStringLiteral("神戸")})},
};

class OtherEncoding : public MadeByTool<EncodingCase> {};

TEST_P(OtherEncoding, RowIsEditedAndDeletedKeepingUntouchedBytes)
{
    const EncodingCase& c = GetParam();
    // The actions work on the first row, so the test stops here if that is not row 4; otherwise it
    // would edit one of the usual rows.
    ASSERT_EQ(query.DisplayValue(0, 0).toInt(), 4);
    try {
        c.act(query);
    } catch (const EDatabaseError& e) {
        // No case here expects a refusal. The failure is not fatal, so the state and the file are
        // still compared afterwards.
        ADD_FAILURE() << e.Message().toStdString();
    }
    EXPECT_EQ(query.State(), dsBrowse);
    if (*c.shown) {
        EXPECT_EQ(query.DisplayValue(0, 1).toString(), QString::fromUtf8(c.shown));
    }
    RawDb raw(path, kPassword);
    // Reading the name as plain text would hide a re-encoding. hex() gives the same digits for a
    // text and a blob with equal bytes, so typeof() is needed to tell them apart.
    EXPECT_EQ(raw.Rows(QStringLiteral("SELECT ID, hex(SHIMEI), typeof(SHIMEI), ADDRESS FROM PERSON ORDER BY ID")), c.stored);
}

INSTANTIATE_TEST_SUITE_P(MadeByTheTool, OtherEncoding, ::testing::ValuesIn(kEncodingCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
