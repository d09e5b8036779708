# The log, and the DES / triple-DES primitive it ciphers its lines with.
target_sources(tavo_runtime PRIVATE ${CMAKE_CURRENT_LIST_DIR}/log_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_format.cpp ${CMAKE_CURRENT_LIST_DIR}/log_lib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/des.cpp)
tavo_add_gtest(log_writer_test ${CMAKE_CURRENT_LIST_DIR}/log_writer_test.cpp)
tavo_add_gtest(log_format_test ${CMAKE_CURRENT_LIST_DIR}/log_format_test.cpp)
tavo_add_gtest(des_test ${CMAKE_CURRENT_LIST_DIR}/des_test.cpp)
tavo_add_benchmark(log_bench ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp)
