/*
 * Tests ParseMetricsAddress, which reads a listening address as an IP literal and a port. Blank
 * text means no address and gives nullopt. Accepted text yields Host, Port and a canonical Text().
 * Anything else throws std::runtime_error with a message that quotes the input.
 */
#include "metrics/MetricsAddress.h"

#include "support/QtPrinters.h"

#include <QString>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

TEST(ParseMetricsAddressTest, EmptyMeansOff)
{
    for (const QString &text : {u""_s, u"   "_s, u"\t"_s})
        EXPECT_FALSE(ParseMetricsAddress(text).has_value()) << text.toStdString();
}

// IPv6 goes in brackets and comes back in its short form, and a scope after "%" is kept.
// Surrounding spaces are trimmed and leading zeros dropped from the port, so "09617" reads 9617.
TEST(ParseMetricsAddressTest, ReadsIPLiteralsAndPorts)
{
    const struct
    {
        QString text;
        QString host;
        quint16 port;
        QString canonical;
    } cases[] = {
        {u"127.0.0.1:9617"_s, u"127.0.0.1"_s, 9617, u"127.0.0.1:9617"_s},
        {u"0.0.0.0:9617"_s, u"0.0.0.0"_s, 9617, u"0.0.0.0:9617"_s},
        {u"  10.1.2.3:1 "_s, u"10.1.2.3"_s, 1, u"10.1.2.3:1"_s},
        {u"255.255.255.255:65535"_s, u"255.255.255.255"_s, 65535, u"255.255.255.255:65535"_s},
        {u"[::1]:9617"_s, u"::1"_s, 9617, u"[::1]:9617"_s},
        {u"[::]:80"_s, u"::"_s, 80, u"[::]:80"_s},
        {u"[0:0:0:0:0:0:0:1]:9617"_s, u"::1"_s, 9617, u"[::1]:9617"_s},
        {u"[fe80::1%lo]:9617"_s, u"fe80::1%lo"_s, 9617, u"[fe80::1%lo]:9617"_s},
        {u"127.0.0.1:09617"_s, u"127.0.0.1"_s, 9617, u"127.0.0.1:9617"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const std::optional<TMetricsAddress> address = ParseMetricsAddress(c.text);
        ASSERT_TRUE(address.has_value());
        EXPECT_EQ(address->Host, c.host);
        EXPECT_EQ(address->Port, c.port);
        EXPECT_EQ(address->Text(), c.canonical);
    }
}

// Refused: host names, IPv4 without four plain decimal parts, a missing port or missing brackets,
// ports outside 1 to 65535 or with any non-digit, a scheme, and a path after the port.
TEST(ParseMetricsAddressTest, RefusesAnythingElseWithATextThatQuotesTheValue)
{
    const struct
    {
        QString text;
        const char *reason; // a part of the message
    } cases[] = {
        {u"localhost:9617"_s, "not a name"},
        {u"example.org:9617"_s, "not a name"},
        {u"127.0.0.1"_s, "port is missing"},
        {u"[::1]"_s, "colon and a port"},
        {u"[::1]9617"_s, "colon and a port"},
        {u"127.0.0.1:"_s, "from 1 to 65535"},
        {u"127.0.0.1:0"_s, "from 1 to 65535"},
        {u"127.0.0.1:65536"_s, "from 1 to 65535"},
        {u"127.0.0.1:99999"_s, "from 1 to 65535"},
        {u"127.0.0.1:123456"_s, "from 1 to 65535"},
        {u"127.0.0.1:-1"_s, "from 1 to 65535"},
        {u"127.0.0.1:+80"_s, "from 1 to 65535"},
        {u"127.0.0.1:80x"_s, "from 1 to 65535"},
        {u"127.0.0.1:9 617"_s, "from 1 to 65535"},
        {u"127.0.0.1:\u0669"_s, "from 1 to 65535"}, // an Arabic-Indic digit
        {u"256.0.0.1:9617"_s, "not a name"},
        {u"127.1:9617"_s, "not a name"},
        {u"127.0.0.01:9617"_s, "not a name"},
        {u"0x7f.0.0.1:9617"_s, "not a name"},
        {u"127.0.0.1\n:9617"_s, "not a name"},
        {u":9617"_s, "not a name"},
        {u"::1:9617"_s, "in brackets"},
        {u"[127.0.0.1]:9617"_s, "IPv6 address"},
        {u"[::1:9617"_s, "IPv6 address"},
        {u"[localhost]:9617"_s, "IPv6 address"},
        {u"[]:9617"_s, "IPv6 address"},
        {u"http://127.0.0.1:9617"_s, "in brackets"},
        {u"127.0.0.1:9617/metrics"_s, "from 1 to 65535"},
        {u"\u00e9t\u00e9"_s, "not a name"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            ParseMetricsAddress(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error &error) {
            const QString message = QString::fromUtf8(error.what());
            // The message must begin with the input quoted as given, then contain the row's reason
            // fragment.
            EXPECT_TRUE(message.startsWith(u"MetricsAddress \""_s + c.text + u"\" is not valid"_s))
                << error.what();
            EXPECT_TRUE(message.contains(QLatin1StringView(c.reason))) << error.what();
        }
    }
}

} // namespace
