#pragma once

#include <QProcessEnvironment>
#include <QString>

// The Qt platform to force, or an empty string to leave Qt's own choice: "xcb" when both a
// Wayland and an X display are there and the user chose no platform, because under Wayland
// the program may neither place its window nor keep it above the others.
QString ChosenQpaPlatform(const QProcessEnvironment &environment);
