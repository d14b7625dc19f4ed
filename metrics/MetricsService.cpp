/*
 * Wraps one TMetricsEndpoint as the TMetricsService that MakeMetricsService builds in this
 * process. Each virtual call forwards to the endpoint, and Start first turns the setting into an
 * address.
 */
#include "metrics/MetricsService.h"

#include "metrics/MetricsAddress.h"
#include "metrics/MetricsEndpoint.h"

namespace {

class TEndpointService : public TMetricsService
{
public:
    void Start(const QString &setting) override
    {
        const std::optional<TMetricsAddress> address = ParseMetricsAddress(setting);
        // With no address, a running endpoint is stopped rather than left on its previous address.
        if (address)
            Endpoint.Start(*address);
        else
            Endpoint.Stop();
    }
    bool IsListening() const override { return Endpoint.IsListening(); }
    quint16 Port() const override { return Endpoint.Port(); }
    void Publish(std::shared_ptr<const TMetricsSnapshot> snapshot) override
    {
        Endpoint.Publish(std::move(snapshot));
    }

private:
    TMetricsEndpoint Endpoint;
};

} // namespace

std::unique_ptr<TMetricsService> MakeMetricsService()
{
    return std::make_unique<TEndpointService>();
}
