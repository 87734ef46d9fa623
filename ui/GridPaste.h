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
    QStringList fields;
};

// The rows of `text`, blank lines left out. CR LF, LF and CR each end a
// line; spaces are kept as they are.
std::vector<PastedRow> ParsePastedRows(const QString& text);

// True when the text was rows rather than one cell's text: more than one
// row, or a row of more than one field.
bool AreRows(const std::vector<PastedRow>& rows);

}  // namespace jetdb::grid
