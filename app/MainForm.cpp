#include "app/MainFormUnit.h"

#include "app/AppIcon.h"
#include "app/ApplicationUsage.h"
#include "app/MetricsFeed.h"
#include "app/UsageHistory.h"
#include "controls/ErrorReport.h"
#include "controls/velSimScope.h"
#include "pages/ApplicationsPage.h"
#include "pages/FormControls.h"
#include "pages/HistoryPage.h"
#include "platform/TerminationSignals.h"
#include "traffic/TrafficUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

namespace {

constexpr int ClientWidth = 492;
constexpr int ClientHeight = 370;

} // namespace

TMainForm::TMainForm(const TMainFormServices &services, QWidget *parent)
    : QWidget(parent)
    , IPHelper(services.IPHelper)
    , Clock(services.Clock)
    , FormatSettings(services.FormatSettings)
    , ExecutablePath(services.ExecutablePath)
    , AutoRun(services.AutoRun)
    , HasTray(services.HasTray)
    , SettingsFolder(services.SettingsFolder)
    , BootId(services.BootId)
    , MakeSocketSource(services.MakeSocketSource)
{
    Metrics = std::make_unique<TMetricsFeed>();
    CreateFrame();
    ConnectFrame();
    ConnectTrafficPage();
    ConnectGraphicPage();
    ConnectShell();
    ConnectSettings();
    ConnectHistoryPage();
    // Followed before the creation, which may show a message: a shutdown then still closes.
    if (services.EndRequests)
        connect(services.EndRequests, &TTerminationSignals::Requested, this,
                [this] { EndRequested(); });
    // An error in a step of the creation ends the creation there; the window still comes up.
    Guarded([this] { FormCreate(); });
}

TMainForm::~TMainForm()
{
    FormDestroy();
}

void TMainForm::CreateFrame()
{
    setWindowTitle(QStringLiteral("Orvalis"));
    setWindowIcon(OrvalisIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setFixedSize(ClientWidth, ClientHeight);
    // Controls keep their design sizes: the fonts are set in pixels, not points. A narrow
    // face, so that the widest values of the small fields and every caption show whole at
    // those sizes.
    QFont formFont = font();
    formFont.setFamilies({QStringLiteral("Liberation Sans Narrow"),
                          QStringLiteral("DejaVu Sans Condensed"), formFont.family()});
    formFont.setPixelSize(11);
    setFont(formFont);

    auto *frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);

    pnlMain = new QWidget(this);
    pnlMain->setObjectName(QStringLiteral("pnlMain"));
    auto *mainLayout = new QVBoxLayout(pnlMain);
    mainLayout->setContentsMargins(5, 5, 5, 5);
    pc = new QTabWidget(pnlMain);
    pc->setObjectName(QStringLiteral("pc"));
    mainLayout->addWidget(pc);
    frame->addWidget(pnlMain, 1);

    CreateTrafficPage();
    CreateGraphicPage();
    CreateHistoryPage();
    CreateApplicationsPage();
    CreateAboutPage();
    // The design shows the graphic page; the creation switches to the first one.
    pc->setCurrentWidget(GraphicPage);

    // The commands and options along the bottom, on a lowered panel.
    auto *panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("pnlBottom"));
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setFixedHeight(46);
    pnlBottom = panel;
    CreateCommandButtons();
    CreateShellOptions();
    frame->addWidget(pnlBottom);

    CreateTrayIcon();
    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setSingleShot(false);
    VerifyMax = new QTimer(this);
    VerifyMax->setObjectName(QStringLiteral("VerifyMax"));
    VerifyMax->setInterval(1000);
}

QWidget *TMainForm::AddPage(const QString &name, const QString &caption)
{
    auto *page = new QWidget;
    page->setObjectName(name);
    pc->addTab(page, caption);
    return page;
}

void TMainForm::ConnectFrame()
{
    connect(Timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
    connect(pc, &QTabWidget::currentChanged, this, [this] { Guarded([this] { pcChange(); }); });
    // The end of the desktop session asks the window like any other close request. The
    // session may still be cancelled by another program, so the run goes on counting from
    // the totals it had.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
        const long double upload = SavedUploadTotal;
        const long double download = SavedDownloadTotal;
        if (!GuardedCloseQuery())
            manager.cancel();
        SavedUploadTotal = upload;
        SavedDownloadTotal = download;
    });
}

void TMainForm::FormCreate()
{
    LastSaveAt = LastHistorySaveAt = Clock.Elapsed();
    // A value that does not read ends the reading with a message, and the keys not read keep
    // their lines in the file. The rest of the start runs all the same, so that the program
    // counts; the message comes once it does.
    std::exception_ptr loadError;
    try {
        LoadSettings();
    } catch (...) {
        loadError = std::current_exception();
    }
    HistoryPage->SetQuotaPeriodDay(QuotaPeriodDay);
    FirstPoll = true;
    ScopeSpeed = 1;
    Timer->setInterval(PollInterval);
    ResetDisplay();
    CurrentTraffic = nullptr;
    {
        // A page switch by code is not the user's: the handler is called once, below.
        const QSignalBlocker blocker(pc);
        pc->setCurrentWidget(tsTraffic);
    }
    pcChange();
    // The figures and units read from the settings become quotas.
    cmbDownloadChange();
    cmbUploadChange();
    EnableTimer(Timer);
    EnableTimer(VerifyMax);
    if (cbStartMin->isChecked())
        ShowMainForm = false;
    PrepareSaveAtExit();
    if (loadError)
        Guarded([&] { std::rethrow_exception(loadError); });
    // A close may have come while the message was open.
    if (CloseGranted)
        return;
    // Reported once; without the endpoint the program runs on as ever.
    Guarded([this] { Metrics->Start(MetricsAddress); });
}

void TMainForm::TimerTimer()
{
    Timer->stop();
    // An error in the poll leaves the timer off: polling stops for the rest of the run.
    PollAdapters();
    EnableTimer(Timer);
    KeepQuotaCheckInStep();
    SaveIfDue();
    PrepareSaveAtExit();
}

// The periodic save rides on the poll, so that it costs no wakeup of its own. Half a poll
// early, so that it falls on the poll nearest to its time rather than a whole poll later.
void TMainForm::SaveIfDue()
{
    if (SaveInterval > 0
        && Clock.Elapsed() - LastSaveAt >= qint64(SaveInterval) * 1000 - PollInterval / 2)
        SaveWhileRunning();
}

void TMainForm::SaveWhileRunning()
{
    if (CloseGranted)
        return;
    SaveHistory();
    LastSaveAt = Clock.Elapsed();
    try {
        SaveSettings();
        if (SaveFailing)
            std::fputs("Orvalis: the settings are stored again.\n", stderr);
        SaveFailing = false;
    } catch (const std::exception &error) {
        // No box: nobody asked for this save. The close still says what is wrong.
        if (!SaveFailing)
            std::fprintf(stderr, "Orvalis: %s\n", error.what());
        SaveFailing = true;
    }
}

void TMainForm::PrepareSaveAtExit()
{
    PreparedSettings = SettingsToStore();
    PreparedAt = Clock.Now();
    PreparedAppRows = Apps->PendingRows();
    PreparedAppAdditions = Apps->Additions(PreparedAppRows);
}

void TMainForm::SaveAtExit()
{
    if (CloseGranted || PreparedSettings.empty())
        return;
    History->Save(PreparedAt, PreparedAppAdditions);
    try {
        StoreSettings(PreparedSettings);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "Orvalis: %s\n", error.what());
    }
}

// The quota check and the poll each tick once a second; in step, one wakeup of the program
// serves both. They fall out of step when the first poll comes late (the window shows first)
// or when Clear counters arms the check again; the check is then started again with the
// poll, which puts it off once by less than a second. A check due now is in step: it runs
// in this same wakeup, after the poll.
void TMainForm::KeepQuotaCheckInStep()
{
    constexpr int InStep = 60; // ms: Qt's coarse timers make one wakeup of timers this close
    if (!VerifyMax->isActive() || !Timer->isActive())
        return;
    const int period = VerifyMax->interval();
    if (period <= 0 || period != Timer->interval())
        return;
    const int apart
        = ((VerifyMax->remainingTime() - Timer->remainingTime()) % period + period) % period;
    if (apart > InStep && apart < period - InStep)
        VerifyMax->start();
}

bool TMainForm::FormCloseQuery()
{
    // Granted once, a close is final: the saved totals hold the run already, and a second
    // request (SIGTERM then SIGHUP from a session's end) must not count it again.
    if (CloseGranted)
        return true;
    SaveHistory(); // whether or not the settings can be written
    // What is stored is what the carry-over gives; the saved totals take it only once it is
    // stored. A write that fails refuses the close and the run goes on from the totals it
    // had, or the next update would count this run's octets twice.
    UpdateGrandTotals();
    SaveSettings();
    CarryOverTotals();
    return true;
}

bool TMainForm::GuardedCloseQuery()
{
    // A close query that fails (the settings cannot be written) refuses the close.
    bool canClose = false;
    Guarded([&] { canClose = FormCloseQuery(); });
    return canClose;
}

void TMainForm::closeEvent(QCloseEvent *event)
{
    if (CloseGranted) {
        event->accept();
        return;
    }
    if (!GuardedCloseQuery()) {
        event->ignore();
        return;
    }
    CloseGranted = true;
    Halt();
    event->accept();
    // Also when the window is hidden in the tray: closing it ends the program.
    Q_EMIT Closed();
}

void TMainForm::EndRequested()
{
    close();
    if (!CloseGranted)
        return; // refused: the settings could not be written, and the window says so
    // A message still open (at the start, before the main loop runs) would hold the end up:
    // each one goes as if dismissed.
    for (int open = 0; open < 16; ++open) {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || modal == this)
            break;
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
        else
            modal->hide();
    }
}

// Between a granted close and the end of the program nothing may count or store again.
void TMainForm::Halt()
{
    Timer->stop();
    VerifyMax->stop();
    SimScope->OnUpdate = nullptr;
    SimScope->SetActive(false);
}

void TMainForm::FormDestroy()
{
    Timer->disconnect(this);
    Timer->stop();
    VerifyMax->disconnect(this);
    VerifyMax->stop();
    CurrentTraffic = nullptr;
    Metrics.reset(); // its thread ends before the window's objects go
    // No step may follow: the scope stops here, and its page frees it with the window.
    SimScope->SetActive(false);
    SimScope->OnUpdate = nullptr;
    SimScope->OnMouseDown = nullptr;
    ClearTrafficTabs();
}

void TMainForm::pcChange()
{
    pnlBottom->setVisible(pc->currentWidget() != tsAbout);
    if (pc->currentWidget() == tsAbout)
        ShowAboutFaces();
}
