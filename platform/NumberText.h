#pragma once

#include "platform/FormatSettings.h"

#include <QString>

#include <optional>

// The texts of numbers as the settings file and the window show them: the user's decimal
// separator, no thousands separators, and the same result whatever the process's locale.

// Blanks around, an optional sign, digits with an optional decimal separator, an optional
// exponent ("E" or "e", optional sign, digits). Raises std::runtime_error
// "'<text>' is not a valid floating point value" for anything else and for an overflow.
long double StrToFloat(const QString &text, const TFormatSettings &format);

// 15 significant digits; plain digits between 0.0001 and 15 digits before the separator,
// otherwise "1.5E-5" / "1.23456789012346E17". "NAN", "INF", "-INF" for the special values.
QString FloatToStr(long double value, const TFormatSettings &format);

// Decimal, or hexadecimal after "0x", "0X", "x", "X" or "$" (read as a 32-bit pattern).
// Nothing, or defaultValue, for anything that does not convert; never raises.
std::optional<int> TryStrToInt(const QString &text);
int StrToIntDef(const QString &text, int defaultValue);

// Any integer other than 0 is true; defaultValue when the text is no integer.
bool StrToBoolDef(const QString &text, bool defaultValue);

QString IntToStr(int value);
QString BoolToStr(bool value);
