#pragma once

#include <QIcon>
#include <QImage>

// The program's own icon: a small scope screen with a download and an upload trace, drawn
// at each size a window manager or tray may ask for.
QIcon OrvalisIcon();
// The same picture at one size, for files that a desktop reads (the launcher's icon).
QImage OrvalisIconImage(int size);
