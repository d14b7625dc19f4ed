#pragma once

#include <QString>

// The kernel's id of the current boot: it changes at every start of the machine, so that the
// usage history can tell whether the counters it saved are still counting.
QString ReadBootId(const QString &fileName = QStringLiteral("/proc/sys/kernel/random/boot_id"));
