#pragma once
// A table's rows read whole or stored many at once, on a worker with a
// connection of its own to the file.

#include "db/ConnectionString.h"
#include "db/Seam.h"

#include <QString>
#include <QStringList>

namespace jetdb::engine {

// Every row of `table` (quoted) in rowid order, `columns` of each, in one
// read transaction; see seam::Table::ReadRows. The engine checks for a stop
// inside the statement and while it waits for another process's lock.
std::unique_ptr<seam::Table::RowsJob> ReadRows(ConnectionProperties props, QString table, QStringList columns,
                                               seam::Table::RowSink row, std::function<void()> end,
                                               std::function<void()> done);

// New rows of `table` in one write transaction through one prepared INSERT;
// see seam::Table::InsertRows. The key it reports is the first row's rowid.
std::unique_ptr<seam::Table::RowsJob> InsertRows(ConnectionProperties props, QString table, QStringList columns,
                                                 seam::Table::RowSource next, std::function<void()> done);

}  // namespace jetdb::engine
