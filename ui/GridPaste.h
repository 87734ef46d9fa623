#pragma once
// Rows pasted into the grid from a spreadsheet: the text a spreadsheet puts
// on the clipboard for a range of cells, one line a row, its cells
// separated by tabs, a cell holding a tab, a line break or a quote put in
// double quotes with its quotes doubled.

#include <QStringList>
#include <vector>

namespace jetdb::grid {

struct PastedRow {
    int line = 0;  // 1-based line of the pasted text where the row starts
    QStringList fields;  // a null QString for an empty unquoted cell, "" for a quoted one
};

// The rows of `text`, blank lines left out. CR LF, LF and CR each end a
// line; a quoted cell keeps its tabs and line breaks as the text has them;
// a quote inside an unquoted cell is text; spaces are kept as they are.
// A quoted cell the text ends inside holds the rest of the text, and its
// line goes to `unclosed` (0 when none).
std::vector<PastedRow> ParsePastedRows(const QString& text, int* unclosed = nullptr);

// True when the text was rows rather than one cell's text: more than one
// row, or a row of more than one field.
bool AreRows(const std::vector<PastedRow>& rows);

}  // namespace jetdb::grid
