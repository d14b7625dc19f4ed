#pragma once

#include "metrics/MetricsSnapshot.h"

#include <QString>
#include <QtGlobal>

#include <memory>

// The metrics endpoint as the window holds it: an interface of virtual functions, so that the
// endpoint can come from a module of its own (orvalis-metrics.so) that the window loads only when
// the MetricsAddress setting asks for it. Qt Network and Qt HttpServer then stay out of every
// start that serves no metrics.
class TMetricsService
{
public:
    virtual ~TMetricsService() = default;

    // Listens where the setting says: an IP literal and a port (ParseMetricsAddress); a setting
    // of blanks stops it. Raises std::runtime_error for a value that does not read as an address
    // and for one that cannot be bound.
    virtual void Start(const QString &setting) = 0;
    virtual bool IsListening() const = 0;
    virtual quint16 Port() const = 0;
    // The snapshot that the next scrapes serve (TMetricsEndpoint::Publish).
    virtual void Publish(std::shared_ptr<const TMetricsSnapshot> snapshot) = 0;
};

// A stopped endpoint. Two builds of it: made in this process (orvalis_metrics_service: the tests,
// the benchmarks and the endpoint's module itself), or loaded from the endpoint's module beside
// the window's (orvalis_metrics_loader: the window's module), which raises std::runtime_error
// when the module cannot be loaded.
std::unique_ptr<TMetricsService> MakeMetricsService();

// What the endpoint's module declares: its version, and its entry, which returns a new
// MakeMetricsService() of its own, for the caller to own.
inline constexpr char MetricsModuleVersionSymbol[] = "OrvalisMetricsVersion";
inline constexpr char MetricsModuleEntry[] = "OrvalisMakeMetricsService";
