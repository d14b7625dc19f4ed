#include "pages/FormControls.h"

#include "controls/LabeledEdit.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QPushButton>
#include <QTimer>

TLabeledEdit *NewField(QWidget *parent, const QString &caption, QRect bounds, const QColor &colour)
{
    auto *field = new TLabeledEdit(caption, parent);
    field->SetBounds(bounds.x(), bounds.y(), bounds.width(), bounds.height());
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

void EnableTimer(QTimer *timer)
{
    if (!timer->isActive())
        timer->start();
}

void LoadClassicFaces()
{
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
