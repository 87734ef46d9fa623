// Every input of the fuzz corpora and every input that once broke a
// property (fuzz/regressions) replayed through the fuzz targets' checks, so
// a normal test run keeps them fixed.

#include "fuzz/targets.h"
#include "support/db_files.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>
#include <stdexcept>

namespace {

struct Target {
    const char* name;
    void (*check)(const uint8_t*, size_t);
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryKeptInputHoldsItsProperties)
{
    const auto previous = jetdb::fuzz::Violation;
    jetdb::fuzz::Violation = [](const QString& what) { throw std::runtime_error(what.toStdString()); };
    int replayed = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        const QDir dir(QStringLiteral(JETDB_FUZZ_DIR "/%1/%2").arg(QLatin1String(kind), QLatin1String(GetParam().name)));
        for (const QString& file : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
            QFile f(dir.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
            const QByteArray bytes = f.readAll();
            try {
                GetParam().check(reinterpret_cast<const uint8_t*>(bytes.constData()), static_cast<size_t>(bytes.size()));
            } catch (const std::exception& e) {
                ADD_FAILURE() << kind << '/' << file.toStdString() << ": " << e.what();
            }
            ++replayed;
        }
    }
    jetdb::fuzz::Violation = previous;
    EXPECT_GE(replayed, 5) << "the corpus is missing";
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(Target{"connection_string", jetdb::fuzz::CheckConnectionString},
                                           Target{"sql", jetdb::fuzz::CheckSql}),
                         [](const auto& row) { return std::string(row.param.name); });

// What the faults found by fuzzing would have done to a file: the engine
// stops reading command text at a NUL, so the statement before it ran alone.
class FoundByFuzzing : public PersonDb {};

TEST_F(FoundByFuzzing, NulInCommandTextIsRefusedNotCutShort)
{
    InsertRows({{QStringLiteral("1"), QStringLiteral("一郎"), QStringLiteral("東京")},
                {QStringLiteral("2"), QStringLiteral("二郎"), QStringLiteral("大阪")}});
    const QString nul(QChar(0));
    for (const QString& text : {QStringLiteral("DELETE FROM PERSON") + nul + QStringLiteral(" WHERE ID = 1"),
                                QStringLiteral("DELETE FROM PERSON WHERE SHIMEI = '一郎") + nul + QStringLiteral("'")}) {
        try {
            ExecLines(query, {text});
            ADD_FAILURE() << "ran";
        } catch (const EDatabaseError& e) {
            EXPECT_TRUE(e.Message().contains(QStringLiteral("NUL"))) << e.Message().toStdString();
        }
        EXPECT_EQ(StoredRows().size(), 2u);
    }
}

}  // namespace
