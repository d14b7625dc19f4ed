#include "platform/AppPath.h"

#include <QFileInfo>

QString ExecutableFolder()
{
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    QString folder = QFileInfo(exe).absolutePath();
    if (!folder.endsWith(u'/'))
        folder += u'/';
    return folder;
}
