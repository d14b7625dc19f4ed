#include "app/ErrorReport.h"
