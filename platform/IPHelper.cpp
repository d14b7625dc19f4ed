/*
 * Formats interface hardware addresses and IPv4 addresses as display text.
 */
#include "platform/IPHelper.h"

#include <algorithm>

QString MacAddressToText(const std::array<uint8_t, 8> &bytes, uint32_t length)
{
    if (length == 0)
        return QStringLiteral("00-00-00-00-00-00");
    const uint32_t count = std::min<uint32_t>(length, uint32_t(bytes.size()));
    QString text;
    for (uint32_t i = 0; i < count; ++i) {
        // Each byte becomes two uppercase hex digits with dashes between; at most eight bytes.
        text += QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
        text += u'-';
    }
    text.chop(1);
    return text;
}

QString IPAddressToText(uint32_t address)
{
    QString text;
    for (int shift = 0; shift < 32; shift += 8) {
        // Lowest byte first, each octet blank-padded to three places: 0x0100007F gives "127.  0.
        // 0.  1".
        text += QStringLiteral("%1").arg((address >> shift) & 0xFF, 3, 10, QLatin1Char(' '));
        text += u'.';
    }
    text.chop(1);
    return text;
}
