#include "apps/AppNames.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using TKind = TCgroupApp::TKind;

struct TCase
{
    QString Path;
    TCgroupApp App;
};

// The forms that desktops, Flatpak, Snap, service managers and container engines give the
// cgroups of what they start.
TEST(AppNamesTest, TheApplicationOfEachFormOfCgroup)
{
    const QString user = u"/user.slice/user-1000.slice/user@1000.service"_s;
    const TCase cases[] = {
        // A desktop's launcher, or none; an id with dots, escaped dashes; scopes and services.
        {user + u"/app.slice/app-gnome-org.gnome.Terminal-4821.scope"_s,
         {TKind::Desktop, u"org.gnome.Terminal"_s, 1000}},
        {user + u"/app.slice/app-org.kde.konsole-12345.scope"_s,
         {TKind::Desktop, u"org.kde.konsole"_s, 1000}},
        {user + u"/app.slice/app-gnome-firefox\\x2desr-1234.scope"_s,
         {TKind::Desktop, u"firefox-esr"_s, 1000}},
        {user + u"/app.slice/app-org.example.Browser@a1b2c3.service"_s,
         {TKind::Desktop, u"org.example.Browser"_s, 1000}},
        {user + u"/app.slice/app-dbus\\x2d:1.2\\x2dorg.gnome.Maps@1.service"_s,
         {TKind::Desktop, u"dbus-:1.2-org.gnome.Maps"_s, 1000}},
        {user
             + u"/app.slice/app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify-autostart.service"_s,
         {TKind::Desktop, u"org.gnome.Evolution-alarm-notify"_s, 1000}},
        {user + u"/app.slice/app-flatpak-org.mozilla.firefox-98765.scope"_s,
         {TKind::Desktop, u"org.mozilla.firefox"_s, 1000}},
        // Snap.
        {user + u"/app.slice/snap.firefox.firefox-6d1f7a0e-5b7b-4a4c-9f8e-1a2b3c4d5e6f.scope"_s,
         {TKind::Snap, u"firefox"_s, 1000}},
        // Services of the system's manager and of the user's.
        {u"/system.slice/NetworkManager.service"_s,
         {TKind::Service, u"NetworkManager.service"_s, -1}},
        {u"/system.slice/system-getty.slice/getty@tty1.service"_s,
         {TKind::Service, u"getty@tty1.service"_s, -1}},
        {user + u"/session.slice/pipewire.service"_s,
         {TKind::Service, u"pipewire.service"_s, 1000}},
        {u"/init.scope"_s, {TKind::Service, u"init.scope"_s, -1}},
        // What a session or a terminal started.
        {u"/user.slice/user-1000.slice/session-3.scope"_s,
         {TKind::Session, u"session-3.scope"_s, 1000}},
        {user + u"/app.slice/app-org.gnome.Terminal.slice/vte-spawn-8b3c.scope"_s,
         {TKind::Session, u"vte-spawn-8b3c.scope"_s, 1000}},
        // Containers, also in folders of their own below the scope.
        {u"/system.slice/docker-3f2a9c.scope"_s, {TKind::Container, u"docker-3f2a9c.scope"_s, -1}},
        {u"/machine.slice/libpod-77ab.scope/container"_s,
         {TKind::Container, u"libpod-77ab.scope"_s, -1}},
        {u"/machine.slice/machine-web\\x2d1.scope"_s,
         {TKind::Container, u"machine-web-1.scope"_s, -1}},
        // No scheme at all.
        {u"/"_s, {TKind::Unknown, u"/"_s, -1}},
        {u"/custom/group"_s, {TKind::Unknown, u"/custom/group"_s, -1}},
        {user, {TKind::Unknown, user, 1000}},
        // Almost the scheme: a scope without its random part is no desktop's.
        {u"/app.slice/app-.scope"_s, {TKind::Session, u"app-.scope"_s, -1}},
        {u"/app.slice/app-a-b-c-1.scope"_s, {TKind::Session, u"app-a-b-c-1.scope"_s, -1}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        const TCgroupApp app = AppOfCgroup(c.Path);
        EXPECT_EQ(int(app.Kind), int(c.App.Kind));
        EXPECT_EQ(app.Id, c.App.Id);
        EXPECT_EQ(app.UserId, c.App.UserId);
    }
}

TEST(AppNamesTest, UnitEscapesAreUndone)
{
    EXPECT_EQ(UnescapedUnitName(u"a\\x2db\\x2Fc"), u"a-b/c"_s);
    EXPECT_EQ(UnescapedUnitName(u"bad\\x2"), u"bad\\x2"_s) << "cut short";
    EXPECT_EQ(UnescapedUnitName(u"bad\\xzz"), u"bad\\xzz"_s) << "not hexadecimal";
}

} // namespace
