#include "platform/BootId.h"

#include <QFile>

// Empty when the file cannot be read: an unknown boot matches no saved one.
QString ReadBootId(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.read(64).trimmed());
}
