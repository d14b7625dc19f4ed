#include "app/MainFormUnit.h"

#include "app/FormControls.h"

#include <QCheckBox>

void TMainForm::CreateShellOptions()
{
    cbStartupExe = NewCheckBox(pnlBottom, QStringLiteral("Execute at startup"), {280, 8, 113, 17});
    cbOnTop = NewCheckBox(pnlBottom, QStringLiteral("Stay On Top"), {280, 24, 86, 21});
    cbStartMin = NewCheckBox(pnlBottom, QStringLiteral("Start minimized"), {396, 8, 90, 17});
}

void TMainForm::RestoreFromTray()
{
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

void TMainForm::HideToTray()
{
    hide();
}
