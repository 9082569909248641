# tervik's benchmarks (bench/tervik.sh); included from bench/CMakeLists.txt.
add_executable(bench_tervik_replay ${CMAKE_CURRENT_LIST_DIR}/tervik_replay.cpp)
target_link_libraries(bench_tervik_replay PRIVATE tervik_lib GTest::gtest)
target_compile_definitions(bench_tervik_replay PRIVATE KOVIRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# What logging costs on the sender, and long values end to end (bench/tervik.sh values).
add_executable(bench_tervik_values ${CMAKE_CURRENT_LIST_DIR}/tervik_values.cpp)
target_link_libraries(bench_tervik_values PRIVATE tervik_lib GTest::gtest)
target_compile_definitions(bench_tervik_values PRIVATE KOVIRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# tervik's memory while it replays a backlog (bench/tervik.sh backlog): runs the built program.
add_executable(bench_tervik_backlog ${CMAKE_CURRENT_LIST_DIR}/tervik_backlog.cpp)
target_link_libraries(bench_tervik_backlog PRIVATE kovira_fbclient kovira_test_support GTest::gtest)
target_compile_definitions(bench_tervik_backlog PRIVATE KOVIRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(bench_tervik_backlog tervik)
