#pragma once

#include <QString>
#include <QStringList>

// Where the window's module of the executable at executablePath may be, in the order tried:
// beside it (the build folder, a portable copy, the install for one user), then where an
// install puts it, installedFromBindir being that place relative to the executable's folder.
// Only places relative to the real executable: never the current folder, nor a path compiled
// into the program, which another user could create. Empty when the executable's path is
// unknown.
QStringList WindowModuleFiles(const QString &executablePath, const QString &installedFromBindir);

// The module's entry `int entry(int argc, char **argv)` and the version that it must declare
// in its symbol `versionSymbol` (a zero-terminated string), so that a program never runs the
// window of another version.
struct TModuleEntry
{
    const char *Entry;
    const char *VersionSymbol;
    const char *Version;
};

// The entry of the first module among the files given that loads, is of the version asked and
// has the entry; or none, and why none would do, in one line. The module stays loaded for the
// rest of the process.
struct TFoundEntry
{
    void *Address = nullptr;
    QString Why;
};
TFoundEntry FindModuleEntry(const QStringList &files, const TModuleEntry &entry);

// Runs the entry of the first module among the files given that loads and is of the version
// asked, and returns what it returns. When none is, says why on standard error and returns 1.
// The module stays loaded for the rest of the process.
int RunModule(const QStringList &files, const TModuleEntry &entry, int argc, char **argv);

// The file of the module (or the executable) that holds the code or data at address, as it was
// loaded; empty when unknown.
QString ModuleFileOf(const void *address);
