target_sources(tavo_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_format.cpp ${CMAKE_CURRENT_LIST_DIR}/log_lib.cpp)
tavo_add_gtest(log_writer_test ${CMAKE_CURRENT_LIST_DIR}/log_writer_test.cpp)
tavo_add_gtest(log_format_test ${CMAKE_CURRENT_LIST_DIR}/log_format_test.cpp)
