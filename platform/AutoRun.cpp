#include "platform/AutoRun.h"
