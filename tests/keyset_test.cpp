// The dataset's row keys by position, held as runs of consecutive keys:
// checked against a plain vector doing the same operations.
#include "db/Keyset.h"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using jetdb::data::Keyset;
using Model = std::vector<qint64>;

void ExpectSame(const Keyset& keys, const Model& model)
{
    ASSERT_EQ(keys.size(), static_cast<int>(model.size()));
    EXPECT_EQ(keys.empty(), model.empty());
    for (int i = 0; i < keys.size(); ++i) ASSERT_EQ(keys.at(i), model[static_cast<size_t>(i)]) << "position " << i;
}

Model Range(qint64 first, int count)
{
    Model m;
    for (int i = 0; i < count; ++i) m.push_back(first + i);
    return m;
}

// Each scenario starts from keys 10..19 and applies its operations to both.
struct Scenario {
    const char* name;
    std::vector<std::pair<char, std::pair<int, qint64>>> ops;  // 'i' insert(pos, key), 'e' erase(pos), 'p' push_back(key)
    int runs;  // runs held afterwards
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

const Scenario kScenarios[] = {
    {"Untouched", {}, 1},
    {"AppendContinuesTheRun", {{'p', {0, 20}}, {'p', {0, 21}}}, 1},
    {"AppendWithAGapStartsARun", {{'p', {0, 30}}}, 2},
    {"EraseFirst", {{'e', {0, 0}}}, 1},
    {"EraseLast", {{'e', {9, 0}}}, 1},
    {"EraseMiddleSplits", {{'e', {4, 0}}}, 2},
    {"EraseEveryOther", {{'e', {1, 0}}, {'e', {2, 0}}, {'e', {3, 0}}}, 4},
    {"EraseAll", {{'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}},
                  {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}}, 0},
    {"InsertAtFront", {{'i', {0, 5}}}, 2},
    {"InsertInTheMiddle", {{'i', {5, 100}}}, 3},
    {"InsertAtTheEnd", {{'i', {10, 100}}}, 2},
    {"InsertThenEraseIt", {{'i', {5, 100}}, {'e', {5, 0}}}, 2},
};

class KeysetScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(KeysetScenarioTest, HoldsWhatAVectorHolds)
{
    Keyset keys;
    keys.AssignRange(10, 10);
    Model model = Range(10, 10);
    for (const auto& [op, arg] : GetParam().ops) {
        const auto [pos, key] = arg;
        if (op == 'i') {
            keys.insert(pos, key);
            model.insert(model.begin() + pos, key);
        } else if (op == 'e') {
            keys.erase(pos);
            model.erase(model.begin() + pos);
        } else {
            keys.push_back(key);
            model.push_back(key);
        }
        ExpectSame(keys, model);
    }
    EXPECT_EQ(keys.RunCount(), GetParam().runs);
}

INSTANTIATE_TEST_SUITE_P(Keyset, KeysetScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Keyset, AssignSortedMakesOneRunPerUnbrokenStretch)
{
    const Model sorted = {1, 2, 3, 7, 8, 20, 40, 41, 42, 43};
    Keyset keys;
    keys.AssignSorted(sorted);
    ExpectSame(keys, sorted);
    EXPECT_EQ(keys.RunCount(), 4);
    keys.AssignSorted({});
    ExpectSame(keys, {});
    keys.AssignRange(5, 0);
    ExpectSame(keys, {});
}

// The keys after a given one, taken from ascending keys and appended to
// others, as a vector would: at run edges, inside runs, past both ends, and
// at the ends of the key range where a width overflows a signed key.
TEST(Keyset, KeysAfterAKeyAppendAsAVectorWould)
{
    const qint64 kMin = std::numeric_limits<qint64>::min();
    const qint64 kMax = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        Model from;  // ascending
        qint64 after;
        Model onto;
    };
    const Case cases[] = {
        {"InsideARun", {1, 2, 3, 7, 8, 20}, 2, {100}},
        {"AtARunsEnd", {1, 2, 3, 7, 8, 20}, 3, {4}},
        {"InAGap", {1, 2, 3, 7, 8, 20}, 5, {}},
        {"BelowAll", {1, 2, 3, 7, 8, 20}, -9, {0}},
        {"AboveAll", {1, 2, 3, 7, 8, 20}, 20, {5, 6}},
        {"ContinuesTheLastRun", {5, 6, 7, 8}, 5, {1, 2, 3, 4, 5}},
        {"WholeKeyRange", {kMin, kMin + 1, 0, kMax - 1, kMax}, kMin, {}},
        {"FromTheLowestKey", {kMin, kMax}, kMax - 1, {}},
    };
    for (const Case& c : cases) {
        Keyset from;
        from.AssignSorted(c.from);
        const int at = from.UpperBound(c.after);
        const int expectedAt = static_cast<int>(std::upper_bound(c.from.begin(), c.from.end(), c.after) - c.from.begin());
        EXPECT_EQ(at, expectedAt) << c.name;
        Keyset onto;
        for (qint64 k : c.onto) onto.push_back(k);
        onto.AppendFrom(from, at);
        Model expected = c.onto;
        expected.insert(expected.end(), c.from.begin() + expectedAt, c.from.end());
        SCOPED_TRACE(c.name);
        ExpectSame(onto, expected);
    }
}

TEST(Keyset, OutsideItsPositionsThrows)
{
    Keyset keys;
    keys.AssignRange(1, 3);
    EXPECT_THROW(keys.at(-1), std::out_of_range);
    EXPECT_THROW(keys.at(3), std::out_of_range);
    EXPECT_THROW(keys.erase(3), std::out_of_range);
    EXPECT_THROW(keys.insert(4, 9), std::out_of_range);
    ExpectSame(keys, {1, 2, 3});
}

// Inserts, appends and erases at random places from a table with gaps,
// as a grid does over a long session.
TEST(Keyset, RandomEditsMatchAVector)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 gen(seed);
        Model model;
        for (qint64 k = 1; k <= 300; ++k)
            if (gen() % 7 != 0) model.push_back(k);
        Keyset keys;
        keys.AssignSorted(model);
        ExpectSame(keys, model);
        qint64 next = 1000;
        for (int step = 0; step < 400; ++step) {
            const unsigned op = gen() % 3;
            if (op == 0 || model.empty()) {
                const int pos = static_cast<int>(gen() % (model.size() + 1));
                const qint64 key = gen() % 2 ? next++ : (pos > 0 ? model[static_cast<size_t>(pos) - 1] + 1 : 0);
                keys.insert(pos, key);
                model.insert(model.begin() + pos, key);
            } else if (op == 1) {
                const int pos = static_cast<int>(gen() % model.size());
                keys.erase(pos);
                model.erase(model.begin() + pos);
            } else {
                keys.push_back(next);
                model.push_back(next++);
            }
            ASSERT_NO_FATAL_FAILURE(ExpectSame(keys, model)) << "step " << step;
        }
    }
}

}  // namespace
