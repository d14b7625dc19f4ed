# The History page shown for three years of 20 adapters' days, beside a bare table.
add_executable(bench_history_page HistoryPageBench.cpp)
target_link_libraries(bench_history_page PRIVATE orvalis_pages benchmark::benchmark)
