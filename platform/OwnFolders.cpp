/*
 * Makes missing folders outermost first: an existing path only answers whether it is a folder, and
 * a missing one has its parent made by recursion before its own mkdir.
 */
#include "platform/OwnFolders.h"

#include <cerrno>

#include <sys/stat.h>

bool MakeOwnFolders(const QByteArray &path)
{
    struct stat status = {};
    if (::stat(path.constData(), &status) == 0)
        return S_ISDIR(status.st_mode);
    if (errno != ENOENT)
        return false;
    const qsizetype slash = path.lastIndexOf('/');
    if (slash > 0 && !MakeOwnFolders(path.left(slash)))
        return false;
    if (::mkdir(path.constData(), 0700) == 0)
        return true;
    // Another process may have made it in between.
    return errno == EEXIST && ::stat(path.constData(), &status) == 0 && S_ISDIR(status.st_mode);
}
