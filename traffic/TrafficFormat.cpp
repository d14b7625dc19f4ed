#include "traffic/TrafficUnit.h"

QString FormatBytes(long double, const TFormatSettings &) { return {}; }
QString FormatBitRate(long double, const TFormatSettings &) { return {}; }
QString TTraffic::GetStatusText() const { return {}; }
QString TTraffic::GetActiveForText() const { return {}; }
QString DateTimeToStr(const QDateTime &, const TFormatSettings &) { return {}; }
