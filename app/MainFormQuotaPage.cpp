#include "app/MainFormUnit.h"

#include "controls/velSimScope.h"

void TMainForm::CreateGraphicPage()
{
    GraphicPage = AddPage(QStringLiteral("GraphicPage"), QStringLiteral("Graphic Monitor"));
    SimScope = new TvelSimScope(GraphicPage);
    SimScope->setObjectName(QStringLiteral("SimScope"));
    // As the window's design loads it: bounds first, then the properties in their order,
    // so that the grid is drawn at the final size.
    SimScope->SetBounds(0, 8, 465, 217);
    SimScope->SetBaseline(50);
    SimScope->SetGridsize(16);
    SimScope->SetActive(false);
    SimScope->SetPosition(0);
    SimScope->SetPosition2(0);
    SimScope->SetInterval(50);
    SimScope->Loaded();
}

void TMainForm::CarryOverTotals()
{
    // A grand total is its saved total plus the current record's count; one not computed
    // since the last carry-over would replace the saved total with nothing.
    if (UploadGrandTotalComputed)
        SavedUploadTotal = UploadGrandTotal;
    if (DownloadGrandTotalComputed)
        SavedDownloadTotal = DownloadGrandTotal;
}
