// The dataset's row keys by position, held in compressed bitmaps: checked
// against a plain vector doing the same operations.
#include "db/Keyset.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using jetdb::data::Keyset;
using Model = std::vector<qint64>;

// Compares size first, so the position loop never reads past the vector. Its ASSERTs leave only
// this helper, so a caller that must stop at the first difference has to check for fatal failures
// itself.
void ExpectSame(const Keyset& keys, const Model& model)
{
    ASSERT_EQ(keys.size(), static_cast<int>(model.size()));
    EXPECT_EQ(keys.empty(), model.empty());
    for (int i = 0; i < keys.size(); ++i) ASSERT_EQ(keys.at(i), model[static_cast<size_t>(i)]) << "position " << i;
    // Ascending means strictly so: the search looks for a neighbour pair with left >= right, so 19
    // followed by 19 already makes it false, while an empty or single-key list counts as
    // ascending.
    EXPECT_EQ(keys.Ascending(), std::adjacent_find(model.begin(), model.end(), std::greater_equal<>()) == model.end());
}

// Every run of positions, across segments too, read in one walk.
void ExpectSameSlices(const Keyset& keys, const Model& model)
{
    // Both bounds are inclusive, so empty slices are read too, even the one starting just past the
    // last key. Ten keys give 66 slices.
    for (int first = 0; first <= keys.size(); ++first)
        for (int count = 0; first + count <= keys.size(); ++count)
            ASSERT_EQ(keys.Slice(first, count), Model(model.begin() + first, model.begin() + first + count))
                << "positions " << first << " .. " << first + count - 1;
    // A run reaching one past the end must throw, not come back shortened. This holds for an empty
    // set as well, where it asks for Slice(0, 1).
    EXPECT_THROW(keys.Slice(0, keys.size() + 1), std::out_of_range);
    EXPECT_THROW(keys.Slice(-1, 1), std::out_of_range);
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
    // Each operation uses only the part of the pair it needs; the other is written as 0 in the
    // table.
    std::vector<std::pair<char, std::pair<int, qint64>>> ops;  // 'i' insert(pos, key), 'e' erase(pos), 'p' push_back(key)
    int segments;  // bitmaps held afterwards: one unless a key came out of order
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// Positions refer to the list as it stands at that step: EraseEveryOther removes 11, then 13, then
// 15. Inserting 100 at position 5 leaves 10..14, 100 and 15..19, three bitmaps; erasing it again
// leaves two, as the halves aren't merged back. In the last scenario 99 goes in after 14 and
// extends the front bitmap, so dropping 100 leaves 10..14 with 99, and 15..19. The key 10 + 2^32
// lies one past what a 32-bit offset from 10 can express.
const Scenario kScenarios[] = {
    {"Untouched", {}, 1},
    {"AppendContinuesTheRun", {{'p', {0, 20}}, {'p', {0, 21}}}, 1},
    {"AppendWithAGap", {{'p', {0, 30}}}, 1},
    {"AppendBelowTheLast", {{'p', {0, 3}}}, 2},
    {"AppendTheLastAgain", {{'p', {0, 19}}}, 2},
    {"AppendBeyondTheBitmapsReach", {{'p', {0, 10 + (qint64{1} << 32)}}}, 2},
    {"EraseFirst", {{'e', {0, 0}}}, 1},
    {"EraseLast", {{'e', {9, 0}}}, 1},
    {"EraseMiddle", {{'e', {4, 0}}}, 1},
    {"EraseEveryOther", {{'e', {1, 0}}, {'e', {2, 0}}, {'e', {3, 0}}}, 1},
    {"EraseAll", {{'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}},
                  {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}, {'e', {0, 0}}}, 0},
    {"InsertAtFront", {{'i', {0, 5}}}, 2},
    {"InsertInTheMiddleSplits", {{'i', {5, 100}}}, 3},
    {"InsertInAGapInOrder", {{'e', {5, 0}}, {'i', {5, 15}}}, 1},
    {"InsertAtTheEnd", {{'i', {10, 100}}}, 1},
    {"InsertThenEraseIt", {{'i', {5, 100}}, {'e', {5, 0}}}, 2},
    {"InsertBeforeASplitKeyJoinsTheFront", {{'i', {5, 100}}, {'i', {5, 99}}, {'e', {6, 0}}}, 2},
};

class KeysetScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(KeysetScenarioTest, HoldsWhatAVectorHolds)
{
    Keyset keys;
    keys.AssignRange(10, 10);
    Model model = Range(10, 10);
    // Contents are compared after each operation, so a failure shows up at the step that caused
    // it. The bitmap count is checked only at the end, because it may rise and fall on the way.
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
        ExpectSameSlices(keys, model);
    }
    EXPECT_EQ(keys.SegmentCount(), GetParam().segments);
}

INSTANTIATE_TEST_SUITE_P(Keyset, KeysetScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& row) { return std::string(row.param.name); });

// Ascending keys are one bitmap per 2^32 of them, gaps or not.
TEST(Keyset, AssignSortedMakesOneBitmapPerReach)
{
    const Model sorted = {1, 2, 3, 7, 8, 20, 40, 41, 42, 43};
    Keyset keys;
    keys.AssignSorted(sorted);
    ExpectSame(keys, sorted);
    EXPECT_EQ(keys.SegmentCount(), 1);
    // The first three keys share a bitmap although one is negative, since 9 is only 14 above -5.
    // 2^40 is out of reach from there and starts the second.
    const Model far = {-5, 0, 9, qint64{1} << 40, (qint64{1} << 40) + 3};
    keys.AssignSorted(far);
    ExpectSame(keys, far);
    EXPECT_EQ(keys.SegmentCount(), 2);
    // Assigning replaces what the set held before; an empty list and a zero count must both leave
    // nothing behind.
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
        // Must be ascending, as both AssignSorted and the upper_bound that gives the expected
        // position rely on it.
        Model from;  // ascending
        qint64 after;
        Model onto;
    };
    // For InsideARun the first key above 2 is at position 2, so 3, 7, 8, 20 follow 100 and the
    // result is no longer ascending. AboveAll finds position 6, the size, and appends nothing. In
    // WholeKeyRange the distance from lowest to highest key doesn't fit in a qint64.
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

// Keys as the engine hands them from an index: any order, held ascending.
TEST(Keyset, AssignDistinctHoldsKeysInAscendingOrder)
{
    const qint64 kMin = std::numeric_limits<qint64>::min();
    const qint64 kMax = std::numeric_limits<qint64>::max();
    struct Case {
        const char* name;
        // A lower bound for the keys, passed before any of them is seen.
        qint64 lowest;
        Model given;
        int segments;
    };
    // With lowest 1, the key 2^32 + 1 is exactly 2^32 away and needs a second bitmap, and 2^33 + 1
    // a third; 1 and 2 share the first.
    const Case cases[] = {
        {"None", 0, {}, 0},
        {"Shuffled", 1, {5, 1, 4, 2, 9}, 1},
        {"Negative", -7, {3, -7, -1}, 1},
        {"BeyondOneBitmapsReach", 1, {(qint64{1} << 33) + 1, 1, (qint64{1} << 32) + 1, 2}, 3},
        {"WholeKeyRange", kMin, {kMax, 0, kMin, kMax - 1, kMin + 1}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyset keys;
        size_t i = 0;
        // The source is pulled one key at a time: it fills in the key and returns true, or returns
        // false once there are no more.
        keys.AssignDistinct(c.lowest, [&](qint64& key) {
            if (i == c.given.size()) return false;
            key = c.given[i++];
            return true;
        });
        Model sorted = c.given;
        std::sort(sorted.begin(), sorted.end());
        ExpectSame(keys, sorted);
        EXPECT_EQ(keys.SegmentCount(), c.segments);
        // IndexOf has to invert at(): for the shuffled keys, held as 1, 2, 4, 5, 9, key 5 is at
        // position 3.
        for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(keys.IndexOf(sorted[k]), static_cast<int>(k));
    }
}

TEST(Keyset, AssignDistinctRefusesWhatItCannotHold)
{
    struct Case {
        const char* name;
        Model given;
    };
    // The lowest key is declared as 2 below, so the 1 is refused. The repeated 3 comes after a 4,
    // so comparing each key with the one just before it would not find it.
    const Case cases[] = {{"BelowTheLowest", {3, 1}}, {"GivenTwice", {3, 4, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Keyset keys;
        size_t i = 0;
        EXPECT_ANY_THROW(keys.AssignDistinct(2, [&](qint64& key) {
            if (i == c.given.size()) return false;
            key = c.given[i++];
            return true;
        }));
    }
}

TEST(Keyset, OutsideItsPositionsThrows)
{
    Keyset keys;
    keys.AssignRange(1, 3);
    EXPECT_THROW(keys.at(-1), std::out_of_range);
    EXPECT_THROW(keys.at(3), std::out_of_range);
    EXPECT_THROW(keys.erase(3), std::out_of_range);
    // Position 3 would be valid for an insert, meaning the end; 4 is the first that isn't. The
    // final comparison shows that the refused calls changed nothing.
    EXPECT_THROW(keys.insert(4, 9), std::out_of_range);
    ExpectSame(keys, {1, 2, 3});
}

// Inserts, appends and erases at random places from a table with gaps,
// as a grid does over a long session.
TEST(Keyset, RandomEditsMatchAVector)
{
    // The four seeds pair both ways of filling the set with both spacings: odd seeds assign sorted
    // keys, even ones shuffled keys.
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        std::mt19937 gen(seed);
        // Later seeds space the keys beyond one bitmap's reach every few keys.
        const qint64 spacing = seed > 2 ? qint64{1} << 30 : 1;
        Model model;
        for (qint64 k = 1; k <= 300; ++k)
            if (gen() % 7 != 0) model.push_back(k * spacing);
        Keyset keys;
        if (seed % 2) {
            keys.AssignSorted(model);
        } else {
            Model shuffled = model;
            std::shuffle(shuffled.begin(), shuffled.end(), gen);
            size_t i = 0;
            // The spacing serves as the lowest key because the smallest candidate is 1 * spacing;
            // it stays a valid bound even if that key was left out.
            keys.AssignDistinct(spacing, [&](qint64& key) {
                if (i == shuffled.size()) return false;
                key = shuffled[i++];
                return true;
            });
        }
        ExpectSame(keys, model);
        // Starts well above the initial keys, which end at 300 * spacing.
        qint64 next = 1000 * spacing;
        for (int step = 0; step < 400; ++step) {
            const auto op = gen() % 3;
            // An empty model always inserts, since choosing a position to erase would take a
            // remainder by zero.
            if (op == 0 || model.empty()) {
                const int pos = static_cast<int>(gen() % (model.size() + 1));
                // Either a high new key, which usually breaks the order, or the left neighbour
                // plus one, which may continue its run or equal the key to its right. The counter
                // moves before use here but after use in the append below, so an append can repeat
                // the last inserted key; the set has to hold duplicates.
                const qint64 key = gen() % 2 ? next += spacing : (pos > 0 ? model[static_cast<size_t>(pos) - 1] + 1 : 0);
                keys.insert(pos, key);
                model.insert(model.begin() + pos, key);
            } else if (op == 1) {
                const int pos = static_cast<int>(gen() % model.size());
                keys.erase(pos);
                model.erase(model.begin() + pos);
            } else {
                keys.push_back(next);
                model.push_back(next);
                next += spacing;
            }
            // Stops at the first step that differs, as later ones would only repeat the failure.
            ASSERT_NO_FATAL_FAILURE(ExpectSame(keys, model)) << "step " << step;
        }
        // What is left after all that copies, and its keys from anywhere append, as a vector's would.
        const Keyset copy = keys;
        // May equal the size, in which case the tail must stay empty.
        const int from = static_cast<int>(gen() % (model.size() + 1));
        Keyset tail;
        tail.AppendFrom(copy, from);
        ExpectSame(tail, Model(model.begin() + from, model.end()));
        ExpectSame(copy, model);
    }
}

}  // namespace
