/*
 * Resolves the running program's path through the kernel's /proc/self/exe link.
 */
#include "platform/AppPath.h"

#include <QFileInfo>

QString ExecutablePath()
{
    // canonicalFilePath returns an empty string when the link cannot be resolved.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}
