/*
 * Finds the unified cgroup hierarchy's mount point in mountinfo text and maps cgroup ids, which
 * are folder inodes, to paths below that mount. TCgroupTree::PathOf answers from the Paths cache
 * first, then refuses ids in Missing, and only otherwise calls Walk. Walk clears both sets and
 * rebuilds Paths with a depth-first WalkFolder from the mount's root.
 */
#include "platform/CgroupTree.h"

#include <QFile>
#include <QList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// A field of mountinfo writes a blank, a tab, a line break and a backslash as \040, \011, \012
// and \134.
QByteArray Unescaped(const QByteArray &field)
{
    QByteArray text;
    for (qsizetype i = 0; i < field.size(); ++i) {
        // An escape needs three digits after the backslash, so "\040" becomes code 32, a blank; a
        // backslash without a valid octal code below 256 is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok && code < 256) {
                text += char(code);
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// Every folder below `fd` (which is `path`), depth first; links are not followed, so a loop
// cannot be walked forever.
void WalkFolder(int fd, const QString &path, QHash<uint64_t, QString> &paths, int depth)
{
    constexpr int DeepestFolder = 64;
    DIR *folder = ::fdopendir(fd);
    if (!folder) {
        ::close(fd);
        return;
    }
    while (const dirent *entry = ::readdir(folder)) {
        // DT_UNKNOWN comes from file systems that do not fill d_type; fstat below settles those.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const int child = ::openat(::dirfd(folder), entry->d_name,
                                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            continue;
        struct stat status = {};
        if (::fstat(child, &status) != 0 || !S_ISDIR(status.st_mode)) {
            ::close(child);
            continue;
        }
        // At the root this gives "/name" rather than "//name".
        const QString childPath = (path == u"/" ? path : path + u'/') + QFile::decodeName(name);
        paths.insert(uint64_t(status.st_ino), childPath);
        // Past 64 levels a folder is still recorded but not entered, so the walk's depth stays
        // bounded.
        if (depth < DeepestFolder)
            WalkFolder(child, childPath, paths, depth + 1);
        else
            ::close(child);
    }
    ::closedir(folder);
}

} // namespace

QString UnifiedCgroupMount(const QByteArray &mountinfo)
{
    for (const QByteArray &line : mountinfo.split('\n')) {
        // id parent major:minor root mount-point options [optional...] - type source options
        const QList<QByteArray> fields = line.split(' ');
        const qsizetype separator = fields.indexOf(QByteArrayLiteral("-"));
        // The "-" needs at least six fields before it (id through options) and a type after it;
        // fields[4] is the mount point.
        if (separator < 6 || separator + 1 >= fields.size())
            continue;
        if (fields[separator + 1] == "cgroup2")
            return QFile::decodeName(Unescaped(fields[4]));
    }
    return {};
}

QString SystemUnifiedCgroupMount()
{
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return UnifiedCgroupMount(file.readAll());
}

TCgroupTree::TCgroupTree(QString mount)
    : Mount(std::move(mount))
{ }

std::optional<QString> TCgroupTree::PathOf(uint64_t id)
{
    if (Mount.isEmpty())
        return std::nullopt;
    if (const auto found = Paths.constFind(id); found != Paths.cend())
        return *found;
    if (Missing.contains(id))
        return std::nullopt;
    // Walk also clears Missing, so ids refused earlier get another chance once the tree has
    // changed.
    Walk();
    if (const auto found = Paths.constFind(id); found != Paths.cend())
        return *found;
    Missing.insert(id);
    return std::nullopt;
}

void TCgroupTree::Walk()
{
    ++WalkCount;
    Paths.clear();
    Missing.clear();
    const int root
        = ::open(QFile::encodeName(Mount).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return;
    struct stat status = {};
    if (::fstat(root, &status) == 0)
        Paths.insert(uint64_t(status.st_ino), QStringLiteral("/"));
    // WalkFolder takes over root: fdopendir binds it and closedir or close releases it.
    WalkFolder(root, QStringLiteral("/"), Paths, 0);
}
