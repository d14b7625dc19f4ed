// Writes what a desktop needs to offer Orvalis in its menu: the icon as a PNG file, and the
// launcher (a desktop entry) for an executable at a given place. Used by the build and by
// scripts/install-user.sh; not part of the program.
#include "app/AppIcon.h"
#include "platform/AutoRun.h"

#include <QGuiApplication>
#include <QTextStream>

#include <cstdio>

namespace {

QString DesktopEntry(const QString &executable, const QString &icon)
{
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Orvalis\n"
                          "GenericName=Network traffic monitor\n"
                          "Comment=Traffic of each network adapter, running totals and data "
                          "quotas\n"
                          "Exec=%1\n"
                          "Icon=%2\n"
                          "Terminal=false\n"
                          "Categories=Network;Monitor;\n"
                          "StartupWMClass=orvalis\n")
        .arg(DesktopExecLine(executable), icon);
}

int Usage()
{
    std::fputs("usage: orvalis-launcher --icon FILE.png SIZE\n"
               "       orvalis-launcher --desktop-entry EXECUTABLE ICON\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // Drawing needs a GUI application, never a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList arguments = QGuiApplication::arguments();
    if (arguments.size() == 4 && arguments[1] == QLatin1StringView("--icon")) {
        bool ok = false;
        const int size = arguments[3].toInt(&ok);
        if (!ok || size < 16 || size > 1024)
            return Usage();
        return OrvalisIconImage(size).save(arguments[2], "PNG") ? 0 : 1;
    }
    if (arguments.size() == 4 && arguments[1] == QLatin1StringView("--desktop-entry")) {
        if (!arguments[2].startsWith(u'/'))
            return Usage();
        QTextStream(stdout) << DesktopEntry(arguments[2], arguments[3]);
        return 0;
    }
    return Usage();
}
