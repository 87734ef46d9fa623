#pragma once
// CSV as RFC 4180 has it, through libcsv: fields quoted where they must be,
// records read back with the line each begins on. An empty unquoted field
// is NULL and "" an empty text, as PostgreSQL's CSV format has them.

#include <QByteArray>
#include <QByteArrayView>
#include <memory>
#include <optional>
#include <vector>

namespace jetdb::csv {

// A field's bytes as the file holds them; none for an empty unquoted field.
using Field = std::optional<QByteArray>;

struct Record {
    int line = 0;  // where the record begins, from 1
    std::vector<Field> fields;
};

// Appends one field: quoted, its quotes doubled, when it holds the
// delimiter, a quote, a line break or a space at either end, or is an empty
// text; a NULL as nothing at all.
void AppendField(QByteArray& out, const Field& field, char delimiter = ',');

// Why bytes are refused whose quoted field begun on `line` never closes.
QString UnclosedReason(int line);

// Records of `bytes`, in order. The bytes are UTF-8 or a code page whose
// bytes above 0x7F never stand for the delimiter, a quote or a line break
// (Shift_JIS and code page 932 are such). Blank lines are skipped; CRLF,
// LF and CR all end a record outside quotes; inside them a field keeps its
// line breaks as the bytes have them. Not strict, a quote inside an
// unquoted field is text, as spreadsheets read it.
class Reader {
public:
    explicit Reader(QByteArray bytes, char delimiter = ',', bool strict = true);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // The next record; false after the last. Throws EDatabaseError
    // (DbCause::InvalidValue) naming the line where a quote stands out of
    // place or a quoted field does not end, when strict.
    bool Next(Record& record);
    // Where the bytes read so far end, for a progress count.
    qsizetype Position() const { return m_at; }
    // Not strict, once Next returned false: the line of a quoted field the
    // bytes ended inside (the last record holds the rest of the bytes as
    // that field), or 0.
    int Unclosed() const { return m_unclosed; }

    struct State;  // the parser's, and what its callbacks collect

private:
    void Feed();

    std::unique_ptr<State> m_state;
    QByteArray m_bytes;
    qsizetype m_at = 0;
    bool m_done = false;
    bool m_strict;
    int m_unclosed = 0;
};

}  // namespace jetdb::csv
