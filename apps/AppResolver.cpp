/*
 * Names the application behind a socket as a text key, and turns such keys back into what to
 * display. AppOf reads the socket's cgroup path and classifies it: a desktop id stands bare, while
 * snaps, services and containers get a prefix. Otherwise the socket's user decides, and for the
 * own user a search of processes, starting with the cgroup's own, may name the program. DisplayOf
 * reads the prefix back through KeyPrefixes, and takes a key with none of them as a desktop id to
 * look up among the desktop entries. User keys are cached per user id in UserNames.
 */
#include "apps/AppResolver.h"

#include "apps/AppNames.h"

#include <QProcessEnvironment>

using namespace Qt::StringLiterals;

namespace {

using TKind = TAppDisplay::TKind;

// The prefixes that AppOf puts before a key; DisplayOf takes a key that starts with none of them
// as a desktop id.
const struct
{
    QStringView Prefix;
    TKind Kind;
} KeyPrefixes[] = {
    {u"snap:", TKind::Snap},       {u"service:", TKind::Service}, {u"container:", TKind::Container},
    {u"program:", TKind::Program}, {u"user:", TKind::User},
};

// A D-Bus activated application runs in a unit named after its activation
// ("dbus-:1.2-org.gnome.Maps"): its bus name is its desktop id.
QString DesktopIdOf(const QString &unitId)
{
    if (!unitId.startsWith(u"dbus-:"))
        return unitId;
    // The search starts at 6, past "dbus-:", so it finds the dash after the bus's unique name:
    // "dbus-:1.2-org.gnome.Maps" gives "org.gnome.Maps". With no such dash the result is empty,
    // and AppOf falls through to the user.
    const qsizetype dash = unitId.indexOf(u'-', 6);
    return dash > 0 ? unitId.mid(dash + 1) : QString();
}

} // namespace

TAppSources SystemAppSources()
{
    const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    TAppSources sources;
    sources.CgroupMount = SystemUnifiedCgroupMount();
    sources.ProcRoot = u"/proc"_s;
    sources.OwnUserId = OwnUserId();
    sources.ApplicationFolders = ApplicationFolders(environment);
    sources.SnapFolder = SnapApplicationFolder();
    sources.Locale = MessagesLocale(environment);
    return sources;
}

TSystemAppResolver::TSystemAppResolver(const TAppSources &sources)
    : CgroupMount(sources.CgroupMount)
    , OwnUserId(sources.OwnUserId)
    , Cgroups(sources.CgroupMount)
    , Sockets(sources.ProcRoot, sources.OwnUserId, sources.ProcBudget)
    , Entries(sources.ApplicationFolders, sources.SnapFolder, sources.Locale)
{ }

std::optional<QString> TSystemAppResolver::AppOf(const TSocketReading &socket)
{
    if (!socket.CgroupId)
        return std::nullopt;
    const std::optional<QString> path = Cgroups.PathOf(*socket.CgroupId);
    // A cgroup gone before its folder was seen tells nothing: the socket's user still does.
    const TCgroupApp app = path ? AppOfCgroup(*path) : TCgroupApp{};
    switch (app.Kind) {
    case TCgroupApp::TKind::Desktop:
        // An empty id, or one still holding a colon, falls through to the user and program checks
        // below.
        if (const QString id = DesktopIdOf(app.Id); !id.isEmpty() && !id.contains(u':'))
            return id;
        break;
    case TCgroupApp::TKind::Snap:
        return u"snap:"_s + app.Id;
    case TCgroupApp::TKind::Service:
        return u"service:"_s + app.Id;
    case TCgroupApp::TKind::Container:
        return u"container:"_s + app.Id;
    case TCgroupApp::TKind::Session:
    case TCgroupApp::TKind::Unknown:
        break;
    }
    // Another user's socket is named after that user alone; the program search runs only for the
    // own user's sockets.
    if (socket.UserId != OwnUserId)
        return UserKey(socket.UserId);
    // The processes of the socket's cgroup first: its maker was one of them.
    const QList<pid_t> first = path ? ProcessesOfCgroup(CgroupMount + *path) : QList<pid_t>();
    if (const std::optional<QString> program = Sockets.ProgramOf(socket.Inode, first))
        return u"program:"_s + *program;
    // Gone, or past the walk's bound: still the user's.
    return UserKey(socket.UserId);
}

TAppDisplay TSystemAppResolver::DisplayOf(const QString &key)
{
    for (const auto &[prefix, kind] : KeyPrefixes) {
        if (!key.startsWith(prefix))
            continue;
        const QString rest = key.mid(prefix.size());
        // Only a snap's display is looked up; the other prefixed kinds show the rest of the key as
        // it stands, with no icon.
        if (kind == TKind::Snap) {
            const TDesktopEntry entry = Entries.SnapEntryOf(rest);
            return {key, entry.Name, entry.Icon, kind};
        }
        return {key, rest, QString(), kind};
    }
    const TDesktopEntry entry = Entries.EntryOf(key);
    return {key, entry.Name, entry.Icon, TKind::Desktop};
}

QString TSystemAppResolver::UserKey(uint32_t userId)
{
    if (const auto found = UserNames.constFind(userId); found != UserNames.cend())
        return *found;
    // A user whose login name is not found is keyed by number, e.g. "user:1001". The key is cached
    // either way, so a later lookup for that id never asks for the name again.
    const QString key = u"user:"_s + LoginNameOf(userId).value_or(QString::number(userId));
    UserNames.insert(userId, key);
    return key;
}
