#pragma once

#include <QWidget>

#include <functional>

class TvelSimScope : public QWidget
{
    Q_OBJECT
public:
    using TNotifyEvent = std::function<void(TvelSimScope *sender)>;
    explicit TvelSimScope(QWidget *parent = nullptr);

    bool Active() const { return FActive; }
    void SetActive(bool value) { FActive = value; }
    int Position() const { return FPosition; }
    void SetPosition(int value) { FPosition = value; }
    int Position2() const { return FPosition2; }
    void SetPosition2(int value) { FPosition2 = value; }
    TNotifyEvent OnUpdate;

private:
    bool FActive = false;
    int FPosition = 50;
    int FPosition2 = 50;
};
