#include "app/MainFormUnit.h"

void TMainForm::CreateAboutPage()
{
    tsAbout = AddPage(QStringLiteral("tsAbout"), QStringLiteral("About..."));
}
