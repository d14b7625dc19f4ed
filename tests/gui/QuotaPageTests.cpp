/*
 * Checks the main window's quota page with GoogleTest: the design state and layout of its scope,
 * labels, figure edits and unit lists, the quota that each figure and unit give, the percentages
 * and totals each scope step shows, the warnings of the one-second check, and the key filter on
 * the figure edits. QuotaPageTest, built on MainFormTest, feeds octets to the fixture's adapter
 * rows and polls them. It sets figures through the edits, so that their change handling computes
 * the quotas, and reads the results from form members, captions, Errors, Notices and the scope's
 * accessible description. Each table-driven suite pairs a case struct, a PrintTo that names the
 * case, and a parameterised fixture.
 */
#include "controls/KeyFilterEdit.h"
#include "controls/StaticText.h"
#include "controls/velSimScope.h"
#include "support/MainFormFixture.h"
#include "traffic/TrafficFormat.h"

#include <QAccessible>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QStyleOptionComboBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <memory>
#include <ostream>

using namespace Qt::StringLiterals;

namespace {

// The first character groups thousands and the second separates decimals, as the expected totals
// "1,023.99 TB" and "1.023,99 TB" further down show; a date pattern and a time pattern follow.
const TFormatSettings DotLocale{u',', u'.', u"M/d/yyyy"_s, u"h:mm:ss AP"_s};
const TFormatSettings CommaLocale{u'.', u',', u"dd.MM.yyyy"_s, u"HH:mm:ss"_s};

// Units as powers of 1024: Mo is 2^20 octets, Go 2^30 and To 2^40, matching the three list entries
// in index order.
constexpr long double Mo = 1048576.0L;
constexpr long double Go = 1073741824.0L;
constexpr long double To = 1099511627776.0L;

// Each text is compared whole with what the notice shower receives, so any change in the warnings'
// wording must be made here too.
const QString UploadWarning = u"Your upload quota is reached. Better stop uploading."_s;
const QString DownloadWarning = u"Your download quota is reached. Better stop downloading."_s;

// The pixel width of the text in the widget's current font, rounded up so that a fractional
// advance never passes for fitting a width that is one pixel short.
int Needs(const QWidget *widget, const QString &text)
{
    return int(std::ceil(QFontMetricsF(widget->font()).horizontalAdvance(text)));
}

// Every test starts from the window that PrepareFolder's settings give, unless it writes its own
// settings and calls CreateForm again.
class QuotaPageTest : public MainFormTest
{
protected:
    // The page as its design has it: no figures, both units "Mo".
    void PrepareFolder() override
    {
        // Both figures are empty and both list indexes are 0, so each side starts with a quota of
        // 0 until a figure is set.
        WriteSettings("[General]\nAutoExec=0\nUpMax=\nDownMax=\ncmbUpValue=0\ncmbDownValue=0\n");
    }
    // A window whose user writes figures with this decimal separator.
    void UseLocale(const TFormatSettings &format)
    {
        // CreateForm follows so that the window is built again with this format; anything set on
        // the previous window has to be set again afterwards.
        Format = format;
        CreateForm();
    }
    // Adapter 1 (and 2) counted once, so that a record is current and counting.
    void StartWith(int count)
    {
        // Rows are numbered from 1, matching the indexes that Count takes; a count of 0 adds no
        // row and only polls.
        for (int i = 1; i <= count; ++i)
            Tables.Interfaces.push_back(TFakeIPHelper::Row(static_cast<uint32_t>(i)));
        Form->PollAdapters();
    }
    // The next poll counts these octets on adapter `index`.
    void Count(uint32_t index, uint32_t in, uint32_t out)
    {
        // The octets are added to the row's running counters. In is download and Out is upload, as
        // the totals test shows: its 1048576 out octets on adapter 2 become the 2.00 MB upload.
        Tables.Interface(index).dwInOctets += in;
        Tables.Interface(index).dwOutOctets += out;
        Form->PollAdapters();
    }
    void SetQuotas(const QString &upload, const QString &download)
    {
        // Setting the text runs the edits' change handling, which computes the quota at once; an
        // empty string leaves that side's quota as it was.
        Form->UploadMax->setText(upload);
        Form->DownloadMax->setText(download);
    }
    QString Description() const
    {
        // Read through the accessibility interface, as a screen reader would get it, rather than
        // from the scope's own members.
        return QAccessible::queryAccessibleInterface(Form->SimScope)
            ->text(QAccessible::Description);
    }
};

TEST_F(QuotaPageTest, ThePageHoldsTheLayoutsControlsInTheirDesignState)
{
    // The scope's page is the second tab of pc.
    EXPECT_EQ(Form->pc->indexOf(Form->GraphicPage), 1);
    TvelSimScope *scope = Form->SimScope;
    EXPECT_EQ(scope->parentWidget(), Form->GraphicPage);
    EXPECT_EQ(scope->geometry(), QRect(0, 8, 465, 217));
    EXPECT_EQ(scope->Baseline(), 50);
    EXPECT_EQ(scope->Gridsize(), 16);
    EXPECT_FALSE(scope->Active());
    EXPECT_EQ(scope->Position(), 0);
    EXPECT_EQ(scope->Position2(), 0);
    EXPECT_EQ(scope->Interval(), 50);
    EXPECT_EQ(scope->Color(), QColor(0, 0, 0));
    EXPECT_EQ(scope->Gridcolor(), QColor(0, 128, 0));
    EXPECT_EQ(scope->Linecolor(), QColor(0, 255, 0));
    EXPECT_EQ(scope->LineColor2(), QColor(255, 0, 255));
    EXPECT_EQ(scope->Basecolor(), QColor(255, 0, 0));
    // These only check that handlers are attached; what they do is exercised below through
    // ScopeStep and mouse presses.
    EXPECT_TRUE(scope->OnUpdate);
    EXPECT_TRUE(scope->OnMouseDown);
    EXPECT_EQ(Description(), u"Upload 0 % of quota, download 0 % of quota"_s);

    const QColor purple(128, 0, 128), green(0, 128, 0);
    const struct
    {
        QLabel *Label;
        QPoint At;
        QString Caption;
        QColor Colour;
    } labels[] = {
        {Form->Label2, {0, 240}, u"Your Download Max:"_s, purple},
        {Form->Label1, {240, 240}, u"Your Upload Max:"_s, green},
        {Form->TotalDown, {0, 264}, u"Total Download:  -- Mo"_s, purple},
        {Form->TotalUp, {240, 264}, u"Total Upload: -- Mo"_s, green},
    };
    // SCOPED_TRACE names the caption in each failure, so a mismatch in one row of the table can be
    // told apart from the others.
    for (const auto &l : labels) {
        SCOPED_TRACE(l.Caption.toStdString());
        EXPECT_EQ(l.Label->parentWidget(), Form->GraphicPage);
        EXPECT_EQ(l.Label->pos(), l.At);
        EXPECT_EQ(l.Label->text(), l.Caption);
        EXPECT_EQ(l.Label->palette().color(QPalette::WindowText), l.Colour);
        EXPECT_EQ(l.Label->font(), Form->font());
    }

    const struct
    {
        QWidget *Control;
        QRect Bounds;
        QString Name;
    } inputs[] = {
        {Form->DownloadMax, {104, 236, 73, 21}, u"Your Download Max:"_s},
        {Form->cmbDownload, {184, 236, 49, 21}, u"Download unit"_s},
        {Form->UploadMax, {336, 236, 73, 21}, u"Your Upload Max:"_s},
        {Form->cmbUpload, {416, 236, 49, 21}, u"Upload unit"_s},
    };
    for (const auto &i : inputs) {
        SCOPED_TRACE(i.Name.toStdString());
        EXPECT_EQ(i.Control->parentWidget(), Form->GraphicPage);
        EXPECT_EQ(i.Control->geometry(), i.Bounds);
        EXPECT_EQ(i.Control->accessibleName(), i.Name);
    }
    // The accessibility layer reports each edit's accessibleName as set, with no label text added
    // to it.
    for (QWidget *edit : {Form->DownloadMax, Form->UploadMax}) {
        EXPECT_EQ(QAccessible::queryAccessibleInterface(edit)->text(QAccessible::Name),
                  edit->accessibleName());
    }
    // Where a list is named by its current unit, its description tells the two apart.
    for (QComboBox *list : {Form->cmbDownload, Form->cmbUpload}) {
        QAccessibleInterface *unit = QAccessible::queryAccessibleInterface(list);
        EXPECT_EQ(unit->text(QAccessible::Description), list->accessibleName());
        EXPECT_EQ(unit->text(QAccessible::Value), u"Mo"_s);
    }
    EXPECT_EQ(Form->Label2->buddy(), Form->DownloadMax);
    EXPECT_EQ(Form->Label1->buddy(), Form->UploadMax);
    for (TKeyFilterEdit *edit : {Form->UploadMax, Form->DownloadMax}) {
        EXPECT_EQ(edit->text(), QString());
        EXPECT_TRUE(edit->OnKeyPress);
    }
    for (QComboBox *list : {Form->cmbUpload, Form->cmbDownload}) {
        EXPECT_FALSE(list->isEditable()) << "no free text";
        // ASSERT, so that itemText is never read past the end of a shorter list.
        ASSERT_EQ(list->count(), 3);
        EXPECT_EQ(list->itemText(0) + list->itemText(1) + list->itemText(2), u"MoGoTo"_s);
        EXPECT_EQ(list->currentIndex(), 0);
    }

    // The focus goes through the page's inputs in this order, the scope and labels skipped.
    QList<QWidget *> order;
    // Walks the circular focus chain once, starting and stopping at UploadMax, and keeps only the
    // page's direct children that take focus by Tab.
    QWidget *w = Form->UploadMax;
    do {
        if (w->parentWidget() == Form->GraphicPage && (w->focusPolicy() & Qt::TabFocus))
            order << w;
        w = w->nextInFocusChain();
    } while (w != Form->UploadMax);
    EXPECT_EQ(
        order,
        (QList<QWidget *>{Form->UploadMax, Form->DownloadMax, Form->cmbUpload, Form->cmbDownload}));

    // Empty figures leave the quotas uncomputed; the check is armed at once.
    EXPECT_EQ(Form->UploadQuota, 0);
    EXPECT_EQ(Form->DownloadQuota, 0);
    // The check runs once a second from start-up, even with no figure set yet.
    EXPECT_TRUE(Form->VerifyMax->isActive());
    EXPECT_EQ(Form->VerifyMax->interval(), 1000);
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(QuotaPageTest, EveryCaptionAndTotalShowsWholeUpToAThousandTerabytes)
{
    // One adapter, so that a current record exists for the steps to total.
    StartWith(1);
    SetQuotas(u"1"_s, u"1"_s);
    Form->show();
    Form->pc->setCurrentWidget(Form->GraphicPage);
    // ASSERT stops the test when this face is not the one in use, since every width below would
    // otherwise be measured in another font.
    ASSERT_EQ(QFontInfo(Form->TotalDown->font()).family(), u"Liberation Sans Narrow"_s)
        << "the widths below mean something only in the layout's face";

    // Each label keeps clear of what stands to its right on its row, and of everything else.
    const auto check = [&](const QString &when) {
        // Each label is paired with the control to its right on the same row; TotalUp is rightmost
        // and has no neighbour.
        const std::pair<QLabel *, QWidget *> rows[] = {
            {Form->Label2, Form->DownloadMax},
            {Form->Label1, Form->UploadMax},
            {Form->TotalDown, Form->TotalUp},
            {Form->TotalUp, nullptr},
        };
        for (const auto &[label, neighbour] : rows) {
            SCOPED_TRACE(label->text().toStdString() + " " + when.toStdString());
            // The text's width is compared with the label's content area, not its geometry, so
            // margins count against the fit.
            EXPECT_LE(Needs(label, label->text()), label->contentsRect().width());
            EXPECT_TRUE(Form->GraphicPage->rect().contains(label->geometry()));
            if (neighbour) {
                // right() is the last pixel column inside the label, so less-than leaves at least
                // one free column before the neighbour.
                EXPECT_LT(label->geometry().right(), neighbour->x());
            }
            for (QWidget *other :
                 Form->GraphicPage->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (other != label) {
                    EXPECT_FALSE(label->geometry().intersects(other->geometry()))
                        << other->objectName().toStdString();
                }
            }
        }
    };
    check(u"as designed"_s);

    // The widest figure each unit can show. For unit 1, 1024, 2^20 and 2^30 (the loop stops before
    // To) the list takes 1023.99 of the unit and 1024 of it less one octet. Then 1023.99 To is
    // added, the largest total checked here; 0 starts the list.
    std::vector<long double> widest{0};
    for (long double unit = 1; unit < To; unit *= 1024) {
        widest.push_back(1023.99L * unit);
        widest.push_back(1024 * unit - 1);
    }
    widest.push_back(1023.99L * To);
    // Both separator styles, since they swap places while the count of digits stays the same.
    for (const TFormatSettings &locale : {DotLocale, CommaLocale}) {
        UseLocale(locale);
        StartWith(0);
        SetQuotas(u"1"_s, u"1"_s);
        Form->show();
        Form->pc->setCurrentWidget(Form->GraphicPage);
        for (long double total : widest) {
            // Both saved totals are set directly, bypassing the counters, and SimScopeUpdate
            // rewrites the captions from them.
            Form->SavedUploadTotal = total;
            Form->SavedDownloadTotal = total;
            Form->SimScopeUpdate();
            // The caption must equal the formatted total, so that the layout check measures the
            // real text.
            ASSERT_EQ(Form->TotalDown->text(), u"Total Download: "_s + FormatBytes(total, locale));
            check(Form->TotalDown->text());
        }
        // After the loop the caption holds the last total, 1023.99 To.
        EXPECT_EQ(Form->TotalDown->text(),
                  locale.DecimalSeparator == u'.' ? u"Total Download: 1,023.99 TB"_s
                                                  : u"Total Download: 1.023,99 TB"_s);
    }

    // The units show whole in their lists.
    for (QComboBox *list : {Form->cmbUpload, Form->cmbDownload}) {
        for (int i = 0; i < list->count(); ++i) {
            // The edit-field rectangle is taken from the combo's style with each item as its
            // current text, so the check measures the space the closed list gives its text, not
            // the popup.
            QStyleOptionComboBox option;
            option.initFrom(list);
            option.currentText = list->itemText(i);
            const QRect field = list->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                              QStyle::SC_ComboBoxEditField, list);
            EXPECT_LE(Needs(list, list->itemText(i)), field.width())
                << list->itemText(i).toStdString();
        }
    }
}

struct TQuotaCase
{
    const char *Figure;
    int Unit; // the list's index; -1 is no selection
    bool Comma;
    // The expected quota in octets.
    long double Quota;
};

// GoogleTest prints a failing parameter with this instead of its raw bytes.
void PrintTo(const TQuotaCase &c, std::ostream *out)
{
    *out << '"' << c.Figure << "\" unit " << c.Unit << (c.Comma ? " (comma locale)" : "");
}

class QuotaValues
    : public QuotaPageTest
    , public ::testing::WithParamInterface<TQuotaCase>
{ };

TEST_P(QuotaValues, FigureTimesUnitAndAtLeastOneOctet)
{
    const TQuotaCase &c = GetParam();
    UseLocale(c.Comma ? CommaLocale : DotLocale);
    const QString figure = QString::fromLatin1(c.Figure);
    // Each side through its own edit and list; the unit is picked by code, as the settings
    // load does, so only the figure's change computes the quota.
    Form->cmbUpload->setCurrentIndex(c.Unit);
    Form->UploadMax->setText(figure);
    EXPECT_EQ(Form->UploadQuota, c.Quota);
    EXPECT_EQ(Form->DownloadQuota, 0) << "the other side untouched";
    Form->cmbDownload->setCurrentIndex(c.Unit);
    Form->DownloadMax->setText(figure);
    EXPECT_EQ(Form->DownloadQuota, c.Quota);
    EXPECT_TRUE(Errors.isEmpty());
}

// Traces: "1,5" in the comma locale with Go gives 1.5 * 2^30, and "1000," with its trailing
// separator gives 1000 Mo. ",", "0", "-3", a figure with no unit selected and "abc" with no unit
// all end at 1 octet, and none of them reports an error.
INSTANTIATE_TEST_SUITE_P(
    Table, QuotaValues,
    ::testing::Values(TQuotaCase{"1", 0, false, Mo}, TQuotaCase{"1", 1, false, Go},
                      TQuotaCase{"1", 2, false, To}, TQuotaCase{"1,5", 1, true, 1.5L * Go},
                      TQuotaCase{"1000,", 0, true, 1000 * Mo}, TQuotaCase{",", 1, true, 1},
                      TQuotaCase{"2.5", 0, false, 2.5L * Mo}, TQuotaCase{"0", 0, false, 1},
                      TQuotaCase{"-3", 1, false, 1}, TQuotaCase{"1", -1, false, 1},
                      TQuotaCase{"abc", -1, false, 1}));

TEST_F(QuotaPageTest, AQuotaKeepsItsValueWhenTheFigureIsGoneOrDoesNotConvert)
{
    // The empty download figure leaves the download side at 0 while upload takes 2 Mo.
    SetQuotas(u"2"_s, QString());
    ASSERT_EQ(Form->UploadQuota, 2 * Mo);

    // A unit picked by code computes nothing; the user's pick does.
    Form->cmbUpload->setCurrentIndex(1);
    EXPECT_EQ(Form->UploadQuota, 2 * Mo);
    Form->cmbUpload->setCurrentIndex(0);
    // A key press on the list is a user's pick, so the quota is computed again with the figure
    // still in the edit: 2 Go.
    QTest::keyClick(Form->cmbUpload, Qt::Key_Down);
    ASSERT_EQ(Form->cmbUpload->currentIndex(), 1);
    EXPECT_EQ(Form->UploadQuota, 2 * Go);

    Form->UploadMax->clear();
    EXPECT_EQ(Form->UploadQuota, 2 * Go) << "clearing the edit keeps the quota";
    // This moves the list to index 2, To; the quota stays because there is no figure, and the
    // later text "2" giving 2 To shows that the unit did change.
    QTest::keyClick(Form->cmbUpload, Qt::Key_Down);
    EXPECT_EQ(Form->UploadQuota, 2 * Go) << "no figure, no computation";

    // Pasted text is not filtered: what does not convert is reported and changes nothing.
    Form->UploadMax->setText(u"2"_s);
    ASSERT_EQ(Form->UploadQuota, 2 * To);
    // The paste arrives through the clipboard, so the key filter never sees the characters "1" and
    // "e".
    QGuiApplication::clipboard()->setText(u"1e"_s);
    Form->UploadMax->selectAll();
    QTest::keyClick(Form->UploadMax, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(Form->UploadMax->text(), u"1e"_s);
    EXPECT_EQ(Form->UploadQuota, 2 * To);
    // Exactly one message is reported, naming the figure that did not convert.
    EXPECT_EQ(Errors, QStringList{u"'1e' is not a valid floating point value."_s});
}

TEST_F(QuotaPageTest, StartUpTurnsTheStoredFiguresAndUnitsIntoQuotas)
{
    // The load computes each figure with the unit then selected, "Mo"; the units come after
    // it, and the start applies them.
    WriteSettings("[General]\nAutoExec=0\nUpMax=3\nDownMax=2\ncmbUpValue=2\ncmbDownValue=1\n");
    CreateForm();
    EXPECT_EQ(Form->UploadQuota, 3 * To);
    EXPECT_EQ(Form->DownloadQuota, 2 * Go);
    EXPECT_TRUE(Errors.isEmpty());
}

TEST_F(QuotaPageTest, AtMostFiveCharactersAreTypedButAStoredFigureComesWhole)
{
    SetQuotas(u"1.234"_s, QString());
    Form->UploadMax->setFocus();
    Form->UploadMax->end(false);
    // The edit already holds five characters, so a sixth is refused whatever value it would give.
    QTest::keyClicks(Form->UploadMax, u"5"_s);
    EXPECT_EQ(Form->UploadMax->text(), u"1.234"_s) << "a sixth character is not taken";

    WriteSettings("[General]\nAutoExec=0\nUpMax=123456\ncmbUpValue=0\n");
    CreateForm();
    EXPECT_EQ(Form->UploadMax->text(), u"123456"_s) << "the file's figure is not cut";
    Form->UploadMax->setFocus();
    Form->UploadMax->end(false);
    QTest::keyClick(Form->UploadMax, Qt::Key_Backspace);
    EXPECT_EQ(Form->UploadMax->text(), u"12345"_s) << "and it can still be shortened";

    // A long figure that the filter lets grow (its value stays small) grows no longer, by a
    // key or by an input method; shortened, it is typed up to five characters again.
    WriteSettings("[General]\nAutoExec=0\nUpMax=000001\ncmbUpValue=0\n");
    CreateForm();
    Form->UploadMax->setFocus();
    Form->UploadMax->end(false);
    QTest::keyClicks(Form->UploadMax, u"0"_s);
    EXPECT_EQ(Form->UploadMax->text(), u"000001"_s) << "no seventh character";
    // A commit with no preedit, the other way by which an input method delivers text.
    QInputMethodEvent commit(QString(), {});
    commit.setCommitString(u"0"_s);
    QCoreApplication::sendEvent(Form->UploadMax, &commit);
    EXPECT_EQ(Form->UploadMax->text(), u"000001"_s) << "nor from an input method";
    // Two backspaces leave "0000", four characters, so of the "22" only one 2 gets in and the
    // second is refused: "00002".
    QTest::keyClick(Form->UploadMax, Qt::Key_Backspace);
    QTest::keyClick(Form->UploadMax, Qt::Key_Backspace);
    QTest::keyClicks(Form->UploadMax, u"22"_s);
    EXPECT_EQ(Form->UploadMax->text(), u"00002"_s);
}

// One percentage case: the figure in Mo, an optional quota override, a saved total used for both
// sides, the octets counted each way, and the position expected on both traces; Why names the case
// in output.
struct TPercentCase
{
    const char *Figure; // "Mo" unit
    long double Quota; // written over the computed one when not 0
    long double Saved;
    // Octets added to both the in and the out counter of adapter 1 before the step.
    uint32_t Counted;
    int Percent;
    const char *Why;
};

void PrintTo(const TPercentCase &c, std::ostream *out)
{
    *out << c.Why;
}

class Percentages
    : public QuotaPageTest
    , public ::testing::WithParamInterface<TPercentCase>
{ };

TEST_P(Percentages, TotalTimesHundredOverQuotaTruncated)
{
    const TPercentCase &c = GetParam();
    StartWith(1);
    Count(1, c.Counted, c.Counted);
    SetQuotas(QString::fromLatin1(c.Figure), QString::fromLatin1(c.Figure));
    // A non-zero Quota overwrites what the figure computed, so a case can use quotas no figure
    // gives, such as 1 octet or 200.
    if (c.Quota != 0) {
        Form->UploadQuota = c.Quota;
        Form->DownloadQuota = c.Quota;
    }
    Form->SavedUploadTotal = c.Saved;
    Form->SavedDownloadTotal = c.Saved;
    Form->SimScope->ScopeStep(); // the scope asks for its next values
    EXPECT_EQ(Form->SimScope->Position(), c.Percent);
    EXPECT_EQ(Form->SimScope->Position2(), c.Percent);
    // The grand total is the saved total plus what the current record counted.
    EXPECT_EQ(Form->UploadGrandTotal, c.Saved + c.Counted);
    EXPECT_EQ(Description(), u"Upload %1 % of quota, download %1 % of quota"_s.arg(c.Percent));
}

// Traces: 524288*100/2^20 = 50, and 1048575*100/2^20 = 99.9999, cut to 99; 1048000+576 = 2^20
// gives 100; with 25 Mo, 13893632*100/26214400 is exactly 53. -1*100/200 = -0.5 gives 0, and
// -301*100/200 = -150.5 gives -150. Quota 100 with 2^32+42 keeps 42 in its low 32 bits; 1e30 and
// -1e30 over a quota of 1 pass the int64 range and end at -1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Percentages,
    ::testing::Values(
        TPercentCase{"1", 0, 0, 524288, 50, "half"},
        TPercentCase{"1", 0, 0, 1048575, 99, "truncated, not rounded"},
        TPercentCase{"1", 0, 1048000, 576, 100, "saved plus counted reach it"},
        TPercentCase{"25", 0, 13893632, 0, 53, "multiplied first: dividing first gives 52"},
        TPercentCase{"0", 0, 0, 1, 100, "a figure of 0 is one octet"},
        TPercentCase{"1", 200, -1, 0, 0, "toward zero, not down"},
        TPercentCase{"1", 200, -301, 0, -150, "negative saved total"},
        TPercentCase{"1", 100, 4294967296.0L + 42, 0, 42, "the low 32 bits"},
        TPercentCase{"1", 1, 1e30L, 0, -1, "beyond 64 bits: the largest int64, low bits all set"},
        TPercentCase{"1", 1, -1e30L, 0, 0, "below 64 bits: the smallest int64"}));

TEST_F(QuotaPageTest, TotalsFollowTheCurrentRecordAndTheSavedTotals)
{
    // Two adapters, so that a second tab, record 1, exists to switch to.
    StartWith(2);
    SetQuotas(u"1"_s, u"1"_s);
    Form->SavedUploadTotal = 1048576;
    Form->SavedDownloadTotal = 2048;
    // Adapter 1 gets 1024 in octets only; adapter 2 gets 4096 in and 1048576 out.
    Count(1, 1024, 0);
    Count(2, 4096, 1048576);
    ASSERT_EQ(Form->CurrentTraffic, Record(0));
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: -- Mo"_s) << "until the first step";
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download:  -- Mo"_s);

    // Record 0 is adapter 1. Upload is 1048576 saved plus 0 counted, 1.00 MB and 100% of 1 Mo.
    // Download is 2048 + 1024 = 3072, 3.00 KB, which is 0.29% and is cut to 0.
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: 1.00 MB"_s);
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download: 3.00 KB"_s);
    EXPECT_EQ(Form->UploadGrandTotal, 1048576);
    EXPECT_EQ(Form->DownloadGrandTotal, 3072);
    EXPECT_EQ(Form->SimScope->Position(), 100);
    EXPECT_EQ(Form->SimScope->Position2(), 0);

    // Another adapter's tab: the totals change at the next step, not before.
    Form->TrafficTabs->SetTabIndex(1);
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download: 3.00 KB"_s);
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: 2.00 MB"_s);
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download: 6.00 KB"_s);
    EXPECT_EQ(Form->SimScope->Position(), 200);
    EXPECT_EQ(Description(), u"Upload 200 % of quota, download 0 % of quota"_s);
    EXPECT_TRUE(Form->UploadGrandTotalComputed);
    EXPECT_TRUE(Form->DownloadGrandTotalComputed);

    // Without a current record a step changes nothing.
    Form->CurrentTraffic = nullptr;
    Form->SavedUploadTotal = 0;
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: 2.00 MB"_s);
    EXPECT_EQ(Form->UploadGrandTotal, 2 * 1048576);
}

TEST_F(QuotaPageTest, AnEmptiedOrUncomputedSideStaysAsItWas)
{
    StartWith(1);
    SetQuotas(u"1"_s, u"1"_s);
    Count(1, 524288, 524288);
    Form->SimScope->ScopeStep();
    ASSERT_EQ(Form->SimScope->Position(), 50);

    // Clearing the edit leaves the quota, but the side is no longer computed. Upload stays at
    // 524288, while download adds 262144 to reach 786432: 768 KB, 75% of 1 Mo.
    Form->UploadMax->clear();
    Count(1, 262144, 262144);
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->SimScope->Position(), 50) << "upload frozen";
    EXPECT_EQ(Form->UploadGrandTotal, 524288);
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: 512.00 KB"_s);
    EXPECT_EQ(Form->SimScope->Position2(), 75) << "download goes on";
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download: 768.00 KB"_s);
    EXPECT_EQ(Description(), u"Upload 50 % of quota, download 75 % of quota"_s);

    // A figure present since start-up that never converted leaves its quota at 0: that side
    // is not computed at all, and its saved total is not replaced at the next carry-over.
    UseLocale(DotLocale);
    Form->SavedUploadTotal = 5000;
    SetQuotas(u"1,5"_s, u"1"_s);
    ASSERT_EQ(Errors.size(), 1);
    ASSERT_EQ(Form->UploadQuota, 0);
    StartWith(0);
    Form->SimScope->ScopeStep();
    EXPECT_EQ(Form->SimScope->Position(), 0);
    EXPECT_EQ(Form->TotalUp->text(), u"Total Upload: -- Mo"_s);
    EXPECT_FALSE(Form->UploadGrandTotalComputed);
    EXPECT_EQ(Form->TotalDown->text(), u"Total Download: 0.00 B"_s);
    // The close stores a computed side's total as its saved total; upload, never computed, keeps
    // the 5000 set above.
    Form->FormCloseQuery();
    EXPECT_EQ(Form->SavedUploadTotal, 5000);
}

// Behind the traffic page the scope steps in batches, once a second; a close that comes
// before the next batch still stores what the last poll counted.
TEST_F(QuotaPageTest, ACloseWithThePageHiddenKeepsWhatTheLastPollCounted)
{
    // Shared, so that the scope may still read it while the fixture takes the window down.
    const auto now = std::make_shared<qint64>(0);
    // The scope reads time from this clock, so the test moves time by hand instead of waiting.
    Form->SimScope->Clock = [now] {
        return *now;
    };
    StartWith(1);
    SetQuotas(u"1"_s, u"1"_s);
    ASSERT_TRUE(Form->SimScope->Active());
    Form->show();
    ASSERT_NE(Form->pc->currentWidget(), Form->GraphicPage);
    // The first step finds the page hidden; from then on the steps come in batches.
    *now += 500;
    // Invoking the signal runs the scope's step as if its timer had fired, with the page not
    // current.
    ASSERT_TRUE(
        QMetaObject::invokeMethod(const_cast<QTimer *>(&Form->SimScope->ScopeTimer()), "timeout"));
    ASSERT_TRUE(Form->SimScope->BatchTimer().isActive());

    // 524288 out octets, counted after the batches have begun.
    Count(1, 0, 524288);
    *now += 600; // a step has fallen due, and its batch has not run yet
    // The close must go ahead and already include the 524288 upload octets from the last poll,
    // though no batch ran after it.
    ASSERT_TRUE(Form->FormCloseQuery());
    EXPECT_EQ(Form->SavedUploadTotal, 524288);
}

TEST_F(QuotaPageTest, BothQuotasInOneTickWarnUploadFirstAndOnceUntilClearCounters)
{
    StartWith(1);
    SetQuotas(u"1"_s, u"1"_s);
    // With Tray set, HideToTray takes the window off screen, as the ASSERT checks; each warning
    // has to bring it back.
    Tray = true;
    Form->show();
    Form->HideToTray();
    ASSERT_FALSE(Form->isVisible());
    QStringList seen;
    // The shower runs in place of each dialog and records, at that moment, whether the check timer
    // is active and whether the window is visible.
    SetNoticeShower([&](const QString &text) {
        Notices << text;
        seen << (Form->VerifyMax->isActive() ? u"armed"_s : u"disarmed"_s)
             << (Form->isVisible() ? u"shown"_s : u"hidden"_s);
    });

    // 1 Mo each way against quotas of 1 Mo, so the single step puts both positions at 100.
    Count(1, 1048576, 1048576);
    Form->SimScope->ScopeStep();
    // Through the timer's own connection, with no wait: a period of 0 is due at once.
    Form->VerifyMax->start(0);
    // At most 100 rounds of events, so a check that never fires fails instead of hanging; both
    // notices come from the one tick.
    for (int i = 0; i < 100 && Notices.isEmpty(); ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(Notices, (QStringList{UploadWarning, DownloadWarning}));
    EXPECT_EQ(seen, (QStringList{u"disarmed"_s, u"shown"_s, u"disarmed"_s, u"shown"_s}))
        << "the check is off and the window back before each dialog";
    EXPECT_FALSE(Form->VerifyMax->isActive()) << "no further warning";
    EXPECT_TRUE(Errors.isEmpty());

    // start(0) replaced the one-second period, so it is put back before the clear arms the check
    // again.
    Form->VerifyMax->setInterval(1000);
    Form->ClearCountersButtonClick();
    EXPECT_TRUE(Form->VerifyMax->isActive()) << "armed again";
}

TEST_F(QuotaPageTest, EachSideWarnsAtAHundredPercent)
{
    // Each row gives the positions set on the scope before one direct call of the check; a side
    // warns at 100 or more, and the negative position does not warn.
    const struct
    {
        int Upload, Download;
        QStringList Warnings;
    } ticks[] = {
        {99, 99, {}},
        {100, 99, {UploadWarning}},
        {99, 100, {DownloadWarning}},
        {250, -5, {UploadWarning}},
        {100, 100, {UploadWarning, DownloadWarning}},
    };
    for (const auto &t : ticks) {
        SCOPED_TRACE(t.Upload);
        Notices.clear();
        // Armed again each round because a warning stops the timer; the last expectation then
        // reads whether it is still active.
        Form->VerifyMax->start();
        Form->SimScope->SetPosition(t.Upload);
        Form->SimScope->SetPosition2(t.Download);
        Form->VerifyMaxTimer();
        EXPECT_EQ(Notices, t.Warnings);
        EXPECT_EQ(Form->VerifyMax->isActive(), t.Warnings.isEmpty());
    }
}

TEST_F(QuotaPageTest, PressesOnTheScopeCycleItsPace)
{
    StartWith(1);
    ASSERT_TRUE(Form->SimScope->Active());
    Form->show();
    Form->pc->setCurrentWidget(Form->GraphicPage);
    // The timer period in milliseconds after each press: the right press at step two takes 500 to
    // 250, and left presses take 250 to 2000, 2000 to 500 and 500 to 250.
    const int expected[] = {500, 250, 2000, 500, 250};
    for (int i = 0; i < 5; ++i) {
        QTest::mouseClick(Form->SimScope, i == 1 ? Qt::RightButton : Qt::LeftButton);
        // Interval counts tenths of the timer's period: its value 50 means 500 ms.
        EXPECT_EQ(Form->SimScope->Interval() * 10, expected[i]) << "press " << i + 1;
        EXPECT_EQ(Form->SimScope->ScopeTimer().interval(), expected[i]);
        EXPECT_TRUE(Form->SimScope->ScopeTimer().isActive());
    }
    EXPECT_EQ(Form->ScopeSpeed, 3);
}

// One key case: the locale, the text before the key, the key, and what is expected of the edit,
// the filter's value and the errors.
struct TKeyCase
{
    bool Comma;
    const char *Text;
    char Key;
    const char *After; // the edit's text once the key is handled
    long double Value; // QuotaValueAfterKey; NAN when the text with the key does not convert
    const char *Error = nullptr; // the error reported meanwhile
    int Caret = -1; // where the key is typed; -1: at the end
};

void PrintTo(const TKeyCase &c, std::ostream *out)
{
    *out << '"' << c.Text << "\" + ";
    if (c.Key == '\b' || c.Key == '\r')
        *out << (c.Key == '\b' ? "backspace" : "return");
    else
        *out << '\'' << c.Key << '\'';
    if (c.Caret >= 0)
        *out << " at " << c.Caret;
    *out << (c.Comma ? " (comma locale)" : "");
}

class KeyFilter
    : public QuotaPageTest
    , public ::testing::WithParamInterface<TKeyCase>
{ };

TEST_P(KeyFilter, AdmitsBackspaceCommaAndDigitsUpToAThousand)
{
    const TKeyCase &c = GetParam();
    UseLocale(c.Comma ? CommaLocale : DotLocale);
    const QString text = QString::fromLatin1(c.Text);
    // NAN marks the cases in which only the edit's reaction is checked, not QuotaValueAfterKey.
    if (!std::isnan(c.Value)) {
        EXPECT_EQ(Form->QuotaValueAfterKey(text, QChar::fromLatin1(c.Key)), c.Value);
    }
    // Each edit judged by its own text: the other holds what would give another verdict.
    for (TKeyFilterEdit *edit : {Form->UploadMax, Form->DownloadMax}) {
        TKeyFilterEdit *other = edit == Form->UploadMax ? Form->DownloadMax : Form->UploadMax;
        SCOPED_TRACE(edit->objectName().toStdString());
        // With an empty text the other edit gets "999", which with a typed digit would pass 1000;
        // a filter that judged the wrong edit would then refuse the key.
        other->setText(text.isEmpty() ? u"999"_s : QString());
        edit->setText(text);
        if (c.Caret >= 0)
            edit->setCursorPosition(c.Caret);
        // Cleared after both setText calls, so only what the key itself causes is compared.
        Errors.clear();
        QTest::keyClick(edit, c.Key);
        EXPECT_EQ(edit->text(), QString::fromLatin1(c.After));
        EXPECT_EQ(Errors, c.Error ? QStringList{QString::fromLatin1(c.Error)} : QStringList());
        // Both edits are emptied so the next edit's round starts from the same state.
        edit->clear();
        other->clear();
    }
}

// Dot locale: '0' after "100" gives 1000 and is taken, while '1' gives 1001 and is refused.
// "12345" refuses even a digit. '.' is refused though its value would be 100, as are '-', 'a' and
// return; backspace, valued 0, is taken in both of its cases.
INSTANTIATE_TEST_SUITE_P(
    DotLocale, KeyFilter,
    ::testing::Values(
        TKeyCase{false, "100", '0', "1000", 1000}, TKeyCase{false, "100", '1', "100", 1001},
        TKeyCase{false, "12345", '1', "12345", 123451}, TKeyCase{false, "", '7', "7", 0},
        // Taken, but the figure "," does not convert: the change handler reports it.
        TKeyCase{false, "", ',', ",", 0, "',' is not a valid floating point value."},
        TKeyCase{false, "100", ',', "100", NAN, "'100,' is not a valid floating point value."},
        TKeyCase{false, "100", '.', "100", 100}, TKeyCase{false, "100", '-', "100", NAN},
        TKeyCase{false, "100", 'a', "100", NAN}, TKeyCase{false, "100", '\r', "100", NAN},
        TKeyCase{false, "100", '\b', "10", 0}, TKeyCase{false, "1000", '\b', "100", 0},
        // Judged as if typed at the end: as "100", then as "2001".
        TKeyCase{false, "10", '0', "010", 100, nullptr, 0},
        TKeyCase{false, "200", '1', "200", 2001, nullptr, 0}));

// Comma locale: ',' after "1000" is taken but a second ',' is refused. '1' after "1000," gives
// 1000.1, over the limit. "99,5" takes a second decimal and '.' is refused. A '1' at caret 0 of
// "99,5" is judged as "99,51" and taken, giving "199,5".
INSTANTIATE_TEST_SUITE_P(
    CommaLocale, KeyFilter,
    ::testing::Values(
        TKeyCase{true, "100", '0', "1000", 1000}, TKeyCase{true, "100", '1', "100", 1001},
        TKeyCase{true, "1000", ',', "1000,", 1000}, TKeyCase{true, "1000,", ',', "1000,", 10000},
        TKeyCase{true, "1,5", ',', "1,5", 10000}, TKeyCase{true, "1000,", '1', "1000,", 1000.1L},
        TKeyCase{true, "99,5", '5', "99,55", 99.55L}, TKeyCase{true, "", ',', ",", 0},
        TKeyCase{true, ",", '5', ",5", 0.5L}, TKeyCase{true, "100", '.', "100", NAN},
        TKeyCase{true, "100", '-', "100", NAN}, TKeyCase{true, "100", 'x', "100", NAN},
        TKeyCase{true, "1,5", '\b', "1,", 0},
        TKeyCase{true, "99,5", '1', "199,5", 99.51L, nullptr, 0}));

TEST_F(QuotaPageTest, CharactersOfOneInputMethodCommitAreJudgedOneByOne)
{
    Form->UploadMax->setText(u"99"_s);
    // One key event carrying three characters: '1' gives 991 and is taken, 'a' is refused, and '2'
    // is refused.
    QKeyEvent commit(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, u"1a2"_s);
    QCoreApplication::sendEvent(Form->UploadMax, &commit);
    EXPECT_EQ(Form->UploadMax->text(), u"991"_s) << "the 2 would make 9912";

    // An input method's own commit goes through the same filter.
    Form->UploadMax->setText(u"99"_s);
    QInputMethodEvent composed(QString(), {});
    composed.setCommitString(u"1a2"_s);
    QCoreApplication::sendEvent(Form->UploadMax, &composed);
    EXPECT_EQ(Form->UploadMax->text(), u"991"_s);
}

} // namespace
