#pragma once

#include <QStringList>

// Runs the entry `int entry(int argc, char **argv)` of the first loadable module among the
// files given, and returns what it returns. When none can be loaded, says why on standard
// error and returns 1. The module stays loaded for the rest of the process.
int RunModule(const QStringList &files, const char *entry, int argc, char **argv);
