/*
 * Tests InterfaceNameText, which turns a 16-byte interface name into text. Valid UTF-8 is kept,
 * each byte outside valid UTF-8 becomes a lowercase "\x" escape, and a backslash is doubled so
 * that escaped bytes and literal text never collide.
 */
#include "platform/InterfaceName.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace Qt::StringLiterals;

namespace {

// Pads with zero bytes and cuts at 16, so a 16-byte input has no terminator.
std::array<char, 16> Name(const std::string &bytes)
{
    std::array<char, 16> name{};
    std::memcpy(name.data(), bytes.data(), std::min(bytes.size(), name.size()));
    return name;
}

struct TNameCase
{
    std::string Bytes;
    QString Text;
};

TEST(InterfaceNameTest, TextOfAName)
{
    const TNameCase cases[] = {
        {"eth0", u"eth0"_s},
        {"wlp3s0", u"wlp3s0"_s},
        {"caf\xC3\xA9", u"caf\u00E9"_s}, // UTF-8 stays as it reads
        {"d\xFF", u"d\\xff"_s},
        {"d\xFE", u"d\\xfe"_s},
        {"a\\xff", u"a\\\\xff"_s}, // the text "\xff" is not the byte
        {"\xC3", u"\\xc3"_s}, // a sequence cut short
        {"\xC0\xAF", u"\\xc0\\xaf"_s}, // an overlong form
        {"\xED\xA0\x80", u"\\xed\\xa0\\x80"_s}, // a surrogate
        {"0123456789abcdef", u"0123456789abcdef"_s}, // all 16 bytes, no terminator
    };
    for (const TNameCase &each : cases)
        EXPECT_EQ(InterfaceNameText(Name(each.Bytes)), each.Text) << each.Bytes;
}

// Each pair of distinct names, an invalid byte against the literal text of its escape included,
// must give different texts.
TEST(InterfaceNameTest, DistinctNamesGiveDistinctTexts)
{
    const std::string names[] = {"d\xFF", "d\xFE", "d\\xff", "d\\xfe", "d\xEF\xBF\xBD", "d?"};
    for (const std::string &a : names) {
        for (const std::string &b : names) {
            if (a != b) {
                EXPECT_NE(InterfaceNameText(Name(a)), InterfaceNameText(Name(b))) << a << b;
            }
        }
    }
}

} // namespace
