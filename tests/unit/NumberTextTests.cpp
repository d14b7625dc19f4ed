/*
 * Checks the conversions between text and numbers: StrToIntDef and StrToBoolDef, which fall back
 * to a default on text they do not accept, and FloatToStr and StrToFloat, which write and read
 * long doubles with the decimal separator of a TFormatSettings. Each float case runs in a "."
 * locale and a "," locale, with WithComma deriving the second text from the first, so the two must
 * agree digit for digit. The last test ties writer and reader together by writing integers and
 * reading them back.
 */
#include "platform/NumberText.h"

#include "support/QtPrinters.h"

#include <QString>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

TFormatSettings DotLocale()
{
    TFormatSettings format;
    format.ThousandSeparator = u',';
    format.DecimalSeparator = u'.';
    return format;
}

// Each locale's thousand separator is the other's decimal separator, so text read in the wrong
// locale meets a separator it must reject.
TFormatSettings CommaLocale()
{
    TFormatSettings format;
    format.ThousandSeparator = u'.';
    format.DecimalSeparator = u',';
    return format;
}

// The same text as a "," locale writes it.
QString WithComma(QString text)
{
    // Replacing every point is enough because the texts given here use the point only as the
    // decimal separator.
    return text.replace(u'.', u',');
}

std::string FloatError(const QString &text)
{
    // Returns the exception's message, or a marker unlike any message, so a call that should fail
    // but returns shows up with the text.
    try {
        StrToFloat(text, DotLocale());
    } catch (const std::runtime_error &error) {
        return error.what();
    }
    return "no error";
}

TEST(StrToIntDefTest, DecimalAndHexadecimalWithinThirtyTwoBits)
{
    constexpr int Default = 99;
    const struct
    {
        QString text;
        int value;
    } cases[] = {
        {u"0"_s, 0},
        {u"0x20"_s, 32},
        {u"0X1f"_s, 31},
        {u"$1A"_s, 26},
        {u"x10"_s, 16},
        {u"X10"_s, 16},
        {u" 42"_s, 42},
        {u"-7"_s, -7},
        {u"+7"_s, 7},
        {u"007"_s, 7},
        {u"-$10"_s, -16},
        {u"2147483647"_s, INT_MAX},
        {u"-2147483648"_s, INT_MIN},
        {u"2147483648"_s, Default},
        {u"-2147483649"_s, Default},
        {u"4294967296"_s, Default},
        {u"99999999999999999999999"_s, Default},
        // Hexadecimal is a 32-bit pattern; leading zeros are not significant digits.
        {u"$FFFFFFFF"_s, -1},
        {u"$80000000"_s, INT_MIN},
        {u"-$FFFFFFFF"_s, 1},
        {u"$000000001"_s, 1},
        {u"$100000000"_s, Default},
        {u"abc"_s, Default},
        {u""_s, Default},
        {u" "_s, Default},
        {u"42 "_s, Default},
        {u"4 2"_s, Default},
        {u"\t42"_s, Default},
        {u"- 7"_s, Default},
        {u"+-7"_s, Default},
        {u"-"_s, Default},
        {u"0x"_s, Default},
        {u"$"_s, Default},
        {u"$G"_s, Default},
        {u"0x-5"_s, Default},
        {u"1.0"_s, Default},
        {u"\u0664\u0662"_s, Default}, // Arabic-Indic digits are not ours
    };
    // Decimal text must fit a 32-bit int, so 2147483648 gives the default. Hexadecimal after 0x,
    // 0X, $, x or X is read as a 32-bit pattern, so $FFFFFFFF is -1 and -$FFFFFFFF negates that to
    // 1. A sign may only come before the prefix, and a leading space is accepted where a trailing
    // one, a tab or an inner space is not.
    for (const auto &c : cases)
        EXPECT_EQ(StrToIntDef(c.text, Default), c.value) << c.text.toStdString();
}

TEST(StrToBoolDefTest, AnyIntegerButZeroIsTrue)
{
    const struct
    {
        QString text;
        bool defaultValue;
        bool value;
    } cases[] = {
        {u"1"_s, false, true},   {u"2"_s, false, true},   {u"-1"_s, false, true},
        {u"$10"_s, false, true}, {u"0"_s, true, false},   {u"yes"_s, false, false},
        {u"yes"_s, true, true},  {u""_s, true, true},     {u""_s, false, false},
        {u"true"_s, true, true}, {u"1 "_s, false, false},
    };
    // Any integer the parser accepts, $10 included, is true unless it is 0; text it rejects, such
    // as yes, true or 1 with a trailing space, gives the default.
    for (const auto &c : cases)
        EXPECT_EQ(StrToBoolDef(c.text, c.defaultValue), c.value)
            << c.text.toStdString() << " default " << c.defaultValue;
    EXPECT_EQ(BoolToStr(true), u"1"_s);
    EXPECT_EQ(BoolToStr(false), u"0"_s);
    // INT_MIN checks that the most negative int is written in full.
    EXPECT_EQ(IntToStr(INT_MIN), u"-2147483648"_s);
}

TEST(FloatToStrTest, FifteenSignificantDigitsInEitherLocale)
{
    const struct
    {
        long double value;
        QString text; // as a "." locale writes it
    } cases[] = {
        {0.0L, u"0"_s},
        {-0.0L, u"0"_s},
        {1.0L, u"1"_s},
        {1234567890.0L, u"1234567890"_s},
        {1.5L, u"1.5"_s},
        {-1.5L, u"-1.5"_s},
        {-2048.0L, u"-2048"_s},
        {123.456L, u"123.456"_s},
        {0.1L, u"0.1"_s},
        {1e14L, u"100000000000000"_s},
        {999999999999999.0L, u"999999999999999"_s},
        {1e15L, u"1E15"_s},
        {-1e15L, u"-1E15"_s},
        {123456789012345678.0L, u"1.23456789012346E17"_s},
        {0.0001L, u"0.0001"_s},
        {0.00012L, u"0.00012"_s},
        {0.00001L, u"1E-5"_s},
        {0.000012345L, u"1.2345E-5"_s},
        {-0.00000015L, u"-1.5E-7"_s},
        {1.0L / 3, u"0.333333333333333"_s},
        {2.0L / 3, u"0.666666666666667"_s},
        // Rounding carries into a new digit, and the rounded value decides the form.
        {999999999999999.9L, u"1E15"_s},
        {0.000099999999999999999L, u"0.0001"_s},
        {9.9999999999999999L, u"10"_s},
        {LDBL_MAX, u"1.18973149535723E4932"_s},
        {-LDBL_MAX, u"-1.18973149535723E4932"_s},
        {std::numeric_limits<long double>::denorm_min(), u"3.64519953188247E-4951"_s},
        {std::numeric_limits<long double>::quiet_NaN(), u"NAN"_s},
        {std::numeric_limits<long double>::infinity(), u"INF"_s},
        {-std::numeric_limits<long double>::infinity(), u"-INF"_s},
    };
    // Values are written to fifteen significant digits with trailing zeros dropped; from 1E15 up
    // and below 0.0001 the E form is used, chosen after rounding, so 999999999999999.9 becomes
    // 1E15. Negative zero is written 0, and NaN and the infinities NAN, INF and -INF.
    for (const auto &c : cases) {
        EXPECT_EQ(FloatToStr(c.value, DotLocale()), c.text) << c.text.toStdString();
        EXPECT_EQ(FloatToStr(c.value, CommaLocale()), WithComma(c.text)) << c.text.toStdString();
    }
}

TEST(StrToFloatTest, ReadsWhatFloatToStrWritesAndCorrectlyRounded)
{
    const struct
    {
        QString text; // as a "." locale writes it
        long double value;
    } cases[] = {
        {u"0"_s, 0.0L},
        {u"1234567890"_s, 1234567890.0L},
        {u"1.5"_s, 1.5L},
        {u"-2048"_s, -2048.0L},
        {u"+7"_s, 7.0L},
        {u"0.1"_s, 0.1L},
        {u"1E15"_s, 1e15L},
        {u"1e15"_s, 1e15L},
        {u"1E+15"_s, 1e15L},
        {u"1.23456789012346E17"_s, 1.23456789012346e17L},
        {u"0.0001"_s, 0.0001L},
        {u"1E-5"_s, 1e-5L},
        {u"1.2345E-5"_s, 1.2345e-5L},
        {u"0.333333333333333"_s, 0.333333333333333L},
        {u"  1.5  "_s, 1.5L},
        {u" -1.5E-7"_s, -1.5e-7L},
        {u"5."_s, 5.0L},
        {u".5"_s, 0.5L},
        {u"1.e2"_s, 100.0L},
        {u"00012"_s, 12.0L},
        {u"1e0004"_s, 1e4L},
        // Halfway between 1 and the next long double rounds to even; a hair above does not.
        // A conversion through double would give 1 for both.
        {u"1.0000000000000000000542101086242752217003726400434970855712890625"_s, 1.0L},
        {u"1.00000000000000000005421010862427522170037264004349708557128906250001"_s,
         1.0L + 0x1p-63L},
        // Underflow is a value.
        {u"1e-99999"_s, 0.0L},
        {u"3.64519953188247E-4951"_s, std::numeric_limits<long double>::denorm_min()},
    };
    // Besides what FloatToStr writes, StrToFloat takes a lower-case e, a signed exponent,
    // surrounding spaces, a missing integer or fraction part and leading zeros. The long cases
    // show one rounding straight to long double: 1 + 2^-64 lies midway between 1 and 1 + 2^-63 and
    // ties to even, while one more digit rounds up.
    for (const auto &c : cases) {
        EXPECT_EQ(StrToFloat(c.text, DotLocale()), c.value) << c.text.toStdString();
        EXPECT_EQ(StrToFloat(WithComma(c.text), CommaLocale()), c.value) << c.text.toStdString();
    }
}

TEST(StrToFloatTest, SeparatorAloneOrLast)
{
    const struct
    {
        QString text;
        long double value;
        bool negative;
    } cases[] = {
        {u"1000,"_s, 1000.0L, false}, {u","_s, 0.0L, false},   {u",5"_s, 0.5L, false},
        {u"-,"_s, 0.0L, true},        {u",e5"_s, 0.0L, false}, {u" 1,25 "_s, 1.25L, false},
    };
    for (const auto &c : cases) {
        // In a "," locale the separator alone reads as 0, even with only an exponent after it, and
        // signbit shows that "-," keeps its sign as a negative zero.
        const long double value = StrToFloat(c.text, CommaLocale());
        EXPECT_EQ(value, c.value) << c.text.toStdString();
        EXPECT_EQ(std::signbit(value), c.negative) << c.text.toStdString();
    }
}

TEST(StrToFloatTest, RejectsWithTheTextInTheMessage)
{
    const QString invalid[] = {
        u"abc"_s,     u""_s,         u" "_s,   u"1e"_s,  u"1e+"_s,   u"1,2"_s,     u"1.2.3"_s,
        u"1e99999"_s, u"-1e99999"_s, u"nan"_s, u"NAN"_s, u"inf"_s,   u"INF"_s,     u"0x1p3"_s,
        u"+"_s,       u"-"_s,        u".e"_s,  u"e5"_s,  u"1 000"_s, u"1,000.5"_s, u"1.5x"_s,
        u"1e5.5"_s,   u"--1"_s,      u"+-1"_s, u"\t1"_s, u"1\n"_s,   u"\u0661"_s,  u"\u00e41"_s,
    };
    // Rejected: thousands separators, a second separator, exponents with no digits or beyond range
    // (1e99999 fails though 1e-99999 reads as 0), hexadecimal floats, the NAN and INF that
    // FloatToStr writes, doubled signs, tabs, newlines and non-ASCII digits; each message quotes
    // the text unchanged.
    for (const QString &text : invalid) {
        EXPECT_EQ(FloatError(text),
                  u"'%1' is not a valid floating point value"_s.arg(text).toStdString())
            << text.toStdString();
    }
    // The text appears in the message as UTF-8 bytes.
    EXPECT_EQ(FloatError(u"\u00e4"_s), "'\xC3\xA4' is not a valid floating point value");
    // The report reads the message as a C string: a zero byte must not end it early.
    EXPECT_EQ(FloatError(u"1"_s + QChar(0) + u"5"_s),
              "'1\xEF\xBF\xBD"
              "5' is not a valid floating point value");
    // In a "," locale the point is as foreign as the comma is in a "." one.
    EXPECT_THROW(StrToFloat(u"1.5"_s, CommaLocale()), std::runtime_error);
}

TEST(FloatToStrTest, IntegersBelowTenToTheFifteenRoundTrip)
{
    std::vector<long long> samples;
    for (long long i = 0; i <= 1000; ++i)
        samples.push_back(i);
    // Dense just below 10^15, where all 15 digits count, then spread over the range.
    for (long long i = 0; i < 2000; ++i)
        samples.push_back(999'999'999'999'999 - i);
    // i*i*i*124987 reaches about 9.98e14 at i = 1999, so these samples stay positive, spread from
    // about 1.6e12 up to just below 10^15.
    for (long long i = 1; i < 2000; ++i)
        samples.push_back(999'999'999'999'999 - i * i * i * 124'987);
    samples.push_back(1LL << 49);
    samples.push_back((1LL << 49) + 1);
    for (const long long sample : samples) {
        for (const long long value : {sample, -sample}) {
            const QString text = FloatToStr(static_cast<long double>(value), DotLocale());
            // Below 10^15 the text must be the plain integer with no E and no separators, and it
            // must read back to the same value; ASSERT stops at the first of thousands of
            // failures.
            ASSERT_EQ(text, QString::number(value));
            ASSERT_EQ(StrToFloat(text, DotLocale()), static_cast<long double>(value)) << value;
        }
    }
    // 10^15 itself is written in the E form, so its reading back is checked in the "," locale too.
    EXPECT_EQ(StrToFloat(FloatToStr(1e15L, CommaLocale()), CommaLocale()), 1e15L);
}

} // namespace
