# The History and Applications pages over fake sources, and the History page's bar chart.
orvalis_add_test(NAME gui_history_page KIND gui LINK orvalis_app SOURCES
  gui/ApplicationsPageTests.cpp
  gui/BarChartTests.cpp
  gui/HistoryPageFixture.h
  gui/HistoryPageLegibilityTests.cpp
  gui/HistoryPageTests.cpp)
