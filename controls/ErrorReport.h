#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <stdexcept>

// The application's error report, and the one guard through which the toolkit enters the
// program: every slot, timer, event and control handler runs through Guarded(), so that no
// exception crosses the Qt event loop; the error is shown and the program goes on.

// The message as the report shows it: a full stop is appended when the last character
// sorts after ".".
QString ErrorReportText(const QString &message);

// Shows the report: by default a message box captioned "Orvalis" with the error icon. Tests
// install their own reporter to capture the text instead of a modal box.
using TErrorReporter = std::function<void(const QString &text)>;
void ReportError(const std::exception &error);
TErrorReporter SetErrorReporter(TErrorReporter reporter);

// Runs the handler; an error it raises ends it and reaches the report. Answers whether it
// ran to its end.
template<class F> bool Guarded(F &&handler) noexcept
{
    try {
        handler();
        return true;
    } catch (const std::exception &error) {
        ReportError(error);
    } catch (...) {
        ReportError(std::runtime_error("Unknown error"));
    }
    return false;
}
