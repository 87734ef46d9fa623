#pragma once
// Many new rows of a dataset stored as one: all of them or none.

#include "db/ADODB.h"
#include "db/RowRefused.h"

#include <QStringList>
#include <vector>

namespace jetdb::data {

// Stores `rows` as new records of the open dataset `ds` in one transaction
// of its connection. Row r gives field fields[i] the text rows[r][i],
// converted and checked as typed text is (empty text is NULL; a row
// shorter than `fields` leaves the rest to the table's defaults). The first
// row takes the place of the dataset's untouched inserted record when it
// has one, each next row follows the one before; afterwards the last row
// stored is current, and the rows are one step for TADOQuery::Undo.
//
// The dataset must be in browse state or hold an untouched inserted record;
// its connection must have no transaction open. On failure nothing is
// stored: the transaction is rolled back, the dataset reads the table again
// and an inserted record is begun again where it was, and ERowRefused is
// raised; an exception of another type (a field index out of range) is
// undone alike and passes on as it is. Failures of the undoing itself
// (reading the table again, a failed rollback) raise EDatabaseError.
void InsertRows(TADOQuery& ds, const std::vector<int>& fields, const std::vector<QStringList>& rows);

}  // namespace jetdb::data
