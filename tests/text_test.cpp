// Text as a one-line field counts it: characters, half characters, and the
// characters a cell cannot show.
#include "db/Text.h"

#include <gtest/gtest.h>

namespace {

using namespace jetdb::text;

// Checks the text helpers with cases for counting characters in UTF-16 text, finding unpaired
// surrogate halves, naming control characters, and taking in stored bytes. The rows of the two
// tables each become a test of their own through a parameterised fixture, while the control
// characters are looped over in a single test. The two constants here let rows leave out one half
// of a character or join the halves in the wrong order.
const QChar kHigh(0xD842);  // first half of 𠮷
const QChar kLow(0xDFB7);   // second half

struct TextCase {
    const char* name;
    QString text;
    qsizetype characters;
    bool loneSurrogate;
    qsizetype unitsOfTwo;  // UTF-16 units holding the first two characters
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// A surrogate pair counts as one character, and so does a half without its partner. 𠮷野家 is
// therefore 4 units but 3 characters, and its first two take 2 + 1 = 3 units. A low half before a
// high one is no pair and counts 2.
const TextCase kTexts[] = {
    {"Empty", QString(), 0, false, 0},
    {"Ascii", u"abc"_qs, 3, false, 2},
    {"Japanese", u"山田太郎"_qs, 4, false, 2},
    {"OutsideTheBmp", u"𠮷野家"_qs, 3, false, 3},
    {"TwoOutsideTheBmp", u"𠮷𠮷𠮷"_qs, 3, false, 4},
    {"LoneHighAtTheEnd", QString(u"山"_qs) + kHigh, 2, true, 2},
    {"LoneHighInside", QString(u"a"_qs) + kHigh + u"b"_qs, 3, true, 2},
    {"LoneLowFirst", QString(kLow) + u"ab"_qs, 3, true, 2},
    {"PairReversed", QString(kLow) + kHigh, 2, true, 2},
};

class TextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextTest, CountsCharactersAndFindsHalves)
{
    const TextCase& c = GetParam();
    EXPECT_EQ(Length(c.text), c.characters);
    EXPECT_EQ(TextLength(c.text), c.characters);
    EXPECT_EQ(HasLoneSurrogate(c.text), c.loneSurrogate);
    EXPECT_EQ(UnitsOfCharacters(c.text, 2), c.unitsOfTwo);
    EXPECT_EQ(UnitsOfCharacters(c.text, c.characters), c.text.size());
    // A count past the end stops at the text's size: for abc, asking for 8 characters gives 3
    // units.
    EXPECT_EQ(UnitsOfCharacters(c.text, c.characters + 5), c.text.size());
    EXPECT_EQ(UnitsOfCharacters(c.text, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Text, TextTest, ::testing::ValuesIn(kTexts),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Text, ControlCharactersAreNamed)
{
    const struct {
        QString text;
        QString named;
    } cases[] = {
        {u"山田太郎"_qs, QString()},
        {u"a b　c"_qs, QString()},  // spaces, the full-width one too
        {u"山田\n太郎"_qs, u"改行"_qs},
        {u"東京\r"_qs, u"改行"_qs},
        {QString(u"a"_qs) + QChar(0) + u"b"_qs, u"NUL"_qs},
        {u"a\tb"_qs, u"制御文字 (U+0009)"_qs},
        {QString(u"a"_qs) + QChar(0x7f), u"制御文字 (U+007F)"_qs},
        {QString(u"a"_qs) + QChar(0x1b) + u"\n"_qs, u"制御文字 (U+001B)"_qs},
    };
    // The first control character found is the one named: ESC before a line feed gives U+001B, not
    // 改行.
    for (const auto& c : cases) EXPECT_EQ(ControlCharacterIn(c.text), c.named) << c.text.toStdString();
}

// Text as stored by another tool: bytes, whether they are kept as such, and
// the text shown for them.
struct StoredCase {
    const char* name;
    QByteArray bytes;
    bool keptAsBytes;
    QString shown;
};

void PrintTo(const StoredCase& c, std::ostream* os) { *os << c.name; }

// Bytes are kept when they are not valid UTF-8. A properly encoded U+FFFD is therefore plain text,
// while the encoded surrogate ED A0 80 is invalid and shows one U+FFFD per byte. The length 3
// keeps QByteArray from stopping at the NUL, and the split literals keep the letter B out of the
// hex escape.
const StoredCase kStored[] = {
    {"Utf8", QByteArray("\xE4\xB8\x80\xE9\x83\x8E"), false, u"一郎"_qs},
    {"Utf8HoldingAReplacementCharacter", QByteArray("a\xEF\xBF\xBD" "b"), false, u"a\uFFFDb"_qs},
    {"Utf8WithNul", QByteArray("a\0b", 3), false, QString(u"a\0b"_qs.data(), 3)},
    {"ShiftJis", QByteArray("\x88\xEA\x98\x59"), true, u"一郎"_qs},
    {"CodePage932Extensions", QByteArray("\x87\x40\xFA\x40"), true, u"①ⅰ"_qs},
    {"ShiftJisHalfWidthKana", QByteArray("\xB1\xB2"), true, u"ｱｲ"_qs},
    {"NeitherEncoding", QByteArray("A\xFF" "B"), true, u"A\uFFFDB"_qs},
    {"Utf8OfALoneSurrogate", QByteArray("\xED\xA0\x80"), true, u"\uFFFD\uFFFD\uFFFD"_qs},
};

class StoredTextTest : public ::testing::TestWithParam<StoredCase> {};

TEST_P(StoredTextTest, KeepsBytesThatAreNotUtf8AndShowsThemDecoded)
{
    const StoredCase& c = GetParam();
    const QVariant v = FromStoredText(c.bytes.constData(), c.bytes.size());
    const StoredText* stored = AsStoredText(v);
    EXPECT_EQ(stored != nullptr, c.keptAsBytes);
    if (stored) {
        EXPECT_EQ(stored->bytes, c.bytes);
    }
    EXPECT_EQ(v.toString(), c.shown);
}

INSTANTIATE_TEST_SUITE_P(Bytes, StoredTextTest, ::testing::ValuesIn(kStored),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
