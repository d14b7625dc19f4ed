#include "app/MainFormUnit.h"

#include "controls/ErrorReport.h"
#include "controls/KeyFilterEdit.h"
#include "controls/Notice.h"
#include "controls/StaticText.h"
#include "controls/velSimScope.h"
#include "pages/FormControls.h"
#include "platform/NumberText.h"
#include "traffic/TrafficFormat.h"
#include "traffic/TrafficUnit.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using namespace FormColours;
using namespace Qt::StringLiterals;

namespace {

constexpr long double Megaoctet = 1048576.0L; // 2^20
constexpr long double Gigaoctet = 1073741824.0L; // 2^30
constexpr long double Teraoctet = 1099511627776.0L; // 2^40

// The int64 bounds must be exact in the extended type for the clamp below to be exact.
static_assert(std::numeric_limits<long double>::digits >= 64, "80-bit extended arithmetic");

// t x 100 / quota truncated toward zero; the 64-bit integer's low 32 bits are the position.
// Percentages beyond 64 bits (huge saved totals from a hand-edited settings file) are out of
// range: clamped, so that the conversion stays defined.
int QuotaPercent(long double total, long double quota)
{
    const long double percent = total * 100 / quota;
    if (std::isnan(percent))
        return 0;
    const long double limited
        = std::clamp(percent, static_cast<long double>(std::numeric_limits<int64_t>::min()),
                     static_cast<long double>(std::numeric_limits<int64_t>::max()));
    return static_cast<int>(static_cast<uint32_t>(static_cast<int64_t>(limited)));
}

void Colour(QLabel *label, const QColor &colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// A caption in the form's font, sized to its text; a total is one whose changes a screen
// reader hears.
template<class TLabel>
TLabel *NewCaption(QWidget *parent, const QString &caption, QPoint at, const QColor &colour)
{
    auto *label = new TLabel(caption, parent);
    Colour(label, colour);
    label->move(at);
    label->adjustSize();
    return label;
}

TKeyFilterEdit *NewQuotaEdit(QWidget *parent, QLabel *label, QRect bounds)
{
    auto *edit = new TKeyFilterEdit(parent);
    edit->setGeometry(bounds);
    edit->SetTypingLimit(5);
    label->setBuddy(edit);
    edit->setAccessibleName(label->text());
    return edit;
}

QComboBox *NewUnitList(QWidget *parent, const QString &name, QRect bounds)
{
    auto *list = new QComboBox(parent);
    list->setGeometry(bounds);
    list->addItems({u"Mo"_s, u"Go"_s, u"To"_s});
    list->setCurrentIndex(0);
    list->setAccessibleName(name);
    // On Linux a list's accessible name is its current text; the description still says
    // which list it is.
    list->setAccessibleDescription(name);
    return list;
}

} // namespace

void TMainForm::CreateGraphicPage()
{
    GraphicPage = AddPage(QStringLiteral("GraphicPage"), QStringLiteral("Graphic Monitor"));
    SimScope = new TvelSimScope(GraphicPage);
    SimScope->setObjectName(QStringLiteral("SimScope"));
    // As the window's design loads it: bounds first, then the properties in their order,
    // so that the grid is drawn at the final size.
    SimScope->SetBounds(0, 8, 465, 217);
    SimScope->SetBaseline(50);
    SimScope->SetGridsize(16);
    SimScope->SetActive(false);
    SimScope->SetPosition(0);
    SimScope->SetPosition2(0);
    SimScope->SetInterval(50);
    SimScope->Loaded();
    // The graph cannot be read without seeing it; its description says what it shows.
    SimScope->setAccessibleName(u"Quota graph"_s);
    DescribeScope();

    // Download on the left half, upload on the right; each label a darker shade of its trace.
    Label2 = NewCaption<QLabel>(GraphicPage, u"Your Download Max:"_s, {0, 240}, Purple);
    DownloadMax = NewQuotaEdit(GraphicPage, Label2, {104, 236, 73, 21});
    cmbDownload = NewUnitList(GraphicPage, u"Download unit"_s, {184, 236, 49, 21});
    Label1 = NewCaption<QLabel>(GraphicPage, u"Your Upload Max:"_s, {240, 240}, Green);
    UploadMax = NewQuotaEdit(GraphicPage, Label1, {336, 236, 73, 21});
    cmbUpload = NewUnitList(GraphicPage, u"Upload unit"_s, {416, 236, 49, 21});
    TotalDown = NewCaption<TStaticText>(GraphicPage, u"Total Download:  -- Mo"_s, {0, 264}, Purple);
    TotalUp = NewCaption<TStaticText>(GraphicPage, u"Total Upload: -- Mo"_s, {240, 264}, Green);

    Label2->setObjectName(u"Label2"_s);
    Label1->setObjectName(u"Label1"_s);
    DownloadMax->setObjectName(u"DownloadMax"_s);
    cmbDownload->setObjectName(u"cmbDownload"_s);
    UploadMax->setObjectName(u"UploadMax"_s);
    cmbUpload->setObjectName(u"cmbUpload"_s);
    TotalDown->setObjectName(u"TotalDown"_s);
    TotalUp->setObjectName(u"TotalUp"_s);

    QWidget::setTabOrder(UploadMax, DownloadMax);
    QWidget::setTabOrder(DownloadMax, cmbUpload);
    QWidget::setTabOrder(cmbUpload, cmbDownload);
}

void TMainForm::ConnectGraphicPage()
{
    const auto change = [this](QLineEdit *edit, void (TMainForm::*handler)()) {
        connect(edit, &QLineEdit::textChanged, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    change(UploadMax, &TMainForm::UploadMaxChange);
    change(DownloadMax, &TMainForm::DownloadMaxChange);
    // The user's picks only: a selection made by code runs no handler.
    const auto pick = [this](QComboBox *list, void (TMainForm::*handler)()) {
        connect(list, &QComboBox::activated, this,
                [this, handler] { Guarded([&] { (this->*handler)(); }); });
    };
    pick(cmbUpload, &TMainForm::cmbUploadChange);
    pick(cmbDownload, &TMainForm::cmbDownloadChange);
    // The edit and the scope run these inside their own guards.
    UploadMax->OnKeyPress = [this](TKeyFilterEdit *, QChar &key) {
        UploadMaxKeyPress(key);
    };
    DownloadMax->OnKeyPress = [this](TKeyFilterEdit *, QChar &key) {
        DownloadMaxKeyPress(key);
    };
    SimScope->OnUpdate = [this](TvelSimScope *) {
        SimScopeUpdate();
    };
    SimScope->OnMouseDown
        = [this](TvelSimScope *, Qt::MouseButton, Qt::KeyboardModifiers, int, int) {
              SimScopeMouseDown();
          };
    connect(VerifyMax, &QTimer::timeout, this, [this] { Guarded([this] { VerifyMaxTimer(); }); });
}

void TMainForm::cmbUploadChange()
{
    ComputeQuota(UploadMax, cmbUpload, UploadQuota);
}

void TMainForm::cmbDownloadChange()
{
    ComputeQuota(DownloadMax, cmbDownload, DownloadQuota);
}

void TMainForm::ComputeQuota(const TKeyFilterEdit *figure, const QComboBox *unit,
                             long double &quota) const
{
    const QString text = figure->text();
    if (text.isEmpty())
        return;
    // Computed aside, so that a figure that does not convert leaves the quota as it was.
    long double value = 1;
    switch (unit->currentIndex()) {
    case 0:
        value = StrToFloat(text, FormatSettings) * Megaoctet;
        break;
    case 1:
        value = StrToFloat(text, FormatSettings) * Gigaoctet;
        break;
    case 2:
        value = StrToFloat(text, FormatSettings) * Teraoctet;
        break;
    default:
        break; // no unit selected
    }
    // At least one octet; a result that does not compare counts as below.
    if (!(value >= 1))
        value = 1;
    quota = value;
}

void TMainForm::UploadMaxChange()
{
    if (!UploadMax->text().isEmpty())
        cmbUploadChange();
}

void TMainForm::DownloadMaxChange()
{
    if (!DownloadMax->text().isEmpty())
        cmbDownloadChange();
}

void TMainForm::UploadMaxKeyPress(QChar &key)
{
    FilterQuotaKey(UploadMax->text(), key);
}

void TMainForm::DownloadMaxKeyPress(QChar &key)
{
    FilterQuotaKey(DownloadMax->text(), key);
}

void TMainForm::FilterQuotaKey(const QString &text, QChar &key) const
{
    const bool candidate = key == u'\b' || key == u',' || (key >= u'0' && key <= u'9');
    if (!candidate || QuotaValueAfterKey(text, key) > 1000)
        key = QChar();
}

long double TMainForm::QuotaValueAfterKey(const QString &text, QChar key) const
{
    if (text.isEmpty() || key == u'\b')
        return 0;
    // Judged as if the character went to the end, wherever the caret is.
    const QString after = text + key;
    if (key == u',' && after.count(u',') >= 2)
        return 10000;
    return StrToFloat(after, FormatSettings);
}

void TMainForm::SimScopeUpdate()
{
    if (!CurrentTraffic)
        return;
    if (UploadCounts()) {
        const long double total
            = static_cast<long double>(CurrentTraffic->TotalOUT) + SavedUploadTotal;
        SimScope->SetPosition(QuotaPercent(total, UploadQuota));
        SetUploadGrandTotal(total);
    }
    if (DownloadCounts()) {
        const long double total
            = static_cast<long double>(CurrentTraffic->TotalIN) + SavedDownloadTotal;
        SimScope->SetPosition2(QuotaPercent(total, DownloadQuota));
        SetDownloadGrandTotal(total);
    }
    DescribeScope();
}

// A side whose quota has never converted (still 0) is left as it is: nothing to divide by.
bool TMainForm::UploadCounts() const
{
    return !UploadMax->text().isEmpty() && UploadQuota != 0;
}

bool TMainForm::DownloadCounts() const
{
    return !DownloadMax->text().isEmpty() && DownloadQuota != 0;
}

void TMainForm::SetUploadGrandTotal(long double total)
{
    UploadGrandTotal = total;
    UploadGrandTotalComputed = true;
    if (UploadTotalShown != UploadGrandTotal) {
        UploadTotalShown = UploadGrandTotal;
        TotalUp->SetCaption(u"Total Upload: "_s + FormatBytes(UploadGrandTotal, FormatSettings));
    }
}

void TMainForm::SetDownloadGrandTotal(long double total)
{
    DownloadGrandTotal = total;
    DownloadGrandTotalComputed = true;
    if (DownloadTotalShown != DownloadGrandTotal) {
        DownloadTotalShown = DownloadGrandTotal;
        TotalDown->SetCaption(u"Total Download: "_s
                              + FormatBytes(DownloadGrandTotal, FormatSettings));
    }
}

// The grand totals as a step of the scope would compute them now. The steps come every half
// second or later, and a poll between two steps has counted octets that they do not hold yet:
// whatever stops the scope, changes the record that the totals follow or stores them brings
// them up to date first, so that no poll's count is left out.
void TMainForm::UpdateGrandTotals()
{
    SimScope->CatchUp();
    if (!CurrentTraffic)
        return;
    if (UploadCounts())
        SetUploadGrandTotal(static_cast<long double>(CurrentTraffic->TotalOUT) + SavedUploadTotal);
    if (DownloadCounts())
        SetDownloadGrandTotal(static_cast<long double>(CurrentTraffic->TotalIN)
                              + SavedDownloadTotal);
}

// What a close would store now, computed without changing anything: a save point between two
// closes stores this, while the saved totals stay the run's starting point.
long double TMainForm::UploadTotalToStore() const
{
    if (CurrentTraffic && UploadCounts())
        return static_cast<long double>(CurrentTraffic->TotalOUT) + SavedUploadTotal;
    return UploadGrandTotalComputed ? UploadGrandTotal : SavedUploadTotal;
}

long double TMainForm::DownloadTotalToStore() const
{
    if (CurrentTraffic && DownloadCounts())
        return static_cast<long double>(CurrentTraffic->TotalIN) + SavedDownloadTotal;
    return DownloadGrandTotalComputed ? DownloadGrandTotal : SavedDownloadTotal;
}

void TMainForm::DescribeScope()
{
    const std::pair positions{SimScope->Position(), SimScope->Position2()};
    if (DescribedPositions == positions)
        return;
    DescribedPositions = positions;
    const QString description = u"Upload %1 % of quota, download %2 % of quota"_s.arg(
        QString::number(SimScope->Position()), QString::number(SimScope->Position2()));
    if (SimScope->accessibleDescription() == description)
        return;
    SimScope->setAccessibleDescription(description);
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(SimScope, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&changed);
    }
}

void TMainForm::VerifyMaxTimer()
{
    SimScope->CatchUp(); // the positions as of now, while the page is hidden too
    if (SimScope->Position() >= 100)
        WarnQuotaReached(u"Your upload quota is reached. Better stop uploading."_s);
    if (SimScope->Position2() >= 100)
        WarnQuotaReached(u"Your download quota is reached. Better stop downloading."_s);
}

void TMainForm::WarnQuotaReached(const QString &text)
{
    // Off before the dialog: its loop keeps the timers ticking, and one warning is enough
    // until Clear counters arms the check again.
    VerifyMax->stop();
    ShowMainForm = true;
    RestoreFromTray();
    ShowMessage(text);
}

void TMainForm::SimScopeMouseDown()
{
    ScopeSpeed = ScopeSpeed >= 3 ? 1 : ScopeSpeed + 1;
    switch (ScopeSpeed) {
    case 1:
        SimScope->SetInterval(200);
        break;
    case 2:
        SimScope->SetInterval(50);
        break;
    case 3:
        SimScope->SetInterval(25);
        break;
    default:
        break;
    }
}

void TMainForm::CarryOverTotals()
{
    UpdateGrandTotals();
    // A grand total is its saved total plus the current record's count; one not computed
    // since the last carry-over would replace the saved total with nothing.
    if (UploadGrandTotalComputed)
        SavedUploadTotal = UploadGrandTotal;
    if (DownloadGrandTotalComputed)
        SavedDownloadTotal = DownloadGrandTotal;
}
