/*
 * Checks that ChosenQpaPlatform returns "xcb" only when DISPLAY is non-empty and a Wayland session
 * is signalled, either by a non-empty WAYLAND_DISPLAY or by XDG_SESSION_TYPE equal to "wayland" in
 * any letter case. QT_QPA_PLATFORM must also be unset or empty. In every other case the expected
 * result is an empty string, meaning no platform is chosen.
 */
#include "platform/DisplayPlatform.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

TEST(ChosenQpaPlatformTest, XWaylandOnlyWhenBothDisplaysAndNoChoiceOfTheUser)
{
    using TVariables = std::vector<std::pair<QString, QString>>;
    // Each case pairs the variables to set with the platform expected, where an empty string means
    // ChosenQpaPlatform leaves the choice to Qt.
    const struct
    {
        TVariables variables;
        QString platform;
    } cases[] = {
        {{}, u""_s},
        {{{u"DISPLAY"_s, u":0"_s}}, u""_s},
        {{{u"WAYLAND_DISPLAY"_s, u"wayland-0"_s}}, u""_s},
        {{{u"XDG_SESSION_TYPE"_s, u"wayland"_s}}, u""_s},
        {{{u"DISPLAY"_s, u":0"_s}, {u"WAYLAND_DISPLAY"_s, u"wayland-0"_s}}, u"xcb"_s},
        {{{u"DISPLAY"_s, u":0"_s}, {u"XDG_SESSION_TYPE"_s, u"wayland"_s}}, u"xcb"_s},
        {{{u"DISPLAY"_s, u":1"_s}, {u"XDG_SESSION_TYPE"_s, u"WayLand"_s}}, u"xcb"_s},
        {{{u"DISPLAY"_s, u":0"_s}, {u"XDG_SESSION_TYPE"_s, u"x11"_s}}, u""_s},
        {{{u"DISPLAY"_s, u":0"_s}, {u"XDG_SESSION_TYPE"_s, u"wayland-ish"_s}}, u""_s},
        // Set but empty is no display.
        {{{u"DISPLAY"_s, u""_s}, {u"WAYLAND_DISPLAY"_s, u"wayland-0"_s}}, u""_s},
        {{{u"DISPLAY"_s, u":0"_s}, {u"WAYLAND_DISPLAY"_s, u""_s}}, u""_s},
        // The user's own choice stays, whichever it is.
        {{{u"DISPLAY"_s, u":0"_s},
          {u"WAYLAND_DISPLAY"_s, u"wayland-0"_s},
          {u"QT_QPA_PLATFORM"_s, u"wayland"_s}},
         u""_s},
        {{{u"DISPLAY"_s, u":0"_s},
          {u"XDG_SESSION_TYPE"_s, u"wayland"_s},
          {u"QT_QPA_PLATFORM"_s, u"offscreen"_s}},
         u""_s},
        // Qt reads an empty QT_QPA_PLATFORM as none.
        {{{u"DISPLAY"_s, u":0"_s},
          {u"WAYLAND_DISPLAY"_s, u"wayland-0"_s},
          {u"QT_QPA_PLATFORM"_s, u""_s}},
         u"xcb"_s},
    };
    for (const auto &c : cases) {
        // A fresh, empty environment for each case, so nothing from the real process environment
        // or an earlier case leaks in.
        QProcessEnvironment environment;
        for (const auto &[name, value] : c.variables)
            environment.insert(name, value);
        // The failure message lists the case's variables, since the table rows have no names of
        // their own.
        EXPECT_EQ(ChosenQpaPlatform(environment), c.platform)
            << environment.toStringList().join(u' ').toStdString();
    }
}

} // namespace
