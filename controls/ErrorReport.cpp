/*
 * Turns an exception into report text and hands it to one replaceable reporter, kept in a
 * function-local static that by default shows a modal critical box. SetErrorReporter swaps the
 * reporter and returns the previous one, so a caller can put it back.
 */
#include "controls/ErrorReport.h"

#include <QMessageBox>

namespace {

void ShowErrorBox(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Orvalis"), text, QMessageBox::Ok);
    box.exec();
}

TErrorReporter &CurrentReporter()
{
    static TErrorReporter reporter = ShowErrorBox;
    return reporter;
}

} // namespace

QString ErrorReportText(const QString &message)
{
    // "Failed" becomes "Failed.", while "Failed." and "(x)" stay as they are, since ')' sorts
    // before '.'.
    if (!message.isEmpty() && message.back() > u'.')
        return message + u'.';
    return message;
}

void ReportError(const std::exception &error)
{
    const QString text = ErrorReportText(QString::fromUtf8(error.what()));
    // A reporter that fails itself must not take the program down with it.
    try {
        CurrentReporter()(text);
    } catch (...) {
        qWarning("Orvalis: %s", qUtf8Printable(text));
    }
}

TErrorReporter SetErrorReporter(TErrorReporter reporter)
{
    TErrorReporter previous = std::move(CurrentReporter());
    // An empty reporter brings the message box back, so the current reporter is never empty.
    CurrentReporter() = reporter ? std::move(reporter) : TErrorReporter(ShowErrorBox);
    return previous;
}
