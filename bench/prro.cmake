# dunvel's PRRO exchange against a bare HTTP post; included from bench/CMakeLists.txt. It uses the tests'
# fiscal server and stand-in signature library, so it is built only with the test support.
if(TARGET kovira_test_support)
  find_package(benchmark REQUIRED)
  add_executable(bench_prro_exchange ${CMAKE_CURRENT_LIST_DIR}/prro_exchange.cpp)
  target_link_libraries(bench_prro_exchange PRIVATE dunvel_lib kovira_test_support benchmark::benchmark)
endif()
