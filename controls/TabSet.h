#pragma once
#include <QWidget>
class TTabSet : public QWidget
{
    Q_OBJECT
public:
    explicit TTabSet(QWidget *parent = nullptr) : QWidget(parent) {}
};
