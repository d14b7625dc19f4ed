#pragma once

#include <QIcon>

// The program's own icon: a small scope screen with a download and an upload trace, drawn
// at each size a window manager or tray may ask for.
QIcon OrvalisIcon();
