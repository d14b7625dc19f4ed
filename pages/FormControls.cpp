/*
 * Factory functions that create the pages' controls at fixed pixel bounds and give them shared
 * behaviour: a red error line, a read-only table with one selected row, a timer start that keeps a
 * running period, and a one-time registration of font files. Each widget is created with the given
 * parent.
 */
#include "pages/FormControls.h"

#include "controls/LabeledEdit.h"
#include "controls/StaticText.h"
#include "controls/TableView.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTimer>

TLabeledEdit *NewField(QWidget *parent, const QString &caption, QRect bounds, const QColor &colour)
{
    auto *field = new TLabeledEdit(caption, parent);
    // TLabeledEdit takes its bounds through SetBounds rather than setGeometry.
    field->SetBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
    // An invalid QColor, the default, leaves the text colour as the palette has it.
    if (colour.isValid()) {
        QPalette palette = field->palette();
        palette.setColor(QPalette::Text, colour);
        field->setPalette(palette);
    }
    return field;
}

QGroupBox *NewGroup(QWidget *parent, const QString &caption, QRect bounds)
{
    auto *group = new QGroupBox(caption, parent);
    group->setGeometry(bounds);
    // Takes no focus, so tabbing passes over the frame to its controls.
    group->setFocusPolicy(Qt::NoFocus);
    return group;
}

QPushButton *NewButton(QWidget *parent, const QString &caption, QRect bounds)
{
    auto *button = new QPushButton(caption, parent);
    button->setGeometry(bounds);
    return button;
}

QCheckBox *NewCheckBox(QWidget *parent, const QString &caption, QRect bounds)
{
    auto *box = new QCheckBox(caption, parent);
    box->setGeometry(bounds);
    // The captions were drawn for a small box close to its text.
    box->setStyleSheet(QStringLiteral("QCheckBox { spacing: 3px; }"));
    return box;
}

TStaticText *NewErrorLine(QWidget *parent, QPoint at)
{
    auto *line = new TStaticText(QString(), parent);
    line->move(at);
    QPalette colours = line->palette();
    colours.setColor(QPalette::WindowText, FormColours::Red);
    line->setPalette(colours);
    return line;
}

void ShowErrorLine(TStaticText *line, const QString &text, int right)
{
    // Hidden when there is no text, so an empty message takes no room.
    line->setVisible(!text.isEmpty());
    // simplified folds line feeds and runs of spaces into single spaces, so a message of many
    // lines stays on one.
    const QString whole = text.simplified();
    // Width from the line's left edge to right: a line at x 0 with right 474 gets 474 pixels.
    const QString shown = line->fontMetrics().elidedText(whole, Qt::ElideRight, right - line->x());
    // The hint and accessible name hold the whole text only when it was cut; otherwise they are
    // cleared.
    line->setToolTip(shown == whole ? QString() : whole);
    line->setAccessibleName(shown == whole ? QString() : whole);
    line->SetCaption(shown);
}

QTableView *NewReadOnlyTable(QWidget *parent, QAbstractItemModel *model, QRect bounds)
{
    auto *table = new TTableView(parent);
    table->setGeometry(bounds);
    table->setModel(model);
    table->verticalHeader()->hide();
    // Each row is the parent's font height plus 4 pixels.
    table->verticalHeader()->setDefaultSectionSize(parent->fontMetrics().height() + 4);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->horizontalHeader()->setHighlightSections(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    return table;
}

void EnableTimer(QTimer *timer)
{
    // start() on an active timer restarts its interval, hence the check.
    if (!timer->isActive())
        timer->start();
}

void LoadClassicFaces()
{
    // The static's initializer runs once per process, so the faces are added at most once; files
    // that are absent are skipped.
    static const bool loaded = [] {
        for (const char *face : {"tahoma.ttf", "tahomabd.ttf", "ms_sans_serif.ttf"}) {
            const QString file = QStringLiteral("/usr/share/wine/fonts/") + QLatin1StringView(face);
            if (QFileInfo::exists(file))
                QFontDatabase::addApplicationFont(file);
        }
        return true;
    }();
    Q_UNUSED(loaded);
}
