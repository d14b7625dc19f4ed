/*
 * Exercises the main window's desktop integration through the MainFormTest fixture. It covers the
 * autostart entry tied to its check box, the stay-on-top flag, minimising to the notification area
 * and the tray icon's clicks, starting minimised, and the About page's texts and link. ShellTest
 * adds the path of the autostart entry and of the executable inside the fixture's Folder. TrayTest
 * also turns the fixture's Tray flag on and shows the window before each test. Messages the form
 * reports are collected in the fixture's Notices and Errors lists, which the tests compare. Link
 * clicks reach a TUrlOpener registered for file URLs, so no program is launched.
 */
#include "app/AppIcon.h"
#include "controls/StaticText.h"
#include "controls/TrayIcon.h"
#include "support/MainFormFixture.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QWindow>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// Stands in for the desktop's browser.
class TUrlOpener : public QObject
{
    Q_OBJECT
public Q_SLOTS:
    // QDesktopServices calls this by slot name, so it must stay a slot; each URL is appended in
    // the order it was opened.
    void Open(const QUrl &url) { Opened << url; }

public:
    QList<QUrl> Opened;
};

int Needs(const QWidget *widget, const QString &text)
{
    return int(std::ceil(QFontMetricsF(widget->font()).horizontalAdvance(text)));
}

class ShellTest : public MainFormTest
{
protected:
    // The file the fixture's Autostart uses for the application's entry; the tests follow the
    // check box by checking whether this file exists.
    QString Entry() const { return Autostart.EntryPath(u"Orvalis"_s); }
    QString ExecutablePath() const { return Folder.filePath(u"orvalis"_s); }
};

TEST_F(ShellTest, TheLogonEntryFollowsTheBox)
{
    // The first start has the option on: its entry starts this executable.
    ASSERT_TRUE(Form->cbStartupExe->isChecked());
    QFile entry(Entry());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly)) << Entry().toStdString();
    QString exec;
    // Scans every line and keeps the last one that starts with Exec=. mid(5) drops those five
    // characters, so Exec=/x/y leaves /x/y. That string is split as desktop-entry arguments and
    // must be exactly the executable, with no extra arguments.
    for (const QString &line : QString::fromUtf8(entry.readAll()).split(u'\n')) {
        if (line.startsWith(u"Exec="_s))
            exec = line.mid(5);
    }
    EXPECT_EQ(DesktopExecArguments(exec), QStringList{ExecutablePath()});
    entry.close();

    Form->cbStartupExe->setChecked(false);
    EXPECT_FALSE(QFile::exists(Entry()));
    Form->cbStartupExe->setChecked(true);
    EXPECT_TRUE(QFile::exists(Entry()));
    Form->cbStartupExe->setChecked(false);
    // Unticking may already have removed the file, so either outcome is accepted. The entry must
    // be gone before RemoveAutoRun is asked to delete it again.
    ASSERT_TRUE(QFile::remove(Entry()) || !QFile::exists(Entry()));
    Form->RemoveAutoRun(u"Orvalis"_s); // already gone: nothing to say
    EXPECT_TRUE(Notices.isEmpty());
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(ShellTest, AFolderThatCannotBeWrittenGivesEachMessage)
{
    Form->cbStartupExe->setChecked(false);
    // From here on, writes under the autostart folder fail, so both adding and removing the entry
    // report a message.
    SpoilAutostartFolder();

    // click() takes the path a user's click takes. The failed write reports an error but leaves
    // the box as the user set it.
    Form->cbStartupExe->click();
    EXPECT_EQ(Errors, QStringList{u"Failed to set data for 'Orvalis'"_s});
    EXPECT_TRUE(Form->cbStartupExe->isChecked()) << "the box stays ticked";

    // Unticking asks to remove an entry that was never written; the form reports this as a notice,
    // not an error.
    Form->cbStartupExe->click();
    EXPECT_EQ(Notices, QStringList{u"Key not found"_s});
    EXPECT_FALSE(Form->cbStartupExe->isChecked());
}

TEST_F(ShellTest, StayOnTopMovesTheWindowBetweenBandsInPlace)
{
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Form->move(120, 90);
    QCoreApplication::processEvents();
    const QRect before = Form->geometry();
    // Kept to prove that toggling changes the flag on the existing native window rather than
    // replacing it, and that the window does not move.
    QWindow *window = Form->windowHandle();

    Form->cbOnTop->click();
    EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(Form->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Form->windowHandle(), window) << "the same native window, not a new one";
    EXPECT_EQ(Form->geometry(), before);

    // A window manager may forget the band while the window is hidden; showing sets it again.
    window->setFlag(Qt::WindowStaysOnTopHint, false);
    Form->hide();
    Form->show();
    EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);

    Form->cbOnTop->click();
    EXPECT_FALSE(window->flags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Form->geometry(), before);
}

class TrayTest : public ShellTest
{
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        // Set before the window is shown, so minimising in every TrayTest goes to the notification
        // area.
        Tray = true;
        Form->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    }
    void MinimiseToTray()
    {
        Form->showMinimized();
        QCoreApplication::processEvents(); // the hiding follows the state change
        ASSERT_TRUE(Form->isHidden());
    }
    TTrayIcon &Icon() { return *Form->CoolTrayIcon1; }
};

TEST_F(TrayTest, MinimisingHidesTheWindowAndLeavesTheIcon)
{
    MinimiseToTray();
    EXPECT_TRUE(Icon().IconVisible());
    // The same picture as the window's own.
    EXPECT_EQ(OrvalisIcon().cacheKey(), Form->windowIcon().cacheKey());

    // A double click restores both visibility and the normal state; it does not just show a
    // minimised window.
    Icon().Activate(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->isMinimized());
}

TEST_F(TrayTest, ASingleClickRestoresOnlyOnceTheDoubleClickTimeHasPassed)
{
    MinimiseToTray();
    // A lone Trigger only starts a wait. ClickTimeElapsed is called directly as the end of that
    // wait and performs the deferred restore.
    Icon().Activate(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(Form->isHidden()) << "it may yet turn out to be a double click";
    EXPECT_TRUE(Icon().ClickPending());
    Icon().ClickTimeElapsed();
    EXPECT_TRUE(Form->isVisible());
}

TEST_F(TrayTest, ADoubleClickRestoresAtOnceAndIsNoSingleClick)
{
    MinimiseToTray();
    int clicks = 0;
    // The original handler is kept and called from the wrapper, so restoring still works while
    // every single-click dispatch is counted.
    const auto restore = Icon().OnClick;
    Icon().OnClick = [&] {
        ++clicks;
        restore();
    };
    Icon().Activate(QSystemTrayIcon::Trigger); // the first press of the double click
    Icon().Activate(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Icon().ClickPending());
    // Zero proves that the DoubleClick cancelled the pending Trigger rather than letting it fire
    // later as a second restore.
    EXPECT_EQ(clicks, 0);
}

TEST_F(TrayTest, ARightOrMiddleClickOnlyBringsTheApplicationForward)
{
    MinimiseToTray();
    // Neither reason restores the window or leaves a single click pending.
    for (QSystemTrayIcon::ActivationReason reason :
         {QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
        Icon().Activate(reason);
        EXPECT_TRUE(Form->isHidden());
        EXPECT_FALSE(Icon().ClickPending());
    }
}

TEST_F(TrayTest, ANotificationAreaThatGoesAwayGivesTheWindowBack)
{
    MinimiseToTray();
    ASSERT_TRUE(Form->TrayWatch->isActive());
    // From now on the fixture reports no notification area to the watch's next check.
    Tray = false;
    // The watch's next look, without waiting for it.
    Form->TrayWatch->setInterval(0);
    // Bounded to 100 passes, so a watch that never fires fails the test instead of hanging it. The
    // loop stops as soon as the window is shown.
    for (int i = 0; i < 100 && Form->isHidden(); ++i)
        QCoreApplication::processEvents();
    EXPECT_TRUE(Form->isVisible());
    EXPECT_FALSE(Form->TrayWatch->isActive());
}

TEST_F(ShellTest, WithoutANotificationAreaMinimisingKeepsTheWindowOnTheTaskbar)
{
    Form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Form.get()));
    Form->showMinimized();
    QCoreApplication::processEvents();
    // ShellTest leaves Tray off, so hiding would leave no way back; the window stays minimised and
    // visible.
    EXPECT_FALSE(Form->isHidden());
    EXPECT_TRUE(Form->isMinimized());
}

TEST_F(ShellTest, StartMinimisedShowsOnlyTheIconOrAMinimisedWindow)
{
    // Each CreateForm below reads these settings, so StartMin=1 is why ShowMainForm is false in
    // both rounds.
    WriteSettings("[General]\nAutoExec=0\nStartMin=1\n");
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "with a notification area" : "without one");
        Tray = tray;
        CreateForm();
        EXPECT_FALSE(Form->ShowMainForm);
        Form->ShowAtStart();
        QCoreApplication::processEvents();
        // With a notification area, the start hides the window (hidden, not minimised). Without
        // one, it minimises the window instead, so both expectations flip with tray.
        EXPECT_EQ(Form->isHidden(), tray);
        EXPECT_EQ(Form->isMinimized(), !tray);
        EXPECT_TRUE(Form->Timer->isActive()) << "it polls all the same";
    }
    Tray = true;
    CreateForm();
    Form->ShowAtStart();
    // After a start that shows only the icon, the first double click must already restore the
    // window.
    Form->CoolTrayIcon1->Activate(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(Form->isVisible()) << "the first click brings the window";
}

TEST_F(ShellTest, TheAboutPageShowsItsTextsWholeAndOpensItsPage)
{
    EXPECT_EQ(Form->ProductName->text(), u"ORVALIS"_s);
    EXPECT_EQ(Form->ProductName->palette().color(QPalette::WindowText), QColor(128, 0, 0));
    EXPECT_EQ(Form->lblURL->cursor().shape(), Qt::PointingHandCursor);
    // The window's start lays out none of the About page's faces.
    for (const QLabel *label :
         {Form->ProductName, Form->lblURL, static_cast<QLabel *>(Form->StaticText1)})
        EXPECT_EQ(label->font().family(), Form->font().family()) << label->text().toStdString();
    // Showing the page is what loads the faces, so these checks must follow setCurrentWidget and
    // an event pass.
    Form->show();
    Form->pc->setCurrentWidget(Form->tsAbout);
    QCoreApplication::processEvents();
    // Its faces, loaded when it first shows.
    EXPECT_EQ(QFontInfo(Form->ProductName->font()).family(), u"Tahoma"_s);
    EXPECT_TRUE(Form->ProductName->font().bold());
    EXPECT_EQ(QFontInfo(Form->lblURL->font()).family(), u"MS Sans Serif"_s);
    EXPECT_EQ(QFontInfo(Form->StaticText1->font()).family(), u"Tahoma"_s);
    EXPECT_EQ(Form->Panel3->geometry(), Form->tsAbout->rect()) << "the panel fills the page";
    EXPECT_EQ(Form->StaticText1->geometry().bottom(), Form->Panel3->height() - 3)
        << "docked along the bottom";
    EXPECT_EQ(Form->Label3->geometry(), QRect(54, 88, 366, 113));

    for (QLabel *label :
         {Form->ProductName, Form->lblURL, static_cast<QLabel *>(Form->StaticText1)}) {
        // Each single-line label must be wide enough for its whole text in its loaded font and
        // tall enough for one line.
        EXPECT_LE(Needs(label, label->text()), label->contentsRect().width())
            << label->text().toStdString();
        EXPECT_LE(label->fontMetrics().height(), label->contentsRect().height())
            << label->text().toStdString();
    }
    // The description wraps within its box, both paragraphs whole.
    const QRect text = Form->Label3->fontMetrics().boundingRect(
        Form->Label3->contentsRect(), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
        Form->Label3->text());
    // boundingRect lays the text out word-wrapped within the contents rect. If the text spills
    // below, contains fails and the printed height shows by how much.
    EXPECT_TRUE(Form->Label3->contentsRect().contains(text)) << text.height();
    // The running Qt version appears both in the text and in its tooltip.
    EXPECT_TRUE(Form->StaticText1->text().contains(QString::fromLatin1(qVersion())));
    EXPECT_TRUE(Form->StaticText1->toolTip().contains(QString::fromLatin1(qVersion())));

    // The link opens the build's address; by default the project's README as a local file.
    const QUrl address = TMainForm::WebAddress();
    EXPECT_TRUE(address.isLocalFile()) << address.toString().toStdString();
    EXPECT_TRUE(address.path().endsWith(u"/README.md"_s));
    TUrlOpener opener;
    // Routes file URLs to the opener's Open slot instead of the desktop. The handler is unset
    // right after the click so that no later link reaches this local object once it is destroyed.
    QDesktopServices::setUrlHandler(u"file"_s, &opener, "Open");
    QTest::mouseClick(Form->lblURL, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(u"file"_s);
    EXPECT_EQ(opener.Opened, QList<QUrl>{address});

    // On the About page the bottom panel stays hidden.
    EXPECT_TRUE(Form->pnlBottom->isHidden());
}

TEST(AboutLinkTest, AnInstalledCopyLinksToTheReadmeInstalledWithIt)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(QDir(prefix.path()).mkpath(u"bin"_s));
    const QString executable = prefix.filePath(u"bin/orvalis"_s);
    // With bin present but no installed readme, the lookup from the executable falls back to the
    // same address as the default.
    EXPECT_EQ(TMainForm::WebAddress(executable), TMainForm::WebAddress()) << "none installed";
    ASSERT_TRUE(QDir(prefix.path()).mkpath(u"share/doc/orvalis"_s));
    QFile readme(prefix.filePath(u"share/doc/orvalis/README.md"_s));
    ASSERT_TRUE(readme.open(QIODevice::WriteOnly));
    // The expected URL uses the canonical path, so a temporary directory reached through a
    // symbolic link still compares equal.
    EXPECT_EQ(TMainForm::WebAddress(executable),
              QUrl::fromLocalFile(QFileInfo(readme.fileName()).canonicalFilePath()));
}

} // namespace

#include "ShellTests.moc"
