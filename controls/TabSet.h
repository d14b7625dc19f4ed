#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// A strip of tabs along the bottom of a page, each tab with a caption and an object that
// the strip does not own. A change of selection asks its handler first, with the new index
// and a flag that may refuse it; deleting and clearing tabs ask nothing.
class TTabSet : public QWidget
{
    Q_OBJECT
public:
    using TChangeHandler = std::function<void(TTabSet *sender, int newTab, bool &allowChange)>;

    explicit TTabSet(QWidget *parent = nullptr);

    int Count() const { return static_cast<int>(Tabs.size()); }
    QString Caption(int index) const;
    void *Object(int index) const;

    // Appends a tab; the selection does not move and no handler is called.
    void AddTab(const QString &caption, void *object);
    // Removes a tab without calling the handler. A deleted selected tab passes its index
    // to the tab that followed it, or to the new last tab.
    void DeleteTab(int index);
    // Removes every tab; no tab is selected afterwards and no handler is called.
    void Clear();

    // -1 when no tab is selected.
    int TabIndex() const { return Selected; }
    // Asks the handler, then moves. Throws std::out_of_range("Tab index out of bounds")
    // below -1 or at or past the count; selecting the selected tab does nothing.
    void SetTabIndex(int index);
    // Steps one tab forward or back with wrap-around; only with at least two tabs.
    void SelectNext(bool goForward);

    TChangeHandler OnChange;

    QSize sizeHint() const override;

Q_SIGNALS:
    // The user clicked a tab other than the selected one; the owner decides whether to
    // select it (through SetTabIndex), so the click enters the owner's code.
    void TabClicked(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct TTab
    {
        QString Caption;
        void *Object = nullptr;
    };

    // Tab rectangles from the first visible one; tabs that do not fit are scrolled to
    // with the arrow buttons at the right.
    QList<QRect> TabRects() const;
    QRect ArrowRect(bool right) const;
    bool AllFit() const;
    void MakeVisible(int index);
    void Changed();

    std::vector<TTab> Tabs;
    int Selected = -1;
    int FirstVisible = 0;
};

// A strip whose tabs carry objects of one type, which it does not own.
template<class T> class TTabSetOf : public TTabSet
{
public:
    using TTabSet::TTabSet;

    T *Object(int index) const { return static_cast<T *>(TTabSet::Object(index)); }
    void AddTab(const QString &caption, T *object) { TTabSet::AddTab(caption, object); }
};
