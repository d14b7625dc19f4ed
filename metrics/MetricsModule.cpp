// The endpoint's module, orvalis-metrics.so: the endpoint with Qt Network and Qt HttpServer,
// which the window loads only to serve metrics (see MetricsService.h).
#include "metrics/MetricsService.h"

#ifndef ORVALIS_VERSION
#error "The build gives the program's version (ORVALIS_VERSION)"
#endif

// The window runs the endpoint only from a module of its own version.
extern "C" __attribute__((visibility("default"))) const char OrvalisMetricsVersion[]
    = ORVALIS_VERSION;

extern "C" __attribute__((visibility("default"))) TMetricsService *OrvalisMakeMetricsService()
{
    return MakeMetricsService().release();
}
