#pragma once
// The grid's one cell editor: a line editor made once and moved from cell to
// cell, with what it holds besides its text.

#include <QObject>
#include <QPointer>

class QLineEdit;
class QWidget;

namespace jetdb::grid {

class TextLimit;

// Open on one cell at a time, or closed. Its text is "dirty" from the user's
// first change until the text is given to the field or thrown away; a dirty
// text is never replaced by the field's. While an input method composes into
// it, the composition is kept across focus changes.
class CellEditor : public QObject {
    Q_OBJECT
public:
    // Key presses in the editor go to `keyFilter` first.
    explicit CellEditor(QObject* keyFilter);
    ~CellEditor() override;

    // The open editor, or nullptr while closed.
    QLineEdit* Widget() const;
    // The column it is open on, or -1.
    int Column() const { return m_open ? m_column : -1; }
    bool Dirty() const { return m_open && m_dirty; }
    bool Composing() const { return m_open && m_composing; }

    // Opens on `column` with no text, no undo history and nothing dirty;
    // made on the first call, the same widget afterwards.
    QLineEdit* Open(QWidget* parent, int column);
    // Hides the editor and forgets its state; the widget stays for the next cell.
    void Close();

    // The typed text was given to the field, or is dropped.
    void Discard() { m_dirty = false; }
    void SetComposing(bool composing) { m_composing = composing; }

    // At most `characters` characters as the field counts them (0: no
    // limit), aligned as the column is.
    void Configure(int characters, Qt::Alignment alignment);

signals:
    // Open on a new cell, before its text is loaded.
    void Opened();
    // The user changed the text; it is dirty now.
    void Edited();
    // Typed or pasted text went past the limit and was cut to `characters`;
    // once per cell opened.
    void Cut(int characters);

private:
    QObject* m_keyFilter;
    QPointer<QLineEdit> m_widget;
    TextLimit* m_limit = nullptr;
    int m_column = -1;
    bool m_open = false;
    bool m_dirty = false;
    bool m_composing = false;
    bool m_cutSaid = false;
};

// Selects the whole text with the cursor at its start, so a text wider than
// the editor shows its beginning; typing still replaces it all.
void SelectFromStart(QLineEdit* editor);

}  // namespace jetdb::grid
