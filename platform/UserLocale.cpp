#include "platform/UserLocale.h"

TFormatSettings ReadUserFormatSettings() { return {}; }
