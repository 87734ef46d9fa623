#pragma once
// What a batch of rows handed to an engine ends with.

#include "db/DBError.h"

#include <QtGlobal>
#include <vector>

namespace jetdb::data {

// A row of a batch that could not be stored: the engine's or the field's
// error as it was raised, and which row of the batch it was.
class ERowRefused : public EDatabaseError {
public:
    ERowRefused(const EDatabaseError& e, int row) : EDatabaseError(e), m_row(row) {}
    // 0-based index into the batch; -1 when every row was written and the
    // commit itself failed.
    int Row() const { return m_row; }

private:
    int m_row;
};

// Rows an engine read or stored.
struct RowsDone {
    qint64 rows = 0;
    std::vector<qint64> keys;  // of each row stored, in order
};

}  // namespace jetdb::data
