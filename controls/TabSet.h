#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

// A strip of tabs along the bottom of a page, each tab with a caption and an object that
// the strip does not own. A change of selection asks its handler first, with the new index
// and a flag that may refuse it; deleting and clearing tabs ask nothing.
//
// Each caption is measured once, when its tab is added, so that adding a tab costs the same
// however many there are, and selecting, scrolling and painting cost at most one pass over
// the tabs.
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

    // Where a tab stands in the strip; an empty rectangle while it is scrolled out of view.
    QRect TabRect(int index) const;
    // The tab at a point of the strip, or -1.
    int TabAt(QPoint at) const;
    // The first tab shown, when the tabs do not all fit.
    int FirstVisibleTab() const { return FirstVisible; }

    TChangeHandler OnChange;

    QSize sizeHint() const override;

Q_SIGNALS:
    // The user picked a tab other than the selected one (a click, an arrow key, or the
    // select action of assistive technology); the owner decides whether to select it
    // (through SetTabIndex), so the choice enters the owner's code.
    void TabClicked(int index);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct TTab
    {
        QString Caption;
        void *Object = nullptr;
        int Width = 0; // of the tab, caption and margins, in the strip's font
        qint64 End = 0; // where the tab ends when the strip starts at the first tab
    };

    int TabWidth(const QString &caption) const;
    QRect ArrowRect(bool right) const;
    qint64 TotalWidth() const { return Tabs.empty() ? 0 : Tabs.back().End; }
    qint64 StartOf(int index) const { return index == 0 ? 0 : Tabs[size_t(index - 1)].End; }
    bool AllFit() const { return TotalWidth() <= width(); }
    int FirstShown() const { return AllFit() ? 0 : FirstVisible; }
    void MakeVisible(int index);
    void Changed();
    void Remeasure();
    void PlaceFrom(int index);

    std::vector<TTab> Tabs;
    int Selected = -1;
    int FirstVisible = 0;

    friend class TAccessibleTab;
    friend class TAccessibleTabSet;
};

// A strip whose tabs carry objects of one type, which it does not own.
template<class T> class TTabSetOf : public TTabSet
{
public:
    using TTabSet::TTabSet;

    T *Object(int index) const { return static_cast<T *>(TTabSet::Object(index)); }
    void AddTab(const QString &caption, T *object) { TTabSet::AddTab(caption, object); }
};
