/*
 * Checks TTabSet, a tab strip whose OnChange handler may veto a selection, on its own. The fixture
 * fills the strip with tabs captioned A, B, C and so on, each tied to an element of Objects. Its
 * handler logs the requested index together with the index the strip still reports during the
 * call, so each logged pair shows that the handler runs before the selection moves. The tests
 * cover adding, selecting and refusing, indices out of range, deleting and clearing, stepping back
 * and forth, and clicks handed out through the TabClicked signal.
 */
#include "controls/TabSet.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// A strip of tabs "A", "B", ... whose handler logs each call with the index the strip had
// at that moment, and refuses while Refuse is set.
class TabSetTest : public ::testing::Test
{
protected:
    // Objects holds eight ints, so count must not exceed 8; the caption of tab i is the letter 'A'
    // + i.
    void Fill(int count)
    {
        for (int i = 0; i < count; ++i)
            Tabs.AddTab(QString(QChar(u'A' + i)), &Objects[i]);
    }
    void SetUp() override
    {
        Tabs.resize(400, 21);
        // Installed before each test body runs. It fails the test if another strip calls it or if
        // allow arrives already false.
        Tabs.OnChange = [this](TTabSet *sender, int newTab, bool &allow) {
            EXPECT_EQ(sender, &Tabs);
            EXPECT_TRUE(allow) << "the flag starts true";
            Calls.push_back({newTab, Tabs.TabIndex()});
            if (Refuse)
                allow = false;
        };
    }

    struct TCall
    {
        // IndexDuringCall is TabIndex() read inside the handler, which is the selection still in
        // force.
        int NewTab, IndexDuringCall;
        // The defaulted comparison lets whole logs be compared with EXPECT_EQ.
        bool operator==(const TCall &) const = default;
    };
    TTabSet Tabs;
    int Objects[8] = {};
    std::vector<TCall> Calls;
    bool Refuse = false;
};

TEST_F(TabSetTest, AddingATabMovesNoSelectionAndCallsNoHandler)
{
    Fill(3);
    EXPECT_EQ(Tabs.Count(), 3);
    EXPECT_EQ(Tabs.TabIndex(), -1);
    EXPECT_EQ(Tabs.Object(1), &Objects[1]);
    EXPECT_EQ(Tabs.Caption(2), QStringLiteral("C"));
    EXPECT_TRUE(Calls.empty());
}

TEST_F(TabSetTest, SelectionAsksTheHandlerBeforeItMoves)
{
    Fill(3);
    Tabs.SetTabIndex(2);
    Tabs.SetTabIndex(2); // already selected: nothing
    Tabs.SetTabIndex(-1);
    // {2, -1} asked for 2 while nothing was selected, and {-1, 2} asked to clear while 2 was
    // selected. The repeated 2 is missing because it was no change.
    EXPECT_EQ(Calls, (std::vector<TCall>{{2, -1}, {-1, 2}}));
    EXPECT_EQ(Tabs.accessibleDescription(), QString()) << "what a screen reader is told";
    Tabs.SetTabIndex(1);
    EXPECT_EQ(Tabs.accessibleDescription(), QStringLiteral("B"));
    Tabs.SetTabIndex(-1);
    EXPECT_EQ(Tabs.TabIndex(), -1);

    Refuse = true;
    Tabs.SetTabIndex(1);
    EXPECT_EQ(Tabs.TabIndex(), -1) << "a refused change stays where it was";
}

TEST_F(TabSetTest, AnIndexOutOfRangeFailsWithoutAskingTheHandler)
{
    Fill(2);
    // -1 is valid and means no selection, so -2 is the first bad negative; 2 is one past the last
    // of two tabs.
    for (int bad : {-2, 2, 100}) {
        try {
            Tabs.SetTabIndex(bad);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::out_of_range &error) {
            EXPECT_STREQ(error.what(), "Tab index out of bounds");
        }
    }
    // Bad indices throw before the handler is asked and leave the selection unset.
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(Tabs.TabIndex(), -1);
}

TEST_F(TabSetTest, DeletingAndClearingCallNoHandler)
{
    struct TCase
    {
        int Count, Selected, Deleted, SelectedAfter;
    } cases[] = {
        {3, 1, 1, 1}, // the next tab takes the number
        {3, 0, 0, 0},  {3, 2, 2, 1}, // the last one: the new last tab
        {1, 0, 0, -1}, {3, 2, 0, 1}, // not the selected one: the selection keeps its number
    };
    // Worked case {3, 2, 0, 1}: tabs A, B and C with C selected. Deleting A shifts C to index 1,
    // so the selection follows C.
    for (const TCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.Count << " tabs, " << c.Deleted << " deleted");
        Tabs.Clear();
        Fill(c.Count);
        Tabs.SetTabIndex(c.Selected);
        // Selecting calls the handler, so the log is cleared to isolate the delete, which must add
        // nothing.
        Calls.clear();
        Tabs.DeleteTab(c.Deleted);
        EXPECT_EQ(Tabs.TabIndex(), c.SelectedAfter);
        EXPECT_EQ(Tabs.Count(), c.Count - 1);
        EXPECT_TRUE(Calls.empty());
    }

    // After the loop the strip holds the two tabs left by the last case, so index 1 is valid.
    Tabs.SetTabIndex(1);
    Calls.clear();
    Tabs.Clear();
    EXPECT_EQ(Tabs.Count(), 0);
    EXPECT_EQ(Tabs.TabIndex(), -1);
    EXPECT_TRUE(Calls.empty());
    EXPECT_EQ(Tabs.accessibleDescription(), QString());
}

TEST_F(TabSetTest, SteppingBackWrapsAndNeedsTwoTabs)
{
    Fill(3);
    Tabs.SetTabIndex(0);
    Calls.clear();
    // Stepping back from 0 wraps to the last tab, 2, then goes to 1. Stepping forward from 1 gives
    // 2 and then wraps to 0.
    Tabs.SelectNext(false);
    EXPECT_EQ(Tabs.TabIndex(), 2);
    Tabs.SelectNext(false);
    EXPECT_EQ(Tabs.TabIndex(), 1);
    Tabs.SelectNext(true);
    Tabs.SelectNext(true);
    EXPECT_EQ(Tabs.TabIndex(), 0);
    EXPECT_EQ(Calls, (std::vector<TCall>{{2, 0}, {1, 2}, {2, 1}, {0, 2}}));

    Tabs.Clear();
    Fill(1);
    Calls.clear();
    // With one tab there is nothing to step to, so not even tab 0 gets selected.
    Tabs.SelectNext(false);
    EXPECT_EQ(Tabs.TabIndex(), -1);
    EXPECT_TRUE(Calls.empty());
}

TEST_F(TabSetTest, AClickOnAnotherTabIsHandedToTheOwner)
{
    Fill(3);
    Tabs.SetTabIndex(0);
    QSignalSpy clicked(&Tabs, &TTabSet::TabClicked);
    // An estimated point inside the second tab: the width of caption A plus 20 pixels from the
    // strip's left edge.
    const int secondTabX = Tabs.fontMetrics().horizontalAdvance(QStringLiteral("A")) + 20;
    QTest::mouseClick(&Tabs, Qt::LeftButton, {}, QPoint(secondTabX, 10));
    QTest::mouseClick(&Tabs, Qt::LeftButton, {}, QPoint(3, 10)); // the selected one
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.at(0).at(0).toInt(), 1);
    // TabClicked fires once, for the other tab only, and the strip does not select that tab
    // itself.
    EXPECT_EQ(Tabs.TabIndex(), 0) << "the owner decides";
}

} // namespace
