// Typing ahead in the real window: keys and input-method commits delivered
// back to back through the window, as the platform hands them over when the
// user is faster than the program, with no turn of the event loop between
// them. Every character must land in its cell, in order.

#include "app/Unit1.h"
#include "support/MessageBoxes.h"
#include "support/OneRowWindow.h"
#include "support/Typing.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>
#include <map>
#include <memory>

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QStringList& l, std::ostream* os) { *os << '[' << l.join(u'|').toStdString() << ']'; }
QT_END_NAMESPACE

namespace {

struct TypeAheadCase {
    const char* name;
    bool pressFirst;  // the press is settled before the script starts
    // Space-separated: a key name (Tab, Down, ...), 「text」 committed by an
    // input method, "Press" (the button focused, Space, Shift+Tab back),
    // "Back" (the window active again after a message box),
    // anything else typed key by key.
    const char* script;
    std::vector<QStringList> stored;  // PERSON afterwards, by ID
    size_t boxes;                     // refusals shown on the way
};

void PrintTo(const TypeAheadCase& c, std::ostream* os) { *os << c.name; }

const QStringList kExisting = {"1", "既存", "東京"};

// Down keeps the column; Tab past a row's end goes to the next row's first.
const TypeAheadCase kCases[] = {
    {"AfterDown", true, "Down 7 Down 8 Tab c Down Backtab 9 Down",
     {kExisting, {"7", "NULL", "NULL"}, {"8", "c", "NULL"}, {"9", "NULL", "NULL"}}, 0},
    {"AfterTabPastTheEnd", true, "Down 7 Tab a Tab b Tab 8 Tab c Tab d Tab 9 Tab e Tab Tab",
     {kExisting, {"7", "a", "b"}, {"8", "c", "d"}, {"9", "e", "NULL"}}, 0},
    {"AfterThePress", false, "Press 5 Tab x Down Backtab 6 Tab y Down",
     {{"5", "x", "東京"}, {"6", "y", "NULL"}}, 0},
    {"AfterThePressOnANewRow", false, "Press Down 7 Tab a Down",
     {kExisting, {"7", "a", "NULL"}}, 0},
    {"AfterARefusedRowIsFixed", true, "Down 1 Tab a Down Back Backtab 2 Down 9 Down",
     {kExisting, {"2", "a", "NULL"}, {"9", "NULL", "NULL"}}, 1},
    {"CommittedByAnInputMethod", true,
     "Down 7 Tab 「山田太郎」 Tab 「大阪😀」 Down Backtab Backtab 8 Tab 「佐藤」 Down Backtab 「9」 Tab 「鈴木」 Tab",
     {kExisting, {"7", "山田太郎", "大阪😀"}, {"8", "佐藤", "NULL"}, {"9", "鈴木", "NULL"}}, 0},
    // The view's own moves (the arrows with a modifier) take the record along at once.
    {"AfterTheViewsOwnMove", true, "Down 7 Shift+Up 3 Down",
     {{"3", "既存", "東京"}, {"7", "NULL", "NULL"}}, 0},
    {"EscThenTyping", true, "Down 7 Esc Up 3 Down Down 4 Tab z Down",
     {{"3", "既存", "東京"}, {"4", "z", "NULL"}}, 0},
};

class TypeAhead : public OneRowWindow<TypeAheadCase> {
protected:
    void SetUp() override
    {
        OneRowWindow::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(QApplication::focusWidget(), form->DBGrid1);
    }

    // Through the window, to whatever has the focus when the key arrives.
    void Key(Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        QTest::keyClick(form->windowHandle(), key, mods);
    }
    void Char(QChar c)
    {
        const QString text(c);
        QTest::sendKeyEvent(QTest::Press, form->windowHandle(), Qt::Key_unknown, text, Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, form->windowHandle(), Qt::Key_unknown, text, Qt::NoModifier);
    }
    void Press()
    {
        form->btnCreate->setFocus(Qt::TabFocusReason);
        Key(Qt::Key_Space);
        Key(Qt::Key_Tab, Qt::ShiftModifier);
    }
    void Run(const QString& script)
    {
        static const std::map<QString, std::pair<Qt::Key, Qt::KeyboardModifiers>> keys = {
            {"Tab", {Qt::Key_Tab, Qt::NoModifier}},     {"Backtab", {Qt::Key_Backtab, Qt::ShiftModifier}},
            {"Down", {Qt::Key_Down, Qt::NoModifier}},   {"Up", {Qt::Key_Up, Qt::NoModifier}},
            {"Esc", {Qt::Key_Escape, Qt::NoModifier}},  {"Shift+Up", {Qt::Key_Up, Qt::ShiftModifier}},  {"Backspace", {Qt::Key_Backspace, Qt::NoModifier}},
        };
        for (const QString& token : script.split(u' ', Qt::SkipEmptyParts)) {
            SCOPED_TRACE(token.toStdString());
            if (token == QLatin1String("Press")) {
                Press();
            } else if (token == QLatin1String("Back")) {
                // A desktop gives the window back its activation when a box
                // closes; the offscreen platform does not.
                QApplication::setActiveWindow(form.get());
            } else if (const auto k = keys.find(token); k != keys.end()) {
                Key(k->second.first, k->second.second);
            } else if (token.startsWith(u'「') && token.endsWith(u'」')) {
                CommitText(QGuiApplication::focusObject(), token.mid(1, token.size() - 2));
            } else {
                for (QChar c : token) Char(c);
            }
        }
    }

};

TEST_P(TypeAhead, EveryCharacterLandsInOrder)
{
    const TypeAheadCase& c = GetParam();
    if (c.pressFirst) {
        Press();
        QCoreApplication::processEvents();
        ASSERT_TRUE(boxes.Seen().empty());
        ASSERT_TRUE(form->ADOQuery1->Active());
    }
    Run(QString::fromUtf8(c.script));
    QCoreApplication::processEvents();
    EXPECT_TRUE(form->DBGrid1->PostEditing());
    std::string seen;
    for (const SeenBox& b : boxes.Seen()) seen += b.text.toStdString() + "\n";
    EXPECT_EQ(boxes.Seen().size(), c.boxes) << seen;
    EXPECT_EQ(Stored(), c.stored);
}

INSTANTIATE_TEST_SUITE_P(Grid, TypeAhead, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
