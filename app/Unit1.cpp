#include "app/Unit1.h"

#include "app/Settings.h"
#include "db/ADOX_TLB.h"
#include "db/ConnectionString.h"
#include "db/Seam.h"
#include "db/Worker.h"
#include "db/Secret.h"
#include "db/Transaction.h"
#include "ui/Dialogs.h"
#include "ui/GridBackup.h"
#include "ui/GridMenu.h"
#include "ui/SysUtils.h"
#include "ui_Unit1.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QTimer>
#include <QStringList>
#include <optional>

TForm1* Form1 = nullptr;

namespace {

// How long a first start waits for another one making the file at the same
// moment; a folder held longer than that by someone else is not waited for.
constexpr int kFirstStartWaitMs = 20000;

}  // namespace

TForm1::TForm1(QWidget* parent)
    : TForm(parent),
      ADOConnection1(std::make_unique<TADOConnection>()),
      ADOQuery1(std::make_unique<TADOQuery>()),
      DataSource1(std::make_unique<TDataSource>())
{
    // The window class lives in a static library, whose resources the
    // linker keeps only when something names them.
    Q_INIT_RESOURCE(resources);

    Ui::TForm1 layout;
    layout.setupUi(this);
    DBGrid1 = layout.DBGrid1;
    Panel1 = layout.Panel1;
    btnCreate = layout.btnCreate;
    // The grid comes first in the tab order, so it has the focus when the
    // window opens.
    DBGrid1->setFocus();

    ADOQuery1->SetConnection(ADOConnection1.get());
    DataSource1->SetDataSet(ADOQuery1.get());
    DBGrid1->SetDataSource(DataSource1.get());
    // The backup copies through the window's connection, which the grid does
    // not know: its command joins the grid's menu here.
    DBGrid1->Menu().Add((new GridBackup(DBGrid1, ADOConnection1.get()))->Action());

    OnCloseQuery = [this](QObject* sender, bool& canClose) { FormCloseQuery(sender, canClose); };
    OnClose = [this](QObject* sender, TCloseAction& action) { FormClose(sender, action); };
    btnCreate->OnClick = [this](QObject* sender) { btnCreateClick(sender); };
}

TForm1::~TForm1()
{
    // The grid is a child widget and would outlive the data source otherwise.
    DBGrid1->SetDataSource(nullptr);
}

// A row still being edited is stored before the window goes; when that
// fails the error has been shown and the window stays open for a fix.
void TForm1::FormCloseQuery(QObject* /*Sender*/, bool& CanClose)
{
    CanClose = DBGrid1->PostEditing();
    if (CanClose && !FCarriedRow.empty())
        CanClose = MessageDlg(this, QStringLiteral("確認"),
                              QStringLiteral("前のファイルに保存できなかった行が、まだどのファイルにも保存されていません。"
                                             "「作成またはテーブル表示」を押すとその行を表示します。破棄して閉じますか？"),
                              mtConfirmation, mbOK | mbCancel) == mrOK;
}

void TForm1::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/)
{
    ADOConnection1->SetConnected(false);
}

void TForm1::btnCreateClick(QObject* /*Sender*/)
{
    // Closing the connection below would drop a row still being typed. One
    // the open file can no longer take goes over to the file opened now, at
    // once: the press is what its refusal asked for.
    const bool editing = ADOQuery1->Active() && (ADOQuery1->State() == dsEdit || ADOQuery1->State() == dsInsert);
    if (editing && !ADOConnection1->FileInPlace()) {
        if (!DBGrid1->CommitEditing()) return;
        TakeRowOver();
    } else if (!DBGrid1->PostEditing()) {
        if (ADOConnection1->FileInPlace()) return;
        TakeRowOver();
    }

    btnCreate->setEnabled(false);
    // Back on every path: after an error a dead button would leave the user
    // nothing but a restart.
    struct EnableAgain {
        TButton* button;
        ~EnableAgain() { button->setEnabled(true); }
    } enableAgain{btnCreate};

    const QString settingsFile = SettingsFilePath();
    // Read only: a password is made up only for a file about to be created.
    std::optional<QString> password = DatabasePassword(settingsFile, false);
    QString connectionString;
    // The password's copies here are wiped once the connection has its own.
    const auto wipe = qScopeGuard([&] {
        if (password) jetdb::secret::Wipe(*password);
        jetdb::secret::Wipe(connectionString);
    });
    FDatabaseName = QStringLiteral("..\\TEST.mdb");

    // An office's server, when one is set: then the file is never touched.
    const std::optional<QString> server = ReadFileSetting(settingsFile, QStringLiteral("DatabaseServer"));
    const bool onServer = server && !server->isEmpty();

    try {
        if (onServer) {
            ADOConnection1->SetConnected(false);
            ADOConnection1->SetMode(cmReadWrite);
            ADOConnection1->SetLoginPrompt(false);
            connectionString = BuildServerConnectionString(*server, password.value_or(QString()));
            ADOConnection1->SetConnectionString(connectionString);
            ADOConnection1->SetConnected(true);
            ShowOrCreatePersonTable();
        } else if (FolderLock turn(QFileInfo(FilePath(FDatabaseName)).absolutePath(), kFirstStartWaitMs);
                   FileExists(FDatabaseName)) {
            // Another first start may have made the file while this one
            // waited its turn: its password is in the settings file now.
            turn.Release();
            if (!password) password = DatabasePassword(settingsFile, false);
            if (!password) throw NoPasswordForExistingFile(settingsFile);
            ADOConnection1->SetConnected(false);
            ADOConnection1->SetMode(cmReadWrite);
            ADOConnection1->SetLoginPrompt(false);
            connectionString = BuildConnectionString(FDatabaseName, *password);
            ADOConnection1->SetConnectionString(connectionString);
            const QString recovered = RecoverWithProgress();
            ADOConnection1->SetConnected(true);
            if (const QString notice = recovered + ADOConnection1->OpenNotice(); !notice.isEmpty())
                MessageDlg(this, QStringLiteral("情報"), notice, mtInformation, mbOK);
            ShowOrCreatePersonTable();
        } else {
            const std::unique_ptr<ADOX_TLB::Catalog> catalog = ADOX_TLB::CoCatalog::Create();
            // Written before the file exists, so no file is ever left without it.
            const bool generated = !password;
            if (generated) password = DatabasePassword(settingsFile, true);
            ADOConnection1->SetConnected(false);
            ADOConnection1->SetMode(cmReadWrite);
            ADOConnection1->SetLoginPrompt(false);
            connectionString = BuildConnectionString(FDatabaseName, *password);
            // Not used, only kept until the handler ends.
            const std::unique_ptr<TADOConnection> created = catalog->Create(connectionString);
            if (generated) AnnounceGeneratedPassword(settingsFile);
            ADOConnection1->SetConnectionString(connectionString);
            ADOConnection1->SetConnected(true);
            if (CreatePersonTable()) ShowPersonTable();
        }
    } catch (const EDatabaseError& e) {
        if (const QString next = NextStep(e, settingsFile, onServer); !next.isEmpty()) throw e.WithNextStep(next);
        throw;
    }
    if (!FCarriedRow.empty() && ADOQuery1->Active()) ShowCarriedRow();
}

QString TForm1::RecoverWithProgress()
{
    QEventLoop waiting;
    const std::unique_ptr<jetdb::data::Worker<jetdb::seam::Recovered>> worker = ADOConnection1->RecoverOnWorker(
        [&waiting] { QMetaObject::invokeMethod(&waiting, &QEventLoop::quit, Qt::QueuedConnection); });
    if (!worker) return {};
    // Copying a large file takes a while: the window paints meanwhile, and
    // nothing else can be started until it is done.
    QProgressDialog progress(QStringLiteral("前回の異常終了の記録を取り込んでいます…"), QString(), 0, 1000, this);
    progress.setObjectName(QStringLiteral("recoveryProgress"));
    progress.setWindowTitle(QStringLiteral("記録の取り込み"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    QTimer tick;
    connect(&tick, &QTimer::timeout, &progress, [&] { progress.setValue(static_cast<int>(worker->Progress())); });
    tick.start(50);
    if (worker->Current() == jetdb::data::Worker<jetdb::seam::Recovered>::State::Running) waiting.exec();
    tick.stop();
    auto result = worker->Take();
    if (result.error) std::rethrow_exception(result.error);
    return result.notice;
}

void TForm1::ShowOrCreatePersonTable()
{
    TStringList tables;
    ADOConnection1->GetTableNames(tables, false);
    if (tables.IndexOf(QStringLiteral("PERSON")) >= 0) {
        ShowPersonTable();
    } else if (CreatePersonTable()) {
        ShowPersonTable();
    }
}

void TForm1::TakeRowOver()
{
    FCarriedRow.clear();
    for (int i = 0; i < ADOQuery1->FieldCount(); ++i) {
        const TField& f = ADOQuery1->Fields(i);
        if (!f.IsNull()) FCarriedRow.emplace_back(f.FieldName(), f.Value());
    }
    ADOQuery1->Cancel();
}

// As a new row, not yet stored: the user sees it in the other file first and
// stores it by leaving it, or drops it with Esc.
void TForm1::ShowCarriedRow()
{
    ADOQuery1->Append();
    for (const auto& [name, value] : FCarriedRow)
        if (TField* f = ADOQuery1->FindField(name)) f->SetValue(value);
    FCarriedRow.clear();
}

// The setting is read from the user's settings file as the person wrote it;
// a missing one is generated and added when `generate` says so
// (app/Settings), else nullopt. A settings file others can reach is reported
// once per run: after that the user knows, and a box on every press would
// only be clicked away.
std::optional<QString> TForm1::DatabasePassword(const QString& file, bool generate)
{
    const QString key = QStringLiteral("DatabasePassword");
    const std::optional<PasswordSetting> setting =
        generate ? std::optional<PasswordSetting>(LoadOrAddPassword(file, key)) : ReadPassword(file, key);
    if (!setting) return std::nullopt;
    static QStringList reported;
    if (setting->othersHaveAccess && !reported.contains(file)) {
        reported << file;
        const QString who = setting->othersCanRead && setting->othersCanWrite ? QStringLiteral("読み書きできます")
                            : setting->othersCanWrite                         ? QStringLiteral("書き込めます")
                            : setting->othersCanRead                          ? QStringLiteral("読み取れます")
                                                                              : QStringLiteral("アクセスできます");
        MessageDlg(this, QStringLiteral("警告"),
                   QStringLiteral("設定ファイル「%1」はほかのユーザーも%2。"
                                  "パスワードを守るため、所有者だけが読み書きできるようにしてください (chmod 600)。")
                       .arg(file, who),
                   mtWarning, mbOK);
    }
    return setting->password;
}

// An existing file was made with some password: guessing a new one would
// only write a setting that cannot open it.
ESettingsError TForm1::NoPasswordForExistingFile(const QString& settingsFile)
{
    return ESettingsError(QStringLiteral("データベース「%1」はありますが、パスワードが設定されていません。"
                                         "設定ファイル「%2」の [General] の下に、このデータベースを作成したときのパスワードで"
                                         "「DatabasePassword=パスワード」の行を書いてから、もう一度「作成またはテーブル表示」を押してください")
                              .arg(FilePath(FDatabaseName), settingsFile));
}

// Said once, when the file it encrypts exists: without the settings file a
// copy of the database cannot be opened.
void TForm1::AnnounceGeneratedPassword(const QString& settingsFile)
{
    MessageDlg(this, QStringLiteral("情報"),
               QStringLiteral("データベース「%1」をパスワードで暗号化して作成しました。パスワードは新しく生成し、"
                              "設定ファイル「%2」の DatabasePassword に保存しました。"
                              "データベースをバックアップするときは、この設定ファイルも一緒に保管してください。")
                   .arg(FilePath(FDatabaseName), settingsFile),
               mtInformation, mbOK);
}

// What the user can do about a failed press, or nothing when the error says it.
QString TForm1::NextStep(const EDatabaseError& e, const QString& settingsFile, bool onServer)
{
    const QString press = QStringLiteral("もう一度「作成またはテーブル表示」を押してください");
    if (onServer) {
        switch (e.Cause()) {
        case DbCause::WrongPassword:
            return QStringLiteral("サーバーのパスワードは、設定ファイル「%1」の DatabasePassword の値です。"
                                  "サーバーの管理者が決めたパスワードにしてから、")
                       .arg(settingsFile) + press;
        case DbCause::Unreachable:
        case DbCause::ConnectionLost:
            return QStringLiteral("サーバーが動いていて、このコンピューターから届くことを確かめてから、") + press;
        case DbCause::NoAnswer:
            return QStringLiteral("サーバーが応答するようになってから、") + press;
        case DbCause::WrongServerStringPassword:
            return QStringLiteral("設定ファイル「%1」の DatabaseServer に password= があると、DatabasePassword ではなくそれが使われます。"
                                  "password= を正しいパスワードにするか消してから、")
                       .arg(settingsFile) + press;
        case DbCause::AccessDenied:
            return QStringLiteral("サーバーの管理者に、このユーザーが表 PERSON を使えるよう権限か接続の許可を設定してもらってから、") + press;
        case DbCause::NoTls:
            return QStringLiteral("サーバーの管理者にサーバーの TLS (ssl = on と証明書) を設定してもらってから、") + press;
        case DbCause::Certificate:
            return QStringLiteral("設定ファイル「%1」の DatabaseServer に、サーバーの証明書を発行した認証局の証明書を"
                                  "「sslrootcert=ファイル」として書いてから、")
                       .arg(settingsFile) + press;
        case DbCause::NotFound:
        case DbCause::BadConnectionString:
            return QStringLiteral("設定ファイル「%1」の DatabaseServer を確かめてから、").arg(settingsFile) + press;
        case DbCause::Locked:
            return QStringLiteral("ほかのユーザーの処理が終わるのを待ってから、") + press;
        default: return {};
        }
    }
    switch (e.Cause()) {
    case DbCause::WrongPassword:
        return QStringLiteral("パスワードは設定ファイル「%1」の DatabasePassword の値です。"
                              "このデータベースを作成したときのパスワードにしてから、もう一度「作成またはテーブル表示」を押してください")
            .arg(settingsFile);
    case DbCause::Locked:
        return QStringLiteral("データベースを使っているほかのプログラムを閉じてから、もう一度「作成またはテーブル表示」を押してください");
    default: return {};
    }
}

// The password is quoted when it would otherwise change other properties of
// the string (a ";", a quote, surrounding spaces); a plain one stays as it is.
QString TForm1::BuildConnectionString(const QString& DatabaseName, const QString& Password)
{
    return QStringLiteral("Provider=Microsoft.Jet.OLEDB.4.0;Data Source=") + DatabaseName +
           QStringLiteral(";Jet OLEDB:Database ") + QStringLiteral("Password=") + QuoteConnectionValue(Password);
}

// The server's libpq connection string as the setting holds it; the
// password goes beside it, for a string that carries none.
QString TForm1::BuildServerConnectionString(const QString& Server, const QString& Password)
{
    return QStringLiteral("Provider=") + kServerProvider + QStringLiteral(";Data Source=") + QuoteConnectionValue(Server) +
           QStringLiteral(";Password=") + QuoteConnectionValue(Password);
}

// Makes PERSON and its index in one transaction. Every failure is rolled
// back and reported by the one fixed warning; the caller learns only the
// result.
bool TForm1::CreatePersonTable()
{
    bool result = false;
    TStringList tables;
    jetdb::data::Transaction transaction(*ADOConnection1);
    try {
        ADOQuery1->Close();
        ADOConnection1->GetTableNames(tables, false);
        if (tables.IndexOf(QStringLiteral("PERSON")) >= 0) {
            ADOQuery1->SQL().Clear();
            ADOQuery1->SQL().Add(QStringLiteral("DROP TABLE PERSON "));
            ADOQuery1->ExecSQL();
        }
        ADOQuery1->SQL().Clear();
        ADOQuery1->SQL().Add(QStringLiteral("CREATE TABLE PERSON "));
        ADOQuery1->SQL().Add(QStringLiteral("( "));
        ADOQuery1->SQL().Add(QStringLiteral(" ID      INT CONSTRAINT IDX_NO PRIMARY KEY, "));
        ADOQuery1->SQL().Add(QStringLiteral(" SHIMEI  VARCHAR, "));
        ADOQuery1->SQL().Add(QStringLiteral(" ADDRESS VARCHAR "));
        ADOQuery1->SQL().Add(QStringLiteral(") "));
        ADOQuery1->ExecSQL();

        ADOQuery1->SQL().Clear();
        ADOQuery1->SQL().Add(QStringLiteral("CREATE INDEX IDX_SHIMEI ON PERSON "));
        ADOQuery1->SQL().Add(QStringLiteral(" (SHIMEI) "));
        ADOQuery1->ExecSQL();

        transaction.Commit();
        result = true;
    } catch (const EDatabaseError& e) {
        transaction.Rollback();
        // Another user's press made it meanwhile: it is there to show.
        if (e.Cause() == DbCause::AlreadyExists) {
            tables.Clear();
            ADOConnection1->GetTableNames(tables, false);
            if (tables.IndexOf(QStringLiteral("PERSON")) >= 0) return true;
        }
        MessageDlg(this, QStringLiteral("警告"), QStringLiteral("表の作成に失敗しました．"), mtWarning, mbOK);
    } catch (...) {
        transaction.Rollback();
        MessageDlg(this, QStringLiteral("警告"), QStringLiteral("表の作成に失敗しました．"), mtWarning, mbOK);
    }
    return result;
}

void TForm1::ShowPersonTable()
{
    ADOQuery1->DisableControls();
    try {
        ADOQuery1->Close();
        ADOQuery1->SQL().Clear();
        ADOQuery1->SQL().Add(QStringLiteral("SELECT ID, SHIMEI, ADDRESS FROM PERSON "));
        ADOQuery1->Open();
    } catch (...) {
        // The grid follows the query again, also when the SELECT failed.
        ADOQuery1->EnableControls();
        throw;
    }
    ADOQuery1->EnableControls();

    DBGrid1->Columns()[0].SetFieldName(QStringLiteral("ID"));
    DBGrid1->Columns()[1].SetFieldName(QStringLiteral("SHIMEI"));
    DBGrid1->Columns()[2].SetFieldName(QStringLiteral("ADDRESS"));

    DBGrid1->Columns()[0].Title().SetCaption(QStringLiteral("ID"));
    DBGrid1->Columns()[1].Title().SetCaption(QStringLiteral("氏名"));
    DBGrid1->Columns()[2].Title().SetCaption(QStringLiteral("住所"));

    DBGrid1->Columns()[0].SetWidth(50);
    DBGrid1->Columns()[1].SetWidth(90);
    DBGrid1->Columns()[2].SetWidth(210);
}
