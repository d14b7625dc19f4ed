#include "platform/IPHelper.h"

QString MacAddressToText(const std::array<uint8_t, 8> &, uint32_t) { return {}; }
QString IPAddressToText(uint32_t) { return {}; }
