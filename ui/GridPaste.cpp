#include "ui/GridPaste.h"

#include "db/Csv.h"
#include "db/CsvFile.h"
#include "ui/GridCsv.h"
#include "ui/RowsProgress.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QScopeGuard>
#include <QGuiApplication>
#include <memory>

namespace jetdb::grid {

std::vector<PastedRow> ParsePastedRows(const QString& text, int* unclosed)
{
    jetdb::csv::Reader reader(text.toUtf8(), '\t', false);
    std::vector<PastedRow> rows;
    jetdb::csv::Record record;
    while (reader.Next(record)) {
        PastedRow row{record.line, {}};
        row.fields.reserve(static_cast<qsizetype>(record.fields.size()));
        for (const jetdb::csv::Field& f : record.fields) {
            // No bytes may decode to a null text; a quoted empty cell is an empty text.
            QString cell = f ? QString::fromUtf8(*f) : QString();
            if (f && cell.isNull()) cell = QStringLiteral("");
            row.fields << std::move(cell);
        }
        rows.push_back(std::move(row));
    }
    if (unclosed) *unclosed = reader.Unclosed();
    return rows;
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
    int unclosed = 0;
    const std::vector<jetdb::grid::PastedRow> pasted =
        jetdb::grid::ParsePastedRows(QGuiApplication::clipboard()->text(), &unclosed);
    if (!jetdb::grid::AreRows(pasted)) return false;
    // Rows with a quote never closed: the rows after it would land in one cell.
    if (unclosed > 0) {
        DispatchEvent([&] {
            throw EDatabaseError(kPasteAction, DbCause::InvalidValue, jetdb::csv::UnclosedReason(unclosed) + kNothingStored);
        });
        return true;
    }

    // The fields in the order the grid shows them.
    const std::vector<jetdb::data::csvfile::Column> columns = GridCsv::GridColumns(*this);
    QStringList titles;
    for (const auto& c : columns) titles << c.title;
    DispatchEvent([&] {
        std::vector<QStringList> rows;
        std::vector<int> lines;
        rows.reserve(pasted.size());
        for (const jetdb::grid::PastedRow& row : pasted) {
            if (row.fields.size() > static_cast<qsizetype>(columns.size()))
                throw EDatabaseError(kPasteAction, DbCause::InvalidValue,
                                     LineText(row.line) +
                                         QStringLiteral("フィールドが %1 個あります。貼り付けられるのは %2 の %3 個までです")
                                             .arg(row.fields.size())
                                             .arg(titles.join(u'、'))
                                             .arg(columns.size()) +
                                         kNothingStored);
            rows.push_back(row.fields);
            lines.push_back(row.line);
        }
        // The rows go in on a worker, the window painting meanwhile; the
        // key is answered once they are stored, refused or cancelled.
        const bool inserting = ds->State() == dsInsert;
        // The new row's editor goes while the rows go in; the keys come back here.
        const bool focused = isAncestorOf(QApplication::focusWidget()) || hasFocus();
        const auto refocus = qScopeGuard([&] {
            if (focused && !isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
        });
        const int home = inserting && ds->CurrentRow() < ds->RecordCount() ? ds->CurrentRow() : -1;
        if (inserting) ds->Cancel();
        // Refused or cancelled: the new row is begun again where it was.
        const auto again = [&] {
            if (!inserting) return;
            if (home < 0) {
                ds->Append();
            } else {
                ds->MoveToRow(home);
                ds->Insert();
            }
        };
        std::unique_ptr<jetdb::data::csvfile::Paste> paste;
        QEventLoop wait;
        RowsProgress progress(window());
        QObject::connect(&progress, &RowsProgress::Finished, &wait, [&wait] { wait.quit(); });
        try {
            progress.Run(
            QStringLiteral("行の貼り付け"), QStringLiteral("%1 行を保存しました…"),
            [&](std::function<void()> done) {
                paste = std::make_unique<jetdb::data::csvfile::Paste>(*ds, columns, std::move(rows), std::move(lines),
                                                                      std::move(done));
                return RowsProgress::Work{[job = paste.get()] { return job->Rows(); },
                                          [&] { paste->Finish(home); }, [&] { paste.reset(); }};
            },
            [&](bool stored) {
                if (!stored) again();
            });
        } catch (...) {
            again();
            throw;
        }
        if (progress.Running()) wait.exec();
    });
    LoadEditor();
    return true;
}
