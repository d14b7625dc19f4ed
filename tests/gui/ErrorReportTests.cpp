/*
 * Checks ErrorReportText, which finishes a message with a full stop, and Guarded, which runs a
 * handler, passes any exception's text to the installed reporter and returns whether the handler
 * completed.
 */
#include "controls/ErrorReport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A stop is added after a final letter or digit but not after '.', '!' or ')', and an empty
// message stays empty.
TEST(ErrorReportTest, AFullStopFollowsAMessageEndingAfterTheDot)
{
    const struct
    {
        const char *Message, *Shown;
    } cases[] = {
        {"Tab index out of bounds", "Tab index out of bounds."},
        {"Unable to write to /x/config.ini", "Unable to write to /x/config.ini."},
        {"Done.", "Done."},
        {"Really!", "Really!"}, // "!" sorts before "."
        {"(see log)", "(see log)"},
        {"value 1", "value 1."},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ErrorReportText(QString::fromUtf8(c.Message)), QString::fromUtf8(c.Shown));
}

TEST(ErrorReportTest, GuardedReportsTheErrorAndTheProgramGoesOn)
{
    QStringList shown;
    // SetErrorReporter returns the reporter it replaces; it is put back before the comparison, so
    // nothing else reports into this local list.
    const TErrorReporter previous = SetErrorReporter([&](const QString &text) { shown << text; });
    bool after = false;
    EXPECT_FALSE(Guarded([&] {
        throw std::out_of_range("Tab index out of bounds");
        after = true;
    }));
    EXPECT_FALSE(after) << "the error ends the handler";
    // An exception that is not a std::exception still counts as a failure and reaches the reporter
    // as "Unknown error."
    EXPECT_FALSE(Guarded([] { throw 42; }));
    EXPECT_TRUE(Guarded([] {}));
    SetErrorReporter(previous);
    EXPECT_EQ(shown,
              QStringList(
                  {QStringLiteral("Tab index out of bounds."), QStringLiteral("Unknown error.")}));
}

} // namespace
