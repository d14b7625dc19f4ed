#pragma once

#include <QString>

#include <functional>

// Plain notices ("Key not found", the quota warnings): a modal message dialog centred on the
// screen, captioned with the application's title, with no icon and one OK button. It returns
// when the user has closed it; the timers go on ticking meanwhile.
void ShowMessage(const QString &text);

// Tests install their own notice to answer the dialog instead of a modal box.
using TNoticeShower = std::function<void(const QString &text)>;
TNoticeShower SetNoticeShower(TNoticeShower shower);
