# The History page over a fake usage store, and its bar chart.
orvalis_add_test(NAME gui_history_page KIND gui LINK orvalis_app SOURCES
  gui/BarChartTests.cpp
  gui/HistoryPageFixture.h
  gui/HistoryPageLegibilityTests.cpp
  gui/HistoryPageTests.cpp)
