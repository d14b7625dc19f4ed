#pragma once

#include <QColor>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <functional>

// A scrolling two-trace scope. The whole picture lives in an off-screen image; every step scrolls
// it 2 pixels to the left, draws the new column and then asks the owner for the next values
// through OnUpdate. Both values are percentages of the height.
class TvelSimScope : public QWidget
{
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TvelSimScope *sender)>;
    using TMouseEvent = std::function<void(TvelSimScope *sender, Qt::MouseButton button,
                                           Qt::KeyboardModifiers shift, int x, int y)>;
    // A move has no button of its own; it carries the buttons held down.
    using TMouseMoveEvent = std::function<void(TvelSimScope *sender, Qt::MouseButtons buttons,
                                               Qt::KeyboardModifiers shift, int x, int y)>;

    explicit TvelSimScope(QWidget *parent = nullptr);
    ~TvelSimScope() override;

    bool Active() const { return FActive; }
    void SetActive(bool value);
    int Position() const { return FPosition; }
    void SetPosition(int value) { FPosition = value; }
    int Position2() const { return FPosition2; }
    void SetPosition2(int value) { FPosition2 = value; }
    int Interval() const { return FInterval; }
    void SetInterval(int value);
    int Baseline() const { return FBaseline; }
    void SetBaseline(int value);
    int Gridsize() const { return FGridsize; }
    void SetGridsize(int value);

    QColor Color() const { return QColor::fromRgb(FColor); }
    void SetColor(const QColor &value) { FColor = value.rgb(); }
    QColor Gridcolor() const { return QColor::fromRgb(FGridcolor); }
    void SetGridcolor(const QColor &value) { FGridcolor = value.rgb(); }
    QColor Linecolor() const { return QColor::fromRgb(FLinecolor); }
    void SetLinecolor(const QColor &value) { FLinecolor = value.rgb(); }
    QColor LineColor2() const { return QColor::fromRgb(FLineColor2); }
    void SetLineColor2(const QColor &value) { FLineColor2 = value.rgb(); }
    QColor Basecolor() const { return QColor::fromRgb(FBasecolor); }
    void SetBasecolor(const QColor &value) { FBasecolor = value.rgb(); }

    TNotifyEvent OnUpdate;
    TMouseEvent OnMouseDown;
    TMouseMoveEvent OnMouseMove;
    TMouseEvent OnMouseUp;

    void SetBounds(int left, int top, int width, int height);
    void Loaded();
    void ClearScope();
    void ScopeStep();
    void Paint();

    // Design mode redraws the grid on every resize; a running program never sets it.
    bool Designing() const { return FDesigning; }
    void SetDesigning(bool value) { FDesigning = value; }

    int BaseY() const { return FBaseY; }
    const QImage &Buffer() const { return FScopeBuffer; }
    const QTimer &ScopeTimer() const { return FScopeTimer; }
    // How many times a new timer period has been started from scratch.
    quint64 ScopeTimerStarts() const { return FScopeTimerStarts; }

    // While the control cannot be seen, its steps run in batches once a second, beside the
    // window's other once-a-second work, instead of waking the program on their own: the
    // picture, the values and OnUpdate's calls come out as they would, only later.
    const QTimer &BatchTimer() const { return FBatchTimer; }
    // Runs at once the steps whose time has come in a batch not yet run, so that whoever
    // reads the values or what OnUpdate made of them finds them as without batches.
    void CatchUp();
    // Milliseconds of a monotonic clock; replaceable so that the batches can be checked.
    std::function<qint64()> Clock;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override { mousePressEvent(event); }
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int RowOf(int percent) const;
    void BoundsChanged();
    void SizeBuffer();
    void SetTimerEnabled(bool value);
    void SetTimerPeriod(int value);
    void UpdateTimer();
    void ScopeTimerTimer();
    void BatchTimerTimer();
    bool CanBatch() const;
    void StartBatches();
    void EndBatches();
    void RunSteps(qint64 count);
    qint64 TakeDueSteps(qint64 early);

    void FillRect(int left, int top, int width, int height, QRgb color);
    void DrawLine(int x1, int y1, int x2, int y2, QRgb color);
    void DrawGridRows(int left, int right, QRgb color);
    void ScrollLeft(int pixels);

    bool FReady = false;
    QImage FScopeBuffer;
    QTimer FScopeTimer;
    QTimer FBatchTimer;
    qint64 FTimerStartedAt = 0; // when the steps' timer last started, by Clock
    qint64 FLastStepAt = 0; // when the last step was due, by Clock
    quint64 FTimerGeneration = 0; // changes with every change of the timer's state
    bool FRunningSteps = false; // a batch or a catch-up is stepping
    bool FActive = false;
    int FBaseline = 50;
    int FBaseY = 0;
    int FGridsize = 16;
    int FGridPhase = 1;
    int FInterval = 50;
    int FPosition = 50;
    int FPosition2 = 50;
    int FTrace1Prev = 0;
    int FTrace1Last = 0;
    int FTrace2Prev = 0;
    int FTrace2Last = 0;
    QRgb FColor = qRgb(0, 0, 0);
    QRgb FGridcolor = qRgb(0, 0, 0);
    QRgb FLinecolor = qRgb(0, 0, 0);
    QRgb FLineColor2 = qRgb(0, 0, 0);
    QRgb FBasecolor = qRgb(0, 0, 0);

    bool FDesigning = false;
    bool FTimerEnabled = false;
    int FTimerPeriod = 0;
    quint64 FScopeTimerStarts = 0;
};
