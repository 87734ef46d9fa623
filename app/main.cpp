/*
 * Sets up the application, then its window, and exits with Run's result.
 */
#include "app/Unit1.h"
#include "ui/TApplication.h"

int main(int argc, char** argv)
{
    TApplication application(argc, argv);
    Application->Initialize();
    Application->MainFormOnTaskBar = true;
    Application->CreateForm(Form1);
    return Application->Run();
}
