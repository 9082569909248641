# dunvel: latency of a serial scanner's code to the client that claimed the scanner (bench/scanner_latency.cpp).
add_executable(bench_scanner_latency ${CMAKE_CURRENT_LIST_DIR}/scanner_latency.cpp)
target_link_libraries(bench_scanner_latency PRIVATE dunvel_lib kovira_test_support)
