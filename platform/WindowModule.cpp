/*
 * Finds and runs a window module that lives beside the executable. WindowModuleFiles turns the
 * executable's absolute path into candidate files. FindModuleEntry opens each existing file with
 * dlopen in the given order, compares the module's declared version string with the expected one,
 * and returns the first entry address it finds; every rejection adds a reason to one joined
 * message. RunModule calls that address as `int(int, char **)` or prints the message. ModuleFileOf
 * maps an address back to its loaded file through dladdr.
 */
#include "platform/WindowModule.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstring>

#include <dlfcn.h>

QStringList WindowModuleFiles(const QString &executablePath, const QString &installedFromBindir)
{
    // A relative path would resolve against the current folder, so only an absolute one yields
    // places; the empty list makes FindModuleEntry report the folder as unknown.
    if (executablePath.isEmpty() || !QFileInfo(executablePath).isAbsolute())
        return {};
    const QDir folder = QFileInfo(executablePath).dir();
    // cleanPath folds the ".." segments, e.g. folder "/opt/app/bin" with "../lib/w.so" gives
    // "/opt/app/lib/w.so".
    return {folder.filePath(QStringLiteral("orvalis-window.so")),
            QDir::cleanPath(folder.filePath(installedFromBindir))};
}

TFoundEntry FindModuleEntry(const QStringList &files, const TModuleEntry &entry)
{
    QStringList tried;
    for (const QString &file : files) {
        // A missing file adds no reason; when no file exists, the summary below names them all
        // instead.
        if (file.isEmpty() || !QFileInfo(file).isFile())
            continue;
        // RTLD_NOW resolves every symbol at load, so a module with unresolved symbols fails here
        // with dlerror's text rather than partway through a run.
        void *module = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            tried << QString::fromLocal8Bit(::dlerror());
            continue;
        }
        // The version symbol's address is the string itself, since the symbol is the character
        // data.
        const auto *version = static_cast<const char *>(::dlsym(module, entry.VersionSymbol));
        if (!version || std::strcmp(version, entry.Version) != 0) {
            tried << file + QStringLiteral(" is of version ")
                    + (version ? QString::fromUtf8(version) : QStringLiteral("unknown"))
                    + QStringLiteral(", not ") + QString::fromUtf8(entry.Version);
            ::dlclose(module);
            continue;
        }
        if (void *address = ::dlsym(module, entry.Entry))
            return {address, {}};
        tried << file + QStringLiteral(": no ") + QString::fromLatin1(entry.Entry);
    }
    // The list is empty only when WindowModuleFiles had no usable executable path.
    if (files.isEmpty())
        tried << QStringLiteral("the program's own folder is unknown (is /proc mounted?)");
    else if (tried.isEmpty())
        tried << QStringLiteral("none of ") + files.join(QStringLiteral(", "))
                + QStringLiteral(" is there");
    return {nullptr, tried.join(QStringLiteral("; "))};
}

int RunModule(const QStringList &files, const TModuleEntry &entry, int argc, char **argv)
{
    const TFoundEntry found = FindModuleEntry(files, entry);
    if (found.Address) {
        using TEntry = int (*)(int, char **);
        return reinterpret_cast<TEntry>(found.Address)(argc, argv);
    }
    std::fprintf(stderr, "orvalis: the window cannot be loaded: %s\n", qUtf8Printable(found.Why));
    return 1;
}

QString ModuleFileOf(const void *address)
{
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded object.
    if (::dladdr(address, &info) == 0 || !info.dli_fname)
        return {};
    return QFile::decodeName(info.dli_fname);
}
