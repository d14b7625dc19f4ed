#pragma once

#include "apps/DesktopEntries.h"
#include "platform/CgroupTree.h"
#include "platform/ProcessSockets.h"
#include "platform/SocketDiagParse.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// An application's key, stored in the history, is one of (and stays so across runs):
//   <desktop id>          "org.example.Browser": a desktop's, Flatpak's application
//   snap:<snap>           "snap:firefox"
//   service:<unit>        "service:NetworkManager.service", "service:pipewire.service"
//   container:<scope>     "container:docker-3f2a9c.scope"
//   program:<name>        "program:curl": one of the user's own programs outside any of those
//   user:<login name>     "user:alice" ("user:1234" without an account): another user's
// A desktop id never holds a colon (one that does is not taken for one), so the forms do not
// meet.

// How an application is shown.
struct TAppDisplay
{
    enum class TKind { Desktop, Snap, Service, Container, Program, User };

    QString Key;
    QString Name;
    QString Icon; // a theme's icon name or an absolute path; empty: the kind's own
    TKind Kind = TKind::Desktop;

    friend bool operator==(const TAppDisplay &, const TAppDisplay &) = default;
};

// Where the resolver looks.
struct TAppSources
{
    QString CgroupMount; // the unified hierarchy's folder; empty: none
    QString ProcRoot;
    uid_t OwnUserId = 0; // whose programs may be looked up in ProcRoot
    QStringList ApplicationFolders;
    QString SnapFolder;
    QString Locale;
    int ProcBudget = TProcessSockets::DefaultBudget; // per lookup of a program
};

// This machine's and this user's.
TAppSources SystemAppSources();

// Which application a socket is, from its cgroup (and, for a program of the user's own that
// was started outside any application's unit, from the process that holds it), and how each
// application is shown.
class TSystemAppResolver
{
public:
    explicit TSystemAppResolver(const TAppSources &sources);

    // The key of the socket's application; nothing when the kernel gave no cgroup. Meant to
    // be asked once per socket, when it is first seen: the lookup of a program walks /proc.
    std::optional<QString> AppOf(const TSocketReading &socket);

    // The name and icon of a key's application; also for keys of earlier runs. The desktop
    // files are read once each, until Refresh().
    TAppDisplay DisplayOf(const QString &key);

    void Refresh() { Entries.Refresh(); }

private:
    QString UserKey(uint32_t userId);

    QString CgroupMount;
    uid_t OwnUserId;
    TCgroupTree Cgroups;
    TProcessSockets Sockets;
    TDesktopEntries Entries;
    QHash<uint32_t, QString> UserNames;
};
