#pragma once

#include "platform/FormatSettings.h"

#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>

// The texts that the user reads: amounts, rates, dates and the adapters' addresses.

// An amount of octets in five steps of 1024: "1,023.50 KB", "4.00 GB".
QString FormatBytes(long double value, const TFormatSettings &format);
// A link speed in bits per second, stepped by 1024 as well: "95.37 Mbps".
QString FormatBitRate(long double value, const TFormatSettings &format);
// The short date, a blank and the long time; the date alone at exactly 00:00:00.
QString DateTimeToStr(const QDateTime &value, const TFormatSettings &format);

// "00-1A-2B-3C-4D-5E"; "00-00-00-00-00-00" for a length of 0. Lengths above 8 read 8 bytes.
QString MacAddressToText(const std::array<uint8_t, 8> &bytes, uint32_t length);
// "192.168.  1. 10": each octet right-aligned in three characters.
QString IPAddressToText(uint32_t address);
