#include "db/Csv.h"

#include "db/DBError.h"

#include <csv.h>
#include <deque>
#include <new>

namespace jetdb::csv {

namespace {

bool MustQuote(QByteArrayView bytes, char delimiter)
{
    if (bytes.isEmpty()) return true;  // "" is an empty text; nothing is NULL
    if (bytes.front() == ' ' || bytes.back() == ' ' || bytes.front() == '\t' || bytes.back() == '\t') return true;
    for (char c : bytes)
        if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

int NoSpace(unsigned char) { return 0; }

const QString kActionRead = QStringLiteral("CSV を読み込めません");

}  // namespace

QString UnclosedReason(int line) { return QStringLiteral("%1 行目: 引用符 (\") で始まるフィールドが閉じられていません").arg(line); }

void AppendField(QByteArray& out, const Field& field, char delimiter)
{
    if (!field) return;
    if (!MustQuote(*field, delimiter)) {
        out += *field;
        return;
    }
    // Quoted, every quote doubled: at most twice the size and two more.
    const qsizetype at = out.size();
    const size_t room = static_cast<size_t>(field->size()) * 2 + 2;
    out.resize(at + static_cast<qsizetype>(room));
    const size_t written = csv_write(out.data() + at, room, field->constData(), static_cast<size_t>(field->size()));
    out.resize(at + static_cast<qsizetype>(written));
}

struct Reader::State {
    csv_parser parser;
    std::deque<Record> ready;
    Record building;
    int line = 1;          // where the next record begins
    int breaks = 0;        // line breaks inside the fields of the one being read
    int lastEnd = 0;       // what ended the last row: CR, LF, or nothing
    bool failed = false;
};

namespace {

void OnField(void* data, size_t size, void* out)
{
    auto* s = static_cast<Reader::State*>(out);
    if (!data) {
        s->building.fields.emplace_back();
        return;
    }
    const QByteArrayView field(static_cast<const char*>(data), static_cast<qsizetype>(size));
    // A CR alone ends a line too.
    for (qsizetype i = 0; i < field.size(); ++i)
        if (field[i] == '\n' || (field[i] == '\r' && (i + 1 == field.size() || field[i + 1] != '\n'))) ++s->breaks;
    s->building.fields.emplace_back(field.toByteArray());
}

void OnRowEnd(int c, void* out)
{
    auto* s = static_cast<Reader::State*>(out);
    // Every CR and LF ends a row here: the LF of a CRLF ends no line of its own.
    const bool secondOfPair = c == '\n' && s->lastEnd == '\r' && s->building.fields.empty();
    s->lastEnd = c;
    if (secondOfPair) return;
    const size_t width = s->building.fields.size();
    if (width > 0) {
        s->building.line = s->line;
        s->ready.push_back(std::move(s->building));
    }
    s->building = Record();
    // The next record is most likely as wide.
    s->building.fields.reserve(width);
    s->line += 1 + s->breaks;
    s->breaks = 0;
}

}  // namespace

Reader::Reader(QByteArray bytes, char delimiter, bool strict)
    : m_state(std::make_unique<State>()), m_bytes(std::move(bytes)), m_strict(strict)
{
    if (csv_init(&m_state->parser, CSV_REPALL_NL | CSV_EMPTY_IS_NULL | (strict ? CSV_STRICT | CSV_STRICT_FINI : 0)) != 0)
        throw std::bad_alloc();
    csv_set_delim(&m_state->parser, static_cast<unsigned char>(delimiter));
    csv_set_space_func(&m_state->parser, NoSpace);
}

Reader::~Reader() { csv_free(&m_state->parser); }

void Reader::Feed()
{
    static constexpr qsizetype kChunk = 1 << 16;
    State& s = *m_state;
    if (m_at < m_bytes.size()) {
        const size_t n = static_cast<size_t>(std::min(kChunk, m_bytes.size() - m_at));
        const size_t used = csv_parse(&s.parser, m_bytes.constData() + m_at, n, OnField, OnRowEnd, &s);
        if (used != n) {
            if (csv_error(&s.parser) == CSV_ENOMEM) throw std::bad_alloc();
            // The record being read is where the fault is, unless a field
            // had already ended a line inside it.
            throw EDatabaseError(kActionRead, DbCause::InvalidValue,
                                 QStringLiteral("%1 行目: 引用符 (\") の位置が正しくありません").arg(s.line + s.breaks));
        }
        m_at += static_cast<qsizetype>(n);
        return;
    }
    m_done = true;
    if (!m_strict) {
        // The parser tells a quoted field left open only when strict at
        // its end; it then ends nothing, and ends it as text when asked again.
        const int options = csv_get_opts(&s.parser);
        csv_set_opts(&s.parser, static_cast<unsigned char>(options | CSV_STRICT | CSV_STRICT_FINI));
        if (csv_fini(&s.parser, OnField, OnRowEnd, &s) == 0) return;
        if (csv_error(&s.parser) == CSV_ENOMEM) throw std::bad_alloc();
        m_unclosed = s.line + s.breaks;
        csv_set_opts(&s.parser, static_cast<unsigned char>(options));
    }
    if (csv_fini(&s.parser, OnField, OnRowEnd, &s) != 0) {
        if (csv_error(&s.parser) == CSV_ENOMEM) throw std::bad_alloc();
        throw EDatabaseError(kActionRead, DbCause::InvalidValue, UnclosedReason(s.line));
    }
}

bool Reader::Next(Record& record)
{
    State& s = *m_state;
    while (s.ready.empty() && !m_done) Feed();
    if (s.ready.empty()) return false;
    record = std::move(s.ready.front());
    s.ready.pop_front();
    return true;
}

}  // namespace jetdb::csv
