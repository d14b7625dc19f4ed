/*
 * Tests how locale data becomes TFormatSettings: thousand and decimal separators, the short date
 * pattern and the long time pattern. They also cover the helpers that pick a one-unit separator
 * and strip the time-zone field from time patterns. ReadUserFormatSettings depends on the process
 * environment, so one test reruns this test program as a child with chosen locale variables and
 * parses the settings the child prints after a marker.
 */
#include "platform/UserLocale.h"
#include "platform/UserLocaleDetail.h"
#include "support/QtPrinters.h"

#include <QCoreApplication>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Joins the four compared fields with tabs, so a mismatch shows every field in one string and the
// child can print its settings on one line.
QString Describe(const TFormatSettings &settings)
{
    return QStringList{settings.ThousandSeparator, settings.DecimalSeparator,
                       settings.ShortDateFormat, settings.LongTimeFormat}
        .join(u'\t');
}

TEST(UserLocaleTest, FormatSettingsOfALocale)
{
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::English, QLocale::UnitedStates))),
              u",\t.\tM/d/yy\th:mm:ss AP"_s);
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::German, QLocale::Germany))),
              u".\t,\tdd.MM.yy\tHH:mm:ss"_s);
    // The French thousands separator is the narrow no-break space U+202F.
    EXPECT_EQ(Describe(FormatSettingsOf(QLocale(QLocale::French, QLocale::France))),
              u"\u202F\t,\tdd/MM/yyyy\tHH:mm:ss"_s);
}

TEST(UserLocaleTest, SeparatorFallsBackUnlessOneCodeUnit)
{
    // A separator is used only when the string is exactly one UTF-16 unit. An empty string, a
    // character with a direction mark, or one character written as a surrogate pair all give the
    // fallback.
    EXPECT_EQ(SingleCharOr(u"."_s, u','), QChar(u'.'));
    EXPECT_EQ(SingleCharOr(u"\u202F"_s, u','), QChar(0x202F));
    EXPECT_EQ(SingleCharOr(QString(), u','), QChar(u','));
    EXPECT_EQ(SingleCharOr(u"\u200F,"_s, u'.'), QChar(u'.')); // with a direction mark
    EXPECT_EQ(SingleCharOr(u"\U0001D7CE"_s, u','), QChar(u',')); // a surrogate pair
}

TEST(UserLocaleTest, WithoutTimeZoneDropsTheZoneAndWhatItLeaves)
{
    const struct
    {
        QString Format;
        QString Expected;
    } cases[] = {
        {u"HH:mm:ss t"_s, u"HH:mm:ss"_s},
        {u"h:mm:ss AP t"_s, u"h:mm:ss AP"_s},
        {u"H:mm:ss (t)"_s, u"H:mm:ss"_s},
        {u"APh:mm:ss [t]"_s, u"APh:mm:ss"_s},
        {u"h:mm:ss AP, t"_s, u"h:mm:ss AP"_s},
        {u"t HH:mm:ss"_s, u"HH:mm:ss"_s},
        {u"HH:tt mm"_s, u"HH: mm"_s},
        {u"H:mm:ss 'ч'. t"_s, u"H:mm:ss 'ч'."_s},
        {u"HH 'h' mm 'min' ss 's' t"_s, u"HH 'h' mm 'min' ss 's'"_s},
        {u"HH 'at' mm 'o''clock t' t"_s, u"HH 'at' mm 'o''clock t'"_s},
        {u"HH ''t"_s, u"HH ''"_s},
        {u"HH:mm:ss"_s, u"HH:mm:ss"_s},
        {QString(), QString()},
    };
    // The cases show that the zone field t goes away together with the space, comma or emptied
    // brackets around it, and that a doubled tt goes whole. A t inside quoted literal text,
    // including text after an escaped quote, is kept.
    for (const auto &row : cases)
        EXPECT_EQ(WithoutTimeZone(row.Format), row.Expected) << row.Format.toStdString();
}

// Qt's own locale data: every long time format loses its zone and nothing else dangles.
TEST(UserLocaleTest, EveryQtLocaleLosesItsZone)
{
    // Matches a quoted literal, so that t letters inside quoted text are not taken for zone
    // fields.
    const QRegularExpression quoted(u"'[^']*'"_s);
    const auto locales
        = QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
    ASSERT_GT(locales.size(), 100);
    for (const QLocale &locale : locales) {
        const QString format = FormatSettingsOf(locale).LongTimeFormat;
        SCOPED_TRACE((locale.name() + u": "_s + format).toStdString());
        // Literal text is removed only for the checks on pattern letters; the checks for emptiness
        // and for the pattern's edges use the full format.
        const QString unquoted = QString(format).remove(quoted);
        EXPECT_FALSE(unquoted.contains(u't'));
        EXPECT_FALSE(unquoted.contains(u"()"_s) || unquoted.contains(u"[]"_s));
        EXPECT_FALSE(format.isEmpty());
        EXPECT_FALSE(format.front().isSpace() || format.back().isSpace() || format.back() == u',');
    }
}

// QLocale::system() reads the environment once per process, so the real reader runs in a
// child copy of this test program with the locale variables set.
constexpr char ChildVariable[] = "ORVALIS_PRINT_USER_FORMAT";
// The child prints this before the settings, so the parent can find them among gtest's own output.
constexpr char ChildMarker[] = "USER_FORMAT:";

TEST(UserLocaleChild, PrintsReadUserFormatSettings)
{
    // Skipped in an ordinary run, so only the child started by ReadsTheLocaleCategories prints
    // anything.
    if (!qEnvironmentVariableIsSet(ChildVariable))
        GTEST_SKIP() << "runs only as the child of UserLocaleTest.ReadsTheLocaleCategories";
    std::printf("%s%s\n", ChildMarker, Describe(ReadUserFormatSettings()).toUtf8().constData());
}

TEST(UserLocaleTest, ReadsTheLocaleCategories)
{
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale french(QLocale::French, QLocale::France);
    // Builds the expected settings when numbers and times follow different locales: separators
    // come from the first locale, date and time patterns from the second.
    const auto mixed = [](const QLocale &numeric, const QLocale &time) {
        TFormatSettings settings = FormatSettingsOf(time);
        settings.ThousandSeparator = FormatSettingsOf(numeric).ThousandSeparator;
        settings.DecimalSeparator = FormatSettingsOf(numeric).DecimalSeparator;
        return settings;
    };
    const struct
    {
        QStringList Variables;
        TFormatSettings Expected;
    } cases[] = {
        {{u"LANG=de_DE.UTF-8"_s}, FormatSettingsOf(german)},
        {{u"LANG=en_US.UTF-8"_s, u"LC_ALL=fr_FR.UTF-8"_s}, FormatSettingsOf(french)},
        {{u"LANG=C"_s, u"LC_NUMERIC=de_DE.UTF-8"_s, u"LC_TIME=en_US.UTF-8"_s}, mixed(german, us)},
        {{u"LANG=C"_s}, TFormatSettings{u',', u'.', u"d MMM yyyy"_s, u"HH:mm:ss"_s}},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.Variables.join(u' ').toStdString());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Every inherited locale variable is dropped first, so each case depends only on its own
        // list. For example, LC_ALL overrides LANG, while LC_NUMERIC and LC_TIME each set only
        // their own part.
        for (const QString &name : environment.keys()) {
            if (name.startsWith(u"LC_"_s) || name == u"LANG"_s || name == u"LANGUAGE"_s)
                environment.remove(name);
        }
        for (const QString &variable : row.Variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        environment.insert(QString::fromLatin1(ChildVariable), u"1"_s);

        QProcess child;
        child.setProcessEnvironment(environment);
        // The filter runs only the child test in this copy of the program.
        child.start(QCoreApplication::applicationFilePath(),
                    {u"--gtest_filter=UserLocaleChild.*"_s});
        ASSERT_TRUE(child.waitForFinished(60000));
        ASSERT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();

        const QString output = QString::fromUtf8(child.readAllStandardOutput());
        const qsizetype start = output.indexOf(QLatin1StringView(ChildMarker));
        ASSERT_GE(start, 0) << output.toStdString();
        // The text after the marker, up to the end of its line, is the child's settings.
        const QString line = output.mid(start + qstrlen(ChildMarker)).section(u'\n', 0, 0);
        EXPECT_EQ(line, Describe(row.Expected));
    }
}

} // namespace
