#pragma once

#include <QString>
#include <QStringView>

// What a cgroup path says of the program whose socket it is. Desktops start each application
// in a unit named after its application id (app-[<launcher>-]<id>-<random>.scope or
// app-[<launcher>-]<id>[@<random>].service, with "-" in the id escaped as "\x2d"), Flatpak
// through the same scheme, Snap in snap.<name>.<app>-<random>.scope; system and user services
// in their own units; containers in scopes of their engine's. A program started from a
// terminal, or by a session that follows no such scheme, stays in the session's scope.
struct TCgroupApp
{
    enum class TKind {
        Desktop, // an application id: look for its .desktop file
        Snap, // a Snap's name
        Service, // a unit of the system's, or of a user's service manager
        Container, // a container's scope
        Session, // a login session's scope: the program itself must be asked
        Unknown, // no scheme: the path is all there is
    };
    TKind Kind = TKind::Unknown;
    // The application id ("org.mozilla.firefox"), the snap ("firefox"), the unit
    // ("NetworkManager.service", "pipewire.service"), the container ("docker-3f2a...") or the
    // path itself.
    QString Id;
    // The user's id for a unit under user@<uid>.service or user-<uid>.slice; -1 otherwise.
    long long UserId = -1;

    friend bool operator==(const TCgroupApp &, const TCgroupApp &) = default;
};

// The application of a cgroup path relative to the cgroup2 mount ("/user.slice/...").
TCgroupApp AppOfCgroup(QStringView path);

// A unit name's escapes ("\x2d" and the like) undone.
QString UnescapedUnitName(QStringView name);
