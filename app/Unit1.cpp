#include "app/Unit1.h"

#include "ui_Unit1.h"

TForm1* Form1 = nullptr;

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

    ADOQuery1->SetConnection(ADOConnection1.get());
    DataSource1->SetDataSet(ADOQuery1.get());
    DBGrid1->SetDataSource(DataSource1.get());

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
}

void TForm1::FormClose(QObject* /*Sender*/, TCloseAction& /*Action*/)
{
    ADOConnection1->SetConnected(false);
}

void TForm1::btnCreateClick(QObject*)
{
}
