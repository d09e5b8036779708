target_sources(tavo_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_table.cpp ${CMAKE_CURRENT_LIST_DIR}/modules_lib.cpp)
tavo_add_gtest(runtime_base_test ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_table_test.cpp)
