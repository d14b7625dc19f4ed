/*
 * Turns the MetricsAddress setting into a host literal and a port, and turns one back into text.
 * ParseMetricsAddress trims the value, yields nothing when it is empty, and takes either a
 * bracketed IPv6 form or a dotted IPv4 form. It then checks the port the same way for both. Each
 * rejection goes through Refuse, which throws with the user's original text quoted. Text() writes
 * the host back in brackets when it holds a colon, so its output parses again.
 */
#include "metrics/MetricsAddress.h"

#include <QHostAddress>
#include <QRegularExpression>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

[[noreturn]] void Refuse(const QString &text, const QString &reason)
{
    throw std::runtime_error(
        (u"MetricsAddress \""_s + text + u"\" is not valid: "_s + reason).toStdString());
}

// Four decimal parts without leading zeros, which some readers take for octal.
bool IsIPv4Literal(const QString &host)
{
    static const QRegularExpression dotted(QRegularExpression::anchoredPattern(
        u"(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})\\.(0|[1-9][0-9]{0,2})"_s));
    const QRegularExpressionMatch match = dotted.match(host);
    if (!match.hasMatch())
        return false;
    for (int part = 1; part <= 4; ++part) {
        if (match.capturedView(part).toInt() > 255)
            return false;
    }
    return true;
}

} // namespace

QString TMetricsAddress::Text() const
{
    const QString port = QString::number(Port);
    // Only an IPv6 host holds a colon, e.g. "::1" and 9617 give "[::1]:9617".
    return Host.contains(u':') ? u'[' + Host + u"]:"_s + port : Host + u':' + port;
}

std::optional<TMetricsAddress> ParseMetricsAddress(const QString &text)
{
    const QString value = text.trimmed();
    if (value.isEmpty())
        return std::nullopt;

    TMetricsAddress address;
    QString port;
    if (value.startsWith(u'[')) {
        const qsizetype close = value.indexOf(u']');
        const QString host = value.mid(1, close - 1);
        QHostAddress ipv6;
        if (close < 0 || !host.contains(u':') || !ipv6.setAddress(host)
            || ipv6.protocol() != QAbstractSocket::IPv6Protocol)
            Refuse(text, u"the brackets must hold an IPv6 address (for example [::1]:9617)"_s);
        const QString rest = value.mid(close + 1);
        if (!rest.startsWith(u':'))
            Refuse(text, u"a colon and a port must follow the brackets (for example [::1]:9617)"_s);
        // The host is stored as QHostAddress writes it, so "[0:0:0:0:0:0:0:1]" is kept as "::1".
        address.Host = ipv6.toString();
        port = rest.mid(1);
    } else {
        if (value.count(u':') > 1)
            Refuse(text, u"an IPv6 address goes in brackets (for example [::1]:9617)"_s);
        const qsizetype colon = value.indexOf(u':');
        address.Host = value.left(colon);
        if (!IsIPv4Literal(address.Host))
            Refuse(text,
                   u"the host must be an IP address such as 127.0.0.1, 0.0.0.0 or [::1], not a "
                   "name"_s);
        if (colon < 0)
            Refuse(text, u"a port is missing (for example 127.0.0.1:9617)"_s);
        port = value.mid(colon + 1);
    }

    static const QRegularExpression digits(QRegularExpression::anchoredPattern(u"[0-9]{1,5}"_s));
    // At most five digits keeps toInt from overflowing. Anything else, such as "" or "+80",
    // becomes 0 and is refused. "70000" matches but fails the range.
    const int number = digits.match(port).hasMatch() ? port.toInt() : 0;
    if (number < 1 || number > 65535)
        Refuse(text, u"the port must be a number from 1 to 65535"_s);
    address.Port = quint16(number);
    return address;
}
