#pragma once

#include <QByteArray>

// Creates the missing folders of the path, each open to its owner only (mode 0700), as the
// desktop's own folders under $XDG_CONFIG_HOME are. True when the path is a folder afterwards,
// also when another process made it in between.
bool MakeOwnFolders(const QByteArray &path);
