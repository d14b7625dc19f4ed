/*
 * Draws the program's icon in code at any pixel size: a dark rounded screen, a green quarter grid
 * and two thick traces, a magenta one and a brighter green one above it. Every length is a
 * fraction of the size, so each size shows the same picture. OrvalisIcon builds one QIcon from
 * seven sizes and keeps it for the rest of the run.
 */
#include "app/AppIcon.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

QImage OrvalisIconImage(int size)
{
    QImage pixmap(size, size, QImage::Format_ARGB32_Premultiplied);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    painter.setPen(QPen(QColor(60, 60, 60), s / 32));
    painter.setBrush(Qt::black);
    // The 3% inset leaves room for half the border pen (s/64), so the border is not clipped at the
    // image edge.
    painter.drawRoundedRect(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94), s * 0.15, s * 0.15);

    painter.setPen(QPen(QColor(0, 128, 0), std::max(1.0, s / 48)));
    for (int i = 1; i < 4; ++i) {
        // With i from 1 to 3, the lines fall at quarters of the size: 8, 16 and 24 pixels at size
        // 32.
        painter.drawLine(QPointF(s * 0.1, s * i / 4), QPointF(s * 0.9, s * i / 4));
        painter.drawLine(QPointF(s * i / 4, s * 0.1), QPointF(s * i / 4, s * 0.9));
    }

    const auto trace = [&](const QColor &colour, std::initializer_list<qreal> heights) {
        QPainterPath path;
        qreal x = 0.12;
        // The trace needs at least two heights. With six heights the step is 0.152, so the points
        // run from x = 0.12 to 0.88 of the width.
        const qreal step = 0.76 / (heights.size() - 1);
        for (qreal h : heights) {
            // Heights count up from the bottom: h = 0.3 at size 32 gives y = 22.4.
            const QPointF point(s * x, s * (1 - h));
            path.elementCount() == 0 ? path.moveTo(point) : path.lineTo(point);
            x += step;
        }
        painter.setPen(
            QPen(colour, std::max(1.5, s / 14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    };
    trace(QColor(255, 0, 255), {0.3, 0.35, 0.25, 0.45, 0.4, 0.55});
    trace(QColor(0, 255, 0), {0.45, 0.6, 0.5, 0.75, 0.7, 0.85});
    painter.end();
    return pixmap;
}

QIcon OrvalisIcon()
{
    // Drawn once, for the window, the application and the tray alike.
    static const QIcon icon = [] {
        QIcon drawn;
        // QIcon picks the nearest of these pixmaps for each size it is asked for.
        for (int size : {16, 22, 24, 32, 48, 64, 128})
            drawn.addPixmap(QPixmap::fromImage(OrvalisIconImage(size)));
        return drawn;
    }();
    return icon;
}
