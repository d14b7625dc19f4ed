# The metrics endpoint: its text, a whole scrape over loopback HTTP and ten scrapes a second,
# each beside a reference measured in the same run (see README.md).
find_package(Qt6 6.4 REQUIRED COMPONENTS Network)
add_executable(bench_metrics MetricsBench.cpp)
target_link_libraries(bench_metrics PRIVATE orvalis_metrics Qt6::Network benchmark::benchmark)
