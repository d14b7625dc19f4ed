#pragma once

#include "platform/FormatSettings.h"

// The separators and the date and time formats of the user's locale (LC_NUMERIC, LC_TIME),
// with "," and "." where the locale gives no separator.
TFormatSettings ReadUserFormatSettings();
