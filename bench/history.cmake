# The usage history: a save, the report, the History page's query and the file's size, each
# beside a reference measured in the same run (see README.md).
find_package(SQLite3 REQUIRED)

add_executable(bench_history HistoryBench.cpp)
target_link_libraries(bench_history PRIVATE orvalis_history SQLite::SQLite3 benchmark::benchmark)
target_compile_definitions(bench_history PRIVATE
  ORVALIS_PROGRAM="$<TARGET_FILE:orvalis>")
add_dependencies(bench_history orvalis)
