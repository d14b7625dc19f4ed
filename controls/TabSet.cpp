#include "controls/TabSet.h"
