#pragma once

#include <QString>

#include <array>

// The text of a kernel interface name (IFNAMSIZ bytes, zero-terminated). The kernel takes any
// bytes but "/", ":" and blanks, so a name need not be UTF-8: each byte that does not decode
// is written "\xNN" and a backslash "\\", so that two names never give the same text.
QString InterfaceNameText(const std::array<char, 16> &name);
