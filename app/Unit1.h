#pragma once
// The program's one window: a button above a grid over the PERSON table.

#include "app/Settings.h"
#include "db/ADODB.h"
#include "db/DBError.h"
#include "ui/TButton.h"
#include "ui/TDBGrid.h"
#include "ui/TForm.h"
#include "ui/TPanel.h"

#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TForm1 : public TForm {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Made by the layout (resources/Unit1.ui); Qt's parent links own them.
    TDBGrid* DBGrid1 = nullptr;
    TPanel* Panel1 = nullptr;
    TButton* btnCreate = nullptr;
    // Made and linked with the window, destroyed with it.
    const std::unique_ptr<TADOConnection> ADOConnection1;
    const std::unique_ptr<TADOQuery> ADOQuery1;
    const std::unique_ptr<TDataSource> DataSource1;

    void FormCloseQuery(QObject* Sender, bool& CanClose);
    void FormClose(QObject* Sender, TCloseAction& Action);
    void btnCreateClick(QObject* Sender);

private:
    QString FDatabaseName;
    // A row the open file could no longer take (moved, replaced, deleted),
    // by field name, until the next press shows it in the file it opens.
    std::vector<std::pair<QString, QVariant>> FCarriedRow;

    void TakeRowOver();
    void ShowCarriedRow();
    // Plays a crash record beside the file on a worker, with a progress box,
    // before the connection opens; what the user must hear of, or empty.
    QString RecoverWithProgress();

    std::optional<QString> DatabasePassword(const QString& file, bool generate);
    ESettingsError NoPasswordForExistingFile(const QString& settingsFile);
    void AnnounceGeneratedPassword(const QString& settingsFile);
    QString NextStep(const EDatabaseError& e, const QString& settingsFile, bool onServer);
    QString BuildConnectionString(const QString& DatabaseName, const QString& Password);
    QString BuildServerConnectionString(const QString& Server, const QString& Password);
    void ShowOrCreatePersonTable();
    bool CreatePersonTable();
    void ShowPersonTable();
};

extern TForm1* Form1;
