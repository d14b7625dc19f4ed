#include "controls/velSimScope.h"
#include "controls/ErrorReport.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// Rows this far outside any picture all look alike (clipped); bounding them keeps the line
// arithmetic inside 64 bits whatever percentage the owner writes.
constexpr long double RowLimit = 1 << 30;

// The pace of the batches while the control is hidden: the window's own once-a-second timers
// are coarse too, so Qt wakes the program once for all of them.
constexpr int BatchPeriod = 1000;

// The slice of steps i in [0, count) for which start + direction * i lies in [0, limit).
void VisibleSteps(qint64 start, int direction, qint64 limit, qint64 count, qint64 &first,
                  qint64 &last)
{
    if (direction > 0) {
        first = std::max<qint64>(0, -start);
        last = std::min<qint64>(count - 1, limit - 1 - start);
    } else {
        first = std::max<qint64>(0, start - limit + 1);
        last = std::min<qint64>(count - 1, start);
    }
}

} // namespace

TvelSimScope::TvelSimScope(QWidget *parent)
    : QWidget(parent)
{
    FScopeTimer.setParent(this);
    FScopeTimer.setInterval(500);
    FTimerPeriod = 500;
    connect(&FScopeTimer, &QTimer::timeout, this, &TvelSimScope::ScopeTimerTimer);
    FBatchTimer.setParent(this);
    FBatchTimer.setInterval(BatchPeriod);
    connect(&FBatchTimer, &QTimer::timeout, this, &TvelSimScope::BatchTimerTimer);
    Clock = [] {
        QElapsedTimer now;
        now.start();
        return now.msecsSinceReference();
    };
    SetBounds(x(), y(), width(), 120);
    SetBounds(x(), y(), 208, 120);
    FColor = qRgb(0, 0, 0);
    FGridcolor = qRgb(0, 128, 0);
    FLinecolor = qRgb(0, 255, 0);
    FLineColor2 = qRgb(255, 0, 255);
    FBasecolor = qRgb(255, 0, 0);
    SetBaseline(50);
    SetGridsize(16);
    FPosition = 50;
    FPosition2 = 50;
    SetInterval(50);
    FGridPhase = 1;
    // The picture covers the whole area, so Qt need not erase anything first. Moves are reported
    // with or without a button held, like presses.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
    FReady = true;
}

TvelSimScope::~TvelSimScope()
{
    // No step may follow once destruction has begun.
    FScopeTimer.stop();
    FBatchTimer.stop();
}

void TvelSimScope::SetActive(bool value)
{
    FBaseY = RowOf(FBaseline);
    SetTimerPeriod(FInterval);
    SetTimerEnabled(value);
    FActive = value;
}

void TvelSimScope::SetInterval(int value)
{
    SetTimerEnabled(false);
    FBaseY = RowOf(FBaseline);
    SetTimerPeriod(value);
    FInterval = value;
    SetTimerEnabled(FActive);
}

void TvelSimScope::SetBaseline(int value)
{
    FBaseline = value;
    FBaseY = RowOf(value);
    if (FReady) {
        ClearScope();
        if (parentWidget())
            Paint();
    }
}

void TvelSimScope::SetGridsize(int value)
{
    FGridsize = value / 2 * 2;
    if (FReady) {
        ClearScope();
        if (parentWidget())
            Paint();
    }
}

void TvelSimScope::SetBounds(int left, int top, int width, int height)
{
    setGeometry(left, top, width, height);
    BoundsChanged();
}

void TvelSimScope::Loaded()
{
    FReady = true;
}

void TvelSimScope::ClearScope()
{
    SizeBuffer();
    const int w = width();
    const int h = height();
    const int g = FGridsize;
    FBaseY = RowOf(FBaseline);
    FillRect(0, 0, w, h, FColor);
    if (g >= 2) {
        for (int x = w; x > 0; x -= g)
            DrawLine(x - 1, 0, x - 1, h, FGridcolor);
        DrawGridRows(0, w, FGridcolor);
    }
    DrawLine(0, FBaseY, w, FBaseY, FBasecolor);
    FTrace1Prev = FTrace1Last = FTrace2Prev = FTrace2Last = FBaseY;
    FGridPhase = 1;
}

void TvelSimScope::ScopeStep()
{
    SizeBuffer();
    const int w = width();
    const int h = height();
    const int g = FGridsize;
    ScrollLeft(2);
    FillRect(w - 2, 0, 2, h, FColor);
    if (g >= 2) {
        if (FGridPhase == g / 2) {
            DrawLine(w - 1, 0, w - 1, h, FGridcolor);
            FGridPhase = 0;
        }
        ++FGridPhase;
        DrawGridRows(w - 2, w, FGridcolor);
    }
    DrawLine(w - 2, FBaseY, w, FBaseY, FBasecolor);

    const int row1 = RowOf(FPosition);
    DrawLine(w - 4, FTrace1Prev, w - 2, FTrace1Last, FLinecolor);
    DrawLine(w - 2, FTrace1Last, w, row1, FLinecolor);
    FTrace1Prev = FTrace1Last;
    FTrace1Last = row1;

    const int row2 = RowOf(FPosition2);
    DrawLine(w - 4, FTrace2Prev, w - 2, FTrace2Last, FLineColor2);
    DrawLine(w - 2, FTrace2Last, w, row2, FLineColor2);
    FTrace2Prev = FTrace2Last;
    FTrace2Last = row2;

    Paint();
    if (OnUpdate)
        OnUpdate(this);
}

void TvelSimScope::Paint()
{
    SizeBuffer();
    // Synchronous, so the new picture is on screen before the owner hears of the step.
    repaint();
    FReady = true;
}

void TvelSimScope::paintEvent(QPaintEvent *event)
{
    SizeBuffer();
    QPainter painter(this);
    painter.drawImage(event->rect().topLeft(), FScopeBuffer, event->rect());
    FReady = true;
}

void TvelSimScope::resizeEvent(QResizeEvent *)
{
    BoundsChanged();
}

void TvelSimScope::mousePressEvent(QMouseEvent *event)
{
    Guarded([&] {
        if (OnMouseDown) {
            const QPoint p = event->position().toPoint();
            OnMouseDown(this, event->button(), event->modifiers(), p.x(), p.y());
        }
    });
}

void TvelSimScope::mouseMoveEvent(QMouseEvent *event)
{
    // Qt keeps sending a pressed button's moves and release to this control even outside it;
    // the scope does not capture the mouse, so those are not its events.
    const QPoint p = event->position().toPoint();
    if (!rect().contains(p))
        return;
    Guarded([&] {
        if (OnMouseMove)
            OnMouseMove(this, event->buttons(), event->modifiers(), p.x(), p.y());
    });
}

void TvelSimScope::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint p = event->position().toPoint();
    if (!rect().contains(p))
        return;
    Guarded([&] {
        if (OnMouseUp)
            OnMouseUp(this, event->button(), event->modifiers(), p.x(), p.y());
    });
}

void TvelSimScope::ScopeTimerTimer()
{
    Guarded([&] {
        if (FScopeTimer.interval() != FTimerPeriod)
            FScopeTimer.setInterval(FTimerPeriod); // after the first, which kept the beat
        const quint64 generation = FTimerGeneration;
        ScopeStep();
        // Hidden since the timer started (a page behind another, a window in the tray): the
        // next steps wait for the batches.
        if (generation == FTimerGeneration && CanBatch())
            StartBatches();
    });
}

void TvelSimScope::BatchTimerTimer()
{
    Guarded([&] {
        if (FBatchTimer.interval() != BatchPeriod)
            FBatchTimer.setInterval(BatchPeriod); // after the first, which kept the phase
        // A coarse timer may fire a little early: the step due then is in this batch.
        RunSteps(TakeDueSteps(FTimerPeriod / 2));
    });
}

void TvelSimScope::CatchUp()
{
    if (!FBatchTimer.isActive())
        return;
    Guarded([&] { RunSteps(TakeDueSteps(0)); });
}

// How many steps are due by now, with their time taken off the clock of steps.
qint64 TvelSimScope::TakeDueSteps(qint64 early)
{
    const qint64 now = Clock();
    const qint64 due = std::max<qint64>((now - FLastStepAt + early) / FTimerPeriod, 0);
    // A program that stood still (a suspended machine) gets the steps of one batch, as a
    // timer that missed its ticks fires once.
    const qint64 most = (BatchPeriod + FTimerPeriod - 1) / FTimerPeriod;
    if (due > most) {
        FLastStepAt = now;
        return most;
    }
    FLastStepAt += due * FTimerPeriod;
    return due;
}

void TvelSimScope::showEvent(QShowEvent *)
{
    if (!FBatchTimer.isActive())
        return;
    Guarded([&] {
        const qint64 due = TakeDueSteps(0);
        EndBatches();
        // The steps whose time came while hidden, before the picture shows.
        RunSteps(due);
    });
}

void TvelSimScope::hideEvent(QHideEvent *)
{
    if (CanBatch())
        StartBatches();
}

// Only a period shorter than a batch gains from batching.
bool TvelSimScope::CanBatch() const
{
    return FScopeTimer.isActive() && !isVisible() && FTimerPeriod < BatchPeriod;
}

// The batches keep the phase of the timer's start: the owner that started the scope from its
// own once-a-second work (the window's poll) then wakes once for both.
void TvelSimScope::StartBatches()
{
    FScopeTimer.stop();
    const qint64 now = Clock();
    const qint64 running = now - FTimerStartedAt;
    FLastStepAt = FTimerStartedAt + running / FTimerPeriod * FTimerPeriod;
    FBatchTimer.start(int(BatchPeriod - running % BatchPeriod));
}

void TvelSimScope::EndBatches()
{
    FBatchTimer.stop();
    // On the steps' old beat, so that the batches, when hidden again, keep the owner's phase.
    const qint64 running = Clock() - FTimerStartedAt;
    FScopeTimer.start(int(FTimerPeriod - running % FTimerPeriod));
}

// Steps one after another until the owner, from OnUpdate, changes the timer.
void TvelSimScope::RunSteps(qint64 count)
{
    const quint64 generation = FTimerGeneration;
    const bool wasRunning = FRunningSteps;
    FRunningSteps = true;
    try {
        for (qint64 i = 0; i < count && generation == FTimerGeneration; ++i)
            ScopeStep();
    } catch (...) {
        FRunningSteps = wasRunning;
        throw;
    }
    FRunningSteps = wasRunning;
}

int TvelSimScope::RowOf(int percent) const
{
    // Extended precision, height / 100 first, halves to even (the default rounding mode).
    const long double h = height();
    const long double rounded = std::nearbyint(h / 100.0L * static_cast<long double>(percent));
    return static_cast<int>(std::clamp(h - rounded, -RowLimit, RowLimit));
}

void TvelSimScope::BoundsChanged()
{
    SizeBuffer();
    if (FDesigning && FReady)
        ClearScope();
}

void TvelSimScope::SizeBuffer()
{
    if (FScopeBuffer.size() == size())
        return;
    // What an enlargement uncovers shows the background colour until the next ClearScope.
    QImage buffer(size(), QImage::Format_RGB32);
    if (buffer.isNull()) {
        FScopeBuffer = QImage();
        return;
    }
    buffer.fill(FColor);
    const int rows = std::min(buffer.height(), FScopeBuffer.height());
    const int bytes = std::min(buffer.width(), FScopeBuffer.width()) * int(sizeof(QRgb));
    for (int y = 0; y < rows; ++y)
        std::memcpy(buffer.scanLine(y), FScopeBuffer.constScanLine(y), size_t(bytes));
    FScopeBuffer = std::move(buffer);
}

void TvelSimScope::SetTimerEnabled(bool value)
{
    if (value == FTimerEnabled)
        return;
    FTimerEnabled = value;
    UpdateTimer();
}

void TvelSimScope::SetTimerPeriod(int value)
{
    const qint64 period
        = std::clamp<qint64>(qint64(value) * 10, 0, std::numeric_limits<int>::max());
    if (period == FTimerPeriod)
        return;
    FTimerPeriod = int(period);
    UpdateTimer();
}

// Like a classic window timer: any change of state kills the timer, and a timer with a period of
// 0 never ticks (QTimer would tick as fast as it can).
void TvelSimScope::UpdateTimer()
{
    // The steps that a batch owes by now run first: stopped or restarted, the control shows
    // and has reported what it would have without batches. Not from inside the steps.
    if (FBatchTimer.isActive() && !FRunningSteps)
        Guarded([&] { RunSteps(TakeDueSteps(0)); });
    ++FTimerGeneration;
    FBatchTimer.stop();
    FScopeTimer.stop();
    FScopeTimer.setInterval(FTimerPeriod);
    if (FTimerEnabled && FTimerPeriod > 0) {
        FScopeTimer.start();
        FTimerStartedAt = Clock();
        ++FScopeTimerStarts;
    }
}

void TvelSimScope::FillRect(int left, int top, int width, int height, QRgb color)
{
    const int x1 = std::max(left, 0);
    const int y1 = std::max(top, 0);
    const int x2 = int(std::min<qint64>(qint64(left) + width, FScopeBuffer.width()));
    const int y2 = int(std::min<qint64>(qint64(top) + height, FScopeBuffer.height()));
    if (x1 >= x2 || y1 >= y2)
        return;
    uchar *bits = FScopeBuffer.bits();
    const qsizetype stride = FScopeBuffer.bytesPerLine();
    for (int y = y1; y < y2; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(bits + y * stride);
        std::fill(line + x1, line + x2, color);
    }
}

// Covers (x1, y1) and not (x2, y2), as the picture's conventions want; clipped to the buffer.
// The minor coordinate is rounded to nearest with halves toward the start, so a 2-pixel-wide
// step splits evenly between its two columns.
void TvelSimScope::DrawLine(int x1, int y1, int x2, int y2, QRgb color)
{
    const qint64 dx = qint64(x2) - x1;
    const qint64 dy = qint64(y2) - y1;
    if (dx == 0 && dy == 0)
        return;
    const qint64 w = FScopeBuffer.width();
    const qint64 h = FScopeBuffer.height();
    if (w == 0 || h == 0)
        return;
    if (dy == 0) {
        const qint64 from = std::max<qint64>(dx > 0 ? x1 : qint64(x2) + 1, 0);
        const qint64 to = std::min<qint64>(dx > 0 ? x2 : qint64(x1) + 1, w);
        if (from < to)
            FillRect(int(from), y1, int(to - from), 1, color);
        return;
    }
    if (dx == 0) {
        const qint64 from = std::max<qint64>(dy > 0 ? y1 : qint64(y2) + 1, 0);
        const qint64 to = std::min<qint64>(dy > 0 ? y2 : qint64(y1) + 1, h);
        if (from < to)
            FillRect(x1, int(from), 1, int(to - from), color);
        return;
    }

    const bool steep = std::abs(dy) > std::abs(dx);
    const qint64 count = steep ? std::abs(dy) : std::abs(dx);
    const qint64 minorLength = steep ? std::abs(dx) : std::abs(dy);
    const int majorDirection = (steep ? dy : dx) > 0 ? 1 : -1;
    const int minorDirection = (steep ? dx : dy) > 0 ? 1 : -1;
    const qint64 majorStart = steep ? y1 : x1;
    const qint64 minorStart = steep ? x1 : y1;
    const qint64 majorLimit = steep ? h : w;
    const qint64 minorLimit = steep ? w : h;

    qint64 first = 0;
    qint64 last = 0;
    VisibleSteps(majorStart, majorDirection, majorLimit, count, first, last);
    uchar *bits = FScopeBuffer.bits();
    const qsizetype stride = FScopeBuffer.bytesPerLine();
    for (qint64 i = first; i <= last; ++i) {
        const qint64 offset = (2 * i * minorLength + count - 1) / (2 * count);
        const qint64 minor = minorStart + minorDirection * offset;
        if (minor < 0 || minor >= minorLimit)
            continue;
        const qint64 major = majorStart + majorDirection * i;
        const qint64 x = steep ? minor : major;
        const qint64 y = steep ? major : minor;
        reinterpret_cast<QRgb *>(bits + y * stride)[x] = color;
    }
}

// Every row BaseY + k * Gridsize (k not 0) inside the buffer, from column left up to right.
void TvelSimScope::DrawGridRows(int left, int right, QRgb color)
{
    const qint64 g = FGridsize;
    const qint64 h = FScopeBuffer.height();
    for (qint64 y = ((FBaseY % g) + g) % g; y < h; y += g) {
        if (y != FBaseY)
            DrawLine(left, int(y), right, int(y), color);
    }
}

void TvelSimScope::ScrollLeft(int pixels)
{
    const int w = FScopeBuffer.width();
    if (w <= pixels)
        return;
    uchar *bits = FScopeBuffer.bits();
    const qsizetype stride = FScopeBuffer.bytesPerLine();
    const size_t bytes = size_t(w - pixels) * sizeof(QRgb);
    for (int y = 0; y < FScopeBuffer.height(); ++y) {
        uchar *line = bits + y * stride;
        std::memmove(line, line + pixels * sizeof(QRgb), bytes);
    }
}
