#include "ui/GridPaste.h"

#include "db/RowBatch.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScopeGuard>
#include <csv.h>
#include <memory>

namespace jetdb::grid {

namespace {

struct Collect {
    std::vector<PastedRow> rows;
    QStringList fields;
    int line = 1;      // where the row being read starts
    int breaks = 0;    // line breaks inside its quoted fields
};

void OnField(void* data, size_t size, void* out)
{
    auto* c = static_cast<Collect*>(out);
    QString field = QString::fromUtf8(static_cast<const char*>(data), static_cast<qsizetype>(size));
    c->breaks += static_cast<int>(field.count(u'\n'));
    c->fields << std::move(field);
}

void OnRowEnd(int, void* out)
{
    auto* c = static_cast<Collect*>(out);
    if (!c->fields.isEmpty()) c->rows.push_back({c->line, std::move(c->fields)});
    c->line += 1 + c->breaks;
    c->fields.clear();
    c->breaks = 0;
}

int NoSpace(unsigned char) { return 0; }

}  // namespace

std::vector<PastedRow> ParsePastedRows(const QString& text)
{
    // One kind of line break, so that every blank line is reported and the
    // lines counted are the lines the user sees.
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(u'\r', u'\n');
    const QByteArray utf8 = lines.toUtf8();

    csv_parser parser;
    if (csv_init(&parser, CSV_REPALL_NL) != 0) throw std::bad_alloc();
    const std::unique_ptr<csv_parser, void (*)(csv_parser*)> freed(&parser, csv_free);
    csv_set_delim(&parser, CSV_TAB);
    csv_set_space_func(&parser, NoSpace);
    Collect collect;
    const size_t size = static_cast<size_t>(utf8.size());
    if (csv_parse(&parser, utf8.constData(), size, OnField, OnRowEnd, &collect) != size ||
        csv_fini(&parser, OnField, OnRowEnd, &collect) != 0)
        throw std::bad_alloc();  // not strict: only memory can fail
    return std::move(collect.rows);
}

bool AreRows(const std::vector<PastedRow>& rows)
{
    return rows.size() > 1 || (rows.size() == 1 && rows.front().fields.size() > 1);
}

}  // namespace jetdb::grid

namespace {

const QString kPasteAction = QStringLiteral("貼り付けた行を保存できません");
const QString kNothingStored = QStringLiteral("。どの行も保存されていません");

QString LineText(int line) { return QStringLiteral("%1 行目: ").arg(line); }

// A refusal of what the line holds, rather than of the file (a disk, a
// lock), which no line is to blame for.
bool OfTheLine(DbCause cause)
{
    switch (cause) {
    case DbCause::InvalidValue:
    case DbCause::Required:
    case DbCause::Duplicate:
    case DbCause::RuleRefused:
    case DbCause::NotStored:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Rows from the clipboard, on a new row nobody typed into yet. False leaves
// the key to the cell: text that is not rows, or a row not new.
bool TDBGrid::PasteRows()
{
    TADOQuery* ds = DataSet();
    if (!ds || !ds->Active() || !Editable() || !ds->CanModify()) return false;
    const bool newRow = (ds->State() == dsInsert && !ds->Modified() && !m_editor.Dirty()) ||
                        (ds->State() == dsBrowse && ds->IsEmpty());
    if (!newRow) return false;
    const std::vector<jetdb::grid::PastedRow> pasted =
        jetdb::grid::ParsePastedRows(QGuiApplication::clipboard()->text());
    if (!jetdb::grid::AreRows(pasted)) return false;

    // The fields in the order the grid shows them.
    std::vector<int> fields;
    QStringList titles;
    for (int i = 0; i < m_columns.Count(); ++i) {
        const TColumn& column = m_columns[i];
        if (!column.Visible() || !column.Field()) continue;
        fields.push_back(column.Field()->Index());
        titles << (column.Title().Caption().isEmpty() ? column.FieldName() : column.Title().Caption());
    }
    DispatchEvent([&] {
        std::vector<QStringList> rows;
        rows.reserve(pasted.size());
        for (const jetdb::grid::PastedRow& row : pasted) {
            if (row.fields.size() > static_cast<qsizetype>(fields.size()))
                throw EDatabaseError(kPasteAction, DbCause::InvalidValue,
                                     LineText(row.line) +
                                         QStringLiteral("フィールドが %1 個あります。貼り付けられるのは %2 の %3 個までです")
                                             .arg(row.fields.size())
                                             .arg(titles.join(u'、'))
                                             .arg(fields.size()) +
                                         kNothingStored);
            rows.push_back(row.fields);
        }
        try {
            // Thousands of rows take seconds; the box, if any, comes after.
            QGuiApplication::setOverrideCursor(Qt::WaitCursor);
            const auto restore = qScopeGuard([] { QGuiApplication::restoreOverrideCursor(); });
            jetdb::data::InsertRows(*ds, fields, rows);
        } catch (const jetdb::data::ERowRefused& e) {
            const QString why = e.Reason().isEmpty() ? e.Message() : e.Reason();
            const QString where =
                e.Row() < 0 || !OfTheLine(e.Cause()) ? QString() : LineText(pasted[static_cast<size_t>(e.Row())].line);
            throw EDatabaseError(kPasteAction, e.Cause(), where + why + kNothingStored, e.EngineText(), e.Code());
        }
    });
    LoadEditor();
    return true;
}
