#pragma once

#include <QString>

#include <optional>

// Where the metrics endpoint listens: an IP literal and a port.
struct TMetricsAddress
{
    QString Host; // "127.0.0.1", "::1", "0.0.0.0"
    quint16 Port = 0; // 0 takes any free port (tests); the settings never give it

    // "127.0.0.1:9617", "[::1]:9617".
    QString Text() const;
};

// The MetricsAddress setting: empty (or blanks) means that no socket is opened at all;
// "a.b.c.d:port" with an IPv4 literal or "[ipv6]:port" names where to listen. Anything else
// (a host name, a missing port, port 0 or one past 65535, anything more) raises
// std::runtime_error with a text for the user that quotes the value.
std::optional<TMetricsAddress> ParseMetricsAddress(const QString &text);
