# pelmor against our own Firebird layer used directly (driven by bench/pelmor.sh).
add_executable(pelmor_direct ${CMAKE_CURRENT_LIST_DIR}/pelmor_direct.cpp)
target_link_libraries(pelmor_direct PRIVATE kovira_fbclient)
