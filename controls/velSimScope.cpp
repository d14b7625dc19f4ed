#include "controls/velSimScope.h"

TvelSimScope::TvelSimScope(QWidget *parent) : QWidget(parent) {}
