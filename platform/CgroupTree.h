#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <optional>

// Where the unified cgroup hierarchy is mounted, from the text of /proc/self/mountinfo: the
// cgroup2 mount ("/sys/fs/cgroup", or "/sys/fs/cgroup/unified" beside the older hierarchies of a
// hybrid system); empty when there is none.
QString UnifiedCgroupMount(const QByteArray &mountinfo);

// The cgroups of the unified hierarchy by their ids. A cgroup's id, as the socket diagnostics
// give it, is the inode of its folder, so the folders are walked once, and again only when an
// id that the last walk did not find is asked for.
class TCgroupTree
{
public:
    // mount: the hierarchy's folder; empty: there is none, and no id has a path.
    explicit TCgroupTree(QString mount);

    // The cgroup's path below the mount ("/user.slice/user-1000.slice/session-3.scope", "/" for
    // the root), or nothing when no folder has that id, not even after a new walk.
    std::optional<QString> PathOf(uint64_t id);

    // How many times the tree was walked, for tests.
    int Walks() const { return WalkCount; }

private:
    void Walk();

    QString Mount;
    QHash<uint64_t, QString> Paths;
    // Ids that the last walk did not find: not worth another walk until a new one comes.
    QSet<uint64_t> Missing;
    int WalkCount = 0;
};

// The unified hierarchy of this machine's /proc/self/mountinfo; empty when there is none.
QString SystemUnifiedCgroupMount();
