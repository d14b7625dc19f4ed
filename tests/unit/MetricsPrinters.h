#pragma once

#include <QByteArray>

#include <ostream>

// Lets test failures show the endpoint's bytes as text, escaped as C would write them.
inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
    *out << '"';
    for (const char c : bytes) {
        if (c == '\n')
            *out << "\\n";
        else if (c == '"' || c == '\\')
            *out << '\\' << c;
        else if (c >= 0x20 && c < 0x7f)
            *out << c;
        else
            *out << "\\x"
                 << "0123456789abcdef"[(c >> 4) & 15] << "0123456789abcdef"[c & 15];
    }
    *out << '"';
}
