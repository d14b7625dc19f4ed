/*
 * Builds the About page: a raised grey panel holding the product name, a clickable link, a
 * description and a version line docked along its bottom edge. WebAddress picks the link's target,
 * and both the label's text and the click handler call it, so what is shown and what opens agree.
 * The click reaches lblURLClick only through Guarded. ShowAboutFaces sets the page's fonts on its
 * first call and ignores any later call.
 */
#include "app/MainFormUnit.h"

#include "controls/ErrorReport.h"
#include "controls/StaticText.h"
#include "pages/FormControls.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QUrl>
#include <QVBoxLayout>
#include <QtGlobal>

#ifndef ORVALIS_WEB_ADDRESS
#error "The build names the page that the About page links to (ORVALIS_WEB_ADDRESS)"
#endif
#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

namespace {

// A label that tells its owner of a click, so that the click enters the program through
// its guard.
class TLinkLabel : public QLabel
{
public:
    using QLabel::QLabel;
    std::function<void()> OnClick;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QLabel::mouseReleaseEvent(event);
        // The label acts only if the left button is released inside it, so pressing and then
        // dragging off the label cancels the click. The base handler runs first either way.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())
            && OnClick)
            OnClick();
    }
};

// What the link shows: a web address without its scheme, a local file by its name, so that
// it fits its small label; the whole address is its hint.
QString LinkText(const QUrl &address)
{
    // A local file shows only its name, such as README.md, without the folders above it.
    if (address.isLocalFile())
        return address.fileName();
    // Dropping the scheme leaves "//host/path", and mid(2) removes the leading "//". User info and
    // a trailing slash are stripped too, so the text stays short.
    return address.toString(QUrl::RemoveScheme | QUrl::RemoveUserInfo | QUrl::StripTrailingSlash)
        .mid(2);
}

QFont Face(const QString &family, int pixels, bool bold = false)
{
    QFont font(family);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void Colour(QWidget *widget, QPalette::ColorRole role, const QColor &colour)
{
    QPalette palette = widget->palette();
    palette.setColor(role, colour);
    widget->setPalette(palette);
}

} // namespace

QUrl TMainForm::WebAddress(const QString &executablePath)
{
    const QUrl built(QStringLiteral(ORVALIS_WEB_ADDRESS));
    // Only a built address that is a local file can be replaced. With no executable path there is
    // no folder to search from, so the built address is kept.
    if (!built.isLocalFile() || executablePath.isEmpty())
        return built;
    // An installed copy links to the README installed with it, wherever its prefix went.
    const QFileInfo installed(QFileInfo(executablePath).dir(),
                              QStringLiteral("../share/doc/orvalis/README.md"));
    // canonicalFilePath resolves the "..", giving the link and its hint a clean path. If no such
    // file exists, the built address is used.
    return installed.isFile() ? QUrl::fromLocalFile(installed.canonicalFilePath()) : built;
}

void TMainForm::CreateAboutPage()
{
    tsAbout = AddPage(QStringLiteral("tsAbout"), QStringLiteral("About..."));

    auto *panel = new QFrame(tsAbout);
    panel->setObjectName(QStringLiteral("Panel3"));
    // This size only matters until the page layout added below takes over the panel's geometry.
    panel->setGeometry(0, 0, 474, 286);
    // It fills the page, which grows when the bottom panel hides for it.
    auto *page = new QVBoxLayout(tsAbout);
    page->setContentsMargins(0, 0, 0, 0);
    page->addWidget(panel);
    panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel->setLineWidth(2);
    panel->setAutoFillBackground(true);
    Colour(panel, QPalette::Window, QColor(160, 160, 164));
    Panel3 = panel;

    ProductName = new QLabel(QStringLiteral("ORVALIS"), Panel3);
    ProductName->setGeometry(140, 24, 190, 16);
    ProductName->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    Colour(ProductName, QPalette::WindowText, QColor(128, 0, 0));

    const QUrl address = WebAddress(ExecutablePath);
    // Its text is shortened, but the hint and the accessible description give the full address.
    auto *link = new TLinkLabel(LinkText(address), Panel3);
    link->setGeometry(164, 61, 135, 13);
    link->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    link->setCursor(Qt::PointingHandCursor);
    link->setToolTip(address.toString());
    link->setAccessibleName(QStringLiteral("Web page"));
    link->setAccessibleDescription(address.toString());
    Colour(link, QPalette::WindowText, Qt::white);
    link->OnClick = [this] {
        Guarded([this] { lblURLClick(); });
    };
    lblURL = link;

    Label3 = new QLabel(
        QStringLiteral("Orvalis is a network analytic tool that examines local area network "
                       "usage and provides a display of upload and download statistics. The "
                       "main purpose of the application is monitoring (and counting) the IP "
                       "traffic between your local area network (LAN) and Internet.\n\n"
                       "Furthermore, a graphic allows you to keep a control over how much "
                       "you download/upload so that you don't take more than your "
                       "download/upload limit."),
        Panel3);
    Label3->setGeometry(54, 88, 366, 113);
    Label3->setWordWrap(true);
    Label3->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const QString version = QStringLiteral(ORVALIS_VERSION);
    const QString qt = QString::fromLatin1(qVersion());
    StaticText1
        = new TStaticText(QStringLiteral("Orvalis %1 \u2014 Qt %2").arg(version, qt), Panel3);
    // Docked along the panel's bottom edge, inside its bevels.
    StaticText1->setFixedHeight(17);
    // This layout holds only StaticText1, and the stretch above it pushes it to the bottom. The
    // other labels are not in the layout and stay where their setGeometry calls put them.
    auto *bottom = new QVBoxLayout(Panel3);
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->addStretch();
    bottom->addWidget(StaticText1);
    StaticText1->setAlignment(Qt::AlignCenter);
    StaticText1->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    // qVersion is the Qt library running now and QT_VERSION_STR is the one the program was
    // compiled against, so the hint shows both when they differ.
    StaticText1->setToolTip(QStringLiteral("Orvalis version %1, running on Qt %2, built with Qt %3")
                                .arg(version, qt, QStringLiteral(QT_VERSION_STR)));
}

void TMainForm::ShowAboutFaces()
{
    // The flag makes every call after the first do nothing, so LoadClassicFaces runs at most once.
    if (AboutFacesShown)
        return;
    AboutFacesShown = true;
    LoadClassicFaces();
    ProductName->setFont(Face(QStringLiteral("Tahoma"), 13, true));
    lblURL->setFont(Face(QStringLiteral("MS Sans Serif"), 11));
    StaticText1->setFont(Face(QStringLiteral("Tahoma"), 11));
}

void TMainForm::lblURLClick()
{
    // Whether a program opened the page is not ours to know.
    QDesktopServices::openUrl(WebAddress(ExecutablePath));
}
