#include "app/AppIcon.h"
#include "app/ErrorReport.h"
#include "app/MainFormUnit.h"
#include "controls/TabSet.h"
#include "controls/velSimScope.h"
#include "traffic/TrafficUnit.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QSessionManager>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int ClientWidth = 492;
constexpr int ClientHeight = 370;
constexpr int PollInterval = 1000; // ms, counted from the end of the previous poll

} // namespace

TMainForm::TMainForm(const TMainFormServices &services, QWidget *parent)
    : QWidget(parent)
    , AppPath(services.AppPath)
    , IPHelper(services.IPHelper)
    , Clock(services.Clock)
    , FormatSettings(services.FormatSettings)
{
    CreateFrame();
    ConnectHandlers();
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
    // Controls keep their design sizes: the fonts are set in pixels, not points.
    // A narrow sans serif like the one the layout was drawn for, where the machine has one.
    QFont formFont = font();
    formFont.setFamilies(
        {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), formFont.family()});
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
    CreateAboutPage();
    // The design shows the graphic page; the creation switches to the first one.
    pc->setCurrentWidget(GraphicPage);

    CreateBottomPanel();
    frame->addWidget(pnlBottom);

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

void TMainForm::CreateAboutPage()
{
    tsAbout = AddPage(QStringLiteral("tsAbout"), QStringLiteral("About..."));
}

void TMainForm::ConnectHandlers()
{
    connect(Timer, &QTimer::timeout, this, [this] { Guarded([this] { TimerTimer(); }); });
    connect(pc, &QTabWidget::currentChanged, this, [this] { Guarded([this] { pcChange(); }); });
    // The end of the desktop session asks the window like any other close request.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &manager) {
        if (!GuardedCloseQuery())
            manager.cancel();
    });
    ConnectTrafficPage();
}

void TMainForm::FormCreate()
{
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
    Timer->start();
    VerifyMax->start();
}

void TMainForm::TimerTimer()
{
    Timer->stop();
    // An error in the poll leaves the timer off: polling stops for the rest of the run.
    PollAdapters();
    Timer->start();
}

bool TMainForm::FormCloseQuery()
{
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
    if (GuardedCloseQuery())
        event->accept();
    else
        event->ignore();
}

void TMainForm::FormDestroy()
{
    Timer->disconnect(this);
    Timer->stop();
    VerifyMax->disconnect(this);
    VerifyMax->stop();
    CurrentTraffic = nullptr;
    delete SimScope;
    SimScope = nullptr;
    ClearTrafficTabs();
}

TTraffic *TMainForm::TrafficAt(int tab) const
{
    return static_cast<TTraffic *>(TrafficTabs->Object(tab));
}

void TMainForm::ClearTrafficTabs()
{
    for (int i = 0; i < TrafficTabs->Count(); ++i)
        delete TrafficAt(i);
    TrafficTabs->Clear();
}
