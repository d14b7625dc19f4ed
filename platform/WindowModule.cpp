#include "platform/WindowModule.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <dlfcn.h>

int RunModule(const QStringList &files, const char *entry, int argc, char **argv)
{
    QStringList tried;
    for (const QString &file : files) {
        if (file.isEmpty() || !QFileInfo(file).isFile())
            continue;
        void *module = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            tried << QString::fromLocal8Bit(::dlerror());
            continue;
        }
        using TEntry = int (*)(int, char **);
        if (const auto run = reinterpret_cast<TEntry>(::dlsym(module, entry)))
            return run(argc, argv);
        tried << file + QStringLiteral(": no ") + QString::fromLatin1(entry);
    }
    if (tried.isEmpty())
        tried << QStringLiteral("none of ") + files.join(QStringLiteral(", "))
                + QStringLiteral(" is there");
    std::fprintf(stderr, "orvalis: the window cannot be loaded: %s\n",
                 qUtf8Printable(tried.join(QStringLiteral("; "))));
    return 1;
}
