#include "platform/DisplayPlatform.h"
