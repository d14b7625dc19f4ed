#pragma once

#include "metrics/MetricsSnapshot.h"

#include <QByteArray>

// The media type of the text below: Prometheus's text exposition format, version 0.0.4.
inline constexpr char MetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The snapshot in Prometheus's text exposition format. The families come in a fixed order, each
// with its # HELP and # TYPE lines; the adapters are sorted by name, then address, so that the
// text does not depend on the order of the snapshot; of two adapters with the same labels only
// the first (a connected one before one marked not connected) is written, since a scrape must
// not hold one series twice. Integers are written whole, ratios with the shortest digits that
// read back as the same double, and nothing depends on the locale.
QByteArray MetricsText(const TMetricsSnapshot &snapshot);

// A label value as the format quotes it: backslash, double quote and line feed escaped.
QByteArray EscapedLabelValue(const QString &value);
