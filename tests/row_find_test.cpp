// Finding rows by a column's text on a real file: the index answers a name
// prefix exactly as reading the whole table does, and only an index that
// orders the text as the comparison does is taken.

#include "db/sqlcipher/FileLink.h"
#include "db/ADODB.h"
#include "db/sqlcipher/FileLink.h"
#include "db/sqlcipher/Engine.h"
#include "db/sqlcipher/FileLink.h"
#include "db/sqlcipher/RowFind.h"
#include "support/db_files.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

using jetdb::data::FindHow;
using jetdb::data::FindQuery;
using jetdb::data::KeyRange;

// Stored names, by ID; the same rows go into an indexed and a plain table.
const QStringList kNames = {
    QStringLiteral("山"),     QStringLiteral("山田"),     QStringLiteral("山田太郎"), QStringLiteral("山畑"),
    QStringLiteral("a"),      QStringLiteral("ab"),       QStringLiteral("aB"),       QStringLiteral("b"),
    QStringLiteral("é"),      QStringLiteral("e\u0301"),  QStringLiteral("😀"),       QStringLiteral("😀a"),
    QStringLiteral("😁"),     QString::fromUcs4(U"山\U0010FFFF"), QStringLiteral("a\u007f"), QStringLiteral("ab%_"),
};

class RowFindFile : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = std::make_unique<TestDir>();
        const QString path = dir->Path(QStringLiteral("find.mdb"));
        CreateDatabase(path, QStringLiteral("pw"));
        {
            RawDb raw(path, QStringLiteral("pw"));
            const char* tables[] = {
                "CREATE TABLE PERSON (ID INT PRIMARY KEY, SHIMEI VARCHAR); CREATE INDEX IDX_SHIMEI ON PERSON (SHIMEI)",
                "CREATE TABLE PLAIN (ID INT PRIMARY KEY, SHIMEI VARCHAR)",
                "CREATE TABLE NOCASE (ID INT, SHIMEI VARCHAR); CREATE INDEX IDX_NOCASE ON NOCASE (SHIMEI COLLATE NOCASE)",
                "CREATE TABLE SECOND (ID INT, SHIMEI VARCHAR); CREATE INDEX IDX_SECOND ON SECOND (ID, SHIMEI)",
                "CREATE TABLE PARTIAL (ID INT, SHIMEI VARCHAR); CREATE INDEX IDX_PARTIAL ON PARTIAL (SHIMEI) WHERE ID > 3",
            };
            for (const char* t : tables) raw.Exec(QString::fromUtf8(t));
            for (int i = 0; i < kNames.size(); ++i)
                for (const char* table : {"PERSON", "PLAIN"})
                    raw.Exec(QStringLiteral("INSERT INTO %1 VALUES (%2, %3)").arg(QLatin1String(table)).arg(i + 1).arg(Quoted(kNames[i])));
        }
        connection = std::make_unique<TADOConnection>();
        OpenConnection(*connection, path, QStringLiteral("pw"));
    }
    static void TearDownTestSuite()
    {
        kept.reset();
        connection.reset();
        dir.reset();
    }
    static jetdb::engine::Database& Db() { return jetdb::engine::FileDatabase(connection->Link()); }

    // Every key that matches, walking from match to match in `forward` order.
    // With `keep`, through statements kept over every walk of the suite.
    static std::vector<qint64> Walk(const FindQuery& q, bool forward, bool keep = false)
    {
        std::vector<qint64> keys;
        KeyRange range{forward, std::nullopt, std::nullopt};
        if (keep && !kept) kept = std::make_unique<jetdb::data::FindStatements>();
        while (const std::optional<qint64> key = jetdb::data::FindKey(Db(), q, range, {}, nullptr, keep ? kept.get() : nullptr)) {
            keys.push_back(*key);
            range.after = key;
        }
        return keys;
    }

    static inline std::unique_ptr<TestDir> dir;
    static inline std::unique_ptr<TADOConnection> connection;
    static inline std::unique_ptr<jetdb::data::FindStatements> kept;
};

struct IndexCase {
    const char* name;
    const char* table;
    FindHow how;
    bool indexed;
};
void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class IndexUse : public RowFindFile, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexUse, OnlyAnIndexOrderingTheTextAsCompared)
{
    const IndexCase& c = GetParam();
    const FindQuery q{QString::fromUtf8(c.table), QStringLiteral("shimei"), false, c.how, QStringLiteral("山"), {}, {}};
    EXPECT_EQ(jetdb::data::Indexed(Db(), q), c.indexed);
    // Kept over the suite, the answer for each table is its own, asked or remembered.
    if (!kept) kept = std::make_unique<jetdb::data::FindStatements>();
    for (const char* time : {"asked", "remembered"}) EXPECT_EQ(jetdb::data::Indexed(Db(), q, kept.get()), c.indexed) << time;
}

const IndexCase kIndexCases[] = {
    {"NameIndexPrefix", "PERSON", FindHow::Prefix, true},
    {"NameIndexTableNameInOtherCase", "person", FindHow::Prefix, true},
    {"NameIndexContains", "PERSON", FindHow::Contains, false},
    {"NoIndex", "PLAIN", FindHow::Prefix, false},
    {"IndexIgnoringCase", "NOCASE", FindHow::Prefix, false},
    {"IndexOnAnotherColumnFirst", "SECOND", FindHow::Prefix, false},
    {"PartialIndex", "PARTIAL", FindHow::Prefix, false},
};
INSTANTIATE_TEST_SUITE_P(Tables, IndexUse, ::testing::ValuesIn(kIndexCases),
                         [](const auto& row) { return std::string(row.param.name); });

class PrefixFind : public RowFindFile, public ::testing::WithParamInterface<const char*> {};

// Through the index and through the whole table, both ways: the rows whose
// name begins with the prefix, letter case and combining marks as stored.
TEST_P(PrefixFind, IndexFindsWhatTheTableHolds)
{
    const QString prefix = QString::fromUtf8(GetParam());
    std::vector<qint64> expected;
    for (int i = 0; i < kNames.size(); ++i)
        if (kNames[i].startsWith(prefix)) expected.push_back(i + 1);
    for (const char* table : {"PERSON", "PLAIN"}) {
        const FindQuery q{QString::fromUtf8(table), QStringLiteral("SHIMEI"), false, FindHow::Prefix, prefix, {}, {}};
        for (const bool keep : {false, true}) {
            EXPECT_EQ(Walk(q, true, keep), expected) << table << (keep ? " kept" : "");
            EXPECT_EQ(Walk(q, false, keep), std::vector<qint64>(expected.rbegin(), expected.rend())) << table << (keep ? " kept" : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Prefixes, PrefixFind,
                         ::testing::Values("山", "山田", "a", "ab", "A", "e", "é", "😀", "ab%", "\u007f"),
                         [](const auto& row) { return "P" + std::to_string(row.index); });

}  // namespace
