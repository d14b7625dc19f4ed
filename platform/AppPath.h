#pragma once

#include <QString>

// The folder of the running executable, with its trailing "/".
QString ExecutableFolder();
