/*
 * Turns a zero-terminated interface name into text by walking its bytes. A byte that starts a
 * valid UTF-8 sequence is copied as that character, a backslash is doubled, and any other byte is
 * written as "\x" and two lowercase hex digits.
 */
#include "platform/InterfaceName.h"

#include <cstring>

namespace {

// Length of the valid UTF-8 sequence that starts at bytes[at], or 0 when it is not one.
qsizetype Utf8SequenceLength(const unsigned char *bytes, qsizetype at, qsizetype size)
{
    const unsigned char lead = bytes[at];
    if (lead < 0x80)
        return 1;
    qsizetype length = 0;
    char32_t floor = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        floor = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        floor = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        floor = 0x10000;
    } else {
        return 0;
    }
    if (at + length > size)
        return 0;
    // The lead byte keeps only its payload bits: 0x7F >> 2 = 0x1F keeps 5 bits for a two-byte
    // form, 0x0F keeps 4 for three bytes, and 0x07 keeps 3 for four.
    char32_t code = lead & (0x7F >> length);
    for (qsizetype i = 1; i < length; ++i) {
        if ((bytes[at + i] & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (bytes[at + i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past Unicode do not decode.
    if (code < floor || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

QString InterfaceNameText(const std::array<char, 16> &name)
{
    // When none of the 16 bytes is zero, the name is taken as all 16 bytes.
    const auto size = qsizetype(strnlen(name.data(), name.size()));
    const auto *bytes = reinterpret_cast<const unsigned char *>(name.data());
    QString text;
    text.reserve(size);
    qsizetype at = 0;
    while (at < size) {
        const qsizetype length = Utf8SequenceLength(bytes, at, size);
        if (length == 0) {
            // A byte 0xFF that does not decode gives "\xff".
            text += QStringLiteral("\\x%1").arg(bytes[at], 2, 16, QChar(u'0'));
            ++at;
        } else if (bytes[at] == '\\') {
            text += QStringLiteral("\\\\");
            ++at;
        } else {
            text += QString::fromUtf8(name.data() + at, length);
            at += length;
        }
    }
    return text;
}
