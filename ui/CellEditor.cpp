/*
 * Keeps one QLineEdit alive between cells: the first opening builds it with its validator and
 * signal connections, later ones reparent and empty it, and closing only hides it. The open flag
 * gates the accessors and both signal handlers, so a closed editor reports no column, edit or cut.
 * A limit set for one cell stays until the next Configure().
 */
#include "ui/CellEditor.h"

#include "db/Text.h"

#include <QLineEdit>
#include <QValidator>
#include <algorithm>
#include <functional>
#include <utility>

namespace jetdb::grid {

// Holds the editor to the field's size in characters, as the field counts
// them; a maximum length would count UTF-16 units and could split a pair.
// Longer text (a paste) is cut at a character boundary.
class TextLimit : public QValidator {
public:
    TextLimit(QObject* parent, std::function<void(int)> onCut) : QValidator(parent), m_onCut(std::move(onCut)) {}
    void SetLimit(int limit) { m_limit = limit; }
    State validate(QString& input, int& pos) const override
    {
        if (m_limit <= 0 || jetdb::text::Length(input) <= m_limit) return Acceptable;
        // The input is the whole text, not just the typed part: with a limit of 3, inserting X
        // into "abc" after the a gives "aXbc", which is cut to "aXb".
        const qsizetype units = jetdb::text::UnitsOfCharacters(input, m_limit);
        input.truncate(units);
        pos = std::min(pos, static_cast<int>(units));
        m_onCut(m_limit);
        return Acceptable;
    }

private:
    int m_limit = 0;
    std::function<void(int)> m_onCut;
};

void SelectFromStart(QLineEdit* editor)
{
    const int length = static_cast<int>(editor->text().size());
    // A negative length selects backwards from the end, which leaves the cursor at 0; "abc" gives
    // setSelection(3, -3).
    editor->setSelection(length, -length);
}

CellEditor::CellEditor(QObject* keyFilter) : m_keyFilter(keyFilter) {}

CellEditor::~CellEditor() = default;

QLineEdit* CellEditor::Widget() const { return m_open ? m_widget.data() : nullptr; }

QLineEdit* CellEditor::Open(QWidget* parent, int column)
{
    // The QPointer turns null when a parent deletes the widget, and a new one is then built here.
    // The validator is its child and goes with it.
    if (!m_widget) {
        m_widget = new QLineEdit(parent);
        m_widget->setFrame(false);
        m_limit = new TextLimit(m_widget, [this](int characters) {
            if (!m_open || m_cutSaid) return;
            m_cutSaid = true;
            emit Cut(characters);
        });
        m_widget->setValidator(m_limit);
        m_widget->installEventFilter(m_keyFilter);
        // textEdited is not emitted by setText(), so loading a value does not make the text dirty.
        connect(m_widget, &QLineEdit::textEdited, this, [this] {
            if (!m_open) return;
            m_dirty = true;
            emit Edited();
        });
    } else if (m_widget->parentWidget() != parent) {
        m_widget->setParent(parent);
    }
    m_widget->setText(QString());  // also forgets the last cell's undo history
    m_column = column;
    m_open = true;
    m_dirty = false;
    m_composing = false;
    m_cutSaid = false;
    // Emitted last, so a handler already sees the new widget and column.
    emit Opened();
    return m_widget;
}

void CellEditor::Close()
{
    if (m_widget) m_widget->hide();
    m_open = false;
    m_column = -1;
    m_dirty = false;
    m_composing = false;
}

void CellEditor::Configure(int characters, Qt::Alignment alignment)
{
    if (!m_widget) return;
    m_limit->SetLimit(characters);
    m_widget->setAlignment(alignment);
}

}  // namespace jetdb::grid
