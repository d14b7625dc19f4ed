#include "apps/AppNames.h"

#include <QList>

namespace {

int HexValue(QChar c)
{
    if (c >= u'0' && c <= u'9')
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// The last folder of the path that is a unit (a name with a unit's suffix), and the user whose
// slice or manager it sits under.
struct TUnit
{
    QStringView Name;
    QStringView Parent;
    long long UserId = -1;
};

long long UserIdOf(QStringView folder)
{
    // user@1000.service, user-1000.slice
    for (const QStringView prefix : {QStringView(u"user@"), QStringView(u"user-")}) {
        if (!folder.startsWith(prefix))
            continue;
        QStringView number = folder.mid(prefix.size());
        const qsizetype dot = number.indexOf(u'.');
        if (dot < 0)
            return -1;
        bool ok = false;
        const long long id = number.left(dot).toLongLong(&ok);
        return ok ? id : -1;
    }
    return -1;
}

bool IsUnit(QStringView folder)
{
    return folder.endsWith(u".scope") || folder.endsWith(u".service");
}

TUnit LastUnit(QStringView path)
{
    TUnit unit;
    QStringView parent;
    for (const QStringView folder : path.split(u'/', Qt::SkipEmptyParts)) {
        if (const long long id = UserIdOf(folder); id >= 0)
            unit.UserId = id;
        if (IsUnit(folder)) {
            unit.Name = folder;
            unit.Parent = parent;
        }
        parent = folder;
    }
    return unit;
}

// app-[<launcher>-]<id>-<random>.scope, app-[<launcher>-]<id>[@<random>].service; the id
// without its escapes, or nothing when the name does not follow the scheme.
QString DesktopId(QStringView name)
{
    if (!name.startsWith(u"app-"))
        return {};
    QStringView rest = name.mid(4);
    if (rest.endsWith(u".scope")) {
        rest.chop(6);
        const qsizetype last = rest.lastIndexOf(u'-');
        if (last <= 0)
            return {};
        rest = rest.left(last);
    } else if (rest.endsWith(u".service")) {
        rest.chop(8);
        if (const qsizetype at = rest.indexOf(u'@'); at >= 0)
            rest = rest.left(at);
        // XDG autostart: app-<launcher>-<id>-autostart.service
        if (rest.endsWith(u"-autostart"))
            rest.chop(10);
    } else {
        return {};
    }
    // A raw "-" only separates: the id's own are escaped.
    if (const qsizetype dash = rest.indexOf(u'-'); dash >= 0)
        rest = rest.mid(dash + 1);
    if (rest.isEmpty() || rest.contains(u'-'))
        return {};
    return UnescapedUnitName(rest);
}

// snap.<name>.<app>-<random>.scope, snap.<name>.<app>.service
QString SnapName(QStringView name)
{
    if (!name.startsWith(u"snap."))
        return {};
    const QStringView rest = name.mid(5);
    const qsizetype dot = rest.indexOf(u'.');
    return dot > 0 ? rest.left(dot).toString() : QString();
}

bool IsContainer(QStringView name)
{
    for (const QStringView prefix :
         {QStringView(u"docker-"), QStringView(u"libpod-"), QStringView(u"crio-"),
          QStringView(u"cri-containerd-"), QStringView(u"machine-"), QStringView(u"lxc-")}) {
        if (name.startsWith(prefix))
            return true;
    }
    return false;
}

} // namespace

QString UnescapedUnitName(QStringView name)
{
    QString text;
    text.reserve(name.size());
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] == u'\\' && i + 3 < name.size() && name[i + 1] == u'x') {
            const int high = HexValue(name[i + 2]);
            const int low = HexValue(name[i + 3]);
            if (high >= 0 && low >= 0) {
                text += QChar(char16_t(high * 16 + low));
                i += 3;
                continue;
            }
        }
        text += name[i];
    }
    return text;
}

TCgroupApp AppOfCgroup(QStringView path)
{
    const TUnit unit = LastUnit(path);
    if (unit.Name.isEmpty())
        return {TCgroupApp::TKind::Unknown, path.toString(), -1};
    if (const QString id = DesktopId(unit.Name); !id.isEmpty())
        return {TCgroupApp::TKind::Desktop, id, unit.UserId};
    if (const QString snap = SnapName(unit.Name); !snap.isEmpty())
        return {TCgroupApp::TKind::Snap, snap, unit.UserId};
    // A container's processes may sit in folders of their own below its scope.
    if (IsContainer(unit.Name))
        return {TCgroupApp::TKind::Container, UnescapedUnitName(unit.Name), unit.UserId};
    if (unit.Name.endsWith(u".scope") && IsContainer(unit.Parent))
        return {TCgroupApp::TKind::Container, UnescapedUnitName(unit.Parent), unit.UserId};
    // The user's own service manager is no application: what runs inside it is.
    if (unit.Name.startsWith(u"user@") && unit.Name.endsWith(u".service"))
        return {TCgroupApp::TKind::Unknown, path.toString(), unit.UserId};
    // Any other scope holds what a session or a terminal started (session-3.scope,
    // vte-spawn-<uuid>.scope): only the programs themselves can say what they are. The
    // manager's own scope is a service like the others.
    if (unit.Name.endsWith(u".scope") && unit.Name != u"init.scope")
        return {TCgroupApp::TKind::Session, unit.Name.toString(), unit.UserId};
    return {TCgroupApp::TKind::Service, UnescapedUnitName(unit.Name), unit.UserId};
}
