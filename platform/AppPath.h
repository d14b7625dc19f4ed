#pragma once

#include <QString>

// The full path of the running executable, links resolved.
QString ExecutablePath();
