#include "app/ApplicationUsage.h"

#include "apps/AppResolver.h"
#include "platform/SocketDiagReader.h"

#include <QMap>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

class TApplicationUsage::TResolverBridge : public TAppResolver
{
public:
    explicit TResolverBridge(TSystemAppResolver &resolver)
        : Resolver(resolver)
    { }
    std::optional<QString> AppOf(const TSocketReading &socket) override
    {
        return Resolver.AppOf(socket);
    }

private:
    TSystemAppResolver &Resolver;
};

TApplicationUsage::TApplicationUsage(TStoredTotals storedTotals,
                                     std::function<QDate()> billingStart,
                                     std::function<std::unique_ptr<TSocketSource>()> makeSource)
    : StoredTotals(std::move(storedTotals))
    , BillingStart(std::move(billingStart))
    , MakeSource(std::move(makeSource))
{ }

TApplicationUsage::~TApplicationUsage() = default;

void TApplicationUsage::Poll(const TMIBIfArray &table, const QDateTime &now, qint64 elapsedMs)
{
    if (!Accounting) {
        const TAppSources sources = SystemAppSources();
        CgroupMount = sources.CgroupMount;
        if (MakeSource)
            Reader = MakeSource();
        Resolver = std::make_unique<TSystemAppResolver>(sources);
        Bridge = std::make_unique<TResolverBridge>(*Resolver);
        Accounting = std::make_unique<TAppAccounting>(*Bridge);
    }

    // The adapters' growth since the last poll, but the loopback's: a counter lower than its
    // last reading was reset, and what it shows now is new. An empty table (a failed read)
    // counts nothing and keeps the last readings.
    TAppOctets adapters;
    if (!table.empty()) {
        QHash<uint32_t, std::pair<quint64, quint64>> counters;
        for (const TMibIfRow &row : table) {
            if (row.dwType == IfTypeLoopback)
                continue;
            const std::pair<quint64, quint64> now{row.InOctets64, row.OutOctets64};
            counters.insert(row.dwIndex, now);
            const auto last = LastCounters.constFind(row.dwIndex);
            // A link first seen in the run's first table carried its octets before the run.
            if (last == LastCounters.cend()) {
                if (!TableRead)
                    continue;
                adapters.In = AddSaturated(adapters.In, now.first);
                adapters.Out = AddSaturated(adapters.Out, now.second);
                continue;
            }
            adapters.In = AddSaturated(
                adapters.In, now.first >= last->first ? now.first - last->first : now.first);
            adapters.Out = AddSaturated(
                adapters.Out, now.second >= last->second ? now.second - last->second : now.second);
        }
        LastCounters = std::move(counters);
        TableRead = true;
    }

    // The sockets after the adapters: an octet reaches the adapter's counters first.
    std::vector<TSocketReading> sockets;
    std::vector<TSocketReading> ended;
    // A socket's counters move only with its packets, and every packet of a connection that
    // leaves the machine moves an adapter's counters: a poll in which no adapter but the
    // loopback moved has nothing to count, and leaves out the dump, a walk of the kernel's
    // whole TCP table (milliseconds on a machine with much memory). The first poll reads the
    // sockets as they are, the baseline.
    const bool moved = adapters.In != 0 || adapters.Out != 0;
    const bool dumped = Reader && (moved || !Dumped) && Reader->ReadSockets(sockets);
    Dumped = Dumped || dumped;
    if (Reader)
        Reader->ReadEnds(ended);
    TAppPoll poll;
    if (dumped)
        poll.Sockets = std::span<const TSocketReading>(sockets);
    poll.Ended = ended;
    poll.Adapters = adapters;
    poll.Now = now;
    poll.ElapsedMs = elapsedMs;
    Accounting->Poll(poll);
    LastPollDay = now.date();
}

std::vector<TAppUsage> TApplicationUsage::PendingRows() const
{
    return Accounting ? Accounting->PendingRows() : std::vector<TAppUsage>{};
}

std::vector<TAppUsageAddition> TApplicationUsage::Additions(const std::vector<TAppUsage> &rows)
{
    std::vector<TAppUsageAddition> additions;
    additions.reserve(rows.size());
    for (const TAppUsage &row : rows)
        additions.push_back({row.App, NameOf(row.App), row.Day, row.InOctets, row.OutOctets});
    return additions;
}

void TApplicationUsage::Saved(const std::vector<TAppUsage> &rows)
{
    if (Accounting)
        Accounting->MarkSaved(rows);
}

QString TApplicationUsage::NameOf(const QString &app)
{
    if (app.isEmpty())
        return u"Other"_s;
    const QString named = Resolver ? Resolver->DisplayOf(app).Name : app;
    // An application whose desktop file has gone since keeps the name it was stored with.
    if (named == app) {
        const auto stored = StoredNames.constFind(app);
        if (stored != StoredNames.cend() && !stored->isEmpty())
            return *stored;
    }
    return named;
}

QString TApplicationUsage::IconOf(const QString &app)
{
    if (app.isEmpty() || !Resolver)
        return {};
    return Resolver->DisplayOf(app).Icon;
}

std::vector<TAppUsageRow> TApplicationUsage::Rows(TAppUsageSpan span)
{
    // Octets by application over the span: since the start from the accounting alone; the
    // others from the stored days and what the polls counted since the last save.
    QMap<QString, std::pair<quint64, quint64>> octets;
    const auto add = [&](const QString &app, quint64 in, quint64 out) {
        auto &sum = octets[app.isNull() ? u""_s : app];
        sum.first = AddSaturated(sum.first, in);
        sum.second = AddSaturated(sum.second, out);
    };
    if (span == TAppUsageSpan::SinceStart) {
        if (Accounting) {
            const QHash<QString, TAppOctets> &total = Accounting->SinceStart();
            for (auto it = total.cbegin(); it != total.cend(); ++it)
                add(it.key(), it->In, it->Out);
        }
    } else {
        // The day of the last poll, by the window's clock.
        const QDate today = LastPollDay.isValid() ? LastPollDay : QDate::currentDate();
        QDate first = today;
        if (span == TAppUsageSpan::ThisMonth)
            first = QDate(today.year(), today.month(), 1);
        else if (span == TAppUsageSpan::BillingPeriod)
            first = BillingStart ? BillingStart() : QDate();
        // No billing day: the whole history, as the quota's totals run since they were cleared.
        if (!first.isValid())
            first = QDate(1, 1, 1);
        if (StoredTotals) {
            if (const auto stored = StoredTotals(first)) {
                for (const TAppHistoryRow &row : *stored) {
                    add(row.App, row.Received, row.Sent);
                    StoredNames.insert(row.App, row.Name);
                }
            }
        }
        for (const TAppUsage &row : PendingRows()) {
            if (row.Day >= first)
                add(row.App, row.InOctets, row.OutOctets);
        }
    }
    std::vector<TAppUsageRow> rows;
    rows.reserve(size_t(octets.size()));
    for (auto it = octets.cbegin(); it != octets.cend(); ++it) {
        if (it->first == 0 && it->second == 0)
            continue;
        TAppUsageRow row;
        row.Key = it.key();
        row.Name = NameOf(it.key());
        row.Icon = IconOf(it.key());
        row.Received = it->first;
        row.Sent = it->second;
        if (Accounting) {
            const TAppRate rate = Accounting->Rate(it.key());
            row.Rate = rate.In + rate.Out;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

QString TApplicationUsage::Error()
{
    if (!Reader)
        return {};
    const QString error = Reader->Error();
    if (!error.isEmpty())
        return u"Usage by application unavailable: %1; the adapters' traffic is under Other."_s.arg(
            error);
    // Without the cgroups, a desktop's applications and the services cannot be told apart:
    // sockets go by the program that holds them, or their user.
    if (CgroupMount.isEmpty())
        return u"No cgroup2 hierarchy is mounted: applications are named by their programs and "
               "users only."_s;
    return {};
}

void TApplicationUsage::RefreshNames()
{
    if (Resolver)
        Resolver->Refresh();
}
