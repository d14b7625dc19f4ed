// MakeMetricsService for the window's module: the endpoint comes from its own module,
// orvalis-metrics.so, in the folder of the window's module (beside the executable, or where an
// install puts both), loaded the first time that metrics are asked for.
#include "metrics/MetricsModuleLoader.h"

#include "platform/WindowModule.h"

#include <QDir>
#include <QFileInfo>

#include <stdexcept>

#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

std::unique_ptr<TMetricsService> LoadMetricsService(const QString &moduleFile)
{
    const TFoundEntry found = FindModuleEntry(
        {moduleFile}, {MetricsModuleEntry, MetricsModuleVersionSymbol, ORVALIS_VERSION});
    if (!found.Address)
        throw std::runtime_error("The metrics endpoint cannot be loaded: "
                                 + found.Why.toStdString());
    using TEntry = TMetricsService *(*)();
    return std::unique_ptr<TMetricsService>(reinterpret_cast<TEntry>(found.Address)());
}

std::unique_ptr<TMetricsService> MakeMetricsService()
{
    // Beside the module that holds this code: never the current folder nor a path of the build.
    const QFileInfo window(ModuleFileOf(reinterpret_cast<const void *>(&MakeMetricsService)));
    if (!window.isAbsolute())
        throw std::runtime_error("The metrics endpoint cannot be loaded: the window's module is "
                                 "not known by its path");
    return LoadMetricsService(window.dir().filePath(QStringLiteral("orvalis-metrics.so")));
}
