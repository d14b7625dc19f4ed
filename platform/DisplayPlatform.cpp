/*
 * Forces xcb only when the user chose no platform and the environment shows both an X display and
 * a Wayland session.
 */
#include "platform/DisplayPlatform.h"

using namespace Qt::StringLiterals;

QString ChosenQpaPlatform(const QProcessEnvironment &environment)
{
    // Qt itself reads an empty QT_QPA_PLATFORM as no choice.
    if (!environment.value(u"QT_QPA_PLATFORM"_s).isEmpty())
        return {};
    const bool hasX = !environment.value(u"DISPLAY"_s).isEmpty();
    // A wayland session type, in any letter case, counts without WAYLAND_DISPLAY.
    const bool hasWayland = !environment.value(u"WAYLAND_DISPLAY"_s).isEmpty()
        || environment.value(u"XDG_SESSION_TYPE"_s).compare(u"wayland"_s, Qt::CaseInsensitive) == 0;
    return hasX && hasWayland ? u"xcb"_s : QString();
}
