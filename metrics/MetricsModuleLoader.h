#pragma once

#include "metrics/MetricsService.h"

#include <QString>

// A stopped endpoint from the endpoint's module at moduleFile, which must be of the program's
// version; std::runtime_error says why when it cannot be loaded. The module stays loaded for
// the rest of the process. The window's MakeMetricsService loads the module beside its own.
std::unique_ptr<TMetricsService> LoadMetricsService(const QString &moduleFile);
