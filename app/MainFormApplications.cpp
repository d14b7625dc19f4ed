#include "app/MainFormUnit.h"

#include "app/ApplicationUsage.h"
#include "app/UsageHistory.h"
#include "pages/ApplicationsPage.h"
#include "platform/SocketDiagReader.h"

#include <QTabWidget>

void TMainForm::CreateApplicationsPage()
{
    Apps = std::make_unique<TApplicationUsage>(
        [this](QDate first) { return History->AppTotalsSince(first); },
        [this] { return QuotaPeriodDay != 0 ? QuotaPeriodBegan.date() : QDate(); },
        MakeSocketSource);
    // Made with the window; it builds itself the first time it shows.
    ApplicationsPage = new TApplicationsPage({*Apps, FormatSettings});
    ApplicationsPage->setObjectName(QStringLiteral("ApplicationsPage"));
    pc->addTab(ApplicationsPage, QStringLiteral("Applications"));
}

// Every poll counts the sockets, whatever the page does; the page reads the sums while it is
// shown, once a second.
void TMainForm::PollApplications(const TMIBIfArray &table)
{
    Apps->Poll(table, Clock.Now(), Clock.Elapsed());
    if (pc->currentWidget() == ApplicationsPage)
        ApplicationsPage->Refresh();
}
