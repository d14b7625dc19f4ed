#include "traffic/TrafficFormat.h"

#include <QLocale>

#include <algorithm>

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>

namespace {

using TUnitWords = std::array<QLatin1StringView, 5>;

constexpr TUnitWords ByteUnits{QLatin1StringView("B"), QLatin1StringView("KB"),
                               QLatin1StringView("MB"), QLatin1StringView("GB"),
                               QLatin1StringView("TB")};
constexpr TUnitWords BitRateUnits{QLatin1StringView("bps"), QLatin1StringView("Kbps"),
                                  QLatin1StringView("Mbps"), QLatin1StringView("Gbps"),
                                  QLatin1StringView("Tbps")};

// The magnitude rounded to hundredths, half away from zero, as a string of decimal digits
// (the hundredths count). The rounding works on the value written with the 18 significant
// digits that long double holds faithfully, not on its exact binary expansion, so that 1.005
// from a settings file (stored a hair below) reads "1.01" just as the exact 1.125 of
// 1152 / 1024 reads "1.13". Building the digits as text keeps values far beyond any integer
// type exact in their leading digits and free of overflow.
QString RoundedHundredths(long double magnitude)
{
    constexpr int significantDigits = LDBL_DIG;
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                      std::chars_format::scientific, significantDigits - 1);

    // "d.ddddde+XX": the digits, then the decimal exponent of the first one.
    QString digits;
    const char *cursor = buffer.data();
    for (; cursor != result.ptr && *cursor != 'e'; ++cursor) {
        if (*cursor >= '0' && *cursor <= '9')
            digits.append(QLatin1Char(*cursor));
    }
    int exponent = 0;
    if (cursor != result.ptr)
        std::from_chars(cursor + (cursor[1] == '+' ? 2 : 1), result.ptr, exponent);

    // Digit i stands for 10^(exponent - i); the hundredths count keeps those down to 10^-2.
    const qsizetype kept = qsizetype(exponent) + 3;
    if (kept >= digits.size())
        return digits + QString(kept - digits.size(), u'0');
    if (kept < 0)
        return QStringLiteral("0");

    QString hundredths = digits.left(kept);
    if (digits.at(kept) >= u'5') {
        qsizetype i = hundredths.size() - 1;
        for (; i >= 0 && hundredths.at(i) == u'9'; --i)
            hundredths[i] = u'0';
        if (i >= 0)
            hundredths[i] = QChar(hundredths.at(i).unicode() + 1);
        else
            hundredths.prepend(u'1');
    }
    return hundredths.isEmpty() ? QStringLiteral("0") : hundredths;
}

QString GroupedByThrees(const QString &digits, QChar separator)
{
    QString grouped;
    grouped.reserve(digits.size() + digits.size() / 3);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped.append(separator);
        grouped.append(digits.at(i));
    }
    return grouped;
}

// "#,##0.00 <unit>" with the locale's separators.
QString FormatFixed(long double value, QLatin1StringView unit, const TFormatSettings &format)
{
    // An edited settings file can hold these; they have no digits to show.
    if (std::isnan(value))
        return QStringLiteral("NAN ") + unit;
    if (std::isinf(value))
        return (value < 0 ? QStringLiteral("-INF ") : QStringLiteral("INF ")) + unit;

    QString hundredths = RoundedHundredths(std::fabs(value));
    if (hundredths.size() < 3)
        hundredths = QString(3 - hundredths.size(), u'0') + hundredths;
    const bool zero = hundredths.count(u'0') == hundredths.size();

    QString text;
    // A value that rounds to zero reads "0.00", never "-0.00".
    if (std::signbit(value) && !zero)
        text.append(u'-');
    text.append(GroupedByThrees(hundredths.chopped(2), format.ThousandSeparator));
    text.append(format.DecimalSeparator);
    text.append(hundredths.right(2));
    text.append(u' ');
    text.append(unit);
    return text;
}

// The row is picked on the unrounded value, so 1048575 reads "1,024.00 KB".
QString FormatScaled(long double value, const TUnitWords &units, const TFormatSettings &format)
{
    if (std::isnan(value) || std::isinf(value))
        return FormatFixed(value, units[0], format);

    const long double kb = 1024.0L;
    const long double mb = kb * 1024.0L;
    const long double gb = mb * 1024.0L;
    const long double tb = gb * 1024.0L;
    if (value < kb)
        return FormatFixed(value, units[0], format);
    if (value < mb)
        return FormatFixed(value / kb, units[1], format);
    if (value < gb)
        return FormatFixed(value / mb, units[2], format);
    if (value < tb)
        return FormatFixed(value / gb, units[3], format);
    return FormatFixed(value / tb, units[4], format);
}

} // namespace

QString FormatBytes(long double value, const TFormatSettings &format)
{
    return FormatScaled(value, ByteUnits, format);
}

QString FormatBitRate(long double value, const TFormatSettings &format)
{
    return FormatScaled(value, BitRateUnits, format);
}

// Day, month and AM/PM names come from the user's locale, the same one whose patterns the
// settings carry; QDate::toString alone would give English names inside, say, a French
// pattern.
QString DateTimeToStr(const QDateTime &value, const TFormatSettings &format)
{
    const QLocale locale = QLocale::system();
    QString text = locale.toString(value.date(), format.ShortDateFormat);
    if (value.time() != QTime(0, 0)) {
        text.append(u' ');
        text.append(locale.toString(value.time(), format.LongTimeFormat));
    }
    return text;
}

QString MacAddressToText(const std::array<uint8_t, 8> &bytes, uint32_t length)
{
    if (length == 0)
        return QStringLiteral("00-00-00-00-00-00");
    const uint32_t count = std::min<uint32_t>(length, uint32_t(bytes.size()));
    QString text;
    for (uint32_t i = 0; i < count; ++i) {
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
        text += QStringLiteral("%1").arg((address >> shift) & 0xFF, 3, 10, QLatin1Char(' '));
        text += u'.';
    }
    text.chop(1);
    return text;
}
