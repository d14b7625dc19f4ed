// The number texts of the settings file on any input: StrToFloat either gives a finite value
// or raises its one error, the integer readers never raise and never depend on their default
// for a text they convert, and FloatToStr of any finite value reads back to itself.
//
// The same input bytes serve as the text (read as UTF-8 and as UTF-16) and as the bit
// patterns of a long double (its first ten bytes), a double and an int, so that plain text
// seeds are as useful as binary ones.

#include "platform/NumberText.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Check(bool condition, const char *what, const QString &text)
{
    if (!condition) {
        std::fprintf(stderr, "Number text property broken: %s: '%s'\n", what,
                     text.toStdString().c_str());
        std::abort();
    }
}

TFormatSettings Locale(char16_t decimalSeparator)
{
    TFormatSettings format;
    format.DecimalSeparator = decimalSeparator;
    format.ThousandSeparator = decimalSeparator == u'.' ? u',' : u'.';
    return format;
}

const TFormatSettings DotLocale = Locale(u'.');
const TFormatSettings CommaLocale = Locale(u',');

// The value, or nothing when StrToFloat raised its error with the exact message.
std::optional<long double> FloatOf(const QString &text, const TFormatSettings &format)
{
    try {
        const long double value = StrToFloat(text, format);
        Check(std::isfinite(value), "StrToFloat gave a value that is not finite", text);
        return value;
    } catch (const std::runtime_error &error) {
        // The message is read as a C string, so a zero in the text shows as U+FFFD.
        QString shown = text;
        shown.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
        const std::string expected
            = "'" + shown.toStdString() + "' is not a valid floating point value";
        Check(error.what() == expected, "StrToFloat raised another message", text);
        return std::nullopt;
    }
}

bool SameOutcome(std::optional<long double> a, std::optional<long double> b)
{
    if (!a || !b)
        return a.has_value() == b.has_value();
    return *a == *b && std::signbit(*a) == std::signbit(*b);
}

// The text that a "," locale writes where a "." locale writes text.
QString Swapped(QString text)
{
    for (QChar &c : text) {
        if (c == u'.')
            c = u',';
        else if (c == u',')
            c = u'.';
    }
    return text;
}

void CheckRoundTrip(long double value, const TFormatSettings &format)
{
    if (!std::isfinite(value))
        return;
    const QString text = FloatToStr(value, format);
    const std::optional<long double> read = FloatOf(text, format);
    Check(read.has_value(), "StrToFloat refused what FloatToStr wrote", text);
    Check(FloatToStr(*read, format) == text, "FloatToStr did not read back to itself", text);
}

void CheckText(const QString &text)
{
    const std::optional<long double> dot = FloatOf(text, DotLocale);
    Check(SameOutcome(dot, FloatOf(Swapped(text), CommaLocale)),
          "the two locales read one number differently", text);
    if (dot) {
        CheckRoundTrip(*dot, DotLocale);
        CheckRoundTrip(*dot, CommaLocale);
    }

    const int withZero = StrToIntDef(text, 0);
    const int withOne = StrToIntDef(text, 1);
    Check(withZero == withOne || (withZero == 0 && withOne == 1),
          "StrToIntDef's result depends on its default", text);
    if (withZero == withOne)
        Check(StrToIntDef(IntToStr(withZero), 2) == withZero, "IntToStr does not read back", text);
    const bool flagFalse = StrToBoolDef(text, false);
    const bool flagTrue = StrToBoolDef(text, true);
    Check(flagFalse == flagTrue || withZero != withOne,
          "StrToBoolDef's result depends on its default", text);
}

template<typename T> T BitsOf(const uint8_t *data, size_t size, size_t bytes)
{
    T value;
    std::memset(&value, 0, sizeof value);
    std::memcpy(&value, data, std::min(size, bytes));
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    CheckText(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    std::vector<char16_t> units(size / 2);
    if (!units.empty())
        std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    CheckText(QString::fromUtf16(units.data(), qsizetype(units.size())));

    // The x87 extended format has ten significant bytes; the rest of the object is padding.
    const auto extended = BitsOf<long double>(data, size, 10);
    const auto wide = BitsOf<double>(data, size, sizeof(double));
    for (const TFormatSettings &format : {DotLocale, CommaLocale}) {
        CheckRoundTrip(extended, format);
        CheckRoundTrip(wide, format);
    }
    const auto integer = BitsOf<int32_t>(data, size, sizeof(int32_t));
    Check(StrToIntDef(IntToStr(integer), 0) == integer, "IntToStr does not read back",
          IntToStr(integer));
    return 0;
}
