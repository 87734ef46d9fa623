#pragma once
// A table's rows out to a CSV file and in from one, each through the
// engine's own batch operation on a worker: the window's thread only
// starts the work and, once it is done, places the file or shows the rows.

#include "db/ADODB.h"
#include "db/Seam.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace jetdb::data::csvfile {

enum class Encoding {
    Utf8,      // written with its byte order mark, read with or without it
    Utf16,     // read only, by its byte order mark
    ShiftJis,  // Windows code page 932
};

// A field of the dataset as the grid shows it: which, and its title.
struct Column {
    int field = 0;
    QString title;
};

// The rows of an open dataset written to `target`, on a worker: the header
// line of the titles, then every row of the table in key order, read in one
// snapshot, RFC 4180 quoting, CRLF line ends, a NULL as nothing and an
// empty text as "". The bytes go to a temporary file beside the target,
// synced; Place() gives it the target's name. Until then, and whatever
// stops the work, the target is as it was.
class Export {
public:
    // Throws EDatabaseError when the target cannot be written (its folder
    // read-only or missing, the target a folder or read-only) or the
    // dataset is not a table's; nothing is left behind then. `done` runs on
    // the worker when it ends, never after a stop.
    Export(TADOQuery& ds, std::vector<Column> columns, const QString& target, Encoding encoding,
           std::function<void()> done);
    ~Export();  // stops the worker and removes the temporary file
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;

    qint64 Rows() const;  // written so far
    // Once the worker ended, on the window's thread: puts the file at the
    // target and returns the rows written. Throws the worker's failure (a
    // character code page 932 cannot hold, a full disk, the table
    // unreadable), or the rename's; the target is then as it was.
    qint64 Place();

private:
    struct Job;
    std::unique_ptr<Job> m_job;
};

// A CSV file read whole, to be looked at and then stored.
class Source {
public:
    // Reads the file. Throws EDatabaseError when it cannot.
    explicit Source(const QString& path);

    // UTF-8 with or without its mark, UTF-16 with its mark, else Shift_JIS.
    Encoding Detected() const { return m_detected; }

    // What the file gives in `encoding`, for the dataset's columns.
    struct Look {
        bool header = false;                 // the first line names the columns
        QStringList titles;                  // the columns stored, in the file's order
        std::vector<QStringList> first;      // the first rows as they will be stored ("(NULL)" for none)
        qint64 rows = 0;                     // rows to store
        QString problem;                     // the first line that cannot be stored, as its message; empty when none
    };
    // Reads every line; `firstRows` of them kept for showing.
    Look Preview(Encoding encoding, const std::vector<Column>& columns, const TADOQuery& ds, int firstRows) const;

    // The bytes as UTF-8 or code page 932 with no byte order mark.
    QByteArray Bytes(Encoding encoding) const;

private:
    QByteArray m_bytes;
    Encoding m_detected = Encoding::Utf8;
};

// The rows of `source` stored in `encoding` as new rows of the dataset's
// table, all in one transaction or none, on a worker.
class Import {
public:
    // `columns` are the dataset's fields with their titles: a header line
    // naming them (by title or column name, any letter case) maps the file's
    // fields to them by name, otherwise they are taken by position.
    // Throws EDatabaseError when the dataset takes no new rows.
    Import(TADOQuery& ds, std::vector<Column> columns, const Source& source, Encoding encoding,
           std::function<void()> done);
    ~Import();  // stops the worker: nothing is stored then
    Import(const Import&) = delete;
    Import& operator=(const Import&) = delete;

    qint64 Rows() const;  // sent to the engine so far
    // Once the worker ended, on the window's thread: the dataset reads the
    // table again with the first row stored current, and the count stored
    // is returned. Throws a refusal naming the line, the column and why, as
    // one EDatabaseError; nothing is stored then.
    qint64 Finish();

private:
    struct Job;
    std::unique_ptr<Job> m_job;
};

// Rows pasted from a spreadsheet, stored and checked as Import stores a
// file's: a quoted field keeps its tabs and line breaks, a null QString is
// NULL and an empty one an empty text, messages name the fields by the
// columns' titles. Row r gives field columns[i] its text rows[r][i];
// `lines` are where each row began. Finish() leaves the rows where they
// were pasted, from display row `at` on (after the last row when
// negative), the last one current.
class Paste {
public:
    Paste(TADOQuery& ds, std::vector<Column> columns, std::vector<QStringList> rows, std::vector<int> lines,
          std::function<void()> done);
    ~Paste();  // stops the worker: nothing is stored then
    Paste(const Paste&) = delete;
    Paste& operator=(const Paste&) = delete;

    qint64 Rows() const;
    qint64 Finish(int at);

private:
    struct Job;
    std::unique_ptr<Job> m_job;
};

}  // namespace jetdb::data::csvfile
