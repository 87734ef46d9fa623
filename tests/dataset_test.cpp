// The query as the grid's dataset: its fields, states and moves, what a Post
// stores or refuses, rows changed behind its back, views and the row cache.
#include "db/sqlcipher/FileLink.h"
#include "db/ADODB.h"
#include "db/EditRecord.h"
#include "support/db_files.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <QTest>
#include <gtest/gtest.h>
#include <random>
#include <stdexcept>

namespace {

using Rows = std::vector<QStringList>;

// Listed in ascending ID order, which is also the order the expected lists take from StoredRows.
// The case tables below copy rows out of this constant while they are initialised, so it must stay
// defined above them in this same source file; otherwise they could copy from a vector that is not
// built yet.
const Rows kThreeRows = {
    {u"1"_qs, u"一郎"_qs, u"東京"_qs},
    {u"2"_qs, u"二郎"_qs, u"大阪"_qs},
    {u"3"_qs, u"三郎"_qs, u"名古屋"_qs},
};

// PERSON with three rows, open on the program's SELECT.
class DatasetTest : public PersonDb {
protected:
    void SetUp() override
    {
        // The rows go in before the query opens, so each test starts in dsBrowse on record 1 (一郎)
        // with three rows already in the dataset. Inserting after OpenSelect would need a Refresh,
        // as NullValueReadsAsNull shows.
        PersonDb::SetUp();
        InsertRows(kThreeRows);
        OpenSelect();
    }
    // Reads whatever record is current, and during an edit it gives the typed text, not the stored
    // one. The conflict and lock tests depend on that to see that a refused Post kept the user's
    // input.
    QString Shimei() { return query.FieldByName(u"SHIMEI"_qs).AsString(); }
};

TEST_F(DatasetTest, FieldsAreTypedFromTheDeclaredColumns)
{
    const struct {
        QString name;
        TFieldType type;
        int size;
    } expected[] = {{u"ID"_qs, ftInteger, 0}, {u"SHIMEI"_qs, ftWideString, 255}, {u"ADDRESS"_qs, ftWideString, 255}};
    ASSERT_EQ(query.FieldCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name.toStdString());
        EXPECT_EQ(query.Fields(i).FieldName(), expected[i].name);
        EXPECT_EQ(query.Fields(i).DataType(), expected[i].type);
        EXPECT_EQ(query.Fields(i).Size(), expected[i].size);
        EXPECT_EQ(query.Fields(i).Index(), i);
        // The lookup ignores case, and the test compares addresses: FindField must hand out the
        // same field object as Fields(i), not an equal copy.
        EXPECT_EQ(query.FindField(expected[i].name.toLower()), &query.Fields(i));
    }
    // The two lookups differ on an unknown name: FindField answers with a null pointer,
    // FieldByName throws. Code that may meet a missing column has to use the first.
    EXPECT_EQ(query.FindField(u"NAME"_qs), nullptr);
    EXPECT_THROW(query.FieldByName(u"NAME"_qs), EDatabaseError);

    const QVariant id = query.FieldByName(u"ID"_qs).Value();
    // toInt() alone would also turn the text "1" into 1, so the variant's type is checked first.
    // Both integer widths are accepted.
    EXPECT_TRUE(id.typeId() == QMetaType::Int || id.typeId() == QMetaType::LongLong) << id.typeName();
    EXPECT_EQ(id.toInt(), 1);
    EXPECT_EQ(query.FieldByName(u"ADDRESS"_qs).Value().toString(), u"東京"_qs);
}

TEST_F(DatasetTest, NullValueReadsAsNull)
{
    // The text NULL in a row list stands for the SQL null, both here on the way in and in the
    // lists StoredRows returns. The row is written around the open query, so Refresh has to run
    // before Last can land on ID 4.
    InsertRows({{u"4"_qs, u"NULL"_qs, u"NULL"_qs}});
    query.Refresh();
    query.Last();
    EXPECT_TRUE(query.FieldByName(u"SHIMEI"_qs).IsNull());
    EXPECT_EQ(Shimei(), QString());
}

// ---------------------------------------------------------------- editing

// The record under edit, on its own: begun and cleared in one place each.
TEST(EditRecord, BeginsFromTheRowAsReadAndClearsWhole)
{
    using jetdb::data::EditRecord;
    EditRecord r;
    EXPECT_FALSE(r.Active());
    // The 7 is a display position. For an Update it is dropped and insertPos stays -1, while the
    // Insert further down keeps its 2. Begin also fills current and original with the same row,
    // which is why Modified() is still false.
    r.Begin(EditRecord::Update, {QVariant(1), QVariant(u"一郎"_qs)}, 7);
    EXPECT_TRUE(r.Active());
    EXPECT_FALSE(r.Modified());
    EXPECT_EQ(r.current, r.original);
    EXPECT_EQ(r.insertPos, -1) << "only an insert has a place of its own";
    // Set writes to current and marks only that column in changed; original keeps the value as
    // read. With two columns, setting index 1 gives {false, true}, and index 2 is out of range and
    // throws.
    r.Set(1, u"一子"_qs);
    EXPECT_TRUE(r.Modified());
    EXPECT_EQ(r.changed, (std::vector<bool>{false, true}));
    EXPECT_EQ(r.original.at(1).toString(), u"一郎"_qs) << "what the write compares against";
    EXPECT_EQ(r.current.at(1).toString(), u"一子"_qs);
    EXPECT_THROW(r.Set(2, 0), std::out_of_range);

    r.Clear();
    EXPECT_FALSE(r.Active());
    EXPECT_TRUE(r.current.empty());
    EXPECT_TRUE(r.original.empty()) << "a cancelled edit leaves no original behind";
    EXPECT_TRUE(r.changed.empty());

    // Begin is called on a record that was just cleared, so nothing of the update may show
    // through: three null columns, no changed flag, and position 2 as given.
    r.Begin(EditRecord::Insert, jetdb::data::Row(3), 2);
    EXPECT_EQ(r.insertPos, 2);
    EXPECT_EQ(r.original, jetdb::data::Row(3));
    EXPECT_FALSE(r.Modified());
}

struct EditCase {
    const char* name;
    // Runs on a dataset freshly opened on record 1, so an act that calls Edit without moving first
    // works on ID 1. It may hold expectations of its own for states that are gone again by the
    // time the test body looks.
    std::function<void(TADOQuery&)> act;
    TDataSetState state;
    int recordCount;
    QString currentShimei;  // the current record afterwards
    // The file's rows in ID order, which can differ from the order in the dataset, with a null
    // written as the text NULL.
    Rows stored;
};

// GoogleTest finds this overload through the argument's type and prints the case name in failure
// messages. Without it a struct like this would be printed as raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

void Set(TADOQuery& q, const char* field, const QString& value) { q.FieldByName(QString::fromLatin1(field)).SetAsString(value); }

// The test body runs each act and then compares state, count, current SHIMEI and stored rows.
// After DeleteMiddle the following row is current, after DeleteLast the one before. An insert
// cancelled by Delete after Append leaves the last row current, not the row that was current
// before the Append.
const EditCase kEditCases[] = {
    {"EditPost",
     [](TADOQuery& q) {
         q.First();
         q.Edit();
         EXPECT_EQ(q.State(), dsEdit);
         Set(q, "SHIMEI", u"一子"_qs);
         EXPECT_TRUE(q.Modified());
         q.Post();
     },
     dsBrowse, 3, u"一子"_qs, {{u"1"_qs, u"一子"_qs, u"東京"_qs}, kThreeRows[1], kThreeRows[2]}},
    {"EditCancel",
     [](TADOQuery& q) {
         q.Edit();
         Set(q, "SHIMEI", u"一子"_qs);
         q.Cancel();
     },
     dsBrowse, 3, u"一郎"_qs, kThreeRows},
    {"EditIdThenShimeiStoresBoth",
     [](TADOQuery& q) {
         // Post has to find the row by the ID it was read with, 1, and not by the typed 10. The
         // renumbered row is expected last in the file's list because that list is in ID order.
         q.Edit();
         Set(q, "ID", u"10"_qs);
         Set(q, "SHIMEI", u"十郎"_qs);
         q.Post();
     },
     dsBrowse, 3, u"十郎"_qs, {kThreeRows[1], kThreeRows[2], {u"10"_qs, u"十郎"_qs, u"東京"_qs}}},
    {"EditToNullAddress",
     [](TADOQuery& q) {
         q.Edit();
         // An invalid QVariant is how a null is set; the stored row then shows NULL for the
         // address.
         q.FieldByName(u"ADDRESS"_qs).SetValue(QVariant());
         q.Post();
     },
     dsBrowse, 3, u"一郎"_qs, {{u"1"_qs, u"一郎"_qs, u"NULL"_qs}, kThreeRows[1], kThreeRows[2]}},
    {"EditPostThenEditAgain",
     [](TADOQuery& q) {
         // The second edit must start from the row as the first Post left it. If it still compared
         // against 一郎, the write would look like a conflict with another user.
         q.Edit();
         Set(q, "SHIMEI", u"一子"_qs);
         q.Post();
         q.Edit();
         Set(q, "ADDRESS", u"横浜"_qs);
         q.Post();
     },
     dsBrowse, 3, u"一子"_qs, {{u"1"_qs, u"一子"_qs, u"横浜"_qs}, kThreeRows[1], kThreeRows[2]}},
    {"InsertPost",
     [](TADOQuery& q) {
         // Insert opens the new row in the place of record 2 and pushes that record down.
         // RecordCount stays at 3 because it leaves the pending row out, DisplayRowCount includes
         // it and gives 4, and CurrentRow is 1 since display rows count from zero.
         q.SetRecNo(2);
         q.Insert();
         EXPECT_EQ(q.State(), dsInsert);
         EXPECT_EQ(q.RecordCount(), 3);
         EXPECT_EQ(q.DisplayRowCount(), 4);
         EXPECT_EQ(q.CurrentRow(), 1);
         Set(q, "ID", u"4"_qs);
         Set(q, "SHIMEI", u"四郎"_qs);
         q.Post();
     },
     dsBrowse, 4, u"四郎"_qs, {kThreeRows[0], kThreeRows[1], kThreeRows[2], {u"4"_qs, u"四郎"_qs, u"NULL"_qs}}},
    {"AppendPost",
     [](TADOQuery& q) {
         q.Append();
         EXPECT_EQ(q.State(), dsInsert);
         // Display rows count from zero, so the row after three existing ones is 3.
         EXPECT_EQ(q.CurrentRow(), 3);
         Set(q, "ID", u"5"_qs);
         Set(q, "SHIMEI", u"五郎"_qs);
         Set(q, "ADDRESS", u"札幌"_qs);
         q.Post();
     },
     dsBrowse, 4, u"五郎"_qs, {kThreeRows[0], kThreeRows[1], kThreeRows[2], {u"5"_qs, u"五郎"_qs, u"札幌"_qs}}},
    {"InsertThenEditTheNewRow",
     [](TADOQuery& q) {
         // The dataset must take over the new row's key at the first Post. Otherwise the second
         // Post, which is an update, would have no stored row to aim at.
         q.Append();
         Set(q, "ID", u"4"_qs);
         q.Post();
         q.Edit();
         Set(q, "SHIMEI", u"四郎"_qs);
         q.Post();
     },
     dsBrowse, 4, u"四郎"_qs, {kThreeRows[0], kThreeRows[1], kThreeRows[2], {u"4"_qs, u"四郎"_qs, u"NULL"_qs}}},
    {"InsertCancel",
     [](TADOQuery& q) {
         q.SetRecNo(2);
         q.Insert();
         Set(q, "ID", u"4"_qs);
         q.Cancel();
     },
     dsBrowse, 3, u"二郎"_qs, kThreeRows},
    {"DeleteMiddle",
     [](TADOQuery& q) {
         q.SetRecNo(2);
         q.Delete();
     },
     dsBrowse, 2, u"三郎"_qs, {kThreeRows[0], kThreeRows[2]}},
    {"DeleteLast",
     [](TADOQuery& q) {
         q.Last();
         q.Delete();
     },
     dsBrowse, 2, u"二郎"_qs, {kThreeRows[0], kThreeRows[1]}},
    {"DeleteWhileInsertingCancelsTheInsert",
     [](TADOQuery& q) {
         q.Append();
         Set(q, "ID", u"4"_qs);
         q.Delete();
     },
     dsBrowse, 3, u"三郎"_qs, kThreeRows},
    {"MovingPostsTheEdit",
     [](TADOQuery& q) {
         // Moving with a changed field posts first and moves after, so the edit of ID 1 is in the
         // file and record 2 is current. A refused Post would therefore surface from Next.
         q.Edit();
         Set(q, "SHIMEI", u"一子"_qs);
         q.Next();
         EXPECT_EQ(q.RecNo(), 2);
     },
     dsBrowse, 3, u"二郎"_qs, {{u"1"_qs, u"一子"_qs, u"東京"_qs}, kThreeRows[1], kThreeRows[2]}},
    {"MovingDropsAnUntouchedInsert",
     [](TADOQuery& q) {
         // Nothing was typed, so the move drops the new row without posting it. A Post here would
         // be refused, as a record without an ID gets DbCause::Required.
         q.Append();
         q.First();
     },
     dsBrowse, 3, u"一郎"_qs, kThreeRows},
    {"CloseDiscardsTheEdit",
     [](TADOQuery& q) {
         // Unlike a move, Close does not post. The reopened dataset shows 一郎 again and stands on
         // record 1.
         q.Edit();
         Set(q, "SHIMEI", u"一子"_qs);
         q.Close();
         EXPECT_EQ(q.State(), dsInactive);
         q.Open();
     },
     dsBrowse, 3, u"一郎"_qs, kThreeRows},
};

// DatasetTest already derives from GoogleTest's Test class, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class EditTest : public DatasetTest, public ::testing::WithParamInterface<EditCase> {};

// Checks the dataset's own view and the stored rows side by side. A write that only reached the
// cache, or one the dataset did not take over, shows up as a difference between the two.
TEST_P(EditTest, StatesAndStoredRows)
{
    const EditCase& c = GetParam();
    ASSERT_EQ(query.State(), dsBrowse);
    c.act(query);
    EXPECT_EQ(query.State(), c.state);
    EXPECT_EQ(query.RecordCount(), c.recordCount);
    EXPECT_EQ(Shimei(), c.currentShimei);
    EXPECT_EQ(StoredRows(), c.stored);
}

// The generator puts the case name into the test's name. GoogleTest wants these names unique and
// made of letters, digits and underscores, so a new case's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Dataset, EditTest, ::testing::ValuesIn(kEditCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DatasetTest, SettingAValueOutsideEditingIsRefused)
{
    // A field takes a value only in an edit or insert state. The refusal must not start an edit by
    // itself, hence the check that the state is still dsBrowse.
    EXPECT_THROW(query.FieldByName(u"SHIMEI"_qs).SetAsString(u"x"_qs), EDatabaseError);
    EXPECT_EQ(query.State(), dsBrowse);
    EXPECT_EQ(StoredRows(), kThreeRows);
}

// Uses PersonDb directly, so no rows are inserted. With no record, RecNo is 0 and both Bof and Eof
// are true. Edit has nothing to edit and starts an insert instead; from then on IsEmpty is false
// although nothing is stored yet.
TEST_F(PersonDb, EditOnAnEmptyDatasetAppends)
{
    OpenSelect();
    EXPECT_TRUE(query.IsEmpty());
    EXPECT_EQ(query.RecordCount(), 0);
    EXPECT_EQ(query.RecNo(), 0);
    EXPECT_TRUE(query.Bof());
    EXPECT_TRUE(query.Eof());
    query.Edit();
    EXPECT_EQ(query.State(), dsInsert);
    EXPECT_FALSE(query.IsEmpty());
    query.FieldByName(u"ID"_qs).SetAsString(u"1"_qs);
    query.Post();
    EXPECT_EQ(query.RecordCount(), 1);
    EXPECT_EQ(StoredRows(), (Rows{{u"1"_qs, u"NULL"_qs, u"NULL"_qs}}));
}

// ---------------------------------------------------------------- moving

struct MoveCase {
    const char* name;
    std::function<int(TADOQuery&)> act;  // returns the distance moved, where it tells
    // The distance really covered, signed. From record 3 of 5, MoveBy(10) gives 2 and MoveBy(-10)
    // gives -2. Cases that do not call MoveBy return 0 from the lambda itself.
    int moved;
    int recNo;
    bool bof;
    bool eof;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

// Every case starts on record 1 of five. Bof goes with record 1 and Eof with record 5 in these
// cases, and a step beyond either end stays on that record and keeps the flag set. MoveToRow takes
// a zero-based row, so MoveToRow(2) lands on record 3, while SetRecNo(4) lands on record 4.
const MoveCase kMoveCases[] = {
    {"First", [](TADOQuery& q) { q.Last(); q.First(); return 0; }, 0, 1, true, false},
    {"Last", [](TADOQuery& q) { q.Last(); return 0; }, 0, 5, false, true},
    {"MoveByForward", [](TADOQuery& q) { q.First(); return q.MoveBy(2); }, 2, 3, false, false},
    {"MoveByBack", [](TADOQuery& q) { q.SetRecNo(4); return q.MoveBy(-2); }, -2, 2, false, false},
    {"MoveByPastTheEnd", [](TADOQuery& q) { q.SetRecNo(3); return q.MoveBy(10); }, 2, 5, false, true},
    {"MoveByPastTheStart", [](TADOQuery& q) { q.SetRecNo(3); return q.MoveBy(-10); }, -2, 1, true, false},
    {"MoveByZero", [](TADOQuery& q) { q.SetRecNo(3); return q.MoveBy(0); }, 0, 3, false, false},
    {"NextAtTheEnd", [](TADOQuery& q) { q.Last(); q.Next(); return 0; }, 0, 5, false, true},
    {"PriorAtTheStart", [](TADOQuery& q) { q.First(); q.Prior(); return 0; }, 0, 1, true, false},
    {"NextThenPrior", [](TADOQuery& q) { q.First(); q.Next(); q.Next(); q.Prior(); return 0; }, 0, 2, false, false},
    {"SetRecNo", [](TADOQuery& q) { q.SetRecNo(4); return 0; }, 0, 4, false, false},
    {"MoveToRow", [](TADOQuery& q) { q.MoveToRow(2); return 0; }, 0, 3, false, false},
};

class MoveTest : public PersonDb, public ::testing::WithParamInterface<MoveCase> {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        Rows rows;
        // IDs are ten times the record number: record 3 has ID 30 and SHIMEI r3. A mix-up between
        // a row's position and its key therefore gives a wrong value instead of passing by chance.
        for (int i = 1; i <= 5; ++i) rows.push_back({QString::number(i * 10), u"r"_qs + QString::number(i), u"x"_qs});
        InsertRows(rows);
        OpenSelect();
    }
};

// The same landing place is checked from several sides: the one-based RecNo, the zero-based
// CurrentRow, both end flags and two field values. A move that updates the position but leaves the
// old record's values in the fields fails here.
TEST_P(MoveTest, LandsOnTheRecord)
{
    const MoveCase& c = GetParam();
    ASSERT_EQ(query.RecordCount(), 5);
    ASSERT_EQ(query.RecNo(), 1);
    EXPECT_EQ(c.act(query), c.moved);
    EXPECT_EQ(query.RecNo(), c.recNo);
    EXPECT_EQ(query.CurrentRow(), c.recNo - 1);
    EXPECT_EQ(query.Bof(), c.bof);
    EXPECT_EQ(query.Eof(), c.eof);
    EXPECT_EQ(query.FieldByName(u"SHIMEI"_qs).AsString(), u"r"_qs + QString::number(c.recNo));
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toInt(), c.recNo * 10);
}

INSTANTIATE_TEST_SUITE_P(Dataset, MoveTest, ::testing::ValuesIn(kMoveCases),
                         [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------- value rules

struct PostRuleCase {
    const char* name;
    const char* field;
    QVariant value;
    // Because empty means refused, this table cannot hold a value that is accepted and stored as
    // empty text.
    QString stored;  // the stored text when accepted; empty: refused
    // Read only for refused values, so the accepted cases leave it at the default.
    DbCause cause = DbCause::Unspecified;  // why it is refused
};

void PrintTo(const PostRuleCase& c, std::ostream* os) { *os << c.name; }

// IDs are held to the signed 32-bit range, tested on both sides of each end. Empty text in ID
// counts as missing (Required), not as malformed. The length limit is 255 characters, not UTF-16
// units: 𠮷 repeated 255 times is 510 units long and is still stored. IdDuplicate uses 2, which
// collides both for a new record and for the edit of ID 1.
const PostRuleCase kPostRules[] = {
    {"IdMax", "ID", u"2147483647"_qs, u"2147483647"_qs},
    {"IdAboveMax", "ID", u"2147483648"_qs, {}, DbCause::InvalidValue},
    {"IdMin", "ID", u"-2147483648"_qs, u"-2147483648"_qs},
    {"IdBelowMin", "ID", u"-2147483649"_qs, {}, DbCause::InvalidValue},
    {"IdText", "ID", u"abc"_qs, {}, DbCause::InvalidValue},
    {"IdFraction", "ID", u"1.5"_qs, {}, DbCause::InvalidValue},
    {"IdEmptyText", "ID", u""_qs, {}, DbCause::Required},
    {"IdNull", "ID", QVariant(), {}, DbCause::Required},
    {"IdDuplicate", "ID", u"2"_qs, {}, DbCause::Duplicate},
    {"Shimei255", "SHIMEI", QString(255, u'a'), QString(255, u'a')},
    {"Shimei256", "SHIMEI", QString(256, u'a'), {}, DbCause::InvalidValue},
    {"ShimeiJapanese255", "SHIMEI", QString(255, u'名'), QString(255, u'名')},
    {"ShimeiJapanese256", "SHIMEI", QString(256, u'名'), {}, DbCause::InvalidValue},
    {"Address256", "ADDRESS", QString(256, u'住'), {}, DbCause::InvalidValue},
    // One character outside the BMP is two UTF-16 units but one character.
    {"ShimeiOutsideBmp255", "SHIMEI", QString(u"𠮷"_qs).repeated(255), QString(u"𠮷"_qs).repeated(255)},
    {"ShimeiOutsideBmp256", "SHIMEI", QString(u"𠮷"_qs).repeated(256), {}, DbCause::InvalidValue},
    // What a one-line cell cannot show, and half a character, never reach the file.
    {"ShimeiLineBreak", "SHIMEI", u"山田\n太郎"_qs, {}, DbCause::InvalidValue},
    {"AddressCarriageReturn", "ADDRESS", u"東京\r\n港区"_qs, {}, DbCause::InvalidValue},
    {"ShimeiTab", "SHIMEI", u"山田\t太郎"_qs, {}, DbCause::InvalidValue},
    {"ShimeiNul", "SHIMEI", QString(u"山田"_qs) + QChar(0) + u"太郎"_qs, {}, DbCause::InvalidValue},
    {"ShimeiLoneSurrogate", "SHIMEI", QString(u"山田"_qs) + QChar(0xD842), {}, DbCause::InvalidValue},
};

// Each rule, on a new record (Append) and on a stored one (Edit of ID 1).
class PostRuleTest : public DatasetTest,
                     public ::testing::WithParamInterface<std::tuple<PostRuleCase, bool>> {};

TEST_P(PostRuleTest, PostStoresOrRefusesNamingTheField)
{
    const auto& [c, appending] = GetParam();
    const QString field = QString::fromLatin1(c.field);
    if (appending) {
        query.Append();
        // Fills the other fields with values that pass, so that a refusal can only come from the
        // field under test. ID 100 is free in the table; a case on ID or SHIMEI overwrites the
        // value given here.
        Set(query, "ID", u"100"_qs);
        Set(query, "SHIMEI", u"百"_qs);
    } else {
        query.First();
        query.Edit();
    }
    // dsInsert or dsEdit, kept so that the check after a refused Post works for both ways in.
    const TDataSetState editing = query.State();
    // The value is taken without complaint, whatever it is; the rules are applied at Post. This
    // call stands outside the try block, so an exception thrown here would fail the test.
    query.FieldByName(field).SetValue(c.value);

    // A refusal has to name the field in a Japanese message, leave the password out of it, carry
    // the expected cause, and keep both the editing state and the typed value. Only the later
    // Cancel brings back dsBrowse and the three rows.
    if (c.stored.isEmpty()) {
        try {
            query.Post();
            ADD_FAILURE() << "posted";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(field)) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().contains(password)) << e.Message().toStdString();
            EXPECT_EQ(e.Cause(), c.cause) << e.Message().toStdString();
            EXPECT_EQ(e.Action(), u"行を保存できません"_qs);
        }
        // The record stays as typed, for the user to fix or cancel.
        EXPECT_EQ(query.State(), editing);
        EXPECT_EQ(query.FieldByName(field).Value().toString(), c.value.toString());
        EXPECT_EQ(StoredRows(), kThreeRows);
        query.Cancel();
        EXPECT_EQ(query.State(), dsBrowse);
        EXPECT_EQ(query.RecordCount(), 3);
    } else {
        query.Post();
        EXPECT_EQ(query.State(), dsBrowse);
        EXPECT_EQ(query.FieldByName(field).AsString(), c.stored);
        const QString column = field;
        // Reads the file through a separate handle, so the dataset's cache cannot answer for what
        // was stored.
        RawDb raw(path, password);
        // For ID the condition also compares with the bare number, for example ID = '2147483647'
        // OR ID = 2147483647. The conditions are joined by OR, so a row matching both is still
        // counted once. Scalar gives text, hence the comparison with "1".
        EXPECT_EQ(raw.Scalar(u"SELECT count(*) FROM PERSON WHERE "_qs + column + u" = '"_qs + c.stored + u"'"_qs +
                             (column == u"ID"_qs ? u" OR ID = "_qs + c.stored : QString())),
                  u"1"_qs);
        EXPECT_EQ(raw.Scalar(u"SELECT count(*) FROM PERSON"_qs), appending ? u"4"_qs : u"3"_qs);
    }
}

// Bool() yields false and true, so each rule runs once as an edit and once as an append. The
// suffix keeps the two names apart, for example IdMax_Edit and IdMax_Append.
INSTANTIATE_TEST_SUITE_P(Dataset, PostRuleTest,
                         ::testing::Combine(::testing::ValuesIn(kPostRules), ::testing::Bool()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_Append" : "_Edit");
                         });

// ---------------------------------------------------------------- behind its back

struct ConflictCase {
    const char* name;
    QString behind;                       // sent through a second connection after Open
    std::function<void(TADOQuery&)> act;  // what the first connection then writes
    QString phrase;                       // what the message tells
    Rows stored;                          // what the file holds afterwards
};

void PrintTo(const ConflictCase& c, std::ostream* os) { *os << c.name; }

// If the write is refused, the exception leaves from here and the query may stay in dsEdit with 自分
// still typed. The test body checks that case and cancels the edit.
void EditShimei(TADOQuery& q)
{
    q.Edit();
    q.FieldByName(u"SHIMEI"_qs).SetAsString(u"自分"_qs);
    q.Post();
}

// Each case changes the row with ID 1 after the dataset has read it. When only its ID was changed
// to 9, the message must say changed and not deleted, so the row has to be recognised although its
// old ID is gone. The expected rows hold the other user's values and nothing of ours.
const ConflictCase kConflicts[] = {
    {"ChangedThenEdited", u"UPDATE PERSON SET SHIMEI = '他人' WHERE ID = 1"_qs, EditShimei, u"ほかのユーザーが変更"_qs,
     {{u"1"_qs, u"他人"_qs, u"東京"_qs}, kThreeRows[1], kThreeRows[2]}},
    {"IdChangedThenEdited", u"UPDATE PERSON SET ID = 9 WHERE ID = 1"_qs, EditShimei, u"ほかのユーザーが変更"_qs,
     {kThreeRows[1], kThreeRows[2], {u"9"_qs, u"一郎"_qs, u"東京"_qs}}},
    {"DeletedThenEdited", u"DELETE FROM PERSON WHERE ID = 1"_qs, EditShimei, u"ほかのユーザーが削除"_qs,
     {kThreeRows[1], kThreeRows[2]}},
    {"ChangedThenDeleted", u"UPDATE PERSON SET SHIMEI = '他人' WHERE ID = 1"_qs, [](TADOQuery& q) { q.Delete(); },
     u"ほかのユーザーが変更"_qs,
     {{u"1"_qs, u"他人"_qs, u"東京"_qs}, kThreeRows[1], kThreeRows[2]}},
};

class ConflictTest : public DatasetTest, public ::testing::WithParamInterface<ConflictCase> {};

TEST_P(ConflictTest, IsRefusedAndOverwritesNothing)
{
    const ConflictCase& c = GetParam();
    // The row must be read before the other connection writes. If it were first read afterwards,
    // the dataset would start from the new values and there would be no conflict to detect.
    query.First();
    ASSERT_EQ(Shimei(), u"一郎"_qs);  // the row has been read
    {
        // The inner block destroys the second connection before our write, so what our write meets
        // is the changed row and not a lock.
        TADOConnection other;
        OpenConnection(other, path, password);
        TADOQuery otherQuery;
        otherQuery.SetConnection(&other);
        ExecLines(otherQuery, {c.behind});
    }
    const TDataSetState before = query.State();
    try {
        c.act(query);
        ADD_FAILURE() << "written";
    } catch (const EDatabaseError& e) {
        EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
        EXPECT_TRUE(e.Message().contains(c.phrase)) << e.Message().toStdString();
        EXPECT_EQ(e.Cause(), DbCause::Moved) << e.Message().toStdString();
    }
    EXPECT_EQ(StoredRows(), c.stored);
    // An edit that got as far as typing stays open after the refusal, and the typed text must
    // still be there. A refused Delete leaves the query in dsBrowse, so this part is skipped for
    // it.
    if (before == dsBrowse && query.State() == dsEdit) {
        EXPECT_EQ(Shimei(), u"自分"_qs);  // still there to fix or cancel
        query.Cancel();
    }
    // After a Refresh the dataset must agree with the file again: two rows where the other user
    // deleted one, three otherwise.
    query.Refresh();
    EXPECT_EQ(query.RecordCount(), static_cast<int>(c.stored.size()));
}

INSTANTIATE_TEST_SUITE_P(Dataset, ConflictTest, ::testing::ValuesIn(kConflicts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(DatasetTest, PostWhileAnotherProcessHoldsTheFileWaitsThenFails)
{
    query.First();
    query.Edit();
    query.FieldByName(u"SHIMEI"_qs).SetAsString(u"一子"_qs);
    {
        // Declared first and so destroyed last: the short wait is in force for as long as the
        // foreign lock is held. The end of this block releases the lock, which the second Post
        // depends on.
        const ShortLockWait shortWait;
        ForeignLock lock(path, password);
        // Set up before the Post so that it can observe it. ExpectWaited afterwards tells a Post
        // that waited for the lock from one that gave up at once; the exception alone would look
        // the same.
        const LockWaitSeen wait(jetdb::engine::FileDatabase(connection.Link()));
        try {
            query.Post();
            ADD_FAILURE() << "posted";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(u"ロック"_qs)) << e.Message().toStdString();
            EXPECT_EQ(e.Cause(), DbCause::Locked);
        }
        wait.ExpectWaited();
        // The failed Post keeps the record in dsEdit with its text. That is why the Post after the
        // block needs no new Edit and no retyping.
        EXPECT_EQ(query.State(), dsEdit);
        EXPECT_EQ(Shimei(), u"一子"_qs);
    }
    query.Post();  // the lock is gone: the same record goes through
    EXPECT_EQ(StoredRows(), (Rows{{u"1"_qs, u"一子"_qs, u"東京"_qs}, kThreeRows[1], kThreeRows[2]}));
}

// ---------------------------------------------------------------- keyset

// Inserts, appends and deletes at pseudo-random places, on a table whose
// row keys have gaps; after every step the dataset's rows match a plain
// list of IDs kept beside it, and at the end the file agrees.
TEST_F(PersonDb, DisplayRowsFollowInsertsAndDeletes)
{
    Rows rows;
    for (int i = 0; i < 300; ++i) rows.push_back({QString::number(i), u"n"_qs + QString::number(i), u"x"_qs});
    InsertRows(rows);
    // Removes the IDs 3, 10, 17 and so on up to 297. That is 43 of the 300 rows, so 257 remain,
    // and a row's position no longer equals its ID.
    RawDb(path, password).Exec(u"DELETE FROM PERSON WHERE ID % 7 = 3"_qs);
    OpenSelect();

    std::vector<int> model;
    for (int i = 0; i < 300; ++i)
        if (i % 7 != 3) model.push_back(i);
    ASSERT_EQ(query.RecordCount(), static_cast<int>(model.size()));

    // mt19937 gives the same sequence for a given seed on every platform, and the plain modulo in
    // pick keeps that; uniform_int_distribution may differ between standard libraries. A failing
    // step can thus be reached again by running the test again.
    std::mt19937 gen(42);
    int nextId = 1000;
    const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 200; ++step) {
        const int op = pick(3);
        // The list cannot run empty, so pick never divides by zero: 257 rows less at most 200
        // deletions leaves at least 57.
        const int at = pick(static_cast<int>(model.size()));
        SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " at " << at);
        if (op == 0) {
            // SetRecNo counts from one, so at + 1 is display row at. The new row takes that place
            // and pushes the old one down, which is what inserting at the same index does to the
            // plain list. New IDs start at 1000, above all the inserted ones, so they never
            // collide.
            query.SetRecNo(at + 1);
            query.Insert();
            query.FieldByName(u"ID"_qs).SetValue(nextId);
            query.Post();
            model.insert(model.begin() + at, nextId++);
            ASSERT_EQ(query.CurrentRow(), at);
        } else if (op == 1) {
            query.Append();
            query.FieldByName(u"ID"_qs).SetValue(nextId);
            query.Post();
            model.push_back(nextId++);
        } else {
            query.SetRecNo(at + 1);
            query.Delete();
            model.erase(model.begin() + at);
        }
        ASSERT_EQ(query.RecordCount(), static_cast<int>(model.size()));
        // Looks at the rows around the change, where a wrong shift would show first, and at one
        // random row elsewhere. at - 1 can be -1, and after deleting the last row at equals the
        // new size, so the range check below skips those.
        for (int row : {at - 1, at, at + 1, pick(static_cast<int>(model.size()))}) {
            if (row >= 0 && row < static_cast<int>(model.size())) {
                ASSERT_EQ(query.DisplayValue(row, 0).toInt(), model[static_cast<size_t>(row)]) << "row " << row;
            }
        }
    }
    for (int row = 0; row < static_cast<int>(model.size()); ++row)
        ASSERT_EQ(query.DisplayValue(row, 0).toInt(), model[static_cast<size_t>(row)]) << "row " << row;

    std::vector<int> stored;
    for (const QStringList& r : StoredRows()) stored.push_back(r.at(0).toInt());
    // The plain list is in display order, where new rows sit wherever they were inserted, while
    // the stored rows come in ID order. It is sorted only now, after the last comparison by
    // position.
    std::sort(model.begin(), model.end());
    EXPECT_EQ(stored, model);
}

// ---------------------------------------------------------------- other tables

TEST_F(PersonDb, FurtherColumnsStayOutOfTheDataset)
{
    RawDb(path, password).Exec(u"ALTER TABLE PERSON ADD COLUMN TEL VARCHAR(20)"_qs);
    InsertRows(kThreeRows);
    OpenSelect();
    EXPECT_EQ(query.FieldCount(), 3);
    EXPECT_EQ(query.FindField(u"TEL"_qs), nullptr);
    // The insert has to work although the table has a column the dataset does not know. TEL is not
    // given a value and is stored as null.
    query.Append();
    query.FieldByName(u"ID"_qs).SetAsString(u"4"_qs);
    query.Post();
    EXPECT_EQ(RawDb(path, password).Rows(u"SELECT ID, TEL FROM PERSON WHERE ID = 4"_qs),
              (Rows{{u"4"_qs, u"NULL"_qs}}));
}

// The program's SELECT on a file whose PERSON does not fit: a clear error,
// the query stays closed and the connection usable.
TEST_F(PersonDb, SelectThatDoesNotFitTheTableFails)
{
    const struct {
        const char* name;
        QString schema;
        QString phrase;
    } cases[] = {
        {"NoTable", u"DROP TABLE PERSON"_qs, u"PERSON"_qs},
        {"MissingColumn", u"CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255))"_qs, u"ADDRESS"_qs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The block closes this handle before the query opens, so the open meets the table's
            // shape and not a second user of the file.
            RawDb raw(path, password);
            raw.Exec(u"DROP TABLE IF EXISTS PERSON"_qs);
            // The statement above has already dropped the table, so for NoTable there is nothing
            // more to run; its schema text would fail on a table that is gone. Only the CREATE
            // case builds a new one.
            if (c.schema.startsWith(u"CREATE"_qs)) raw.Exec(c.schema);
        }
        try {
            OpenSelect();
            ADD_FAILURE() << "opened";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
            EXPECT_TRUE(e.Message().contains(c.phrase)) << e.Message().toStdString();
            EXPECT_EQ(e.Cause(), DbCause::NotFound);
        }
        // The second case calls OpenSelect on the same query and connection, so a failed open must
        // not leave the query half open. Listing the tables afterwards shows that the connection
        // still works.
        EXPECT_FALSE(query.Active());
        EXPECT_EQ(query.State(), dsInactive);
        EXPECT_TRUE(connection.Connected());
        TStringList names;
        EXPECT_NO_THROW(connection.GetTableNames(names, false));
    }
}

// ---------------------------------------------------------------- views

TEST_F(PersonDb, ViewNamedPersonOpensReadOnly)
{
    {
        RawDb raw(path, password);
        raw.Exec(u"DROP TABLE PERSON"_qs);
        // The data moves to another table and PERSON becomes a view of it, so the program's
        // unchanged SELECT still finds its three columns.
        raw.Exec(u"CREATE TABLE PERSON_DATA (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255))"_qs);
        raw.Exec(u"INSERT INTO PERSON_DATA VALUES (1, '一郎', '東京'), (2, '二郎', '大阪')"_qs);
        raw.Exec(u"CREATE VIEW PERSON AS SELECT ID, SHIMEI, ADDRESS FROM PERSON_DATA"_qs);
    }
    OpenSelect();
    EXPECT_TRUE(query.Active());
    EXPECT_TRUE(query.ReadOnly());
    EXPECT_FALSE(query.CanModify());
    EXPECT_EQ(query.RecordCount(), 2);
    query.Last();
    EXPECT_EQ(query.FieldByName(u"SHIMEI"_qs).AsString(), u"二郎"_qs);

    const std::pair<const char*, std::function<void()>> writes[] = {
        {"Edit", [&] { query.Edit(); }},
        {"Insert", [&] { query.Insert(); }},
        {"Append", [&] { query.Append(); }},
        {"Delete", [&] { query.Delete(); }},
    };
    // Each of the four entry points must refuse before it changes state, so after every attempt
    // the query is still in dsBrowse and the next one starts from the same place.
    for (const auto& [name, write] : writes) {
        try {
            write();
            ADD_FAILURE() << name << " allowed";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(HasJapanese(e.Message())) << name << ": " << e.Message().toStdString();
            EXPECT_EQ(e.Cause(), DbCause::ReadOnly) << name;
        }
        EXPECT_EQ(query.State(), dsBrowse) << name;
    }
    EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT count(*) FROM PERSON_DATA"_qs), u"2"_qs);
}

// ---------------------------------------------------------------- row cache

class ManyRowsTest : public PersonDb {
protected:
    static constexpr int kRows = 3000;
    void SetUp() override
    {
        PersonDb::SetUp();
        Rows rows;
        for (int i = 0; i < kRows; ++i) rows.push_back({QString::number(i), u"氏名"_qs + QString::number(i), u"x"_qs});
        InsertRows(rows);
        OpenSelect();
    }
};

TEST_F(ManyRowsTest, ReadsRowsInBoundedBlocks)
{
    EXPECT_EQ(query.RecordCount(), kRows);
    EXPECT_EQ(query.DisplayRowCount(), kRows);
    EXPECT_LE(query.FetchCount(), 1) << "Open read more than the first block";

    // Fetches are counted as a difference from here, so the checks do not depend on whether Open
    // itself read a block.
    int fetches = query.FetchCount();
    EXPECT_EQ(query.DisplayValue(2000, 1).toString(), u"氏名2000"_qs);
    EXPECT_EQ(query.FetchCount() - fetches, 1) << "one row should cost one block";
    fetches = query.FetchCount();
    // Row 2001 lies beside the row just read, so it must already be in the cache: the fetch count
    // may not move at all.
    EXPECT_EQ(query.DisplayValue(2001, 0).toInt(), 2001);
    EXPECT_EQ(query.FetchCount(), fetches) << "a cached row was read again";

    // Every row once, in order: one block per kFetchBlock rows at most.
    fetches = query.FetchCount();
    for (int row = 0; row < kRows; ++row)
        ASSERT_EQ(query.DisplayValue(row, 1).toString(), u"氏名"_qs + QString::number(row)) << row;
    // The integer division drops a partly filled block; the 2 on top leaves room for that and for
    // one more read at the edges.
    EXPECT_LE(query.FetchCount() - fetches, kRows / TADOQuery::kFetchBlock + 2);

    // The cache is bounded, so the first rows are long gone.
    fetches = query.FetchCount();
    EXPECT_EQ(query.DisplayValue(0, 1).toString(), u"氏名0"_qs);
    // Reading row 0 again must cost a fetch. If it did not, all 3000 rows would have stayed in
    // memory during the walk above.
    EXPECT_GT(query.FetchCount(), fetches) << "more rows cached than the bound allows";
}

// A paint behind another process's lock meets the lock once, not once per
// cell: after the first refusal the other uncached rows show empty at once,
// while editing still reads for real; the rows come back once the lock goes.
TEST_F(ManyRowsTest, ReadsBehindAForeignLockWaitOnceThenShowEmpty)
{
    // The count settled first: a count that meets the lock fails on its own
    // (BackgroundCountTest), and these are the reads of rows.
    ASSERT_EQ(query.RecordCount(), kRows);
    {
        const ShortLockWait shortWait;
        ForeignLock lock(path, password);
        // The first read behind the lock waits and reports it. The next two rows, far apart and
        // not cached, must come back as invalid values without throwing.
        EXPECT_THROW(query.DisplayValue(2000, 1), EDatabaseError);
        EXPECT_FALSE(query.DisplayValue(2500, 1).isValid());
        EXPECT_FALSE(query.DisplayValue(1000, 1).isValid());
        // Record 1501 is display row 1500, which has not been read. The move itself succeeds; Edit
        // needs the real values and throws, leaving dsBrowse.
        query.SetRecNo(1501);
        EXPECT_THROW(query.Edit(), EDatabaseError);  // never edits what it could not read
        EXPECT_EQ(query.State(), dsBrowse);
    }
    // Uncached rows go on showing empty for kDisplayRetryMs after a refusal, even when the lock is
    // gone. Without this pause the next line could still get an empty value.
    QTest::qWait(TADOQuery::kDisplayRetryMs + 50);
    EXPECT_EQ(query.DisplayValue(2500, 1).toString(), u"氏名2500"_qs);
    query.Edit();
    EXPECT_EQ(query.FieldByName(u"SHIMEI"_qs).AsString(), u"氏名1500"_qs);
}

TEST_F(ManyRowsTest, MovingFarStillShowsTheRightRow)
{
    query.Last();
    EXPECT_EQ(query.RecNo(), kRows);
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toInt(), kRows - 1);
    // Record 1500 has ID 1499, since the IDs start at 0. The raw query looks for that ID, so a
    // write that is one row off is caught.
    query.SetRecNo(1500);
    query.Edit();
    query.FieldByName(u"SHIMEI"_qs).SetAsString(u"変更"_qs);
    query.Post();
    EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT SHIMEI FROM PERSON WHERE ID = 1499"_qs), u"変更"_qs);
}

// ---------------------------------------------------------------- background count

// While alive, background counts wait before they read: the count is then
// observably not yet known, whatever the machine's pace.
struct HeldCounts {
    // The hold is a static switch that applies to every query. It has to be set before Open,
    // because the count may start there. Release may be called early; the destructor then just
    // switches it off again.
    HeldCounts() { TADOQuery::HoldBackgroundCounts(true); }
    ~HeldCounts() { Release(); }
    void Release() { TADOQuery::HoldBackgroundCounts(false); }
};

struct TableShape {
    const char* name;
    int rows;              // IDs 0 .. rows - 1 inserted
    const char* deletion;  // behind the layer's back, before the open
};

// The second shape removes all odd IDs and also 1500, which leaves 1499 rows from 0 to 2998.
// Position and ID agree on no row but the first, and the step is uneven in the middle: row 749 has
// ID 1498, row 750 has ID 1502.
const TableShape kShapes[] = {
    {"OneRange", 3000, nullptr},
    {"DeletedRows", 3000, "DELETE FROM PERSON WHERE ID % 2 = 1 OR ID = 1500"},
};

void PrintTo(const TableShape& c, std::ostream* os) { *os << c.name; }

// A table of a shape, with the IDs it holds.
class CountedTable : public PersonDb {
protected:
    void Fill(const TableShape& shape)
    {
        Rows rows;
        for (int i = 0; i < shape.rows; ++i) rows.push_back({QString::number(i), u"氏名"_qs + QString::number(i), u"x"_qs});
        InsertRows(rows);
        // Runs before the tests open their query, so the gaps are part of the file from the start.
        // The IDs are read back from the file afterwards instead of being worked out. Fill adds to
        // ids without clearing it, so call it once per test.
        if (shape.deletion) RawDb(path, password).Exec(QString::fromUtf8(shape.deletion));
        for (const QStringList& r : StoredRows()) ids.push_back(r[0].toLongLong());
    }
    // Every display row's ID, in order.
    std::vector<qint64> DatasetIds()
    {
        std::vector<qint64> out;
        // The row count is asked for on each pass, because until the count is known it is only an
        // upper bound, and reading a far row can settle it on the way.
        for (int row = 0; row < query.DisplayRowCount(); ++row) out.push_back(query.DisplayValue(row, 0).toLongLong());
        return out;
    }
    std::vector<qint64> FileIds()
    {
        std::vector<qint64> out;
        for (const QStringList& r : StoredRows()) out.push_back(r[0].toLongLong());
        return out;
    }
    std::vector<qint64> ids;  // in the file before the open, ascending
};

class BackgroundCountTest : public CountedTable, public ::testing::WithParamInterface<TableShape> {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        // Only fills the table. Each test opens the query itself, so that it can hold the counts
        // first.
        Fill(GetParam());
    }
};

// The first rows are shown and take edits before the count is known; once
// it is, every row is there once, where this dataset put it.
TEST_P(BackgroundCountTest, FirstRowsTakeEditsBeforeTheCountAndNothingIsCountedTwiceOrLost)
{
    // Must come before OpenSelect, or the count could finish before the checks that it is still
    // unknown.
    HeldCounts held;
    TDataSource source;
    source.SetDataSet(&query);
    std::vector<TDataEvent> heard;
    source.AddListener([&](TDataEvent e, int) { heard.push_back(e); });
    OpenSelect();
    ASSERT_FALSE(query.RecordCountKnown());
    // Before the count, the number of display rows is an upper bound. With deleted rows it may be
    // larger than the real number, so only the lower side is checked.
    EXPECT_GE(query.DisplayRowCount(), static_cast<int>(ids.size())) << "the range holds every row";
    EXPECT_EQ(query.DisplayValue(0, 1).toString(), u"氏名"_qs + QString::number(ids[0]));
    EXPECT_EQ(query.DisplayValue(10, 0).toLongLong(), ids[10]);

    std::vector<qint64> expected = ids;  // the same edits on a plain vector
    query.SetRecNo(1);
    query.Edit();
    query.FieldByName(u"SHIMEI"_qs).SetAsString(u"変更"_qs);
    query.Post();
    // A new row inside the first ones, with a key above every counted one.
    query.SetRecNo(6);
    query.Insert();
    query.FieldByName(u"ID"_qs).SetAsString(u"100000"_qs);
    query.FieldByName(u"SHIMEI"_qs).SetAsString(u"新"_qs);
    query.Post();
    // Record 6 is index 5. With the unbroken table the list now starts 0, 1, 2, 3, 4, 100000, 5.
    // Deleting record 3 takes out ID 2, and record 4 is then the row with ID 4, at index 3.
    expected.insert(expected.begin() + 5, 100000);
    query.SetRecNo(3);
    query.Delete();
    expected.erase(expected.begin() + 2);
    // A row whose key moves above the first ones: into a gap, or past the end.
    query.SetRecNo(4);
    query.Edit();
    // The new ID must be free in either shape. The unbroken table ends at 2999, so it gets 5001;
    // in the other, the odd 2999 was deleted and can be used. The row keeps its place in the
    // dataset, so only the value at index 3 changes in the list.
    query.FieldByName(u"ID"_qs).SetAsString(u"2999"_qs == QString::number(ids.back()) ? u"5001"_qs : u"2999"_qs);
    query.Post();
    expected[3] = query.FieldByName(u"ID"_qs).Value().toLongLong();
    EXPECT_FALSE(query.RecordCountKnown()) << "the edits waited for the count";
    EXPECT_TRUE(std::find(heard.begin(), heard.end(), deCountSettled) == heard.end());

    held.Release();
    // qWaitFor runs the event loop while it waits, which lets the worker's result reach the
    // dataset without the test asking for RecordCount.
    ASSERT_TRUE(QTest::qWaitFor([&] { return query.RecordCountKnown(); }, 60000));
    EXPECT_EQ(query.RecNo(), 4) << "the current record stays";
    // Waited for separately: the listener's event need not have arrived at the moment
    // RecordCountKnown turns true.
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::find(heard.begin(), heard.end(), deCountSettled) != heard.end(); }, 60000));
    EXPECT_EQ(query.RecordCount(), static_cast<int>(expected.size()));
    // The dataset keeps its own display order, so it is compared with the unsorted list. The file
    // is in ID order and gets the sorted copy. A key counted twice, or lost because it moved
    // during the count, breaks one of the two.
    EXPECT_EQ(DatasetIds(), expected);
    std::vector<qint64> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(FileIds(), sorted) << "the dataset holds what the file holds";
}

// Moves to rows whose positions only the count knows wait for it, and land
// on the right row; the first row is reached without it.
struct FarMove {
    const char* name;
    std::function<void(TADOQuery&)> act;
    std::function<int(int)> recNo;  // from the record count
};

// The targets fit both shapes, the smaller of which has 1499 rows. MoveBy(1300) starts on record 1
// and ends on 1301. DisplayValue only reads a row, so the current record stays 1.
const FarMove kFarMoves[] = {
    {"First", [](TADOQuery& q) { q.First(); }, [](int) { return 1; }},
    {"Last", [](TADOQuery& q) { q.Last(); }, [](int n) { return n; }},
    {"RecNoFar", [](TADOQuery& q) { q.SetRecNo(1400); }, [](int) { return 1400; }},
    {"MoveByFar", [](TADOQuery& q) { q.MoveBy(1300); }, [](int) { return 1301; }},
    {"DisplayValueFar", [](TADOQuery& q) { q.DisplayValue(1200, 0); }, [](int) { return 1; }},
};

void PrintTo(const FarMove& m, std::ostream* os) { *os << m.name; }

class FarMoveTest : public CountedTable, public ::testing::WithParamInterface<std::tuple<TableShape, FarMove>> {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        Fill(std::get<0>(GetParam()));
    }
};

TEST_P(FarMoveTest, FarMovesWaitForTheCountNearOnesDoNot)
{
    const FarMove& m = std::get<1>(GetParam());
    HeldCounts held;
    OpenSelect();
    ASSERT_FALSE(query.RecordCountKnown());
    const bool near = std::string(m.name) == "First";
    // The near move runs while the count is held, which shows that it does not need it. A far move
    // waits for the count, so it is run only after the release; behind the hold it would have
    // nothing to wake it.
    if (near) {
        m.act(query);
        EXPECT_FALSE(query.RecordCountKnown()) << "waited";
    }
    held.Release();
    if (!near) m.act(query);  // the dataset has not heard the count yet
    const int count = query.RecordCount();
    EXPECT_EQ(count, static_cast<int>(ids.size()));
    EXPECT_EQ(query.RecNo(), m.recNo(count));
    // Turns the one-based record number into an index of the IDs read from the file. In the table
    // with gaps this tells the right row from one found by taking the position as the ID: index
    // 1200 there holds ID 2402.
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toLongLong(), ids[static_cast<size_t>(m.recNo(count) - 1)]);
    EXPECT_EQ(query.DisplayValue(1200, 0).toLongLong(), ids.size() > 1200 ? ids[1200] : 0);
    query.Close();
}

INSTANTIATE_TEST_SUITE_P(Dataset, FarMoveTest, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kFarMoves)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// The last row is reached before the count, its key read at once; what is
// done there lands on the right row, and once counted the same record is
// current at its exact position.
struct AtTheEnd {
    const char* name;
    const char* otherConnection;  // run after the open, before the move, or none
    // From the last row; returns the IDs the file then holds, given the IDs
    // it held at the open (ascending).
    std::function<std::vector<qint64>(TADOQuery&, std::vector<qint64>)> act;
    int fromEnd;  // where the current record ends up: 0 the last row, 1 the one before
    bool waits;   // a change of rows there waits for the count: it is let run first
};

void PrintTo(const AtTheEnd& c, std::ostream* os) { *os << c.name; }

// A changed ID stays at its display place, so the returned list can be out of order, ending for
// example in 70000, 2999. Insert on the last row opens the new one just above it, hence fromEnd 1.
// Deleting the last but one makes the last row current, hence 0. Only the delete and the insert
// change the number of rows, and only they wait.
const AtTheEnd kAtTheEnd[] = {
    {"Stays", nullptr, [](TADOQuery&, std::vector<qint64> ids) { return ids; }, 0, false},
    {"OneUp", nullptr,
     [](TADOQuery& q, std::vector<qint64> ids) {
         q.Prior();
         return ids;
     },
     1, false},
    {"EditedThere", nullptr,
     [](TADOQuery& q, std::vector<qint64> ids) {
         q.Edit();
         q.FieldByName(u"SHIMEI"_qs).SetAsString(u"末尾"_qs);
         q.Post();
         return ids;
     },
     0, false},
    {"IdChangedThere", nullptr,
     [](TADOQuery& q, std::vector<qint64> ids) {
         q.Prior();
         q.Edit();
         q.FieldByName(u"ID"_qs).SetAsString(u"70000"_qs);
         q.Post();
         ids[ids.size() - 2] = 70000;
         return ids;
     },
     1, false},
    {"DeletedThere", nullptr,
     [](TADOQuery& q, std::vector<qint64> ids) {
         q.Prior();
         q.Delete();
         ids.erase(ids.end() - 2);
         return ids;
     },
     0, true},
    {"InsertedThere", nullptr,
     [](TADOQuery& q, std::vector<qint64> ids) {
         q.Insert();
         q.FieldByName(u"ID"_qs).SetAsString(u"80000"_qs);
         q.Post();
         ids.insert(ids.end() - 1, 80000);
         return ids;
     },
     1, true},
    {"AddedByAnotherConnection", "INSERT INTO PERSON (ID, SHIMEI) VALUES (90000, '外')",
     [](TADOQuery&, std::vector<qint64> ids) { return ids; }, 0, false},
};

class AtTheEndTest : public CountedTable, public ::testing::WithParamInterface<std::tuple<TableShape, AtTheEnd>> {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        Fill(std::get<0>(GetParam()));
    }
};

TEST_P(AtTheEndTest, TheLastRowIsReachedBeforeTheCountAndStaysTheSameRecord)
{
    const AtTheEnd& c = std::get<1>(GetParam());
    HeldCounts held;
    OpenSelect();
    ASSERT_FALSE(query.RecordCountKnown());
    if (c.otherConnection) RawDb(path, password).Exec(QString::fromUtf8(c.otherConnection));
    // The other connection writes after the open but before Last, so its row with ID 90000 is what
    // Last must reach, although the dataset opened without it.
    const std::vector<qint64> atOpen = c.otherConnection ? FileIds() : ids;  // the other's row among them
    query.Last();
    EXPECT_FALSE(query.RecordCountKnown()) << "waited for the count";
    EXPECT_TRUE(query.Eof());
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toLongLong(), atOpen.back());
    // Checks the neighbour above as well: rows near the end must be numbered consistently back
    // from the last one while the exact positions are still unknown.
    EXPECT_EQ(query.DisplayValue(query.CurrentRow() - 1, 0).toLongLong(), atOpen[atOpen.size() - 2]);
    // An act that adds or removes a row here waits for the count, so the hold has to go first. The
    // other acts run with the hold in place, and the count must still be unknown after them.
    if (c.waits) held.Release();
    const std::vector<qint64> expected = c.act(query, atOpen);
    EXPECT_EQ(query.RecordCountKnown(), c.waits);
    const qint64 current = query.FieldByName(u"ID"_qs).Value().toLongLong();
    EXPECT_EQ(current, expected[expected.size() - 1 - static_cast<size_t>(c.fromEnd)]);

    held.Release();
    EXPECT_EQ(query.RecordCount(), static_cast<int>(expected.size()));
    // Before the count, the current row's number was only provisional. Now it must be exact: with
    // 1499 rows and fromEnd 1, RecNo is 1498. The ID check that follows shows that the record
    // itself did not change when the numbers did.
    EXPECT_EQ(query.RecNo(), query.RecordCount() - c.fromEnd);
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toLongLong(), current);
    EXPECT_EQ(DatasetIds(), expected);
    std::vector<qint64> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(FileIds(), sorted) << "the dataset holds what the file holds";
    if (std::string(c.name) == "EditedThere") {
        EXPECT_EQ(StoredRows().back()[1], u"末尾"_qs);
    }
}

INSTANTIATE_TEST_SUITE_P(Dataset, AtTheEndTest, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kAtTheEnd)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// Writes keep their statements prepared between rows: between two writes
// another program takes the file for itself at once (nothing of ours is
// left running), and a trigger it adds meanwhile fires on our next write.
struct KeptWrite {
    const char* name;
    const char* event;  // the trigger's
    std::function<void(TADOQuery&, int)> write;  // the n-th write, from 0
};
void PrintTo(const KeptWrite& c, std::ostream* os) { *os << c.name; }

// Each write leaves room for a second one like it: the update moves on to row n, the insert uses
// ID 100 + n, and the delete takes whichever row is first at that moment.
const KeptWrite kKeptWrites[] = {
    {"Update", "UPDATE",
     [](TADOQuery& q, int n) {
         q.MoveToRow(n);
         q.Edit();
         q.FieldByName(u"SHIMEI"_qs).SetAsString(u"書き換え"_qs + QString::number(n));
         q.Post();
     }},
    {"Insert", "INSERT",
     [](TADOQuery& q, int n) {
         q.Append();
         q.FieldByName(u"ID"_qs).SetAsString(QString::number(100 + n));
         q.FieldByName(u"SHIMEI"_qs).SetAsString(u"追加"_qs);
         q.Post();
     }},
    {"Delete", "DELETE",
     [](TADOQuery& q, int) {
         q.First();
         q.Delete();
     }},
};

class KeptWriteTest : public PersonDb, public ::testing::WithParamInterface<KeptWrite> {};

TEST_P(KeptWriteTest, AnotherProgramsLockAndTriggerMeetTheNextWrite)
{
    const KeptWrite& c = GetParam();
    InsertRows({{"1", "一", "a"}, {"2", "二", "b"}, {"3", "三", "c"}});
    OpenSelect();
    c.write(query, 0);
    // With .bail on the shell stops at the first error and returns a nonzero code, so a failing
    // BEGIN EXCLUSIVE shows in exitCode. That would happen if our first write had left a statement
    // or transaction holding the file. The arg call with two arguments replaces both markers in
    // one pass, so a % in the password is not taken for a marker.
    const CliResult other = RunSqlcipher(
        path, QStringLiteral("PRAGMA key='%1';\n.bail on\nBEGIN EXCLUSIVE;\nCREATE TABLE LOG (X);\n"
                             "CREATE TRIGGER T AFTER %2 ON PERSON BEGIN INSERT INTO LOG VALUES (1); END;\nCOMMIT;\n")
                  .arg(password, QString::fromLatin1(c.event)));
    ASSERT_EQ(other.exitCode, 0) << other.err.toStdString();
    c.write(query, 1);
    // The count must be exactly 1: the first write came before the trigger existed, and the second
    // touches one row. A 0 would mean that the kept statement still ran as prepared for the old
    // schema.
    EXPECT_EQ(RawDb(path, password).Scalar(u"SELECT count(*) FROM LOG"_qs), u"1"_qs);
}

INSTANTIATE_TEST_SUITE_P(Dataset, KeptWriteTest, ::testing::ValuesIn(kKeptWrites),
                         [](const auto& row) { return std::string(row.param.name); });

// The window of rows the grid asks for is read into the cache whole, a new
// row's place among it or not, on keys that each sit in a bitmap of its own.
struct WindowCase {
    const char* name;
    int first, count;
    int insertAt;  // the new row's display row, or -1
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// The new row is tried just above the window, on its first row, inside it and on its last row
// (1500 + 42 - 1 = 1541). The End window closes exactly on row 2999; with an appended row the last
// one is 3000, so that window starts one later.
const WindowCase kWindows[] = {
    {"Start", 0, 42, -1},
    {"Middle", 1500, 42, -1},
    {"NewRowInIt", 1500, 42, 1520},
    {"NewRowAtItsTop", 1500, 42, 1500},
    {"NewRowJustAbove", 1500, 42, 1499},
    {"NewRowAtItsEnd", 1500, 42, 1541},
    {"End", 2958, 42, -1},
    {"EndWithTheNewRowLast", 2959, 42, 3000},
};

class DisplayWindow : public CountedTable, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(DisplayWindow, EveryRowOfTheWindowIsReadIntoTheCache)
{
    const WindowCase& c = GetParam();
    constexpr qint64 kStep = 70001;  // beyond one bitmap container's 65,536 keys
    Rows rows;
    for (int i = 1; i <= 3000; ++i) rows.push_back({QString::number(i * kStep), u"氏名"_qs + QString::number(i), u"x"_qs});
    InsertRows(rows);
    OpenSelect();
    ASSERT_EQ(query.RecordCount(), 3000);
    if (c.insertAt >= 0) {
        // Display row 3000 does not exist before the append, so the move is limited to 2999, and
        // Append then opens the new row behind it. For the other cases Insert takes the current
        // row's place.
        query.MoveToRow(std::min(c.insertAt, 2999));
        if (c.insertAt == 3000) query.Append();
        else query.Insert();
        ASSERT_EQ(query.CurrentRow(), c.insertAt);
    }
    ASSERT_TRUE(query.FetchDisplayRows(c.first, c.count));
    for (int row = c.first; row < std::min(c.first + c.count, query.DisplayRowCount()); ++row) {
        if (row == c.insertAt) continue;
        // Rows below the pending one are shifted down by one. With the new row at 1520, display
        // row 1521 is record index 1520 and has ID 1521 * 70001. Rows above it keep their own
        // index.
        const int rec = c.insertAt >= 0 && row > c.insertAt ? row - 1 : row;
        // CachedValue is used instead of DisplayValue, since DisplayValue fetches a missing row by
        // itself and would hide a gap left by FetchDisplayRows.
        EXPECT_EQ(query.CachedValue(row, 0).toLongLong(), (rec + 1) * kStep) << "row " << row;
    }
}

INSTANTIATE_TEST_SUITE_P(Dataset, DisplayWindow, ::testing::ValuesIn(kWindows),
                         [](const auto& row) { return std::string(row.param.name); });

// Closing, opening again (a second press) and destroying a dataset while
// its count runs stop the worker; nothing is left running on a closed one.
TEST_P(BackgroundCountTest, CloseReopenAndDestroyDuringTheCountAreSafe)
{
    {
        HeldCounts held;
        OpenSelect();
        ASSERT_FALSE(query.RecordCountKnown());
        // The count is held at this point, so Close has to end a worker that is still waiting, not
        // one that happens to have finished. The same goes for the second dataset destroyed below.
        query.Close();
        OpenSelect();  // the second press
        ASSERT_FALSE(query.RecordCountKnown());
        // A second dataset on the same connection goes away in the middle of its own count, while
        // the first one's count is still pending and must still come out right after the block.
        auto other = std::make_unique<TADOQuery>();
        other->SetConnection(&connection);
        other->SQL().Add(kSelectPersonLine);
        other->Open();
        ASSERT_FALSE(other->RecordCountKnown());
        other.reset();
    }
    // The hold ended with the block, so this call can wait for the count of the reopened dataset.
    // It must give each row once, with nothing added from the first, abandoned count.
    EXPECT_EQ(query.RecordCount(), static_cast<int>(ids.size()));
    QCoreApplication::processEvents();  // what the stopped workers posted finds nobody
    {
        HeldCounts held;
        OpenSelect();
        connection.Close();  // closes the query first
        EXPECT_FALSE(query.Active());
    }
    QCoreApplication::processEvents();
}

// A count that fails (another process holds the file) is reported when its
// result is needed, as the dataset's own error, and is read again later.
TEST_P(BackgroundCountTest, AFailedCountIsReportedWhenNeededThenReadAgain)
{
    HeldCounts held;
    OpenSelect();
    {
        const ShortLockWait shortWait;
        // The lock is taken before the count is released, so the count is sure to run into it. In
        // the other order it could finish first and Last would succeed.
        ForeignLock lock(path, password);
        held.Release();
        try {
            query.Last();
            ADD_FAILURE() << "moved to a last row it could not count";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(HasJapanese(e.Message())) << e.Message().toStdString();
        }
        // The failed move changes nothing: the count stays unknown and record 1 stays current. The
        // failure is not kept either, because the RecordCount call after the block reads again
        // once the lock is gone.
        EXPECT_FALSE(query.RecordCountKnown());
        EXPECT_EQ(query.RecNo(), 1);
    }
    EXPECT_EQ(query.RecordCount(), static_cast<int>(ids.size()));
    query.Last();
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toLongLong(), ids.back());
}

INSTANTIATE_TEST_SUITE_P(Dataset, BackgroundCountTest, ::testing::ValuesIn(kShapes),
                         [](const auto& row) { return std::string(row.param.name); });

// Between a dataset's settled count and its next open, something happens to
// the file, or nothing does.
struct Between {
    const char* name;
    const char* otherConnection;  // SQL another connection runs, or none
    bool appendHere;              // this dataset appends a row
    // True only where the file is unchanged at the next open. This dataset's own append counts as
    // a change as well.
    bool keysKept;                // the next open reads no key
};

void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

// IDs 2 and 4 exist in both table shapes, so the delete and the update really change a row, and
// 90000 and 90001 are free in both.
const Between kBetween[] = {
    {"Nothing", nullptr, false, true},
    {"AnotherConnectionAddsARow", "INSERT INTO PERSON (ID, SHIMEI) VALUES (90000, '外')", false, false},
    {"AnotherConnectionDeletesARow", "DELETE FROM PERSON WHERE ID = 2", false, false},
    // A write rolled back leaves the file as it was.
    {"AnotherConnectionRollsBack", "BEGIN; DELETE FROM PERSON WHERE ID = 2; ROLLBACK", false, true},
    // The engine tells a commit, not what it changed.
    {"AnotherConnectionChangesAName", "UPDATE PERSON SET SHIMEI = '改' WHERE ID = 4", false, false},
    {"ThisDatasetAppendsARow", nullptr, true, false},
};

class KeptKeysTest : public CountedTable, public ::testing::WithParamInterface<std::tuple<TableShape, Between>> {
protected:
    void SetUp() override
    {
        PersonDb::SetUp();
        Fill(std::get<0>(GetParam()));
    }
};

// A reopen (a second press) on the same file the engine says is unchanged
// takes the keys the last count read; after any commit it reads them again,
// and holds what the file holds.
TEST_P(KeptKeysTest, AReopenReadsTheKeysOnlyWhenTheFileChanged)
{
    OpenSelect();
    // RecordCount waits for the count to finish. Without that there might be no keys to take over,
    // and the reopen would have to read them even in the unchanged case.
    ASSERT_EQ(query.RecordCount(), static_cast<int>(ids.size()));
    const Between& between = std::get<1>(GetParam());
    if (between.otherConnection) RawDb(path, password).Exec(QString::fromUtf8(between.otherConnection));
    if (between.appendHere) {
        query.Append();
        query.FieldByName(u"ID"_qs).SetAsString(u"90001"_qs);
        query.FieldByName(u"SHIMEI"_qs).SetAsString(u"新"_qs);
        query.Post();
    }
    query.Close();
    {
        // With counts held, a known count right after Open can only come from kept keys. The hold
        // ends with the block, so that a count the reopen did need can finish in the wait below.
        HeldCounts held;  // a count the reopen needs stays observably unknown
        OpenSelect();
        EXPECT_EQ(query.RecordCountKnown(), between.keysKept);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return query.RecordCountKnown(); }, 60000));
    // Compared with the file as it is now, not with ids, which were read before the change in
    // between. Kept keys that are out of date would show here as a row too many or too few.
    EXPECT_EQ(DatasetIds(), FileIds());
    query.Last();
    EXPECT_EQ(query.FieldByName(u"ID"_qs).Value().toLongLong(), FileIds().back());
}

INSTANTIATE_TEST_SUITE_P(Dataset, KeptKeysTest, ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kBetween)),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) + "_" + std::get<1>(row.param).name;
                         });

// A file in WAL mode does not move its change counter on every commit: its
// keys are read on every open.
TEST_F(CountedTable, AFileInWalModeHasItsKeysReadOnEveryOpen)
{
    // The journal mode is stored in the database file, so setting it once through a connection
    // that closes again also holds for the query opened later.
    RawDb(path, password).Exec(u"PRAGMA journal_mode = WAL"_qs);
    // The shape with deleted rows: it still has ID 2, which the delete below removes, so 1499 rows
    // become 1498.
    Fill(kShapes[1]);
    OpenSelect();
    ASSERT_EQ(query.RecordCount(), static_cast<int>(ids.size()));
    RawDb(path, password).Exec(u"DELETE FROM PERSON WHERE ID = 2"_qs);
    query.Close();
    {
        HeldCounts held;
        OpenSelect();
        // The count has to be unknown here. Taking over the old keys would make it known at once
        // and would still include the deleted row.
        EXPECT_FALSE(query.RecordCountKnown());
    }
    EXPECT_EQ(query.RecordCount(), static_cast<int>(ids.size()) - 1);
    EXPECT_EQ(DatasetIds(), FileIds());
}

// The worker opens the file by its path. Another file put there after the
// dataset opened (made by the sqlcipher tool with the same password and
// more rows) is not the one the dataset shows: its keys never join.
TEST_F(PersonDb, FileReplacedBeforeTheCountOpensIsNotCounted)
{
    Rows rows;
    for (int i = 0; i < 2000; ++i) rows.push_back({QString::number(i), u"氏名"_qs + QString::number(i), u"x"_qs});
    InsertRows(rows);
    HeldCounts held;
    OpenSelect();
    ASSERT_FALSE(query.RecordCountKnown());

    // The dataset's connection stays open on the moved file, while the path is free for the new
    // one. The hold makes sure that the worker has not opened the path yet.
    ASSERT_TRUE(QFile::rename(path, path + u".moved"_qs));
    const CliResult made = RunSqlcipher(
        path, u"PRAGMA key='%1';\nCREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR(255), ADDRESS VARCHAR(255));\n"
              u"WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
              u"INSERT INTO PERSON SELECT i, 'other', 'y' FROM n;\n"_qs.arg(password));
    ASSERT_EQ(made.exitCode, 0) << made.err.toStdString();
    held.Release();

    // The replacement has 5000 rows, IDs 0 to 4999, in a table of the same form. A count of 5000,
    // or a last ID of 4999, would mean that keys were read from the wrong file. The name in the
    // last row also tells the two apart, since the new file holds other in each row.
    EXPECT_EQ(query.RecordCount(), 2000);
    query.Last();
    EXPECT_EQ(query.FieldByName(u"ID"_qs).AsString(), u"1999"_qs);
    EXPECT_EQ(query.FieldByName(u"SHIMEI"_qs).AsString(), u"氏名1999"_qs);
}

// ---------------------------------------------------------------- data source

TEST_F(DatasetTest, DisabledControlsHearOneChangeWhenEnabled)
{
    TDataSource source;
    source.SetDataSet(&query);
    std::vector<TDataEvent> heard;
    source.AddListener([&](TDataEvent e, int) { heard.push_back(e); });

    // Closing, opening and moving would each give the listener something to hear. While controls
    // are disabled the events are held back, and EnableControls sends a single deDataSetChange in
    // their place, so listeners must reread everything on that event.
    query.DisableControls();
    query.Close();
    OpenSelect();
    query.Next();
    EXPECT_TRUE(heard.empty());
    query.EnableControls();
    EXPECT_EQ(heard, std::vector<TDataEvent>{deDataSetChange});
}

}  // namespace
