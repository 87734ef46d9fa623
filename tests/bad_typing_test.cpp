// Bad typing in the grid of the real window, key by key, through an input
// method or pasted: each value is either stored exactly as the cell showed
// it, or refused with a message that names the field, the row left in its
// editing state with what was typed and nothing written.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/OneRowWindow.h"
#include "support/Typing.h"
#include "support/db_files.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>
#include <memory>

namespace {

enum class Entry { Keys, InputMethod, Paste };

enum class Outcome {
    Stored,     // the file holds `stored` in that column
    Refused,    // a message names the field and says `phrase`
    CutOrRefused,  // too long: cut by the editor to what it shows, or refused
    Cut,        // too long: the file holds the first `expected` characters, and the cut was said once
};

struct TypingCase {
    const char* name;
    int column;  // 0: ID, 1: SHIMEI
    Entry entry;
    QString text;
    Outcome outcome;
    QString expected;  // Stored: the value in the file; otherwise the phrase of the refusal
};

void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

const QString kEmoji = QStringLiteral("😀");

QString Repeat(const QString& s, int n)
{
    QString out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

qsizetype Characters(const QString& s) { return s.toUcs4().size(); }

const TypingCase kCases[] = {
    {"IdLetters", 0, Entry::Keys, QStringLiteral("abc"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdFraction", 0, Entry::Keys, QStringLiteral("1.5"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdEmpty", 0, Entry::Keys, QString(), Outcome::Refused, QStringLiteral("値が必要")},
    {"IdWithSpacesAround", 0, Entry::Keys, QStringLiteral(" 7 "), Outcome::Stored, QStringLiteral("7")},
    {"IdAboveInt32", 0, Entry::Keys, QStringLiteral("2147483648"), Outcome::Refused, QStringLiteral("範囲外")},
    {"IdBelowInt32", 0, Entry::Keys, QStringLiteral("-2147483649"), Outcome::Refused, QStringLiteral("範囲外")},
    {"IdDuplicate", 0, Entry::Keys, QStringLiteral("1"), Outcome::Refused, QStringLiteral("重複")},
    {"IdPlusSign", 0, Entry::Keys, QStringLiteral("+8"), Outcome::Stored, QStringLiteral("8")},
    {"IdSignAlone", 0, Entry::Keys, QStringLiteral("-"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdTwoSigns", 0, Entry::Keys, QStringLiteral("+-5"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdSignAfterDigits", 0, Entry::Keys, QStringLiteral("12-"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdFullWidthDigits", 0, Entry::InputMethod, QStringLiteral("１２"), Outcome::Stored, QStringLiteral("12")},
    {"IdFullWidthMinus", 0, Entry::InputMethod, QStringLiteral("－３４"), Outcome::Stored, QStringLiteral("-34")},
    {"IdFullWidthPlus", 0, Entry::InputMethod, QStringLiteral("＋５"), Outcome::Stored, QStringLiteral("5")},
    {"IdFullWidthAboveInt32", 0, Entry::InputMethod, QStringLiteral("２１４７４８３６４８"), Outcome::Refused, QStringLiteral("範囲外")},
    {"IdFullWidthLetter", 0, Entry::InputMethod, QStringLiteral("１２Ａ"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"IdCircledDigit", 0, Entry::InputMethod, QStringLiteral("①"), Outcome::Refused, QStringLiteral("整数ではありません")},
    {"Name255", 1, Entry::Keys, QString(255, u'あ'), Outcome::Stored, QString(255, u'あ')},
    {"Name256Typed", 1, Entry::Keys, QString(256, u'あ'), Outcome::Cut, QStringLiteral("255")},
    {"Name256Pasted", 1, Entry::Paste, QString(256, u'い'), Outcome::Cut, QStringLiteral("255")},
    {"Name300EmojiPasted", 1, Entry::Paste, Repeat(kEmoji, 300), Outcome::Cut, QStringLiteral("255")},
    {"NameEmoji", 1, Entry::InputMethod, QStringLiteral("山田😀太郎👍🏽"), Outcome::Stored, QStringLiteral("山田😀太郎👍🏽")},
    {"NameCombiningMarks", 1, Entry::InputMethod, QStringLiteral("か\u3099いと\u3099e\u0301"), Outcome::Stored,
     QStringLiteral("か\u3099いと\u3099e\u0301")},
    {"NameHalfWidthKana", 1, Entry::InputMethod, QStringLiteral("ﾔﾏﾀﾞ ﾀﾛｳ"), Outcome::Stored, QStringLiteral("ﾔﾏﾀﾞ ﾀﾛｳ")},
    // 200 characters fit, though they are 400 UTF-16 units.
    {"NameManyEmoji", 1, Entry::InputMethod, Repeat(kEmoji, 200), Outcome::Stored, Repeat(kEmoji, 200)},
    {"NamePastedWithNewline", 1, Entry::Paste, QStringLiteral("山田\n太郎"), Outcome::Refused, QStringLiteral("改行")},
    {"NamePastedWithNul", 1, Entry::Paste, QStringLiteral("山田") + QChar(0) + QStringLiteral("太郎"), Outcome::Refused,
     QStringLiteral("NUL")},
};

const QString kFieldOf[] = {QStringLiteral("「ID」"), QStringLiteral("「氏名」")};

// The window after a press on a file whose PERSON holds one row (ID 1), the
// grid focused on a new row appended below it.
class BadTyping : public OneRowWindow<TypingCase> {
protected:
    void SetUp() override
    {
        OneRowWindow::SetUp();
        if (HasFatalFailure()) return;
        db = folder.Db();
        QTest::mouseClick(form->btnCreate, Qt::LeftButton);
        ASSERT_TRUE(boxes.Seen().empty());
        form->DBGrid1->setFocus(Qt::TabFocusReason);
        QApplication::processEvents();
        Key(Qt::Key_Down);  // a new row below the last one
        ASSERT_EQ(form->ADOQuery1->State(), dsInsert);
    }

    QWidget* Focused() const { return QApplication::focusWidget(); }
    void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        ASSERT_NE(Focused(), nullptr);
        QTest::keyClick(Focused(), static_cast<Qt::Key>(key), mods);
    }
    void Enter(Entry how, const QString& text)
    {
        if (text.isEmpty()) return;
        switch (how) {
        case Entry::Keys:
            // One key per character; keys beyond ASCII carry only their text,
            // as a keyboard layout that has them sends it.
            for (QChar c : text) {
                ASSERT_NE(Focused(), nullptr);
                if (c.unicode() < 0x80) {
                    QTest::keyClicks(Focused(), QString(c));
                    continue;
                }
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(Focused(), &press);
                QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
                QApplication::sendEvent(Focused(), &release);
            }
            break;
        case Entry::InputMethod: {
            CommitText(Focused(), text);
            break;
        }
        case Entry::Paste:
            QGuiApplication::clipboard()->setText(text);
            ASSERT_EQ(QGuiApplication::clipboard()->text(), text);
            // The editor opens on the first key; Ctrl+V then goes into it.
            if (!form->DBGrid1->Editor() || Focused() != form->DBGrid1->Editor()) {
                Key(Qt::Key_F2);
            }
            Key(Qt::Key_V, Qt::ControlModifier);
            break;
        }
    }

    QString db;
};

TEST_P(BadTyping, IsStoredExactlyOrRefusedNamingTheField)
{
    const TypingCase& c = GetParam();
    const QString otherValue = c.column == 0 ? QStringLiteral("山田") : QStringLiteral("2");
    // The ID first, then the name, as a user fills a row from the left.
    Enter(c.column == 0 ? c.entry : Entry::Keys, c.column == 0 ? c.text : otherValue);
    Key(Qt::Key_Tab);
    Enter(c.column == 1 ? c.entry : Entry::Keys, c.column == 1 ? c.text : otherValue);
    const QString shown = form->DBGrid1->Editor() ? form->DBGrid1->Editor()->text() : QString();
    if (c.outcome == Outcome::Cut) {
        EXPECT_TRUE(QToolTip::isVisible()) << "cut without a word";
        EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("%1 文字").arg(c.expected))) << QToolTip::text().toStdString();
        // Another tip in its place: a second notice would replace it.
        QToolTip::showText(form->DBGrid1->mapToGlobal(QPoint(0, 0)), QStringLiteral("other"), form->DBGrid1);
        Enter(Entry::Keys, QStringLiteral("x"));
        EXPECT_EQ(QToolTip::text(), QStringLiteral("other")) << "said again for the same cell";
        EXPECT_EQ(form->DBGrid1->Editor()->text(), shown);
    }
    Key(Qt::Key_Down);  // leaving the row stores it

    const auto rows = RawDb(db, kPassword).Rows(QStringLiteral("SELECT ID, SHIMEI FROM PERSON ORDER BY rowid"));
    const auto storedText = [&] { return rows.size() > 1 ? rows[1].join(u'|').toStdString() : std::string("nothing"); };
    TADOQuery& q = *form->ADOQuery1;
    const bool refused = !boxes.Seen().empty();
    if (c.outcome == Outcome::Stored || c.outcome == Outcome::Cut || (c.outcome == Outcome::CutOrRefused && !refused)) {
        for (const SeenBox& b : boxes.Seen()) ADD_FAILURE() << "refused: " << b.text.toStdString();
        ASSERT_EQ(rows.size(), 2u);
        if (c.outcome == Outcome::Stored) {
            EXPECT_TRUE(rows[1].at(c.column) == c.expected) << "stored " << storedText();
        } else if (c.outcome == Outcome::Cut) {
            EXPECT_TRUE(rows[1].at(1) == c.text.left(c.text.size() / Characters(c.text) * c.expected.toInt()))
                << "stored " << storedText();
        } else {
            EXPECT_LE(Characters(rows[1].at(1)), 255);
        }
        if (c.column == 1) {
            EXPECT_TRUE(rows[1].at(1) == shown) << "stored what the cell did not show: " << storedText();
        }
        return;
    }
    ASSERT_EQ(boxes.Seen().size(), 1u) << "stored " << storedText();
    const QString message = boxes.Seen()[0].text;
    EXPECT_EQ(boxes.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(message.contains(kFieldOf[c.column])) << message.toStdString();
    EXPECT_TRUE(message.contains(c.expected)) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("Esc キー"))) << "does not say how to give the row up: " << message.toStdString();
    EXPECT_EQ(rows.size(), 1u) << "stored " << storedText();
    EXPECT_EQ(q.State(), dsInsert) << "the row is no longer being edited";
    const QString kept = q.FieldByName(c.column == 0 ? QStringLiteral("ID") : QStringLiteral("SHIMEI")).AsString();
    EXPECT_TRUE(kept == (c.column == 0 ? c.text : shown)) << "the typing is gone: " << kept.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Grid, BadTyping, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
