/*
 * Tests that the main form shows every amount, address, time, duration, caption and tab title in
 * full in its font, that over-wide text keeps its start in view and a tooltip appears only when
 * text overflows, and that screen readers and the keyboard can read the status and change tabs.
 * Widths come from the font's metrics, via Needs, and are compared with each field's TextRoom or
 * with the rectangles the widget's style reports. The fixture supplies the form, its fake adapter
 * tables and the record of tab selections, and each test fills the tables before it polls.
 */
#include "controls/LabeledEdit.h"
#include "controls/StaticText.h"
#include "platform/UserLocaleDetail.h"
#include "support/MainFormFixture.h"

#include <QAccessible>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QStyleOptionTab>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cmath>

using namespace Qt::StringLiterals;

namespace {

// What a text needs, in whole pixels, in a widget's own font.
int Needs(const QWidget *widget, const QString &text)
{
    // Advances are fractional, so they are rounded up rather than truncated: a text 41.3 px wide
    // needs 42, and a field with 41 px of room fails.
    return int(std::ceil(QFontMetricsF(widget->font()).horizontalAdvance(text)));
}

// Two settings that hold the same two separator characters in swapped order, so each amount is
// measured in both styles.
const TFormatSettings CommaDot{u',', u'.', u"M/d/yyyy"_s, u"h:mm:ss AP"_s};
const TFormatSettings DotComma{u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s};

// Every amount that the page can show with up to four integer digits: the rows of the
// formatters' tables and the widest form of each unit, just under the next unit and at it.
std::vector<long double> AmountsUpToFourDigits()
{
    // Fixed cases, among them counts on either side of the 1024 and 1024² steps, the largest
    // 32-bit count, one tebibyte, a negative amount and round decimal counts.
    std::vector<long double> values{
        0,       1,       1023,      1024,       1152,       1536,       1048064,
        1048575, 1048576, 123456789, 1073741823, 1073741824, 4294967295, 1099511627776.0L,
        5e15L,   -2048,   1000,      10000000,   54000000,   100000000,  1000000000};
    // The loop runs five times with unit set to 1, 1024, 1024², 1024³ and 1024⁴, adding four
    // values at each step: 20 values on top of the 21 fixed ones.
    long double unit = 1;
    for (int i = 0; i < 5; ++i, unit *= 1024) {
        values.push_back(1023.99L * unit);
        values.push_back(1023.994L * unit);
        values.push_back(1024 * unit - 1);
        values.push_back(8888.88L * unit); // the TB row has no ceiling: four digits there too
    }
    return values;
}

// Shares the main-form fixture and shows the form, so layouts have sized each widget before any
// width is compared.
class PageLegibilityTest : public MainFormTest
{
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        Form->show();
    }

    // The fields that show amounts, with the formatter that fills each.
    std::vector<std::pair<TLabeledEdit *, QString (*)(long double, const TFormatSettings &)>>
    AmountFields() const
    {
        // Nine fields: the link speed is formatted as a bit rate, and the others as byte counts.
        return {{Form->ledSpeed, FormatBitRate},    {Form->ledOctInSec, FormatBytes},
                {Form->ledPeakINSec, FormatBytes},  {Form->ledAvgINSec, FormatBytes},
                {Form->ledTotalIN, FormatBytes},    {Form->ledOctOUTSec, FormatBytes},
                {Form->ledPeakOUTSec, FormatBytes}, {Form->ledAvgOUTSec, FormatBytes},
                {Form->ledTotalOUT, FormatBytes}};
    }
};

TEST_F(PageLegibilityTest, TheFaceChosenForTheLayoutIsTheOneInUse)
{
    // Without it the widths below would be measured in a fallback and mean nothing.
    EXPECT_EQ(QFontInfo(Form->font()).family(), u"Liberation Sans Narrow"_s);
    // The font must have a pixel size, so a font set in points fails here as well.
    EXPECT_GE(Form->font().pixelSize(), 10) << "legible";
    EXPECT_EQ(QFontInfo(Form->ledTotalIN->font()).family(), u"Liberation Sans Narrow"_s);
}

TEST_F(PageLegibilityTest, EveryValueUpToFourIntegerDigitsFitsItsField)
{
    // Nine fields, each with two settings and 41 values, give 738 checks. Each failure names the
    // text, the field and its x position.
    for (const auto &[field, format] : AmountFields()) {
        for (const TFormatSettings &locale : {CommaDot, DotComma}) {
            for (long double value : AmountsUpToFourDigits()) {
                const QString text = format(value, locale);
                EXPECT_LE(Needs(field, text), field->TextRoom())
                    << text.toStdString() << " in " << field->accessibleName().toStdString()
                    << " at " << field->x();
            }
        }
    }

    // Any 6-byte hardware address: every byte its widest hexadecimal pair.
    QChar widest = u'0';
    // The digit with the largest advance is kept, and a tie keeps the earlier digit. If 'D' is the
    // widest, the byte is 0xDD, which is 221.
    for (QChar digit : u"0123456789ABCDEF"_s) {
        if (Needs(Form->ledMACAddress, digit) > Needs(Form->ledMACAddress, widest))
            widest = digit;
    }
    const auto byte = uint8_t(QString(2, widest).toUInt(nullptr, 16));
    // Eight bytes are passed with a length of 6.
    const QString mac = MacAddressToText({byte, byte, byte, byte, byte, byte, 0, 0}, 6);
    EXPECT_LE(Needs(Form->ledMACAddress, mac), Form->ledMACAddress->TextRoom())
        << mac.toStdString();

    // The start time in the formats of the user's locale, and of others users have.
    const QDateTime late(QDate(2026, 12, 28), QTime(23, 58, 58));
    // 12:58 shows as 12 in a 12-hour format, and 23:58 as 23 in a 24-hour one, so each time has
    // two-digit hours.
    const QDateTime pm(QDate(2026, 12, 28), QTime(12, 58, 58));
    // Default settings, the system locale and twelve named locales give 14 formats, each checked
    // with two times: 28 checks.
    std::vector<TFormatSettings> formats{TFormatSettings(), FormatSettingsOf(QLocale::system())};
    for (const char *name : {"en_US", "en_GB", "de_DE", "fr_FR", "es_ES", "it_IT", "nl_NL", "pt_BR",
                             "ru_RU", "pl_PL", "sv_SE", "C"})
        formats.push_back(FormatSettingsOf(QLocale(QString::fromLatin1(name))));
    for (const TFormatSettings &format : formats) {
        for (const QDateTime &when : {late, pm}) {
            const QString text = DateTimeToStr(when, format);
            EXPECT_LE(Needs(Form->ledStartedAt, text), Form->ledStartedAt->TextRoom())
                << text.toStdString();
        }
    }

    // The longest duration that 32 bits of seconds can give.
    TFakeIPHelper none;
    TTraffic record(TFakeIPHelper::Row(1), nullptr, none, Clock);
    // 4294967295 seconds is about 49,710 days.
    record.SecondsActive = 4294967295u;
    EXPECT_LE(Needs(Form->ledActiveFor, record.GetActiveForText()), Form->ledActiveFor->TextRoom());
}

TEST_F(PageLegibilityTest, AFieldShowsTheStartOfATextTooWideForIt)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0,
                                            "enp0s31f6 (the uplink to the lab switch "
                                            "on the second floor, rack four, port 17)")};
    Form->PollAdapters();
    TLabeledEdit *field = Form->ledAdapterDescription;
    // Checks that the text really overflows, or the cursor checks below would prove nothing.
    ASSERT_GT(Needs(field, field->text()), field->TextRoom());
    EXPECT_EQ(field->cursorPosition(), 0);
    // The cursor marks what is scrolled into view: at the left edge, the text's start shows.
    QCoreApplication::processEvents();
    field->repaint();
    const QRect cursor = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
    // The cursor has to lie in the left quarter of the field, which means the text has not been
    // scrolled to its end.
    EXPECT_LT(cursor.left(), field->width() / 4);

    // A value a little too wide for a small field keeps its front too.
    Form->ledTotalIN->SetTextIfChanged(u"88,888,888.88 MB"_s);
    // SetTextIfChanged leaves the cursor at 0 here too.
    EXPECT_EQ(Form->ledTotalIN->cursorPosition(), 0);
}

TEST_F(PageLegibilityTest, EveryCaptionShowsWhole)
{
    // Room for each push button is the contents rectangle its style reports, not the button's full
    // width.
    for (QPushButton *button : Form->findChildren<QPushButton *>()) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room
            = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        EXPECT_LE(Needs(button, button->text()), room.width()) << button->text().toStdString();
    }
    for (QCheckBox *box : Form->findChildren<QCheckBox *>()) {
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        const QRect room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box);
        EXPECT_LE(Needs(box, box->text()), room.width()) << box->text().toStdString();
        // The caption's area also has to end inside the check box itself.
        EXPECT_LE(room.right(), box->rect().right());
    }
    for (QGroupBox *group : Form->findChildren<QGroupBox *>()) {
        if (group->title().isEmpty())
            continue;
        QStyleOptionGroupBox option;
        option.initFrom(group);
        option.text = group->title();
        // The label and the frame are both asked for, so the style places the title as it is
        // drawn.
        option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        option.textAlignment = group->alignment();
        const QRect label = group->style()->subControlRect(QStyle::CC_GroupBox, &option,
                                                           QStyle::SC_GroupBoxLabel, group);
        EXPECT_LE(Needs(group, group->title()), label.width()) << group->title().toStdString();
        EXPECT_TRUE(group->rect().contains(label)) << group->title().toStdString();
    }
    // Labels size themselves to their captions; each must stay inside its parent and clear
    // of the next caption on its row.
    for (QLabel *label : Form->findChildren<QLabel *>()) {
        // Labels with no text, and labels hidden within the form, are skipped.
        if (label->text().isEmpty() || !label->isVisibleTo(Form.get()))
            continue;
        EXPECT_LE(Needs(label, label->text()), label->contentsRect().width())
            << label->text().toStdString();
        EXPECT_TRUE(label->parentWidget()->rect().contains(label->geometry()))
            << label->text().toStdString();
        // Each label is compared with every visible captioned label under the same parent, not
        // only with those on its row, so each pair is checked twice.
        for (QLabel *other :
             label->parentWidget()->findChildren<QLabel *>(Qt::FindDirectChildrenOnly)) {
            if (other != label && other->isVisibleTo(Form.get()) && !other->text().isEmpty()) {
                EXPECT_FALSE(label->geometry().intersects(other->geometry()))
                    << label->text().toStdString() << " / " << other->text().toStdString();
            }
        }
    }
    QTabBar *pages = Form->pc->tabBar();
    for (int i = 0; i < pages->count(); ++i) {
        QStyleOptionTab option;
        option.initFrom(pages);
        // Uses the tab's real rectangle and the bar's shape, so the style gives the text area of
        // that tab.
        option.rect = pages->tabRect(i);
        option.text = pages->tabText(i);
        option.shape = pages->shape();
        const QRect text = pages->style()->subElementRect(QStyle::SE_TabBarTabText, &option, pages);
        EXPECT_LE(Needs(pages, pages->tabText(i)), text.width()) << pages->tabText(i).toStdString();
    }
}

TEST_F(PageLegibilityTest, TheDescriptionHintFollowsTheRoomTheTextHas)
{
    const QString description = u"eth0 (a description of middling length)"_s;
    TLabeledEdit *field = Form->ledAdapterDescription;
    // The frame is the part of the width that is not text room. Resizing to room plus frame then
    // leaves exactly room pixels, which the assertion below checks.
    const int frame = field->width() - field->TextRoom();
    // Measured in whole pixels with the form's font. Exactly that room gets no hint, one pixel
    // less gets one, and one pixel more gets none.
    const int needs = QFontMetrics(Form->font()).horizontalAdvance(description);
    for (const auto &[room, hinted] :
         {std::pair{needs, false}, std::pair{needs - 1, true}, std::pair{needs + 1, false}}) {
        SCOPED_TRACE(room);
        // The field is cleared first, so the description is set again at each width.
        field->SetTextIfChanged(QString());
        field->resize(room + frame, field->height());
        ASSERT_EQ(field->TextRoom(), room);
        field->SetTextIfChanged(description);
        EXPECT_EQ(field->toolTip(), hinted ? description : QString());
    }
}

// Links faster than the 4.29 Gb/s that 32 bits hold, as the kernel gives them, when the record
// is made and at each poll after.
TEST_F(PageLegibilityTest, AFastLinksSpeedShowsWholeAndRight)
{
    // 10,000,000,000 bps divided by 1024³ is 9.31, and 100,000,000,000 bps gives 93.13. Both
    // exceed 4,294,967,295, the largest 32-bit value.
    Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0, "veth0", 10'000'000'000),
                         TFakeIPHelper::Row(2, 0, 0, "eth100g", 100'000'000'000)};
    const struct
    {
        int Tab;
        QString Shown;
    } links[] = {{0, u"9.31 Gbps"_s}, {1, u"93.13 Gbps"_s}};
    // The first poll creates the records, and the second updates them.
    for (int poll = 0; poll < 2; ++poll) {
        Form->PollAdapters();
        for (const auto &link : links) {
            SCOPED_TRACE(link.Shown.toStdString());
            Form->TrafficTabs->SetTabIndex(link.Tab);
            EXPECT_EQ(Form->ledSpeed->text(), link.Shown) << "poll " << poll;
            EXPECT_LE(Needs(Form->ledSpeed, link.Shown), Form->ledSpeed->TextRoom());
        }
    }
}

TEST_F(PageLegibilityTest, AnAliasReadsInTheSystemsEncoding)
{
    // The description arrives as UTF-8 bytes, and the field must show the characters they encode.
    Tables.Interfaces = {TFakeIPHelper::Row(1, 0, 0, "veth0 (caf\xc3\xa9 \xe2\x86\x92 lab)")};
    Form->PollAdapters();
    EXPECT_EQ(Form->ledAdapterDescription->text(), u"veth0 (caf\u00e9 \u2192 lab)"_s);
}

TEST_F(PageLegibilityTest, ClearCountersLeavesARunningQuotaCheckOnItsBeat)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1)};
    Form->PollAdapters();
    ASSERT_TRUE(Form->VerifyMax->isActive());
    // Restarting a QTimer gives it a new timer id, so an unchanged id shows that the check was not
    // restarted.
    const int running = Form->VerifyMax->timerId();
    Form->ClearCountersButtonClick();
    EXPECT_EQ(Form->VerifyMax->timerId(), running) << "a restart would put the next check off";

    Form->VerifyMax->stop();
    // With the timer stopped, clearing the counters starts it again.
    Form->ClearCountersButtonClick();
    EXPECT_TRUE(Form->VerifyMax->isActive()) << "a stopped check is armed again";
}

TEST_F(PageLegibilityTest, AScreenReaderHearsTheStatusAndPicksAnAdapter)
{
    Tables.Interfaces = {TFakeIPHelper::Row(1), TFakeIPHelper::Row(2), TFakeIPHelper::Row(3)};
    for (uint8_t i = 1; i <= 3; ++i)
        Tables.AddAddress(i, 10, 0, 0, i);
    Form->PollAdapters();
    // Index 3 drops out of the table, so its tab stays but its adapter is gone.
    Tables.Interfaces.pop_back();
    Form->PollAdapters();
    // Tab 2 belongs to the vanished adapter, so the status reads as disconnected.
    Form->TrafficTabs->SetTabIndex(2);

    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(Form->StatusText);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->text(QAccessible::Name), u"NOT connected, NOT running"_s);
    QAccessibleTextInterface *text = status->textInterface();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(0, text->characterCount()), u"NOT connected, NOT running"_s);
    Form->TrafficTabs->SetTabIndex(0);
    EXPECT_EQ(status->text(QAccessible::Name), u"Connected, Running"_s) << "follows the text";
    EXPECT_EQ(text->text(0, text->characterCount()), u"Connected, Running"_s);

    QAccessibleInterface *strip = QAccessible::queryAccessibleInterface(Form->TrafficTabs);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->role(), QAccessible::PageTabList);
    ASSERT_EQ(strip->childCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface *tab = strip->child(i);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->role(), QAccessible::PageTab);
        EXPECT_EQ(tab->text(QAccessible::Name), Form->TrafficTabs->Caption(i));
        EXPECT_EQ(tab->state().selected, i == 0) << i;
        EXPECT_EQ(strip->indexOfChild(tab), i);
        EXPECT_EQ(tab->parent(), strip);
    }

    // Picking a tab goes the way of a click: the strip's change handler is asked first.
    Selections.clear();
    QAccessibleActionInterface *action = strip->child(2)->actionInterface();
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->actionNames().contains(QAccessibleActionInterface::pressAction()));
    action->doAction(QAccessibleActionInterface::pressAction());
    // The accessible press reaches the change handler exactly once, with index 2.
    EXPECT_EQ(Selections, (std::vector<int>{2}));
    EXPECT_EQ(Form->CurrentTraffic, Record(2));
    EXPECT_TRUE(strip->child(2)->state().selected);
    EXPECT_FALSE(strip->child(0)->state().selected);
    EXPECT_EQ(status->text(QAccessible::Name), u"NOT connected, NOT running"_s);

    // And from the keyboard: the strip takes the focus and the arrows move between tabs.
    EXPECT_TRUE(Form->TrafficTabs->focusPolicy() & Qt::TabFocus);
    Form->activateWindow();
    Form->TrafficTabs->setFocus();
    // Left from tab 2 selects tab 1.
    QTest::keyClick(Form->TrafficTabs, Qt::Key_Left);
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 1);
    EXPECT_EQ(Form->CurrentTraffic, Record(1));
    // The first Right goes back to 2. The second, at the last tab, changes nothing and records no
    // selection, which leaves {2, 1, 2}.
    QTest::keyClick(Form->TrafficTabs, Qt::Key_Right);
    QTest::keyClick(Form->TrafficTabs, Qt::Key_Right);
    EXPECT_EQ(Form->TrafficTabs->TabIndex(), 2) << "no wrap past the last tab";
    EXPECT_EQ(Selections, (std::vector<int>{2, 1, 2}));
}

} // namespace
