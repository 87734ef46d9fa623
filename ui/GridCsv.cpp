/*
 * Writes a grid's table to a CSV file and stores rows from one, behind two menu actions. Export
 * and Import share one shape: Ready settles the row being edited, dialogs ask what to do, Ready
 * runs once more, and RowsProgress::Run gets a factory that builds the job and returns three
 * callbacks on it. The job sits in m_exporting or m_importing, and the enable lambda turns the
 * actions on again, drops the job and emits Finished. Import puts the Preview dialog between file
 * and job, and the encoding chosen there is the one the rows are read in.
 */
#include "ui/GridCsv.h"

#include "db/ADODB.h"
#include "ui/Dialogs.h"
#include "ui/RowsProgress.h"
#include "ui/TApplication.h"
#include "ui/TDBGrid.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace jetdb::data::csvfile;

// Export compares the filter picked with kShiftJisFilter as a whole string, so these texts are
// both what the user reads and the key to the encoding.
const QString GridCsv::kUtf8Filter = QStringLiteral("CSV UTF-8 (BOM 付き) (*.csv)");
const QString GridCsv::kShiftJisFilter = QStringLiteral("CSV Shift_JIS (*.csv)");

namespace {

constexpr int kPreviewRows = 20;

// The switch has no default, so a compiler can warn when an Encoding is added without a title. The
// return after it gives a null string for a value outside the enumerators.
QString EncodingTitle(Encoding e)
{
    switch (e) {
    case Encoding::Utf8: return QStringLiteral("UTF-8");
    case Encoding::Utf16: return QStringLiteral("UTF-16");
    case Encoding::ShiftJis: return QStringLiteral("Shift_JIS (コード ページ 932)");
    }
    return {};
}

// The dialog that shows what a file will store: its first rows, the
// encoding to read it in, whether its first line is a header, how many rows.
class Preview : public QDialog {
public:
    // Keeps references to source, columns and ds, so all three must outlive the dialog; in Import
    // they are declared ahead of it or belong to the grid.
    Preview(QWidget* parent, const Source& source, const std::vector<Column>& columns, const TADOQuery& ds)
        : QDialog(parent), m_source(source), m_columns(columns), m_ds(ds)
    {
        setObjectName(QString::fromLatin1(GridCsv::kPreviewName));
        setWindowTitle(QStringLiteral("CSV ファイルから読み込み"));
        auto* layout = new QVBoxLayout(this);
        auto* encodingRow = new QHBoxLayout;
        encodingRow->addWidget(new QLabel(QStringLiteral("文字コード(&C):"), this));
        m_encoding = new QComboBox(this);
        m_encoding->setObjectName(QStringLiteral("Encoding"));
        for (Encoding e : {Encoding::Utf8, Encoding::Utf16, Encoding::ShiftJis})
            m_encoding->addItem(EncodingTitle(e), static_cast<int>(e));
        // Selected before the signal is connected further down: a Show at this point would write
        // to m_header and m_rows, which are not made yet.
        m_encoding->setCurrentIndex(m_encoding->findData(static_cast<int>(source.Detected())));
        // The label was added before the combo box existed, so it is fetched back from the layout;
        // as its buddy, the box gets the focus on Alt+C.
        static_cast<QLabel*>(encodingRow->itemAt(0)->widget())->setBuddy(m_encoding);
        encodingRow->addWidget(m_encoding, 1);
        layout->addLayout(encodingRow);
        m_header = new QLabel(this);
        m_header->setObjectName(QStringLiteral("Header"));
        layout->addWidget(m_header);
        m_rows = new QTableWidget(this);
        m_rows->setObjectName(QStringLiteral("Rows"));
        m_rows->setEditTriggers(QAbstractItemView::NoEditTriggers);
        layout->addWidget(m_rows, 1);
        m_count = new QLabel(this);
        m_count->setObjectName(QStringLiteral("Count"));
        m_count->setWordWrap(true);
        layout->addWidget(m_count);
        auto* buttons = new QDialogButtonBox(this);
        m_store = buttons->addButton(QStringLiteral("読み込み"), QDialogButtonBox::AcceptRole);
        m_store->setObjectName(QStringLiteral("Store"));
        m_store->setDefault(true);
        buttons->addButton(QStringLiteral("キャンセル"), QDialogButtonBox::RejectRole);
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
        connect(m_encoding, &QComboBox::currentIndexChanged, this, [this] { Show(); });
        resize(640, 420);
        Show();
    }

    // Reads the value stored with the item, not its position, so the list can be reordered freely.
    // Import calls it after exec has returned, which works because the dialog is still in scope.
    Encoding Chosen() const { return static_cast<Encoding>(m_encoding->currentData().toInt()); }

private:
    // Asks the source for a fresh look in the chosen encoding and rewrites the header line, the
    // table and the count from it. Runs once at the end of the constructor and again on each
    // change of encoding.
    void Show()
    {
        const Source::Look look = m_source.Preview(Chosen(), m_columns, m_ds, kPreviewRows);
        m_header->setText(look.header ? QStringLiteral("1 行目は見出しです。列は見出しの名前で対応させます。")
                                      : QStringLiteral("1 行目から行として読み込みます。列は左から順に %1 に対応させます。")
                                            .arg(look.titles.join(u'、')));
        // clear() drops the cells and header labels but keeps the table's size, so both counts are
        // set anew. The column count must come before the labels, as labels beyond it are ignored.
        m_rows->clear();
        m_rows->setColumnCount(static_cast<int>(look.titles.size()));
        m_rows->setHorizontalHeaderLabels(look.titles);
        m_rows->setRowCount(static_cast<int>(look.first.size()));
        // A line may have more or fewer values than there are titles: with 3 titles, a line of 5
        // shows its first 3, and a line of 2 leaves the last cell empty. The table takes ownership
        // of the items.
        for (int r = 0; r < static_cast<int>(look.first.size()); ++r)
            for (int c = 0; c < look.first[static_cast<size_t>(r)].size() && c < m_rows->columnCount(); ++c)
                m_rows->setItem(r, c, new QTableWidgetItem(look.first[static_cast<size_t>(r)][c]));
        m_count->setText(look.problem.isEmpty() ? QStringLiteral("%1 行を読み込みます。").arg(look.rows)
                                                : QStringLiteral("%1 行あります。%2").arg(look.rows).arg(look.problem));
    }

    const Source& m_source;
    const std::vector<Column>& m_columns;
    const TADOQuery& m_ds;
    QComboBox* m_encoding;
    QLabel* m_header;
    QTableWidget* m_rows;
    QLabel* m_count;
    QPushButton* m_store;
};

}  // namespace

// Export and Import run inside DispatchEvent because they rethrow what the progress run throws,
// and Qt does not support exceptions that leave a slot.
GridCsv::GridCsv(TDBGrid* grid)
    : QObject(grid),
      m_grid(grid),
      m_export(new QAction(QStringLiteral("CSV ファイルに書き出し(&E)..."), grid)),
      m_import(new QAction(QStringLiteral("CSV ファイルから読み込み(&I)..."), grid)),
      m_progress(new RowsProgress(grid))
{
    m_export->setObjectName(QStringLiteral("actCsvExport"));
    m_import->setObjectName(QStringLiteral("actCsvImport"));
    connect(m_export, &QAction::triggered, this, [this] { DispatchEvent([this] { Export(); }); });
    connect(m_import, &QAction::triggered, this, [this] { DispatchEvent([this] { Import(); }); });
}

// The members m_exporting and m_importing are destroyed only after this body has run, which is why
// the delete has to stand here.
GridCsv::~GridCsv()
{
    // The progress box's work reads the jobs: it goes first.
    delete m_progress;
}

bool GridCsv::Running() const { return m_progress->Running(); }

// For a database /data/a.mdb this gives /data/TEST.csv. With an empty path and the working folder
// /work/app, it joins /work/app/../TEST.csv, and cleanPath folds that into /work/TEST.csv.
QString GridCsv::ProposedPath(const QString& database)
{
    const QDir folder = database.isEmpty() ? QDir(QDir::current().absoluteFilePath(QStringLiteral("..")))
                                           : QFileInfo(database).absoluteDir();
    return QDir::cleanPath(folder.absoluteFilePath(QStringLiteral("TEST.csv")));
}

std::vector<Column> GridCsv::GridColumns(const TDBGrid& grid)
{
    std::vector<Column> columns;
    for (int i = 0; i < grid.Columns().Count(); ++i) {
        const TColumn& column = grid.Columns()[i];
        // Hidden columns and those without a field are left out, so positions in the result differ
        // from the grid's: with column 1 of four hidden, entry 1 is column 2. Each entry therefore
        // carries the field's own index.
        if (!column.Visible() || !column.Field()) continue;
        columns.push_back({column.Field()->Index(), column.ShownTitle()});
    }
    return columns;
}

// Checks for a table first, then settles the row in the editor, so a true result means no
// half-typed row is left. The argument is the verb put before 表 in the message, as in 書き出す表.
bool GridCsv::Ready(const QString& what)
{
    TADOQuery* ds = m_grid->DataSet();
    if (!ds || !ds->Active() || ds->KeysetTable().isEmpty()) {
        MessageDlg(m_grid->window(), QStringLiteral("情報"),
                   QStringLiteral("%1表が開いていません。先に「作成またはテーブル表示」を押してから、もう一度選んでください。").arg(what),
                   mtInformation, mbOK);
        return false;
    }
    // As the button does: the row being typed is stored first; one that
    // cannot be stored has shown why and stays.
    if (!m_grid->PostEditing()) return false;
    if (ds->State() == dsInsert) ds->Cancel();  // an untouched new row
    return true;
}

void GridCsv::Export()
{
    if (Running() || !Ready(QStringLiteral("書き出す"))) return;
    TADOQuery* ds = m_grid->DataSet();
    TADOConnection* connection = ds->Connection();
    // The path is asked for only when the link has a file; otherwise the empty string makes
    // ProposedPath fall back to the working folder.
    const bool file = connection->Link().Has(jetdb::seam::Feature::FileAtPath);
    const QString proposed = ProposedPath(file ? connection->Link().Path() : QString());
    QFileDialog dialog(m_grid->window(), QStringLiteral("CSV ファイルに書き出し"));
    dialog.setObjectName(QString::fromLatin1(kExportDialogName));
    // Qt's own dialog rather than the platform's, so that the widget carrying the object name is
    // the one on the screen.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({kUtf8Filter, kShiftJisFilter});
    dialog.selectNameFilter(kUtf8Filter);
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.setDirectory(QFileInfo(proposed).absolutePath());
    dialog.selectFile(QFileInfo(proposed).fileName());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    // The dialog may have kept the user waiting while the grid changed.
    if (!Ready(QStringLiteral("書き出す"))) return;
    const QString target = dialog.selectedFiles().constFirst();
    // Any filter other than the Shift_JIS one means UTF-8.
    const Encoding encoding = dialog.selectedNameFilter() == kShiftJisFilter ? Encoding::ShiftJis : Encoding::Utf8;
    const std::vector<Column> columns = GridColumns(*m_grid);
    m_export->setEnabled(false);
    m_import->setEnabled(false);
    // The actions are on and the job is gone before Finished is emitted, so a slot can start the
    // next run. It captures only this and needs none of Export's locals.
    const auto enable = [this](bool done) {
        m_export->setEnabled(true);
        m_import->setEnabled(true);
        m_exporting.reset();
        emit Finished(done);
    };
    try {
        // The factory reads Export's locals by reference and so must be called before Run returns.
        // The callbacks it hands back hold copies or go through this: one counts rows, one places
        // the file and reports, one drops the job without placing it.
        m_progress->Run(
            QStringLiteral("CSV ファイルに書き出し"), QStringLiteral("%1 行を書き出しました…"),
            [&](std::function<void()> done) {
                m_exporting = std::make_unique<jetdb::data::csvfile::Export>(*ds, columns, target, encoding, std::move(done));
                return RowsProgress::Work{
                    [job = m_exporting.get()] { return job->Rows(); },
                    [this, target] {
                        const qint64 rows = m_exporting->Place();
                        // The path is filled in last: put in first, a file named a%1.csv would
                        // have its own %1 replaced by the next arg.
                        MessageDlg(m_grid->window(), QStringLiteral("情報"),
                                   QStringLiteral("%1 行を「%2」に書き出しました。")
                                       .arg(rows)
                                       .arg(QDir::toNativeSeparators(target)),
                                   mtInformation, mbOK);
                    },
                    [this] { m_exporting.reset(); }};
            },
            enable);
    } catch (...) {
        // Gives the actions back and emits Finished on a throw too, before the exception goes on
        // to the DispatchEvent around Export.
        enable(false);
        throw;
    }
}

void GridCsv::Import()
{
    if (Running() || !Ready(QStringLiteral("読み込む"))) return;
    TADOQuery* ds = m_grid->DataSet();
    // Asked before any dialog opens, so that nobody picks a file for a table that takes no rows.
    if (!ds->CanModify()) {
        MessageDlg(m_grid->window(), QStringLiteral("情報"), QStringLiteral("この表には行を追加できません。"), mtInformation, mbOK);
        return;
    }
    const bool file = ds->Connection()->Link().Has(jetdb::seam::Feature::FileAtPath);
    const QString proposed = ProposedPath(file ? ds->Connection()->Link().Path() : QString());
    QFileDialog dialog(m_grid->window(), QStringLiteral("CSV ファイルから読み込み"));
    dialog.setObjectName(QString::fromLatin1(kImportDialogName));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters({QStringLiteral("CSV ファイル (*.csv)"), QStringLiteral("すべてのファイル (*)")});
    // Only the folder of the proposed path is used; no file name is filled in.
    dialog.setDirectory(QFileInfo(proposed).absolutePath());
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const Source source(dialog.selectedFiles().constFirst());
    // One list serves both the preview and the job, so the columns shown are the ones stored into.
    const std::vector<Column> columns = GridColumns(*m_grid);
    Preview preview(m_grid->window(), source, columns, *ds);
    if (preview.exec() != QDialog::Accepted) return;
    // Two dialogs have been open since the first check, so the table and the row being edited are
    // checked again.
    if (!Ready(QStringLiteral("読み込む"))) return;
    const Encoding encoding = preview.Chosen();
    m_export->setEnabled(false);
    m_import->setEnabled(false);
    // As in Export, but the focus also goes back to the grid before Finished is emitted.
    const auto enable = [this](bool done) {
        m_export->setEnabled(true);
        m_import->setEnabled(true);
        m_importing.reset();
        m_grid->setFocus();
        emit Finished(done);
    };
    try {
        m_progress->Run(
            QStringLiteral("CSV ファイルから読み込み"), QStringLiteral("%1 行を保存しました…"),
            [&](std::function<void()> done) {
                m_importing = std::make_unique<jetdb::data::csvfile::Import>(*ds, columns, source, encoding, std::move(done));
                return RowsProgress::Work{[job = m_importing.get()] { return job->Rows(); },
                                          [this] { m_importing->Finish(); }, [this] { m_importing.reset(); }};
            },
            enable);
    } catch (...) {
        enable(false);
        throw;
    }
}
