/*
 * Converts between numbers and their texts without depending on the process locale. StrToFloat
 * checks the text by hand and rebuilds it in the C locale's form for strtold_l. FloatToStr takes
 * the digits and exponent of std::to_chars' scientific form and lays them out again with the
 * user's separator. TryStrToInt parses decimal or hexadecimal itself. StrToIntDef and StrToBoolDef
 * are built on TryStrToInt, so only StrToFloat raises.
 */
#include "platform/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include <locale.h>

namespace {

bool IsDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

int HexDigitValue(QChar c)
{
    if (IsDigit(c))
        return c.unicode() - u'0';
    if (c >= u'a' && c <= u'f')
        return c.unicode() - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c.unicode() - u'A' + 10;
    return -1;
}

// Takes the text by value so that replacing zeros leaves the caller's string alone; the message
// quotes the whole text, spaces around it included.
[[noreturn]] void RaiseInvalidFloat(QString text)
{
    // The message is read back as a C string: a zero in the text would end it there, before
    // it says what is wrong.
    text.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    throw std::runtime_error(
        (u'\'' + text + QStringLiteral("' is not a valid floating point value")).toStdString());
}

// strtold follows LC_NUMERIC, which QCoreApplication sets from the environment; the text we
// hand it is always in the C locale's form.
locale_t CLocale()
{
    // Made on the first call and kept for the process; if newlocale fails, the static stays null
    // and every later call throws again.
    static const locale_t locale = ::newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    if (locale == locale_t(nullptr))
        throw std::bad_alloc();
    return locale;
}

} // namespace

long double StrToFloat(const QString &text, const TFormatSettings &format)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Only spaces are trimmed, not tabs; begin and end then bound the part that must be a number
    // in full.
    while (begin < end && text.at(begin) == u' ')
        ++begin;
    while (end > begin && text.at(end - 1) == u' ')
        --end;

    // Rebuilt as the C locale writes it, so that strtold sees nothing the user's locale or
    // its own extensions ("nan", "inf", hexadecimal) could give a meaning to.
    std::string canonical;
    qsizetype i = begin;
    if (i < end && (text.at(i) == u'+' || text.at(i) == u'-')) {
        if (text.at(i) == u'-')
            canonical += '-';
        ++i;
    }
    const qsizetype integerStart = i;
    while (i < end && IsDigit(text.at(i)))
        canonical += char(text.at(i++).unicode());
    bool mantissaSeen = i > integerStart;
    // A text such as ",5" (separator ',') has no integer digits: a '0' goes before the point so
    // that strtold reads "0.5".
    if (i == integerStart)
        canonical += '0';
    if (i < end && text.at(i) == format.DecimalSeparator) {
        mantissaSeen = true;
        canonical += '.';
        ++i;
        while (i < end && IsDigit(text.at(i)))
            canonical += char(text.at(i++).unicode());
    }
    // Neither integer digits nor a separator, as in "-" or "E5", makes no number.
    if (!mantissaSeen)
        RaiseInvalidFloat(text);
    if (i < end && (text.at(i) == u'E' || text.at(i) == u'e')) {
        canonical += 'e';
        ++i;
        if (i < end && (text.at(i) == u'+' || text.at(i) == u'-'))
            canonical += char(text.at(i++).unicode());
        const qsizetype exponentStart = i;
        while (i < end && IsDigit(text.at(i)))
            canonical += char(text.at(i++).unicode());
        // An 'E' needs digits after its optional sign: "1E" and "1E+" are refused.
        if (i == exponentStart)
            RaiseInvalidFloat(text);
    }
    // Anything left over, such as a second separator or a thousands separator, refuses the whole
    // text. For example, "  -1,5E3 " with separator ',' becomes "-1.5e3", which reads as -1500.
    if (i != end)
        RaiseInvalidFloat(text);

    // The canonical text holds only sign, digits, point and exponent, so strtold_l must consume
    // all of it.
    char *parsedEnd = nullptr;
    const long double value = ::strtold_l(canonical.c_str(), &parsedEnd, CLocale());
    // Underflow to zero or a denormal is a value; overflow is not.
    if (parsedEnd != canonical.c_str() + canonical.size() || std::isinf(value))
        RaiseInvalidFloat(text);
    return value;
}

QString FloatToStr(long double value, const TFormatSettings &format)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (value == 0)
        return QStringLiteral("0");

    // "-d.dddddddddddddde+x": correctly rounded to 15 significant digits, including a carry
    // into a new digit (999999999999999.9 gives 1.00000000000000e+15).
    char buffer[64];
    // Precision 14 gives one digit before the point and 14 after it (15 significant digits), then
    // 'e', a sign and the exponent digits.
    const auto written
        = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 14);
    const std::string_view scientific(buffer, size_t(written.ptr - buffer));
    const bool negative = scientific.front() == '-';
    const size_t mantissaStart = negative ? 1 : 0;
    const size_t exponentMark = scientific.find('e');
    std::string digits;
    for (size_t i = mantissaStart; i < exponentMark; ++i) {
        if (scientific[i] != '.')
            digits += scientific[i];
    }
    // Trailing zeros go, but one digit always stays: "1.50000000000000e-05" leaves "15".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    size_t exponentStart = exponentMark + 1;
    // from_chars takes no leading '+', so it is stepped over; a '-' and leading zeros such as
    // "-05" it reads itself.
    if (scientific[exponentStart] == '+')
        ++exponentStart;
    int exponent = 0;
    std::from_chars(scientific.data() + exponentStart, scientific.data() + scientific.size(),
                    exponent);

    QString result;
    if (negative)
        result += u'-';
    const auto appendDigits = [&result](std::string_view part) {
        result += QString::fromLatin1(part.data(), qsizetype(part.size()));
    };
    const std::string_view digitView(digits);
    // Exponents from -4 to 14 are written as plain digits. Others use the E form: digits "15" with
    // exponent -5 give "1.5E-5", and a single digit gets no separator, as in "1E20".
    if (exponent >= 15 || exponent < -4) {
        appendDigits(digitView.substr(0, 1));
        if (digits.size() > 1) {
            result += format.DecimalSeparator;
            appendDigits(digitView.substr(1));
        }
        result += u'E';
        result += QString::number(exponent);
    } else if (exponent >= 0) {
        // The exponent sets how many digits precede the separator. For 1234.5, digits "12345" with
        // exponent 3 put four before it; for 100, the single digit "1" is filled out with two
        // zeros.
        const size_t integerDigits = size_t(exponent) + 1;
        if (digits.size() <= integerDigits) {
            appendDigits(digitView);
            result += QString(qsizetype(integerDigits - digits.size()), u'0');
        } else {
            appendDigits(digitView.substr(0, integerDigits));
            result += format.DecimalSeparator;
            appendDigits(digitView.substr(integerDigits));
        }
    } else {
        // 0.00012 has exponent -4 and digits "12": "0", the separator, then -exponent-1 = 3 zeros
        // and the digits give "0.00012".
        result += u'0';
        result += format.DecimalSeparator;
        result += QString(qsizetype(-exponent - 1), u'0');
        appendDigits(digitView);
    }
    return result;
}

// Only leading spaces are skipped, so a trailing blank gives nothing, like any character outside
// the chosen base. A sign comes before any hexadecimal prefix, as in "-$1".
std::optional<int> TryStrToInt(const QString &text)
{
    const qsizetype size = text.size();
    qsizetype i = 0;
    while (i < size && text.at(i) == u' ')
        ++i;
    bool negative = false;
    if (i < size && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    bool hexadecimal = true;
    if (i < size && (text.at(i) == u'$' || text.at(i) == u'x' || text.at(i) == u'X'))
        ++i;
    else if (i + 1 < size && text.at(i) == u'0'
             && (text.at(i + 1) == u'x' || text.at(i + 1) == u'X'))
        i += 2;
    else
        hexadecimal = false;
    if (i == size)
        return std::nullopt;

    if (hexadecimal) {
        // A 32-bit pattern: "$FFFFFFFF" is -1, and the sign negates the pattern.
        uint32_t pattern = 0;
        int significantDigits = 0;
        for (; i < size; ++i) {
            const int digit = HexDigitValue(text.at(i));
            if (digit < 0)
                return std::nullopt;
            // Leading zeros do not count towards the eight digits: "$000000001" converts,
            // "$100000000" does not.
            if (pattern != 0 || digit != 0)
                ++significantDigits;
            if (significantDigits > 8)
                return std::nullopt;
            pattern = pattern << 4 | uint32_t(digit);
        }
        // The negation wraps on the unsigned pattern before the conversion: "-$1" gives
        // 0xFFFFFFFF, that is -1, and "$80000000" gives INT32_MIN.
        return int(negative ? 0u - pattern : pattern);
    }

    // The negative limit is one larger, so "-2147483648" converts and "2147483648" does not. The
    // check after each digit keeps the magnitude far inside uint64_t.
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : uint64_t(INT32_MAX);
    uint64_t magnitude = 0;
    for (; i < size; ++i) {
        if (!IsDigit(text.at(i)))
            return std::nullopt;
        magnitude = magnitude * 10 + uint64_t(text.at(i).unicode() - u'0');
        if (magnitude > limit)
            return std::nullopt;
    }
    return int(negative ? -int64_t(magnitude) : int64_t(magnitude));
}

int StrToIntDef(const QString &text, int defaultValue)
{
    return TryStrToInt(text).value_or(defaultValue);
}

bool StrToBoolDef(const QString &text, bool defaultValue)
{
    // The default goes in as 1 or 0, so a text that is no integer returns it unchanged; "$0" and
    // "-0" are false.
    return StrToIntDef(text, defaultValue ? 1 : 0) != 0;
}

QString IntToStr(int value)
{
    return QString::number(value);
}

QString BoolToStr(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}
