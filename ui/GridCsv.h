#pragma once
// The grid's CSV commands: 「CSV ファイルに書き出し(&E)...」 writes the table
// through the toolkit's save dialog, whose file types choose the encoding;
// 「CSV ファイルから読み込み(&I)...」 shows the file's first rows as they will be
// stored and stores them all in one transaction. Both run on a worker with
// a progress box; the window repaints throughout.

#include "db/CsvFile.h"

#include <QObject>
#include <QString>
#include <memory>

class QAction;
class RowsProgress;
class TDBGrid;

class GridCsv : public QObject {
    Q_OBJECT
public:
    // Owned by the grid; the actions join its menu.
    explicit GridCsv(TDBGrid* grid);
    ~GridCsv() override;

    QAction* ExportAction() const { return m_export; }
    QAction* ImportAction() const { return m_import; }
    bool Running() const;

    // TEST.csv beside the database file; for a server, in the working
    // folder's parent, where the file would be.
    static QString ProposedPath(const QString& database);

    // The save dialog's file types, the first chosen unless the user picks another.
    static const QString kUtf8Filter;
    static const QString kShiftJisFilter;

    // The object names tests look for.
    static constexpr const char* kExportDialogName = "CsvExportDialog";
    static constexpr const char* kImportDialogName = "CsvImportDialog";
    static constexpr const char* kPreviewName = "CsvPreview";

    // The grid's visible columns, in its order, with their titles.
    static std::vector<jetdb::data::csvfile::Column> GridColumns(const TDBGrid& grid);

signals:
    // An export or import ended: done, failed (the error shown) or cancelled.
    void Finished(bool done);

private:
    void Export();
    void Import();
    // False when the grid has no table to work on (told) or a row being
    // typed could not be stored (shown).
    bool Ready(const QString& what);

    TDBGrid* m_grid;
    QAction* m_export;
    QAction* m_import;
    RowsProgress* m_progress;
    std::unique_ptr<jetdb::data::csvfile::Export> m_exporting;
    std::unique_ptr<jetdb::data::csvfile::Import> m_importing;
};
